// Small text helpers shared by every module: trimming, blank checks,
// lower-casing, case-insensitive comparison, path segments, slugs and strict
// integer parsing, Go-style quoting. The ASCII helpers leave bytes outside ASCII alone;
// TrimUnicodeSpace knows Unicode white space. Thread-safe, no state.
//
// Three trims, by what they remove from both ends:
//   TrimSpacesAndTabs  space and \t only (HTTP's optional white space)
//   TrimASCIISpace     the six ASCII white-space bytes of IsASCIISpace
//   TrimUnicodeSpace   those six plus the Unicode white space, read as UTF-8
// None removes anything from the middle of the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarsen {

// Space, \t, \n, \v, \f and \r.
bool IsASCIISpace(char c);
// The text without leading and trailing ASCII white space: exactly the six
// bytes IsASCIISpace accepts. Bytes 0x80 and above (so every byte of a UTF-8
// sequence, U+00A0 included) are kept.
std::string_view TrimASCIISpace(std::string_view s);
// True when the text is empty or only ASCII white space.
bool IsBlank(std::string_view s);
// True when the text holds a byte below 0x20 or 0x7f.
bool HasASCIIControl(std::string_view s);
// The text without leading and trailing spaces and tabs, nothing else: \r,
// \n, \v and \f stay (HTTP's optional white space around header values and
// list elements).
std::string_view TrimSpacesAndTabs(std::string_view s);
// Every occurrence of `from` (non-empty) in `text` replaced by `to`, left to
// right; replaced text is not searched again.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);
// Secrets shorter than this are masked only where they stand as a whole
// token: masked inside longer words, they would give away both themselves
// and the words around them.
inline constexpr size_t kShortSecretLength = 4;
// `text` with every occurrence of `secret` (non-empty) replaced by `mask`;
// a secret shorter than kShortSecretLength only where it stands as a whole
// token, bounded on each side by the text's or a line's end, a blank, a
// quote, "=" or ":". Replaced text is not searched again.
std::string MaskSecret(std::string_view text, std::string_view secret, std::string_view mask);
// A-Z made a-z.
std::string ToLowerASCII(std::string_view s);
// Equal once A-Z are made a-z.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The text without leading and trailing white space as Unicode defines it,
// read as UTF-8: the ASCII blanks (space, \t, \n, \v, \f, \r), U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Invalid UTF-8 is not white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// The text after `prefix` (when it starts with it) split at every "/". An
// empty text gives one empty segment; segments are not decoded.
std::vector<std::string> splitPath(std::string_view path, std::string_view prefix);

// A base-10 signed 64-bit integer making up the whole text, with an optional
// sign. Errors (kind `invalid`) read like Go's strconv.ParseInt:
// `strconv.ParseInt: parsing "x": invalid syntax` or `... value out of range`.
Result<int64_t> parseInt64(std::string_view text);
// The path after `prefix`, trimmed of "/" at both ends, up to the next "/",
// parsed by parseInt64.
Result<int64_t> parsePathID(std::string_view path, std::string_view prefix);

// The base trimmed of white space and of every trailing "/", then the suffix
// as given.
std::string joinURLPath(std::string_view base, std::string_view suffix);
// The value trimmed and lower-cased; a-z and 0-9 kept, every run of other
// bytes (non-ASCII letters included) one "-", "-" trimmed from both ends.
std::string slugUID(std::string_view value);

// Each entry trimmed (TrimUnicodeSpace); blanks and repeats of an earlier
// entry dropped; first order kept.
std::vector<std::string> cleanStrings(const std::vector<std::string>& values);

// Go's %q (strconv.Quote) form of a text, for messages that show a value an
// operator has to recognise exactly: in double quotes, with \" and \\; the
// control bytes as \a \b \f \n \r \t \v, other ASCII controls and every
// byte that is not valid UTF-8 as \xNN; other non-printable characters as
// \uNNNN (\UNNNNNNNN above U+FFFF); printable characters as they are.
std::string GoQuote(std::string_view s);

}  // namespace tarsen
