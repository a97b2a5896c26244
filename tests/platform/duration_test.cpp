/*
 * Pins the text form of durations in both directions, from string to Duration and back, with
 * tables of literal pairs.
 */
#include "platform/duration.hpp"

#include <gtest/gtest.h>

namespace tarsen {
namespace {

using namespace std::chrono_literals;

TEST(GoDuration, Parses) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"90s", 90s},
      {"5m", 5min},
      {"-1s", -1s},
      {"+2h", 2h},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"250ms", 250ms},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"10ns", 10ns},
      {".5m", 30s},
      {"1h2m3.004s", 1h + 2min + 3004ms},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGoDuration(c.in).value(), c.want) << c.in;
  // A bare "0" parses but "300" does not, since other numbers need a unit; "1.s5" leaves its final
  // 5 without one.
  for (std::string_view bad : {"", "300", "5x", "s", "-", "1.s5", "1..5s"}) {
    EXPECT_FALSE(ParseGoDuration(bad)) << bad;
  }
}

TEST(GoDuration, FormatsLikeGo) {
  struct Case {
    Duration in;
    std::string_view want;
  };
  // Zero units below the largest stay, so 2min gives "2m0s", and -90s carries one sign for the
  // whole text.
  const Case cases[] = {
      {0ns, "0s"},    {1500ms, "1.5s"}, {2min, "2m0s"},
      {1h, "1h0m0s"}, {250ms, "250ms"}, {3us, "3\xC2\xB5s"},
      {10ns, "10ns"}, {-90s, "-1m30s"}, {1h + 2min + 3004ms, "1h2m3.004s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGoDuration(c.in), c.want);
}

}  // namespace
}  // namespace tarsen
