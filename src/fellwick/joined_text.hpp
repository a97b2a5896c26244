// Texts joined at compile time from named constant pieces. A script made of
// shared shell blocks stays constant data, and each block keeps one
// definition. Every piece must be a constexpr std::string_view at namespace
// scope (the pieces are template arguments by reference).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tarsen::fellwick {
namespace internal {

template <const std::string_view&... Pieces>
struct JoinedText {
  static constexpr std::size_t kSize = (Pieces.size() + ... + 0);
  static constexpr std::array<char, kSize + 1> kChars = [] {
    std::array<char, kSize + 1> out{};
    std::size_t at = 0;
    for (std::string_view piece : {Pieces...}) {
      for (char c : piece) out[at++] = c;
    }
    return out;
  }();
};

}  // namespace internal

// The pieces one after another, without separators.
template <const std::string_view&... Pieces>
inline constexpr std::string_view kJoinedText{internal::JoinedText<Pieces...>::kChars.data(),
                                              internal::JoinedText<Pieces...>::kSize};

}  // namespace tarsen::fellwick
