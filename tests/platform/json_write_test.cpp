// The reply writer against Boost.JSON's own serializer, and the places where
// its run-at-a-time escaping could go wrong: escapes at the edges of a run,
// truncated sequences at the end of a string, text that outgrows the
// buffer's first size.
#include "platform/json_write.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/json.hpp"

namespace tarsen::json {
namespace {

std::string Text(const value& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

// Where the daemon's form and Boost.JSON's agree (no HTML-significant
// characters, valid UTF-8, no doubles), the bytes must be the same.
TEST(JsonWriteTest, MatchesBoostWhereTheFormsAgree) {
  const value cases[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<uint64_t>::max(),
      "",
      "plain text",
      "\"",
      "\\",
      "\"\\\"",
      "a\"b\\c\"",
      "\b\f\n\r\t",
      boost::json::string("\x00\x01\x1f\x7f", 4),
      "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",
      "\xe4\xb8\xad\n\xe6\x96\x87\"",
      array{},
      object{},
      array{1, "two", array{nullptr, array{}}, object{{"k", false}}},
      object{{"b", 1}, {"a", object{{"z", "x\ty"}, {"y", array{-7}}}}, {"\"key\"", "v"}},
  };
  for (const value& v : cases) {
    std::string want = boost::json::serialize(v);
    EXPECT_EQ(Text(v), want);
    EXPECT_EQ(Serialize(v), want);
  }
}

// Escapes are cut out of the copied runs exactly: at the first and last
// byte, next to each other, and between multi-byte characters.
TEST(JsonWriteTest, EscapesAtRunEdges) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"<a", R"("\u003ca")"},
      {"a>", R"("a\u003e")"},
      {"&&", R"("\u0026\u0026")"},
      {"\n\"<", R"("\n\"\u003c")"},
      {"\xe4\xb8\xad<\xe6\x96\x87", "\"\xe4\xb8\xad\\u003c\xe6\x96\x87\""},
      {"x\xe2\x80\xa8y", R"("x\u2028y")"},
      {"\xe2\x80\xa9\xe2\x80\xa8", R"("\u2029\u2028")"},
      {"ok\xe2\x80", R"("ok\ufffd\ufffd")"},  // a line separator cut short
      {"ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},  // E2 but not a line separator
  };
  for (const Case& c : cases) EXPECT_EQ(Text(value(c.in)), c.want) << c.in;
}

// A decoded lone surrogate escape is U+FFFD, written back as the character
// itself; the output parses to the value it came from.
TEST(JsonWriteTest, DecodedTextRoundTrips) {
  auto decoded = DecodeFirst(R"({"u":"\ud800x","s":"<b>\u2028</b>","n":[1.5,-0.25,1e300]})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  std::string text = Serialize(*decoded);
  EXPECT_EQ(text,
            "{\"u\":\"\xef\xbf\xbdx\",\"s\":\"\\u003cb\\u003e\\u2028\\u003c/b\\u003e\","
            "\"n\":[1.5,-0.25,1e+300]}");
  EXPECT_EQ(boost::json::parse(text), *decoded);
}

// Text far larger than the first buffer size (every byte escaped six-fold)
// is written whole.
TEST(JsonWriteTest, OutgrowsItsSizeHint) {
  std::string angles(10000, '<');
  array a{angles, object{{"k", angles}}, 3};
  std::string text = Serialize(a, 1);
  EXPECT_GT(text.size(), SizeHint(a));
  std::string quoted = "\"";
  for (int i = 0; i < 10000; ++i) quoted += "\\u003c";
  quoted += "\"";
  EXPECT_EQ(text, "[" + quoted + ",{\"k\":" + quoted + "},3]");
  EXPECT_EQ(boost::json::parse(text), a);
}

}  // namespace
}  // namespace tarsen::json
