// UTF-8 sequence rules shared by every module that reads text byte by byte
// (JSON, Go-style quoting, node check texts). Header-only; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarsen {

// True for a continuation byte (10xxxxxx).
inline bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the sequence that `lead` starts, 1 for ASCII, 0 when it
// starts none.
inline size_t LeadSequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` (itself a lead of 2 to 4 bytes): a
// continuation byte in the range that rules out overlong forms, surrogates
// and values above U+10FFFF.
inline bool SecondByteFits(unsigned char lead, unsigned char second) {
  if (!IsContinuationByte(second)) return false;
  if (lead == 0xE0) return second >= 0xA0;  // overlong
  if (lead == 0xED) return second <= 0x9F;  // surrogate
  if (lead == 0xF0) return second >= 0x90;  // overlong
  if (lead == 0xF4) return second <= 0x8F;  // above U+10FFFF
  return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values above U+10FFFF count
// as invalid, one byte at a time). An ASCII byte is a sequence of 1.
inline size_t ValidRuneLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const size_t n = LeadSequenceLength(at(i));
  if (n <= 1) return n;
  if (s.size() - i < n || !SecondByteFits(at(i), at(i + 1))) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (!IsContinuationByte(at(i + k))) return 0;
  }
  return n;
}

// True when `tail` is a valid sequence cut short: its first byte starts a
// sequence longer than `tail`, and every byte it has can still be part of a
// valid one. What a reader of a stream holds back until the rest arrives.
inline bool IsIncompleteRune(std::string_view tail) {
  if (tail.empty()) return false;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(tail[k]); };
  const size_t need = LeadSequenceLength(at(0));
  if (need <= 1 || tail.size() >= need) return false;
  if (tail.size() >= 2 && !SecondByteFits(at(0), at(1))) return false;
  for (size_t k = 2; k < tail.size(); ++k) {
    if (!IsContinuationByte(at(k))) return false;
  }
  return true;
}

// The code point of the valid sequence of `len` bytes (ValidRuneLength) at
// s[i].
inline char32_t RuneAt(std::string_view s, size_t i, size_t len) {
  auto at = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1:
      return at(i);
    case 2:
      return ((at(i) & 0x1F) << 6) | (at(i + 1) & 0x3F);
    case 3:
      return ((at(i) & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
    default:
      return ((at(i) & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) |
             (at(i + 3) & 0x3F);
  }
}

}  // namespace tarsen
