/*
 * Decides whether two JSON texts begin with the same value. A recursive-descent reader turns each
 * text into a JValue tree, moving one cursor forward and returning an empty optional at the first
 * malformed byte, which its callers pass up. The equal overloads then walk both trees together,
 * calling each other through JValue for nested arrays and objects. The second text is parsed only
 * if the first one was well formed.
 */
#include "platform/json_literal.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/internal/escape.hpp"

namespace tarsen::json {
namespace {

// ---- JSON values with numbers kept as their literal text ----

struct JValue;
using JObject = std::map<std::string, JValue>;
using JArray = std::vector<JValue>;
// A type of its own, so the variant tells the number 1 from the string "1". The defaulted
// comparison works on the text: 1e3 and 1000 differ.
struct JNumber {
  std::string text;
  bool operator==(const JNumber&) const = default;
};
struct JValue {
  // The containers sit behind pointers because JValue is still incomplete here. The reader fills
  // them with make_shared, so equal can dereference them without a null check.
  std::variant<std::nullptr_t, bool, JNumber, std::string, std::shared_ptr<JArray>,
               std::shared_ptr<JObject>>
      v;
};

bool equal(const JValue& a, const JValue& b);

bool equal(const JArray& a, const JArray& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!equal(a[i], b[i])) return false;
  }
  return true;
}

bool equal(const JObject& a, const JObject& b) {
  if (a.size() != b.size()) return false;
  // Both maps iterate in sorted key order, so stepping them in pairs ignores the order in the
  // texts; the size check above keeps ib inside b.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !equal(ia->second, ib->second)) return false;
  }
  return true;
}

bool equal(const JValue& a, const JValue& b) {
  // Must come first: std::get below throws when b holds another alternative than a.
  if (a.v.index() != b.v.index()) return false;
  if (auto* x = std::get_if<std::shared_ptr<JArray>>(&a.v)) {
    return equal(**x, *std::get<std::shared_ptr<JArray>>(b.v));
  }
  if (auto* x = std::get_if<std::shared_ptr<JObject>>(&a.v)) {
    return equal(**x, *std::get<std::shared_ptr<JObject>>(b.v));
  }
  // Only null, bool, number and string get here; for the two pointer kinds this would compare
  // addresses, not contents.
  return a.v == b.v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A strict reader of the first JSON value of a text.
class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : s_(text) {}

  std::optional<JValue> first() { return value(0); }

 private:
  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool literal(std::string_view word) {
    // substr clips at the end of the text, so a cut-off "tru" compares unequal instead of reading
    // past it.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::optional<JValue> value(int depth) {
    // The top value has depth 0 and each container adds 1, so a value at depth 512 is still read
    // and one at 513 is refused.
    if (depth > kMaxLiteralDepth) return std::nullopt;
    skipSpace();
    if (i_ >= s_.size()) return std::nullopt;
    const char c = s_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto str = string();
      if (!str) return std::nullopt;
      return JValue{std::move(*str)};
    }
    if (c == 't') return literal("true") ? std::optional<JValue>(JValue{true}) : std::nullopt;
    if (c == 'f') return literal("false") ? std::optional<JValue>(JValue{false}) : std::nullopt;
    if (c == 'n') return literal("null") ? std::optional<JValue>(JValue{nullptr}) : std::nullopt;
    // Whatever is left must be a number; this also rejects the ']' after a trailing comma, as in
    // [1,].
    return number();
  }

  std::optional<JValue> object(int depth) {
    ++i_;  // '{'
    auto obj = std::make_shared<JObject>();
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return JValue{obj};
    }
    for (;;) {
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
      ++i_;
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      (*obj)[*key] = std::move(*v);  // a repeated key: the last one wins
      skipSpace();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != '}') return std::nullopt;
      ++i_;
      return JValue{obj};
    }
  }

  std::optional<JValue> array(int depth) {
    ++i_;  // '['
    auto arr = std::make_shared<JArray>();
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return JValue{arr};
    }
    for (;;) {
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      arr->push_back(std::move(*v));
      skipSpace();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != ']') return std::nullopt;
      ++i_;
      return JValue{arr};
    }
  }

  // The string at s_[i_] (its opening quote): up to the first quote that no
  // backslash escapes, with no raw control character, escapes decoded.
  std::optional<std::string> string() {
    const size_t start = ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c == '"') {
        std::string_view body = s_.substr(start, i_ - start);
        ++i_;
        return internal::Unescape(body, internal::EscapeRules::json);
      }
      // A backslash takes the next byte with it, so an escaped quote does not end the string. A
      // backslash as the last byte carries i_ past the end, and the loop stops without a value.
      i_ += c == '\\' ? 2 : 1;
    }
    return std::nullopt;
  }

  std::optional<JValue> number() {
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading 0 stands alone: 012 reads as 0, and inside an array the 1 behind it then fails the
    // check for ',' or ']'.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return std::nullopt;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return std::nullopt;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return std::nullopt;
    }
    return JValue{JNumber{std::string(s_.substr(start, i_ - start))}};
  }

  // Only a view, so the text must outlive the reader; the returned tree owns its strings.
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool EqualAsWritten(std::string_view a, std::string_view b) {
  std::optional<JValue> va = LiteralReader(a).first();
  if (!va) return false;
  std::optional<JValue> vb = LiteralReader(b).first();
  return vb && equal(*va, *vb);
}

}  // namespace tarsen::json
