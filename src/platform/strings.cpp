/*
 * Byte-level text helpers: trimming and splitting, replacing and masking, strict integer parsing,
 * slugs and quoting. The trims return views into the caller's buffer and copy nothing, so a result
 * lives only as long as the text passed in. ReplaceAll edits its argument in place, while the
 * other functions that change text build a new string. Several stack on one another: parsePathID
 * cuts out a segment for parseInt64, and joinURLPath, slugUID and cleanStrings trim with
 * TrimUnicodeSpace first.
 */
#include "platform/strings.hpp"

#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "platform/internal/unicode_print.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace tarsen {
namespace {

// Ignores the locale, unlike std::tolower, so the bytes of a UTF-8 sequence pass through
// unchanged.
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsBlank(std::string_view s) { return TrimASCIISpace(s).empty(); }

std::string_view TrimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop below would never end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Resuming after the inserted text lets `to` contain `from`: replacing "a" by "aa" turns "aba"
    // into "aabaa" and stops.
    pos += to.size();
  }
}

namespace {

// Decides what may stand beside a short secret in MaskSecret. With "=" in the set, the value in
// "key=abc" counts as a whole token; in "xabc" it does not.
bool tokenBound(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\'':
    case '"':
    case '=':
    case ':':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Copies the stretches between matches and puts the mask in place of each accepted match. With
// secret "ab" and mask "***", "id=ab cab" becomes "id=*** cab": the second match follows a "c" and
// is left alone.
std::string MaskSecret(std::string_view text, std::string_view secret, std::string_view mask) {
  std::string out;
  if (secret.empty()) return std::string(text);
  const bool whole_token = secret.size() < kShortSecretLength;
  // End of the part of `text` already dealt with in `out`. A rejected match does not move it, so
  // the skipped bytes go out with the next stretch.
  size_t copied = 0;
  bool masked = false;
  for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at)) {
    const size_t end = at + secret.size();
    // The index checks come before the neighbour reads, so a match at either end of the text reads
    // nothing outside it and counts as bounded there.
    if (whole_token &&
        ((at > 0 && !tokenBound(text[at - 1])) || (end < text.size() && !tokenBound(text[end])))) {
      // Moves one byte, not the secret's length, because a valid match may overlap the rejected
      // one: for "a:a" in "xa:a:a" the match at 1 fails and the one at 3 is masked.
      ++at;
      continue;
    }
    out.append(text, copied, at - copied);
    out.append(mask);
    copied = at = end;
    masked = true;
  }
  if (!masked) return std::string(text);
  out.append(text, copied, std::string_view::npos);
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of different length can never be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

Result<int64_t> parseInt64(std::string_view text) {
  auto syntax = [&] {
    return Err(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", json::Quote(text)),
               ErrorKind::invalid);
  };
  if (text.empty()) return syntax();
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign ends here. A second sign, as in "+-5", is refused by the digit loop below.
  if (digits.empty()) return syntax();
  // Every character is checked before any arithmetic, so an overlong number with a stray letter
  // reports invalid syntax, not out of range.
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  // Accumulate as a negative number so that the minimum value fits.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division rounds toward zero,
    // which makes the bound exact: with v at -922337203685477580, a digit 8 passes and gives the
    // minimum, while a digit 9 moves the bound to -922337203685477579 and is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
      return Err(fmt::format("strconv.ParseInt: parsing {}: value out of range", json::Quote(text)),
                 ErrorKind::invalid);
    }
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign must
    // be refused before the negation below.
    if (v == std::numeric_limits<int64_t>::min()) {
      return Err(fmt::format("strconv.ParseInt: parsing {}: value out of range", json::Quote(text)),
                 ErrorKind::invalid);
    }
    v = -v;
  }
  return v;
}

Result<int64_t> parsePathID(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With prefix "/items/", "/items/12/log" leaves "12" here. When nothing is left, parseInt64
  // answers with its syntax error.
  path = path.substr(0, path.find('/'));
  return parseInt64(path);
}

std::string joinURLPath(std::string_view base, std::string_view suffix) {
  base = TrimUnicodeSpace(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  // No "/" is added, so the suffix has to bring its own: "/api/" and "/v1" give "/api/v1", but
  // "v1" gives "/apiv1".
  out += suffix;
  return out;
}

std::string slugUID(std::string_view value) {
  std::string out;
  bool dash = false;
  for (char c : TrimUnicodeSpace(value)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The dash is written only when a kept character follows, which collapses runs and leaves
      // none at either end: "Web -- Server 2!" gives "web-server-2". A value with nothing to keep
      // gives an empty string.
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(c);
    } else {
      dash = true;
    }
  }
  return out;
}

std::vector<std::string> splitPath(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  std::vector<std::string> parts;
  while (true) {
    size_t slash = path.find('/');
    // Empty segments are kept, so "a//b/" gives "a", "", "b" and "". When no slash is left, substr
    // takes the whole rest.
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Each lambda returns the byte length of one white-space character at its end of the text, or 0 to
// stop the loop that strips it.
std::string_view TrimUnicodeSpace(std::string_view s) {
  auto lead = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 2 && c == 0xC2) {
      unsigned char d = static_cast<unsigned char>(t[1]);
      if (d == 0x85 || d == 0xA0) return 2;
    }
    if (t.size() >= 3) {
      unsigned char d = static_cast<unsigned char>(t[1]);
      unsigned char e = static_cast<unsigned char>(t[2]);
      if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;
      if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
      if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;
      if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;
    }
    return 0;
  };
  auto trail = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // The byte before must be 0xC2, because 0x85 and 0xA0 also end other characters: "à" is C3 A0,
    // and taking A0 alone would cut it in half.
    if (t.size() >= 2 && static_cast<unsigned char>(t[t.size() - 2]) == 0xC2 &&
        (c == 0x85 || c == 0xA0)) {
      return 2;
    }
    if (t.size() >= 3) {
      unsigned char a = static_cast<unsigned char>(t[t.size() - 3]);
      unsigned char b = static_cast<unsigned char>(t[t.size() - 2]);
      if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
      if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
      if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
      if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    }
    return 0;
  };
  while (size_t n = lead(s)) s.remove_prefix(n);
  while (size_t n = trail(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string> cleanStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  // The transparent comparator lets the set be searched with a view, without building a string for
  // each lookup.
  std::set<std::string, std::less<>> seen;
  for (const std::string& v : values) {
    std::string_view t = TrimUnicodeSpace(v);
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

bool HasASCIIControl(std::string_view s) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and pass for
  // control bytes.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = ValidRuneLength(s, i);
    // Only the one offending byte is escaped, and decoding resumes at the next, so valid text
    // after a broken sequence still comes out readable.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const char32_t r = RuneAt(s, i, len);
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (internal::IsPrintRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<uint32_t>(r));
        } else if (r <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace tarsen
