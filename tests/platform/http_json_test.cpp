// JSON writing and request-body reading.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/json.hpp"

namespace tarsen::json {
namespace {

TEST(JsonWriteTest, StringsAreEscapedForBrowsers) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Write(value(c.in)), c.want) << c.in;
    // The check and the repair have to agree: text is valid exactly when repairing it changes
    // nothing.
    EXPECT_EQ(IsValidUTF8(c.in), ValidUTF8(c.in) == c.in) << c.in;
  }
  EXPECT_EQ(ValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_FALSE(IsValidUTF8("ok\xe4\xb8"));  // cut short at the end
}

TEST(JsonWriteTest, NumbersInShortestForm) {
  struct Case {
    value in;
    std::string want;
  };
  const Case cases[] = {
      {value(0), "0"},
      {value(int64_t{-42}), "-42"},
      {value(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {value(1.0), "1"},
      {value(0.1), "0.1"},
      {value(1.5e-7), "1.5e-7"},
      {value(1e21), "1e+21"},
      {value(123456789.0), "123456789"},
      {value(0.000001), "0.000001"},
      {value(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.in), c.want) << c.want;
}

// Without the second argument SortKeys() orders only the outer keys, so the inner object keeps z
// before y; with true it goes into nested objects as well.
TEST(JsonWriteTest, ObjectsKeepInsertionOrderUnlessSorted) {
  object o;
  o["b"] = 1;
  o["a"] = object{{"z", 1}, {"y", 2}};
  o["c"] = nullptr;
  EXPECT_EQ(Write(o), R"({"b":1,"a":{"z":1,"y":2},"c":null})");
  SortKeys(o);
  EXPECT_EQ(Write(o), R"({"a":{"z":1,"y":2},"b":1,"c":null})");
  SortKeys(o, true);
  EXPECT_EQ(Write(o), R"({"a":{"y":2,"z":1},"b":1,"c":null})");
}

// DecodeFirst() reads one value and ignores what follows, even a stray brace. Input that holds no
// value gives "EOF", input that breaks off inside one gives "unexpected EOF".
TEST(JsonDecodeTest, FirstValueAndDecoderMessages) {
  struct Case {
    std::string in;
    std::string want;  // Write of the value, or the error text
    bool err;
  };
  // In {"a":x} the x is the sixth byte, hence offset 5. The last case expects the replacement
  // character itself, not the escape Write() would give for a bad byte.
  const Case cases[] = {
      {"", "EOF", true},
      {"  \n", "EOF", true},
      {"{\"a\":1} trailing", R"({"a":1})", false},
      {"{\"a\":1}}", R"({"a":1})", false},
      {"{\"a\"", "unexpected EOF", true},
      {"tru", "unexpected EOF", true},
      {"x", "invalid character 'x' looking for beginning of value", true},
      {"{\"a\":x}", "invalid character 'x' at offset 5", true},
      {"\"\xff\"", "\"\xef\xbf\xbd\"", false},
  };
  for (const Case& c : cases) {
    auto v = DecodeFirst(c.in);
    ASSERT_EQ(!v, c.err) << c.in;
    EXPECT_EQ(v ? Write(*v) : v.error().text(), c.want) << c.in;
  }
  // Repaired strings really hold U+FFFD, not the bad byte.
  auto v = DecodeFirst("\"a\xff\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->get_string()), "a\xef\xbf\xbd");
}

// Missing and null fields leave the caller's variable alone, which the "keep" values show, while a
// null inside a list becomes an empty string. An exact name wins over one that differs in case.
// The oversized "big" causes no error here because nothing reads it.
TEST(JsonDecodeTest, FieldReaderRules) {
  auto v = DecodeFirst(R"({"Username":"u","username":"exact","n":3,"f":1.5,"flag":true,
                          "list":["a",null],"nul":null,"big":18446744073709551615})");
  ASSERT_TRUE(v);
  std::string username, missing = "keep", nul = "keep";
  int64_t n = 0;
  double f = 0;
  bool flag = false;
  std::vector<std::string> list;
  FieldReader r(*v, "req");
  r.String("username", username)
      .String("missing", missing)
      .String("nul", nul)
      .Int("n", n)
      .Double("f", f)
      .Bool("flag", flag)
      .Strings("list", list);
  ASSERT_TRUE(r.ok()) << r.status().error().text();
  EXPECT_EQ(username, "exact");
  EXPECT_EQ(missing, "keep");
  EXPECT_EQ(nul, "keep");
  EXPECT_EQ(n, 3);
  EXPECT_EQ(f, 1.5);
  EXPECT_TRUE(flag);
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));

  auto folded = DecodeFirst(R"({"USERNAME":"folded"})");
  std::string u2;
  FieldReader(*folded, "req").String("username", u2);
  EXPECT_EQ(u2, "folded");

  struct Bad {
    std::string body;
    std::string want;
  };
  const Bad bads[] = {
      {R"({"username":1})", "json: cannot unmarshal number into field req.username of type string"},
      {R"({"n":1.5})", "json: cannot unmarshal number 1.5 into field req.n of type int64"},
      {R"({"big":18446744073709551615})",
       "json: cannot unmarshal number into field req.big of type int64"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field req.list of type []string"},
      {R"([1])", "json: cannot unmarshal array into value of type req"},
  };
  for (const Bad& b : bads) {
    auto bv = DecodeFirst(b.body);
    ASSERT_TRUE(bv) << b.body;
    std::string s;
    int64_t i = 0;
    std::vector<std::string> l;
    FieldReader br(*bv, "req");
    // One chain serves all bodies: a field the body lacks is passed over, so the error names the
    // one field that is present, or the whole value when it is no object.
    br.String("username", s).Int("n", i).Int("big", i).Strings("list", l);
    ASSERT_FALSE(br.ok()) << b.body;
    EXPECT_EQ(br.status().error().text(), b.want) << b.body;
  }
}

TEST(JsonDecodeTest, LoneSurrogateEscapesDecodeToReplacementCharacter) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A surrogate half without its partner becomes U+FFFD, and the escape after it is still decoded.
  // The split literals end the hex escape: in "\xbdb" the b would count as another hex digit.
  const Case cases[] = {
      {R"({"username":"\ud800"})", "\xef\xbf\xbd"},
      {R"({"username":"a\udc00b"})",
       "a\xef\xbf\xbd"
       "b"},
      {R"({"username":"\ud800\u0041"})",
       "\xef\xbf\xbd"
       "A"},
      {R"({"username":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},  // a pair stays one character
      {R"({"username":"\\ud800"})", R"(\ud800)"},              // an escaped backslash, no escape
  };
  for (const Case& c : cases) {
    auto v = DecodeFirst(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    EXPECT_EQ(std::string(v->at("username").as_string()), c.want) << c.in;
  }
  // Rewriting keeps offsets: the error still points at the broken byte.
  auto bad = DecodeFirst(R"({"a":"\ud800",x})");
  auto plain = DecodeFirst(R"({"a":"\u0041",x})");
  ASSERT_FALSE(bad);
  ASSERT_FALSE(plain);
  EXPECT_EQ(bad.error().message, plain.error().message);
}

}  // namespace
}  // namespace tarsen::json
