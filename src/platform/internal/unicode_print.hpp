// Whether a code point is printable; the table behind GoQuote. No state.
#pragma once

namespace tarsen::internal {

// True for letters, marks, numbers, punctuation, symbols and U+0020; false
// for other spaces, controls, format characters, private use, surrogates and
// unassigned code points.
bool IsPrintRune(char32_t r);

}  // namespace tarsen::internal
