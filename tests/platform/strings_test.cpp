#include "platform/strings.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarsen {
namespace {

TEST(MaskSecretTest, ShortSecretsOnlyAsWholeTokensLongerOnesEverywhere) {
  struct Case {
    std::string text, secret, want;
  };
  const Case cases[] = {
      {"exit 129", "x", "exit 129"},
      {"-o ServerAliveCountMax=4", "x", "-o ServerAliveCountMax=4"},
      {"x", "x", "******"},
      {"x x", "x", "****** ******"},
      {"xx x", "x", "xx ******"},
      {"xxx", "xx", "xxx"},
      {"key=x;", "x", "key=x;"},
      {"key=x", "x", "key=******"},
      {"user:abc:1", "abc", "user:******:1"},
      {"'ab' \"ab\"", "ab", "'******' \"******\""},
      {"one\nab\r\ntab\tab", "ab", "one\n******\r\ntab\t******"},
      {"zabcdz abcd", "abcd", "z******z ******"},
      {"nothing here", "gone", "nothing here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.secret);
    EXPECT_EQ(MaskSecret(c.text, c.secret, "******"), c.want);
  }
}

// What Go's strconv.Quote gives for the same bytes.
TEST(GoQuoteTest, MatchesGoQuoteForEveryKindOfByte) {
  struct Case {
    std::string_view in, want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", R"("")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b\x7f"sv, R"("\x00\x01\x1b\x7f")"},
      // Bytes that are not UTF-8: stray, truncated, overlong, surrogate,
      // above U+10FFFF.
      {"a\xff", R"("a\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xe6\x97", R"("\xe6\x97")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Non-printable characters: C1 control, spaces other than U+0020,
      // format characters, private use, unassigned.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      // Printable characters stay as they are, above U+FFFF too.
      {"x86_64 ☺ 日本語 é", R"("x86_64 ☺ 日本語 é")"},
      {"\U0001f600\U00010348", "\"\U0001f600\U00010348\""},
  };
  for (const Case& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace tarsen
