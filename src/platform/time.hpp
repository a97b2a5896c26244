// Wall-clock instants and their two text forms: the form the database stores
// ("2026-12-15 17:26:37.123 +0000 UTC", which orders as the instants do) and
// RFC 3339 for JSON ("2026-12-15T17:26:37.123Z"). Instants are UTC with
// nanosecond resolution. Thread-safe, no state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarsen {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current wall-clock time.
Time NowUTC();

// "YYYY-MM-DD HH:MM:SS[.f] +0000 UTC": the fraction appears only when not zero,
// with one to nine digits and no trailing zeros.
std::string FormatStoredTime(Time t);

// Reads the stored form (any numeric offset and zone name; anything from "m="
// on is ignored), and otherwise, after one trailing "Z" is dropped:
//   YYYY-MM-DD[ T]HH:MM:SS[.f{1,9}][±hh:mm], YYYY-MM-DD[ T]HH:MM, YYYY-MM-DD.
// Text without an offset is UTC. Any other text is an error naming it.
Result<Time> ParseStoredTime(std::string_view text);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped), UTC as "Z".
std::string FormatRFC3339(Time t);

// Reads RFC 3339 ("T" between date and time, a fraction of any length, "Z" or
// ±hh:mm); lower-case "t" and "z" are accepted as well. An instant outside
// the span a Time holds (years 1677 to 2262) is an error.
Result<Time> ParseRFC3339(std::string_view text);

// Whether text is an RFC 3339 time as ParseRFC3339 reads it, at any year from
// 0000 to 9999 ("0001-01-01T00:00:00Z", the zero time of other tools,
// included); the error is ParseRFC3339's.
Status CheckRFC3339(std::string_view text);

}  // namespace tarsen
