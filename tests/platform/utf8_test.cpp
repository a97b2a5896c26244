#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarsen {
namespace {

using namespace std::string_view_literals;

// Each lead byte's boundary: the second byte's range rules out overlong
// forms, surrogates and values above U+10FFFF.
TEST(Utf8Test, ValidRuneLengthKnowsEveryBoundary) {
  struct Case {
    std::string_view in;
    size_t want;
  };
  const Case cases[] = {
      {"a", 1},
      {"\x00"sv, 1},
      {"\x7f", 1},
      {"\xc2\x80", 2},
      {"\xdf\xbf", 2},
      {"\xc1\xbf", 0},  // overlong 2-byte
      {"\xc2", 0},
      {"\xc2\x41", 0},
      {"\x80", 0},
      {"\xe0\xa0\x80", 3},
      {"\xe0\x9f\xbf", 0},  // overlong 3-byte
      {"\xed\x9f\xbf", 3},
      {"\xed\xa0\x80", 0},  // surrogate
      {"\xef\xbf\xbf", 3},
      {"\xe6\x97", 0},
      {"\xf0\x90\x80\x80", 4},
      {"\xf0\x8f\xbf\xbf", 0},  // overlong 4-byte
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xff", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidRuneLength(c.in, 0), c.want) << ::testing::PrintToString(c.in);
  }
}

// What a stream reader holds back: only the start of a sequence that the
// next bytes can still complete.
TEST(Utf8Test, IncompleteRuneIsOnlyAValidSequenceCutShort) {
  struct Case {
    std::string_view tail;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"a", false},
      {"\xc2", true},
      {"\xc2\x80", false},  // complete
      {"\xe6", true},
      {"\xe6\x97", true},
      {"\xe6\x97\xa5", false},
      {"\xe0\x9f", false},  // can only become an overlong form
      {"\xed\xa0", false},  // can only become a surrogate
      {"\xf0\x9f\x98", true},
      {"\xf4\x90", false},  // above U+10FFFF
      {"\xe6\x41", false},
      {"\x80", false},
      {"\xc0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIncompleteRune(c.tail), c.want) << ::testing::PrintToString(c.tail);
  }
}

}  // namespace
}  // namespace tarsen
