/*
 * Turns the body of a quoted string with backslash escapes into the bytes it stands for, under one
 * of two rule sets: Go's or JSON's. Unescape walks the body once, copying plain bytes and handing
 * numeric escapes to HexValue, jsonUnit and AppendUTF8. Its index rests on the last character
 * consumed, so that the loop's own increment reaches the next one. A malformed escape makes the
 * whole result empty, with no partial text returned.
 */
#include "platform/internal/escape.hpp"

namespace tarsen::internal {
namespace {

constexpr uint32_t kReplacementChar = 0xFFFD;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateEnd = 0xE000;  // one past the last low surrogate
constexpr uint32_t kMaxOctalByte = 0xFF;

bool isSurrogate(uint32_t cp) { return cp >= kHighSurrogateFirst && cp < kSurrogateEnd; }

// Decodes the \u escape whose four digits start at body[i] (i is left on
// the last character read). A high half followed by a "\u" low half joins
// it; any other half stands alone and reads as U+FFFD.
std::optional<uint32_t> jsonUnit(std::string_view body, size_t& i) {
  std::optional<uint32_t> unit = HexValue(body, i, 4);
  if (!unit) return std::nullopt;
  i += 3;
  if (!isSurrogate(*unit)) return unit;
  // After a successful HexValue, i + 1 is at most body.size(), so substr cannot throw, even at the
  // end of the body.
  if (*unit < kLowSurrogateFirst && body.substr(i + 1, 2) == "\\u") {
    std::optional<uint32_t> low = HexValue(body, i + 3, 4);
    if (low && *low >= kLowSurrogateFirst && *low < kSurrogateEnd) {
      i += 6;
      // Each half carries ten bits: D83D then DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      return 0x10000 + ((*unit - kHighSurrogateFirst) << 10) + (*low - kLowSurrogateFirst);
    }
  }
  return kReplacementChar;
}

}  // namespace

// Expects a code point up to 0x10FFFF that is no surrogate half; the callers here ensure both. The
// lead byte tells the length, later bytes hold six bits each: 0x20AC becomes E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<uint32_t> HexValue(std::string_view s, size_t at, size_t digits) {
  // Testing `at` first keeps the unsigned subtraction from wrapping.
  if (at > s.size() || s.size() - at < digits) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = at; k < at + digits; ++k) {
    const char h = s[k];
    v <<= 4;
    if (h >= '0' && h <= '9') {
      v |= static_cast<uint32_t>(h - '0');
    } else if (h >= 'a' && h <= 'f') {
      v |= static_cast<uint32_t>(h - 'a' + 10);
    } else if (h >= 'A' && h <= 'F') {
      v |= static_cast<uint32_t>(h - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

std::optional<std::string> Unescape(std::string_view body, EscapeRules rules) {
  const bool go = rules == EscapeRules::go;
  std::string out;
  // No escape yields more bytes than it takes up, so this one reservation is enough.
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    const char e = body[i];
    switch (e) {
      case '"':
      case '\\':
        out += e;
        break;
      case '/':
        if (go) return std::nullopt;
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'a':
        if (!go) return std::nullopt;
        out += '\a';
        break;
      case 'v':
        if (!go) return std::nullopt;
        out += '\v';
        break;
      case 'x': {
        if (!go) return std::nullopt;
        std::optional<uint32_t> v = HexValue(body, i + 1, 2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        if (!go) {
          if (e == 'U') return std::nullopt;
          ++i;
          std::optional<uint32_t> cp = jsonUnit(body, i);
          if (!cp) return std::nullopt;
          AppendUTF8(out, *cp);
          break;
        }
        const size_t digits = e == 'u' ? 4 : 8;
        std::optional<uint32_t> cp = HexValue(body, i + 1, digits);
        // Unlike the JSON branch, a surrogate half fails here instead of becoming U+FFFD.
        if (!cp || *cp > kMaxCodePoint || isSurrogate(*cp)) return std::nullopt;
        AppendUTF8(out, *cp);
        i += digits;
        break;
      }
      default: {
        if (!go || e < '0' || e > '7') return std::nullopt;
        if (body.size() - i < 3) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = i; k < i + 3; ++k) {
          const char o = body[k];
          if (o < '0' || o > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(o - '0');
        }
        // Three octal digits reach 511: \377 is 255 and passes, \400 is 256 and fails.
        if (v > kMaxOctalByte) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
    }
  }
  return out;
}

}  // namespace tarsen::internal
