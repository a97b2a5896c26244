// The record reader under its three rule sets, the shared escape decoder and
// the literal-preserving comparison.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/internal/escape.hpp"
#include "platform/json.hpp"
#include "platform/json_literal.hpp"

namespace tarsen::json {
namespace {

// Every field kind the reader offers, read from one body.
struct Fields {
  // The string and list start as "keep", not empty, so a field the reader left alone can be told
  // from one it cleared.
  std::string s = "keep";
  int64_t i64 = -1;
  int i32 = -1;
  std::optional<int64_t> opt;
  bool b = false;
  double d = 0;
  std::vector<std::string> list = {"keep"};
};

// Reads each field in one chain, so a rule set that stops at the first mismatch leaves the fields
// after it untouched. The "arr" step takes no output: only its kind is checked.
Status readAll(const value& v, const ReadRules& rules, Fields& f) {
  FieldReader r(v, "rec", rules);
  r.String("s", f.s)
      .Int("i64", f.i64)
      .Int("i32", f.i32)
      .OptionalInt("opt", f.opt)
      .Bool("b", f.b)
      .Double("d", f.d)
      .Strings("list", f.list)
      .Array("arr");
  return r.status();
}

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. Text that
// does not decode marks the test failed and yields a null value, so the caller goes on.
value parse(std::string_view text) {
  auto v = DecodeFirst(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : value();
}

// Each body is read under all three rule sets and the exact error text compared. Each failing row
// holds a single mismatch, so its text does not depend on the order of reads in readAll.
TEST(FieldReaderTest, MismatchTextsByRuleSet) {
  struct Case {
    const char* body;
    const char* request;  // "" when the body reads
    const char* driver;
    const char* store;
  };
  // The rows sit on the edges of the integer ranges. 2147483648 is one past the largest 32-bit
  // int, and 18446744073709551615 fits only an unsigned 64-bit one. Rule sets differ in when they
  // quote the number: the request text quotes 1.5 but not the oversized integer, the driver text
  // the reverse. 3e9 is whole, so store rules get past the integer check and refuse it for its
  // size instead.
  const Case cases[] = {
      {R"({"s":1})", "json: cannot unmarshal number into field rec.s of type string",
       "cannot unmarshal number into field s of type string", "s: want a string"},
      {R"({"i64":"7"})", "json: cannot unmarshal string into field rec.i64 of type int64",
       "cannot unmarshal string into field i64 of type int64", "i64: want an integer"},
      {R"({"i64":1.5})", "json: cannot unmarshal number 1.5 into field rec.i64 of type int64",
       "cannot unmarshal number into field i64 of type int64", "i64: want an integer"},
      // A whole double reads into an integer only for store records.
      {R"({"i64":1e3})", "json: cannot unmarshal number 1000 into field rec.i64 of type int64",
       "cannot unmarshal number into field i64 of type int64", ""},
      {R"({"i64":18446744073709551615})",
       "json: cannot unmarshal number into field rec.i64 of type int64",
       "cannot unmarshal number 18446744073709551615 into field i64 of type int64",
       "i64: want an integer that fits 64 bits"},
      {R"({"i64":9223372036854775807,"i32":2147483647})", "", "", ""},
      {R"({"i64":-9223372036854775808,"i32":-2147483648})", "", "", ""},
      {R"({"i32":2147483648})", "json: cannot unmarshal number into field rec.i32 of type int",
       "cannot unmarshal number into field i32 of type int",
       "i32: want an integer that fits 32 bits"},
      {R"({"i32":3e9})", "json: cannot unmarshal number 3000000000 into field rec.i32 of type int",
       "cannot unmarshal number into field i32 of type int",
       "i32: want an integer that fits 32 bits"},
      {R"({"opt":true})", "json: cannot unmarshal bool into field rec.opt of type int64",
       "cannot unmarshal bool into field opt of type int64", "opt: want an integer"},
      {R"({"b":"true"})", "json: cannot unmarshal string into field rec.b of type bool",
       "cannot unmarshal string into field b of type bool", "b: want a boolean"},
      {R"({"d":[]})", "json: cannot unmarshal array into field rec.d of type float64",
       "cannot unmarshal array into field d of type float64", "d: want a number"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field rec.list of type []string",
       "cannot unmarshal string into field list of type []string", "list: want an array"},
      {R"({"list":["a",2]})", "json: cannot unmarshal number into field rec.list of type string",
       "cannot unmarshal number into field list of type string", "list: want a string"},
      {R"({"arr":{}})", "json: cannot unmarshal object into field rec.arr of type array",
       "cannot unmarshal object into field arr of type array", "arr: want an array"},
      {"[1]", "json: cannot unmarshal array into value of type rec",
       "cannot unmarshal array into value of type rec", "request body is not a JSON object"},
      {"null", "", "cannot unmarshal null into value of type rec",
       "request body is not a JSON object"},
      {R"({"s":null,"i64":null,"opt":null,"b":null,"arr":null,"other":1})", "", "", ""},
  };
  // Pairs each rule set with the Case column that holds its expected text, as a pointer to member.
  // A new rule set needs a column in Case and a line here.
  const std::pair<const ReadRules*, const char * Case::*> sets[] = {
      {&kRequestRules, &Case::request},
      {&kDriverRules, &Case::driver},
      {&kStoreRules, &Case::store},
  };
  for (const Case& c : cases) {
    const value v = parse(c.body);
    for (const auto& [rules, want] : sets) {
      // A fresh record for each rule set, so nothing read under one can satisfy the checks of the
      // next.
      Fields f;
      Status st = readAll(v, *rules, f);
      const std::string expected = c.*want;
      if (expected.empty()) {
        EXPECT_TRUE(st) << c.body << ": " << st.error().text();
      } else {
        // The error is read on the following lines, so a read that wrongly succeeds has to end the
        // test here.
        ASSERT_FALSE(st) << c.body << " wanted " << expected;
        EXPECT_EQ(st.error().text(), expected) << c.body;
        EXPECT_TRUE(st.error().is(ErrorKind::invalid)) << c.body;
      }
      // Absent and null fields keep what the caller had.
      if (expected.empty()) {
        // Holds for each row that reads because none of them gives "s" or "opt" a value. A new
        // succeeding row that sets either would break these two checks.
        EXPECT_EQ(f.s, "keep") << c.body;
        EXPECT_FALSE(f.opt) << c.body;
      }
    }
  }
}

// One body carries a mismatch in the middle (1e3 for an integer), a null list and a good field
// read afterwards, which together show what each rule set does on and after an error.
TEST(FieldReaderTest, ValuesAndFieldRulesByRuleSet) {
  const value v = parse(R"({"s":"x","i64":1e3,"i32":-5,"opt":0,"list":null,"d":2,"late":"y"})");
  // Request bodies read a whole double as a mismatch but go on reading.
  Fields req;
  std::string late;
  FieldReader r(v, "rec", kRequestRules);
  r.String("s", req.s).Int("i64", req.i64).Int("i32", req.i32).Strings("list", req.list);
  r.OptionalInt("opt", req.opt).Double("d", req.d).String("late", late);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(req.s, "x");
  // The mismatched field keeps its initial value; only the fields around it are filled.
  EXPECT_EQ(req.i64, -1);
  EXPECT_EQ(req.i32, -5);
  EXPECT_TRUE(req.list.empty());  // null empties a list
  // An empty optional does not equal 0, so this also proves that a zero in the body counts as
  // present.
  EXPECT_EQ(req.opt, 0);
  EXPECT_EQ(req.d, 2.0);
  EXPECT_EQ(late, "y");

  // The driver stops at the first mismatch and leaves a null list alone.
  Fields drv;
  std::string drv_late;
  FieldReader d(v, "rec", kDriverRules);
  // The list is read before the failing integer, so its kept "keep" comes from the null rule and
  // not from the early stop. "late" comes after the mismatch and stays empty.
  d.Strings("list", drv.list).Int("i64", drv.i64).String("late", drv_late);
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(drv.list, std::vector<std::string>{"keep"});
  EXPECT_EQ(drv_late, "");

  // Store records take the whole double.
  Fields st;
  ASSERT_TRUE(readAll(v, kStoreRules, st));
  EXPECT_EQ(st.i64, 1000);
  EXPECT_EQ(st.opt, 0);
  EXPECT_EQ(st.list, std::vector<std::string>{"keep"});
}

// No key in the first body is spelled "name", so the result shows how case is folded: the last
// match wins for requests, the first for the driver, and store rules match neither.
TEST(FieldReaderTest, KeyMatchingByRuleSet) {
  const value v = parse(R"({"Name":"first","NAME":"last"})");
  struct Case {
    const ReadRules* rules;
    const char* want;
  };
  const Case cases[] = {
      {&kRequestRules, "last"},
      {&kDriverRules, "first"},
      {&kStoreRules, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    FieldReader(v, "rec", *c.rules).String("name", name);
    EXPECT_EQ(name, c.want);
  }
  // A key spelled exactly wins over folded ones wherever it stands.
  const value exact = parse(R"({"NAME":"folded","name":"exact","Name":"again"})");
  // The exact key stands between two folded ones, so taking simply the first match would give
  // "folded" and the last "again".
  for (const Case& c : cases) {
    std::string name;
    FieldReader(exact, "rec", *c.rules).String("name", name);
    EXPECT_EQ(name, "exact");
  }
}

TEST(FieldReaderTest, NestedRecordsAndParsedFields) {
  // The inner reader uses driver rules whatever the outer set is, which is why the request case
  // below expects a text without the "json:" prefix.
  auto readInner = [](const value& v, int64_t& out) {
    FieldReader r(v, "inner", kDriverRules);
    r.Int("n", out);
    return r.status();
  };
  // Refuses only empty text, which is what "t" holds in the body below.
  auto positive = [](std::string_view text) -> Status {
    if (text.empty()) return Err("empty text");
    return Ok();
  };
  const value v = parse(R"({"one":{"n":"x"},"opt":{"n":4},"many":[{"n":1},null,{"n":2}],"t":""})");
  struct Case {
    const ReadRules* rules;
    const char* want;
  };
  // Both rows fail on the same inner field. The driver puts the outer key in front of the inner
  // error, while the request rules pass it on unchanged.
  const Case cases[] = {
      {&kRequestRules, "cannot unmarshal string into field n of type int64"},
      {&kDriverRules, "one: cannot unmarshal string into field n of type int64"},
  };
  for (const Case& c : cases) {
    int64_t one = 0;
    std::optional<int64_t> opt;
    std::vector<int64_t> many;
    FieldReader r(v, "rec", *c.rules);
    r.Record("one", one, readInner)
        .Optional("opt", opt, readInner)
        .Records("many", many, readInner)
        .Parsed("t", "time.Time", positive);
    ASSERT_FALSE(r.ok());
    // "t" is read last and its text would be refused too, yet the status still holds the error
    // from "one": the first error is the one reported.
    EXPECT_EQ(r.status().error().text(), c.want);
    if (c.rules == &kRequestRules) {  // reading went on past the error
      EXPECT_EQ(opt, 4);
      // The null element keeps its place as a zero entry instead of being dropped, so positions in
      // the list still match the body.
      EXPECT_EQ(many, (std::vector<int64_t>{1, 0, 2}));
    } else {
      EXPECT_FALSE(opt);
      EXPECT_TRUE(many.empty());
    }
  }
  // A store record prefixes a parse error with its key and marks it invalid.
  FieldReader s(v, "rec", kStoreRules);
  // Only "t" is asked for, so the bad value under "one" does not get in the way.
  s.Parsed("t", "time.Time", positive);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().error().text(), "t: empty text");
  EXPECT_TRUE(s.status().error().is(ErrorKind::invalid));
  const value number = parse(R"({"t":5})");
  FieldReader m(number, "rec", kStoreRules);
  m.Parsed("t", "time.Time", positive);
  // The value has the wrong kind, so the error names the wanted form and not the parser's "empty
  // text".
  EXPECT_EQ(m.status().error().text(), "t: want an RFC 3339 time");
}

TEST(UnescapeTest, JSONAndTemplateRules) {
  using internal::EscapeRules;
  struct Case {
    const char* body;
    EscapeRules rules;
    // No value means the whole body is refused, which differs from decoding to an empty string.
    std::optional<std::string> want;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {R"(a\"\\\/\b\f\n\r\t)", EscapeRules::json, "a\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u4e2d)", EscapeRules::json, "A\xc3\xa9\xe4\xb8\xad"},
      {R"(\ud83d\ude00)", EscapeRules::json, "\xf0\x9f\x98\x80"},
      {R"(\uD83D\uDE00)", EscapeRules::json, "\xf0\x9f\x98\x80"},
      {R"(\ud800)", EscapeRules::json, fffd},
      {R"(\udc00x)", EscapeRules::json, fffd + "x"},
      {R"(\ud800\u0041)", EscapeRules::json, fffd + "A"},
      {R"(\ud800\ud800\udc00)", EscapeRules::json, fffd + "\xf0\x90\x80\x80"},
      {R"(\ud800\uzzzz)", EscapeRules::json, std::nullopt},
      {R"(\u12)", EscapeRules::json, std::nullopt},
      {R"(\U0001F600)", EscapeRules::json, std::nullopt},
      {R"(\x41)", EscapeRules::json, std::nullopt},
      {R"(\a)", EscapeRules::json, std::nullopt},
      {R"(tail\)", EscapeRules::json, std::nullopt},
      {"raw \xff kept", EscapeRules::json, "raw \xff kept"},
      {R"(\a\v\x41\101\U0001F600\u00e9)", EscapeRules::go, "\a\vAA\xf0\x9f\x98\x80\xc3\xa9"},
      {R"(\ud800)", EscapeRules::go, std::nullopt},
      {R"(\U00110000)", EscapeRules::go, std::nullopt},
      {R"(\/)", EscapeRules::go, std::nullopt},
      {R"(\400)", EscapeRules::go, std::nullopt},
      {R"(\17)", EscapeRules::go, std::nullopt},
      {R"(\x4)", EscapeRules::go, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::Unescape(c.body, c.rules), c.want)
        << c.body << (c.rules == EscapeRules::go ? " (go)" : " (json)");
  }
}

// Numbers are compared by their spelling, strings after decoding, and object members without
// regard to order. Text that does not parse equals nothing, not even itself.
TEST(EqualAsWrittenTest, ValuesWithLiteralNumbers) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Builds arrays nested depth deep with the innermost empty, so 513 brackets make the top value
  // plus 512 levels, the deepest accepted.
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  const Case cases[] = {
      {R"({"a":1024})", R"({"a":1024.0})", false},
      {R"({"a":1e3})", R"({"a":1000})", false},
      {R"({"a":-0})", R"({"a":-0})", true},
      {R"({"x":[1,"b"],"y":null})", R"({"y":null,"x":[1,"b"]})", true},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\"", true},
      {R"("\ud800")", R"("\ufffd")", true},
      {R"("\ud800")", R"("\udc00")", true},
      {R"("\u0041")", R"("a")", false},
      {"\"a\tb\"", "\"a\\tb\"", false},  // a raw control character is not JSON
      {R"("\q")", R"("\q")", false},
      {R"([1,])", R"([1,])", false},
      {R"(01)", R"(01)", true},  // only the leading 0 is read
      {R"(1.)", R"(1.)", false},
      {"true x", "true", true},
      {nested(513), nested(513), true},  // 512 levels below the top value
      {nested(514), nested(514), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualAsWritten(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tarsen::json
