// Small ASCII text helpers shared by every module: trimming, blank checks,
// lower-casing and case-insensitive comparison. Bytes outside ASCII are left
// alone. Thread-safe, no state.
#pragma once

#include <string>
#include <string_view>

namespace tarsen {

// Space, \t, \n, \v, \f and \r.
bool IsASCIISpace(char c);
// The text without leading and trailing ASCII white space.
std::string_view TrimASCIISpace(std::string_view s);
// True when the text is empty or only ASCII white space.
bool IsBlank(std::string_view s);
// The text without leading and trailing spaces and tabs (HTTP's optional
// white space around header values and list elements).
std::string_view TrimBlanks(std::string_view s);
// A-Z made a-z.
std::string ToLowerASCII(std::string_view s);
// Equal once A-Z are made a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace tarsen
