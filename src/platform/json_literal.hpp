// Comparing JSON texts value by value while keeping numbers as they are
// written, for deciding whether a stored value still equals a default
// ("1024" and "1024.0" are different settings to the operator who typed
// them, though a double holds both the same). No state.
#pragma once

#include <string_view>

namespace tarsen::json {

// Whether the first JSON value of each text is the same: numbers compared by
// their literal text, strings after their escapes are decoded (a lone
// surrogate escape reads as U+FFFD), object keys in any order with the last
// of repeated keys counting. What follows the first value is not read. A
// text that does not begin with a well-formed value, or nests more than
// kMaxLiteralDepth levels below its top value, equals nothing.
bool EqualAsWritten(std::string_view a, std::string_view b);

// Stored values are edited by operators; nesting is bounded so that a hostile
// one cannot exhaust the stack.
inline constexpr int kMaxLiteralDepth = 512;

}  // namespace tarsen::json
