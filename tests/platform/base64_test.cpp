#include "platform/base64.hpp"

#include <gtest/gtest.h>

namespace tarsen::base64 {
namespace {

TEST(Base64, EncodesTheThreeForms) {
  struct Case {
    std::string_view in, std_padded, std_raw, url_raw;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "+/8", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeStd(c.in), c.std_padded) << c.in;
    EXPECT_EQ(EncodeRawStd(c.in), c.std_raw) << c.in;
    EXPECT_EQ(EncodeRawURL(c.in), c.url_raw) << c.in;
    EXPECT_EQ(DecodeStd(c.std_padded).value(), c.in);
    EXPECT_EQ(DecodeRawStd(c.std_raw).value(), c.in);
    EXPECT_EQ(DecodeRawURL(c.url_raw).value(), c.in);
  }
}

TEST(Base64, DecodingIsStrictAboutEachForm) {
  struct Case {
    std::string_view in;
    Form form;
  };
  const Case bad[] = {
      {"Zg", Form::std_padded},     // padding missing
      {"Zg==", Form::std_raw},      // padding present
      {"Zg=", Form::std_padded},    // short padding
      {"Zg===", Form::std_padded},  // long padding
      {"-_8=", Form::std_padded},   // URL alphabet in the standard form
      {"+/8", Form::url_raw},       // standard alphabet in the URL form
      {"Z", Form::std_raw},         // a lone sextet
      {"Zm 9v", Form::std_padded},  // blank inside
  };
  for (const auto& c : bad) {
    auto r = Decode(c.in, c.form);
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(r.error().text().starts_with("illegal base64 data at input byte ")) << c.in;
  }
  // Line ends are skipped, as in Go.
  EXPECT_EQ(DecodeStd("Zm9v\r\nYmFy").value(), "foobar");
}

}  // namespace
}  // namespace tarsen::base64
