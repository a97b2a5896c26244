/*
 * Decodes JSON text, repairs its strings and reads typed fields out of the result. DecodeFirst
 * patches lone surrogate escapes in the text, parses one value, then repairs invalid UTF-8 in its
 * strings and keys. A FieldReader points into a decoded object; its field methods look a key up by
 * the reader's rules and either store the value or record a mismatch. They share one status that
 * keeps the first error, so calls can be chained and a single check of status() afterwards covers
 * them all.
 */
#include "platform/json.hpp"

#include <algorithm>
#include <boost/json/stream_parser.hpp>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/internal/escape.hpp"
#include "platform/json_write.hpp"
#include "platform/utf8.hpp"

namespace tarsen::json {
namespace {

std::string QuoteChar(char c) {
  // Unsigned, so that bytes from 0x80 up do not turn negative: 0xFF fails the printable test and
  // prints as '\xff'.
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  switch (c) {
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      return fmt::format("'\\x{:02x}'", u);
  }
}

// Repairs in place and recurses into arrays and objects. DecodeFirst's depth limit on the parser
// also bounds this recursion.
void RepairStrings(value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      boost::json::string& s = v.get_string();
      std::string_view sv(s.data(), s.size());
      // ValidUTF8 builds a separate string before the assignment, so overwriting the storage that
      // sv views does no harm.
      if (!IsValidUTF8(sv)) s = ValidUTF8(sv);
      break;
    }
    case boost::json::kind::array:
      for (value& e : v.get_array()) RepairStrings(e);
      break;
    case boost::json::kind::object: {
      object& o = v.get_object();
      object repaired;
      bool keys_bad = false;
      for (auto& kv : o) {
        // Values are repaired first, whatever the keys look like, so the rebuild below moves
        // finished values.
        RepairStrings(kv.value());
        std::string_view key(kv.key().data(), kv.key().size());
        if (!IsValidUTF8(key)) keys_bad = true;
      }
      // A key cannot be changed inside the object, so one bad key means rebuilding the whole
      // object, in the same order. Keys that become equal once repaired share one entry, which
      // holds the last value.
      if (keys_bad) {
        for (auto& kv : o) {
          std::string_view key(kv.key().data(), kv.key().size());
          repaired[ValidUTF8(key)] = std::move(kv.value());
        }
        o = std::move(repaired);
      }
      break;
    }
    default:
      break;
  }
}

// Folds ASCII letters only; other bytes must match exactly, so equal length is a precondition for
// a match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void WriteTo(std::string& out, const value& v) { AppendJSON(out, v); }

std::string Write(const value& v) { return Serialize(v); }

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII bytes skip the call to ValidRuneLength.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = ValidRuneLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A length of 0 marks a byte that starts no valid sequence. It alone is replaced and the scan
    // resumes at the next byte, so "a\xFF\xFEb" gets two replacement characters. Each takes three
    // bytes, so the result may outgrow the reservation.
    size_t len = ValidRuneLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

void SortKeys(object& o, bool deep) {
  auto key_less = [](const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
    return a->key() < b->key();
  };
  // Sorting pointers leaves the entries in place until the order is known; an object already in
  // order is not rebuilt.
  std::vector<boost::json::key_value_pair*> order;
  order.reserve(o.size());
  for (auto& kv : o) order.push_back(&kv);
  if (!std::is_sorted(order.begin(), order.end(), key_less)) {
    std::sort(order.begin(), order.end(), key_less);
    // Sharing the old object's storage lets the assignment below take over the new table instead
    // of copying it. That assignment leaves the pointers in `order` dangling, so nothing after it
    // may use them.
    object sorted(o.storage());
    sorted.reserve(order.size());
    for (auto* kv : order) sorted.emplace(kv->key(), std::move(kv->value()));
    o = std::move(sorted);
  }
  if (deep) {
    for (auto& kv : o) SortKeys(kv.value(), true);
  }
}

void SortKeys(value& v, bool deep) {
  if (v.is_object()) {
    SortKeys(v.get_object(), deep);
  } else if (deep && v.is_array()) {
    // An array keeps its element order; only objects inside it are sorted, and only with `deep`.
    for (value& e : v.get_array()) SortKeys(e, true);
  }
}

namespace {

// The value of the four hex digits at text[at], or -1.
int Hex4(std::string_view text, size_t at) {
  std::optional<uint32_t> v = tarsen::internal::HexValue(text, at, 4);
  return v ? static_cast<int>(*v) : -1;
}

// A "\u" escape of half a surrogate pair without its other half is valid JSON
// text that the parser refuses; it stands for U+FFFD, as an invalid UTF-8
// byte does. Rewrites each such escape to "\ufffd" (same length, so error
// offsets stay true); nullopt when there is none.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  // Escapes count only inside string literals, so the scan tracks the quotes.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;
      continue;
    }
    // The -1 for malformed digits fails both range tests below, so such an escape is left for the
    // parser to refuse.
    int unit = Hex4(text, i + 2);
    bool lone = false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next =
          i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' ? Hex4(text, i + 8) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
      lone = true;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      // The copy is made at the first lone half. `text` still views the original, and equal
      // lengths let `i` index both.
      if (!out) out.emplace(text);
      out->replace(i + 2, 4, "fffd");
    }
    if (unit >= 0) i += 5;
  }
  return out;
}

}  // namespace

Result<value> DecodeFirst(std::string_view text) {
  std::optional<std::string> repaired = ReplaceLoneSurrogates(text);
  // From here `text` views `repaired`, which must live until parsing and error reporting are done.
  if (repaired) text = *repaired;
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Err("EOF", ErrorKind::invalid);
  boost::json::parse_options opts;
  // Lets invalid bytes through the parser so that RepairStrings can replace them afterwards.
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 10000;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) {
    // Clamped so that text[at] exists even if the parser consumed everything; the text is not
    // empty here.
    size_t at = std::min(n, text.size() - 1);
    if (at == start) {
      return Err(
          fmt::format("invalid character {} looking for beginning of value", QuoteChar(text[at])),
          ErrorKind::invalid);
    }
    return Err(fmt::format("invalid character {} at offset {}", QuoteChar(text[at]), at),
               ErrorKind::invalid);
  }
  if (!p.done()) {
    // A top-level number has no closing character, so "12" is complete only once the parser is
    // told the input ended. For "[1" the same call fails, which gives "unexpected EOF".
    p.finish(ec);
    if (ec || !p.done()) return Err("unexpected EOF", ErrorKind::invalid);
  }
  value v = p.release();
  RepairStrings(v);
  return v;
}

std::string_view KindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    // Signed, unsigned and double values all report as "number".
    default:
      return "number";
  }
}

namespace {

// A double is taken as a whole int64 only inside this range, which keeps the
// conversion defined.
constexpr double kWholeDoubleLimit = 9.2e18;

bool isIntegerType(std::string_view type) { return type.starts_with("int"); }

// What a store record's field should have held, for "key: want ...".
std::string_view storeWant(std::string_view type) {
  if (type == "string") return "a string";
  if (type == "bool") return "a boolean";
  if (type == "float64") return "a number";
  if (type == "time.Time") return "an RFC 3339 time";
  if (type == "array" || type.starts_with("[]")) return "an array";
  if (type == "int" || type == "int64") return "an integer";
  return "a value of another type";
}

}  // namespace

// Keeps a pointer into `v`, not a copy, so `v` must outlive the reader and stay unmoved. Whenever
// `v` is not an object the pointer stays null and each lookup finds nothing, so later field calls
// leave their targets alone.
FieldReader::FieldReader(const value& v, std::string_view record_name, const ReadRules& rules)
    : record_(record_name), rules_(rules) {
  if (v.is_object()) {
    obj_ = &v.get_object();
    return;
  }
  if (v.is_null() && rules_.null_record_is_empty) return;
  switch (rules_.messages) {
    case ReadRules::Messages::request:
      status_ = Err(
          fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v), record_name),
          ErrorKind::invalid);
      break;
    case ReadRules::Messages::driver:
      status_ =
          Err(fmt::format("cannot unmarshal {} into value of type {}", KindName(v), record_name),
              ErrorKind::invalid);
      break;
    case ReadRules::Messages::store:
      status_ = Err("request body is not a JSON object", ErrorKind::invalid);
      break;
  }
}

const value* FieldReader::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  // An exact spelling wins over a folded one under all key rules.
  if (auto it = obj_->find(key); it != obj_->end()) return &it->value();
  if (rules_.keys == ReadRules::Keys::exact) return nullptr;
  const value* folded = nullptr;
  for (const auto& kv : *obj_) {
    if (!EqualFold(std::string_view(kv.key().data(), kv.key().size()), key)) continue;
    folded = &kv.value();
    // Without this break the loop runs on and the last match stays. Asked for "name" in an object
    // with "Name" then "NAME", fold_first gives the value of "Name" and fold_last that of "NAME".
    if (rules_.keys == ReadRules::Keys::fold_first) break;
  }
  return folded;
}

const value* FieldReader::Lookup(std::string_view key) const {
  if (!status_ && rules_.stop_at_first_error) return nullptr;
  return Find(key);
}

const value* FieldReader::Present(std::string_view key) const {
  const value* v = Lookup(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

void FieldReader::Refuse(std::string_view key, const value& got, std::string_view type) {
  Refuse(key, got, type, Fault::kind);
}

void FieldReader::Refuse(std::string_view key, const value& got, std::string_view type,
                         Fault fault) {
  // A successful status converts to true, so this keeps the first error and drops later ones.
  if (!status_) return;
  std::string what(KindName(got));
  std::string message;
  switch (rules_.messages) {
    case ReadRules::Messages::request:
      // A double in an integer field shows its value, since "number" alone would not explain the
      // refusal: 1.5 reads "number 1.5".
      if (got.is_double() && isIntegerType(type)) what = "number " + Write(got);
      message = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, record_,
                            key, type);
      break;
    case ReadRules::Messages::driver:
      if (got.is_uint64() && isIntegerType(type)) what = fmt::format("number {}", got.get_uint64());
      message = fmt::format("cannot unmarshal {} into field {} of type {}", what, key, type);
      break;
    case ReadRules::Messages::store:
      // The fault changes only this form's wording: 3000000000 read into an int gives "want an
      // integer that fits 32 bits".
      message = fmt::format("{}: want {}", key,
                            fault == Fault::beyond_int64   ? "an integer that fits 64 bits"
                            : fault == Fault::beyond_int32 ? "an integer that fits 32 bits"
                                                           : storeWant(type));
      break;
  }
  status_ = Err(std::move(message), ErrorKind::invalid);
}

void FieldReader::Nested(std::string_view key, const Status& s) {
  // Nothing to record if an earlier error is held or the nested read succeeded.
  if (!status_ || s) return;
  switch (rules_.messages) {
    case ReadRules::Messages::request:
      status_ = s;
      break;
    case ReadRules::Messages::driver:
      status_ = Err(wrap(key, s.error()));
      break;
    case ReadRules::Messages::store: {
      Error e = wrap(key, s.error());
      // Sets the kind whatever the nested error carried; the other two forms do not.
      e.kind = ErrorKind::invalid;
      status_ = Err(std::move(e));
      break;
    }
  }
}

// Sets `out` and returns true, or records a mismatch, returns false and leaves `out` alone.
bool FieldReader::ReadInt64(std::string_view key, const value& v, std::string_view type,
                            int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64()) {
    // The comparison is done unsigned, before the cast, so a value above the int64 maximum is
    // refused instead of wrapping negative.
    if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get_uint64());
      return true;
    }
    Refuse(key, v, type, Fault::beyond_int64);
    return false;
  }
  if (v.is_double() && rules_.whole_doubles_are_integers) {
    double d = v.get_double();
    // The range test must come first, because casting a double outside int64 is undefined; NaN
    // fails it too. The round trip then detects fractions: 1e3 becomes 1000 and matches, while 1.5
    // becomes 1 and does not.
    if (d >= -kWholeDoubleLimit && d <= kWholeDoubleLimit &&
        d == static_cast<double>(static_cast<int64_t>(d))) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  Refuse(key, v, type, Fault::kind);
  return false;
}

FieldReader& FieldReader::String(std::string_view key, std::string& out) {
  const value* v = Present(key);
  if (v == nullptr) return *this;
  if (!v->is_string()) {
    Refuse(key, *v, "string");
    return *this;
  }
  out.assign(v->get_string().data(), v->get_string().size());
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, int64_t& out) {
  if (const value* v = Present(key)) ReadInt64(key, *v, "int64", out);
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, int& out) {
  const value* v = Present(key);
  if (v == nullptr) return *this;
  // Read at full width first, so a value too large for int is refused rather than truncated.
  int64_t wide = 0;
  if (!ReadInt64(key, *v, "int", wide)) return *this;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    Refuse(key, *v, "int", Fault::beyond_int32);
    return *this;
  }
  out = static_cast<int>(wide);
  return *this;
}

FieldReader& FieldReader::OptionalInt(std::string_view key, std::optional<int64_t>& out) {
  const value* v = Present(key);
  // A local target keeps `out` unset when the read is refused.
  int64_t n = 0;
  if (v != nullptr && ReadInt64(key, *v, "int64", n)) out = n;
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
  const value* v = Present(key);
  if (v == nullptr) return *this;
  if (!v->is_bool()) {
    Refuse(key, *v, "bool");
    return *this;
  }
  out = v->get_bool();
  return *this;
}

FieldReader& FieldReader::Double(std::string_view key, double& out) {
  const value* v = Present(key);
  if (v == nullptr) return *this;
  if (v->is_double()) {
    out = v->get_double();
  } else if (v->is_int64()) {
    // Integers beyond 2^53 may be rounded to the nearest double.
    out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<double>(v->get_uint64());
  } else {
    Refuse(key, *v, "float64");
  }
  return *this;
}

FieldReader& FieldReader::Strings(std::string_view key, std::vector<std::string>& out) {
  const boost::json::array* list = List(key, out, "[]string");
  if (list == nullptr) return *this;
  // Collected apart, so a bad element leaves `out` untouched. The mismatch carries the list's key
  // but the element's own kind and the type "string".
  std::vector<std::string> items;
  items.reserve(list->size());
  for (const value& e : *list) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (!e.is_string()) {
      Refuse(key, e, "string");
      return *this;
    } else {
      items.emplace_back(e.get_string().data(), e.get_string().size());
    }
  }
  out = std::move(items);
  return *this;
}

FieldReader& FieldReader::Raw(std::string_view key, value& out) {
  // Uses Lookup rather than Present, so that an explicit null is copied to `out` and can be told
  // from an absent field if `out` started as something else.
  if (const value* v = Lookup(key)) out = *v;
  return *this;
}

FieldReader& FieldReader::Array(std::string_view key) {
  const value* v = Present(key);
  if (v != nullptr && !v->is_array()) Refuse(key, *v, "array");
  return *this;
}

}  // namespace tarsen::json
