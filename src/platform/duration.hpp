// Duration text in Go's form ("90s", "1h30m", "1.5ms", "-1s"): parsing and
// formatting, so that configuration values and logged durations read the same
// as operators know them. Thread-safe, no state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarsen {

using Duration = std::chrono::nanoseconds;

// Parses an optionally signed sequence of decimal numbers, each with a unit
// (ns, us, µs, ms, s, m, h). "0" alone is allowed. Errors name the input.
Result<Duration> ParseGoDuration(std::string_view text);

// Formats like Go's time.Duration.String: "0s", "1.5s", "2m0s", "1h0m0s", "250ms".
std::string FormatGoDuration(Duration d);

}  // namespace tarsen
