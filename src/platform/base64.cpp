/*
 * Converts between bytes and base64 text in 24-bit groups: three bytes on one side, four 6-bit
 * values (sextets) on the other. The form picks the alphabet and decides whether '=' padding is
 * written and demanded. Encoding has no error result; decoding stops at the first fault, reports
 * its byte position and returns no partial output.
 */
#include "platform/base64.hpp"

#include <fmt/format.h>
#include <array>

namespace tarsen::base64 {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabetOf(Form form) {
  return form == Form::url_raw ? kURLAlphabet : kStdAlphabet;
}

// Maps each byte value to its sextet, or to -1 when the alphabet lacks it. The index goes through
// unsigned char because a plain char may be negative.
std::array<int, 256> decodeTable(std::string_view alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = int(i);
  return t;
}

std::unexpected<Error> illegalAt(size_t pos) {
  return Err(fmt::format("illegal base64 data at input byte {}", pos), ErrorKind::invalid);
}

}  // namespace

std::string Encode(std::string_view bytes, Form form) {
  const std::string_view a = alphabetOf(form);
  const bool pad = form == Form::std_padded;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep a byte of 0x80 or more from sign-extending over the higher bits of
    // the group.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint32_t(uint8_t(bytes[i + 2]));
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte fills two characters, the second topped up with zero bits: "A" (65) gives 16
  // and 16, so "QQ", plus "==" when padded.
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view text, Form form) {
  static const std::array<int, 256> kStd = decodeTable(kStdAlphabet);
  static const std::array<int, 256> kURL = decodeTable(kURLAlphabet);
  const auto& table = form == Form::url_raw ? kURL : kStd;
  const bool padded = form == Form::std_padded;

  // Positions are reported against the original text, as Go does.
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return illegalAt(i);
    acc = acc << 6 | uint32_t(v);
    if (++have == 4) {
      out += char(acc >> 16 & 0xff);
      out += char(acc >> 8 & 0xff);
      out += char(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (i < text.size()) {  // saw '='
    if (!padded) return illegalAt(i);
    // Padding is allowed only after two or three sextets and must complete the quantum.
    if (have < 2) return illegalAt(i);
    // "QQ" needs two '=' and "QUI" one; fewer, more, or any other character after them fails.
    const int want_pad = 4 - have;
    int got = 0;
    size_t j = i;
    for (; j < text.size(); ++j) {
      const char c = text[j];
      if (c == '\r' || c == '\n') continue;
      if (c != '=') return illegalAt(j);
      if (++got > want_pad) return illegalAt(j);
    }
    if (got != want_pad) return illegalAt(text.size());
  } else if (have != 0) {
    // Without '=', the raw forms accept two or three leftover sextets. A single one holds 6 bits,
    // too few for a byte, and fails in every form.
    if (padded || have == 1) return illegalAt(text.size() - (have == 1 ? 1 : 0));
  }
  // The whole bytes sit at the top of acc and the spare low bits are ignored: "QQ" leaves 16 << 6
  // | 16 = 1040, and 1040 >> 4 = 65, "A".
  if (have == 2) {
    out += char(acc >> 4 & 0xff);
  } else if (have == 3) {
    out += char(acc >> 10 & 0xff);
    out += char(acc >> 2 & 0xff);
  }
  return out;
}

}  // namespace tarsen::base64
