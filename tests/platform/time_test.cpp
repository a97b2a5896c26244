/*
 * Checks how instants are written to text and read back, in the stored form such as "2026-12-15
 * 17:26:37 +0000 UTC" and in RFC 3339. Most expected instants come from RFC 3339 literals, so a
 * fault in that parser also shows in the stored-form tests. The rule that matters most is that
 * stored texts compare in the same order as their times. The remaining tests set out which texts
 * are accepted, which are refused and where the span of instants ends.
 */
#include "platform/time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarsen {
namespace {

using std::chrono::nanoseconds;

// A literal that cannot be read is recorded as a failure and becomes the epoch, so the calling
// test goes on with 1970-01-01.
Time at(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t ? *t : Time{};
}

TEST(TimeTest, StoredFormOrdersAsTheInstants) {
  struct Case {
    const char* in;
    const char* stored;
  };
  // The last row is moved to UTC, 19:26 at +02:00 becoming 17:26, and loses the trailing zero of
  // .120.
  const Case cases[] = {
      {"2026-12-15T17:26:37Z", "2026-12-15 17:26:37 +0000 UTC"},
      {"2026-12-15T17:26:37.5Z", "2026-12-15 17:26:37.5 +0000 UTC"},
      {"2026-12-15T17:26:37.000000001Z", "2026-12-15 17:26:37.000000001 +0000 UTC"},
      {"2026-12-15T19:26:37.120+02:00", "2026-12-15 17:26:37.12 +0000 UTC"},
  };
  for (const auto& c : cases) {
    Time t = at(c.in);
    EXPECT_EQ(FormatStoredTime(t), c.stored) << c.in;
    auto back = ParseStoredTime(FormatStoredTime(t));
    ASSERT_TRUE(back.has_value()) << c.in;
    EXPECT_EQ(*back, t) << c.in;
  }
  Time now = NowUTC();
  // The current time must survive the round trip too, so the text may drop no digit that the clock
  // supplies.
  EXPECT_EQ(*ParseStoredTime(FormatStoredTime(now)), now);

  // ORDER BY on the stored text must give the time order: across sub-second
  // digits of different lengths, seconds, days and years.
  const char* instants[] = {
      "1999-12-31T23:59:59.999999999Z", "2000-01-01T00:00:00Z",
      "2000-01-01T00:00:00.000000001Z", "2000-01-01T00:00:00.1Z",
      "2000-01-01T00:00:00.12Z",        "2000-01-01T00:00:00.9Z",
      "2000-01-01T00:00:01Z",           "2000-01-01T00:00:01.05Z",
      "2000-01-02T00:00:00Z",           "2026-12-15T17:26:37.5Z",
      "2026-12-15T19:26:37.120+02:00",  "2026-12-15T17:26:38Z",
  };
  // Compares each of the 12 instants with all 12, itself included, in both directions, so the list
  // need not be sorted.
  for (size_t i = 0; i < std::size(instants); ++i) {
    for (size_t j = 0; j < std::size(instants); ++j) {
      Time a = at(instants[i]);
      Time b = at(instants[j]);
      std::string sa = FormatStoredTime(a);
      std::string sb = FormatStoredTime(b);
      // This holds because a blank sorts before both the point and the digits: "00 +0000" comes
      // before "00.1 +0000", and "00.1 +0000" before "00.12 +0000".
      EXPECT_EQ(a < b, sa < sb) << instants[i] << " vs " << instants[j] << ": " << sa << " / "
                                << sb;
      EXPECT_EQ(a == b, sa == sb) << instants[i] << " vs " << instants[j];
    }
  }
}

TEST(TimeTest, ReadsEveryAcceptedForm) {
  struct Case {
    const char* text;
    const char* want;  // RFC 3339
  };
  // The numeric offset decides and the zone name is ignored: 10:00 at -0130 is 11:30 UTC, whatever
  // XYZ is. Without an offset the text is taken as UTC, and without a clock time as midnight.
  const Case cases[] = {
      {"2024-01-04 10:00:00.5 +0000 UTC m=+0.001", "2024-01-04T10:00:00.5Z"},
      {"2024-01-04 12:00:00 +0200 CEST", "2024-01-04T10:00:00Z"},
      {"  2024-01-04 10:00:00 -0130 XYZ  ", "2024-01-04T11:30:00Z"},
      {"2024-01-04T10:00:00Z", "2024-01-04T10:00:00Z"},
      {"2024-01-04 10:00:00.123456789", "2024-01-04T10:00:00.123456789Z"},
      {"2024-01-04T10:00:00+05:30", "2024-01-04T04:30:00Z"},
      {"2024-01-04 10:00", "2024-01-04T10:00:00Z"},
      {"2024-01-04T10:00", "2024-01-04T10:00:00Z"},
      {"2024-01-04", "2024-01-04T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseStoredTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message;
    EXPECT_EQ(FormatRFC3339(*t), c.want) << c.text;
  }
}

TEST(TimeTest, RefusesOtherText) {
  // Several of these are near misses of accepted forms: 2023 has no 29 February, ten fraction
  // digits are one too many, and "+0000" lacks the zone name after it.
  for (const char* bad :
       {"", "yesterday", "2024-13-01", "2023-02-29", "2024-01-04 25:00:00", "2024-01-04ZZ",
        "2024-01-04 10:00:00.1234567890", "2024-01-04 10:00:00 +0000", "1704362400",
        "2024-01-04 10:00:00 +02:00 UTC"}) {
    auto t = ParseStoredTime(bad);
    EXPECT_FALSE(t.has_value()) << bad;
    if (!t) {
      EXPECT_NE(t.error().message.find("cannot read time"), std::string::npos);
    }
  }
}

TEST(TimeTest, RFC3339) {
  EXPECT_EQ(FormatRFC3339(Time{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time{nanoseconds{1'500'000'000}}), "1970-01-01T00:00:01.5Z");
  // This reader is stricter than the stored-form one: it refuses a blank in place of the T and a
  // missing offset.
  EXPECT_FALSE(ParseRFC3339("2024-01-04 10:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2024-01-04T10:00:00").has_value());
  // Small t and z are accepted, and a tenth fraction digit is dropped, where the stored form
  // refuses it.
  EXPECT_EQ(at("2024-01-04t10:00:00.1234567891z"), at("2024-01-04T10:00:00.123456789Z"));
}

// Instants are int64 nanoseconds: a time outside years 1677 to 2262 is an
// error when read as an instant (never an overflow), while the check of a
// record's time text accepts any four-digit year.
TEST(TimeTest, RFC3339OutsideTheInstantSpan) {
  struct Case {
    const char* text;
    bool instant;
    bool valid;
  };
  // The largest int64 count of nanoseconds falls between 23:47:16 and 23:47:17 on 2262-04-11, so
  // :15 fits and :17 does not. The limit applies after the offset: 01:47:15+02:00 on the 12th is
  // 23:47:15 UTC on the 11th.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", false, true},
      {"0000-01-01T00:00:00Z", false, true},
      {"9999-12-31T23:59:59.999999999-23:59", false, true},
      {"1677-09-21T00:12:43.145224193Z", false, true},
      {"1677-09-21T00:12:45Z", true, true},
      {"2262-04-11T23:47:15Z", true, true},
      {"2262-04-11T23:47:17Z", false, true},
      {"2262-04-12T01:47:15+02:00", true, true},
      {"0001-02-30T00:00:00Z", false, false},
      {"0001-01-01T24:00:00Z", false, false},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    EXPECT_EQ(t.has_value(), c.instant) << c.text;
    if (!t) {
      EXPECT_EQ(t.error().text(), fmt::format("cannot read RFC 3339 time {:?}", c.text));
    }
    auto ok = CheckRFC3339(c.text);
    EXPECT_EQ(ok.has_value(), c.valid) << c.text;
  }
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("2262-04-11T23:47:15.5Z")), "2262-04-11T23:47:15.5Z");
  // The stored form takes the same limits.
  EXPECT_FALSE(ParseStoredTime("0001-01-01 00:00:00 +0000 UTC").has_value());
}

}  // namespace
}  // namespace tarsen
