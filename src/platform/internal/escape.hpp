// Backslash escapes of quoted literals and the UTF-8 writer behind them,
// shared by the JSON reader and the template engine. No state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsen::internal {

// Appends the UTF-8 form of a code point; the caller passes a scalar value
// (at most U+10FFFF, not a surrogate).
void AppendUTF8(std::string& out, uint32_t cp);

// The value of `digits` hex digits at s[at], or nullopt when the text ends
// first or a character there is not a hex digit.
std::optional<uint32_t> HexValue(std::string_view s, size_t at, size_t digits);

// Which escapes a quoted literal may hold.
enum class EscapeRules {
  // JSON strings: \" \\ \/ \b \f \n \r \t and \uXXXX. A surrogate pair of
  // \u escapes is one code point; a surrogate half without its other half
  // reads as U+FFFD.
  json,
  // Template (Go) strings: \a \b \f \n \r \t \v \\ \", \xXX bytes, three-digit
  // octal bytes, \uXXXX and \UXXXXXXXX; surrogates and values above U+10FFFF
  // are refused.
  go,
};

// The body of a quoted literal (the text between its quotes) with its escapes
// decoded, or nullopt at an escape the rules do not allow. Other bytes are
// kept as they are.
std::optional<std::string> Unescape(std::string_view body, EscapeRules rules);

}  // namespace tarsen::internal
