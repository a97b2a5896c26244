/*
 * Translates between Go-style duration text and a count of nanoseconds. Parsing strips one leading
 * sign, then adds up number-and-unit terms until the text is used up, and applies the sign last.
 * Formatting takes the magnitude first, picks units by its size and puts the sign back at the end.
 */
#include "platform/duration.hpp"

#include <fmt/format.h>
#include <cstdint>
#include <limits>

namespace tarsen {
namespace {

std::unexpected<Error> invalidDuration(std::string_view text) {
  return Err(fmt::format("time: invalid duration \"{}\"", text), ErrorKind::invalid);
}

// Nanoseconds per unit, or 0 for an unknown one. Microseconds have three spellings, since the
// micro sign (C2 B5) and the Greek mu (CE BC) look alike but differ in bytes.
int64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60LL * 1000000000;
  if (u == "h") return 3600LL * 1000000000;
  return 0;
}

}  // namespace

Result<Duration> ParseGoDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit; "+0" and "-0" pass too, as the sign is already
  // gone.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(text);
  // Accumulate in long double per term and check the total against int64.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    // The fraction is kept as an integer and its power of ten: "1.5h" gives whole 1, frac 5, scale
    // 10, so 1.5 hours.
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "1.s" pass, ".s" fails.
    if (!digits) return invalidDuration(text);
    // A unit runs up to the next digit or point, which is how "1h30m" splits. A sign inside the
    // text lands in the unit, so "1h-30m" fails on "h-".
    size_t j = i;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) ++j;
    if (j == i)
      return Err(fmt::format("time: missing unit in duration \"{}\"", text), ErrorKind::invalid);
    const int64_t unit = unitOf(s.substr(i, j - i));
    if (unit == 0) {
      return Err(
          fmt::format("time: unknown unit \"{}\" in duration \"{}\"", s.substr(i, j - i), text),
          ErrorKind::invalid);
    }
    total += (whole + frac / scale) * unit;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
      return invalidDuration(text);
    }
    s.remove_prefix(j);
  }
  // The cast drops any part below a nanosecond: "1.5ns" becomes 1.
  const int64_t ns = static_cast<int64_t>(total);
  return Duration(neg ? -ns : ns);
}

std::string FormatGoDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  // Work in unsigned to cover the most negative value.
  uint64_t u = neg ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  std::string out;
  // Places the decimal point by text, so no floating-point rounding creeps in: 1500000 with 6
  // digits splits into "1" and "500000" and gives "1.5".
  auto fraction = [](uint64_t value, int digits) {
    // value has `digits` decimal places; trim trailing zeros.
    std::string s = fmt::format("{}", value);
    std::string whole, frac;
    if (int(s.size()) <= digits) {
      whole = "0";
      frac = std::string(digits - s.size(), '0') + s;
    } else {
      whole = s.substr(0, s.size() - digits);
      frac = s.substr(s.size() - digits);
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? whole : whole + "." + frac;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000ULL) {
      out = fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    // 90 s is 90000000000 ns: one minute and a rest of 30000000000, so "1m30s". Once hours appear,
    // zero minutes and seconds are still written, as in "1h0m0s".
    const uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    const uint64_t hours = mins / 60;
    mins %= 60;
    std::string sec = fraction(secs_ns, 9) + "s";
    if (hours > 0) {
      out = fmt::format("{}h{}m{}", hours, mins, sec);
    } else if (mins > 0) {
      out = fmt::format("{}m{}", mins, sec);
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tarsen
