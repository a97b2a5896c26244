// JSON for the API, on Boost.JSON: writing in the form browsers and API
// clients of this daemon get (HTML-significant characters escaped, always
// valid UTF-8, numbers in shortest form), and reading records field by
// field. Thread-safe, no state.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarsen::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Writes a value compactly. Strings: '"' and '\' escaped, \b \f \n \r \t,
// other control characters and '<', '>', '&' as \u00XX, U+2028 and U+2029 as
// \u2028 and \u2029, and every byte that is not part of valid UTF-8 as \ufffd.
// Numbers: integers in decimal; doubles in the shortest form that reads back
// the same, fixed notation from 1e-6 up to 1e21, else "1e+21" / "1.5e-7";
// NaN and infinities as null. Object keys in insertion order (see SortKeys).
std::string Write(const value& v);
void WriteTo(std::string& out, const value& v);

// A JSON string literal of the text, escaped as Write does.
std::string Quote(std::string_view s);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// Whether ValidUTF8 would return the text unchanged; allocates nothing.
bool IsValidUTF8(std::string_view s);

// Orders an object's keys by byte value, the way maps are written; with
// `deep`, also every object inside it.
void SortKeys(object& o, bool deep = false);
void SortKeys(value& v, bool deep = false);

// Decodes the first JSON value of the text; what follows it is not read.
// Errors: "EOF" when the text holds no value at all, "unexpected EOF" when it
// ends inside one, "invalid character 'x' looking for beginning of value" and
// the like for malformed text. Strings with invalid UTF-8 are accepted and
// repaired with U+FFFD.
Result<value> DecodeFirst(std::string_view text);

// The JSON kind name of a value as decoders report it: "object", "array",
// "string", "number", "bool", "null".
std::string_view KindName(const value& v);

// The rules a record reader applies. Three kinds of record have always been
// read differently, and clients, stored data and tests rely on each: API
// request bodies and the daemon's own reports (kRequestRules), the
// installer driver's option records (kDriverRules) and the store's record
// forms (kStoreRules).
struct ReadRules {
  enum class Messages {
    // "json: cannot unmarshal number into field loginRequest.username of
    // type string"; a fraction in an integer field shows its value
    // ("number 1.5"). Errors of nested records pass unchanged.
    request,
    // "cannot unmarshal number into field ssh_port of type int64"; a number
    // beyond int64 shows its value. Nested errors get the key as prefix.
    driver,
    // "ssh_port: want an integer". Nested errors get the key as prefix.
    store,
  };
  enum class Keys {
    exact,       // a key matches only as spelled
    fold_last,   // as spelled, else the last key equal to it but for ASCII case
    fold_first,  // as spelled, else the first such key
  };
  Messages messages;
  Keys keys;
  // Null in place of the whole record reads as a record with no fields.
  bool null_record_is_empty;
  // After the first mismatch no further field is read; otherwise every
  // field that can be read still is, and the first mismatch is reported.
  bool stop_at_first_error;
  // A whole number written as a double (1e3, 2.0) reads into integer fields.
  bool whole_doubles_are_integers;
  // Null empties a list field; otherwise it leaves the list as it is.
  bool null_clears_lists;
};

inline constexpr ReadRules kRequestRules{
    .messages = ReadRules::Messages::request,
    .keys = ReadRules::Keys::fold_last,
    .null_record_is_empty = true,
    .stop_at_first_error = false,
    .whole_doubles_are_integers = false,
    .null_clears_lists = true,
};
inline constexpr ReadRules kDriverRules{
    .messages = ReadRules::Messages::driver,
    .keys = ReadRules::Keys::fold_first,
    .null_record_is_empty = false,
    .stop_at_first_error = true,
    .whole_doubles_are_integers = false,
    .null_clears_lists = false,
};
inline constexpr ReadRules kStoreRules{
    .messages = ReadRules::Messages::store,
    .keys = ReadRules::Keys::exact,
    .null_record_is_empty = false,
    .stop_at_first_error = true,
    .whole_doubles_are_integers = true,
    .null_clears_lists = false,
};

// Reads fields of a decoded object into plain variables. An absent field or
// null leaves its target unchanged (lists: see null_clears_lists); keys the
// caller does not ask for are ignored; a value of the wrong type is a
// mismatch and the first one is kept as status(). A value that is neither an
// object nor (by the rules) null fails at once: "json: cannot unmarshal array
// into value of type loginRequest", "cannot unmarshal ... into value of type
// SSHOptions", "request body is not a JSON object".
class FieldReader {
 public:
  FieldReader(const value& v, std::string_view record_name, const ReadRules& rules = kRequestRules);

  FieldReader& String(std::string_view key, std::string& out);
  FieldReader& Int(std::string_view key, int64_t& out);
  FieldReader& Int(std::string_view key, int& out);
  // Absent and null leave `out` as it is; a number sets it.
  FieldReader& OptionalInt(std::string_view key, std::optional<int64_t>& out);
  FieldReader& Bool(std::string_view key, bool& out);
  FieldReader& Double(std::string_view key, double& out);
  // A list of strings; a null element reads as "".
  FieldReader& Strings(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, kept as it is (null included when present).
  FieldReader& Raw(std::string_view key, value& out);
  // A field that must hold an array when present; its content is not kept.
  FieldReader& Array(std::string_view key);

  // A string field handed to `parse` (Status parse(std::string_view)), whose
  // error counts as the field's; `type` names the field's type in a
  // mismatch ("time.Time").
  template <class Parse>
  FieldReader& Parsed(std::string_view key, std::string_view type, Parse&& parse) {
    if (const value* v = Present(key)) {
      if (!v->is_string()) {
        Refuse(key, *v, type);
      } else {
        Nested(key, parse(std::string_view(v->get_string().data(), v->get_string().size())));
      }
    }
    return *this;
  }

  // A nested record read by `read` (Status read(const value&, T&)).
  template <class T, class Read>
  FieldReader& Record(std::string_view key, T& out, Read&& read) {
    if (const value* v = Present(key)) Nested(key, read(*v, out));
    return *this;
  }

  // A nested record that may be missing: absent and null leave `out` as it
  // is; otherwise it is set, to what was read even when the read failed.
  template <class T, class Read>
  FieldReader& Optional(std::string_view key, std::optional<T>& out, Read&& read) {
    if (const value* v = Present(key)) {
      T item{};
      Nested(key, read(*v, item));
      out = std::move(item);
    }
    return *this;
  }

  // A list of records; a null element is a zero record. Every element is
  // read; the first error is kept.
  template <class T, class Read>
  FieldReader& Records(std::string_view key, std::vector<T>& out, Read&& read) {
    const boost::json::array* list = List(key, out, "array");
    if (list == nullptr) return *this;
    std::vector<T> items;
    items.reserve(list->size());
    for (const value& e : *list) {
      T item{};
      if (!e.is_null()) Nested(key, read(e, item));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return *this;
  }

  // The field's value or nullptr, by the reader's key rules.
  const value* Find(std::string_view key) const;
  // Records a mismatch of the field's value against `type` (a Go-style type
  // name such as "[]string" or "map[string][]string"), in the reader's
  // message form; only the first error is kept.
  void Refuse(std::string_view key, const value& got, std::string_view type);
  // Records the error of a nested read of the field, prefixed with the key
  // where the reader's message form does so.
  void Nested(std::string_view key, const Status& s);

  const Status& status() const { return status_; }
  bool ok() const { return status_.has_value(); }

 private:
  enum class Fault { kind, beyond_int64, beyond_int32 };

  // The field's value, or nullptr when it is absent or when the rules stop
  // reading after an error.
  const value* Lookup(std::string_view key) const;
  // As Lookup, and nullptr for null too.
  const value* Present(std::string_view key) const;
  // The field's list; nullptr when it is absent, null (which clears `out`
  // where the rules say so) or not an array (refused as `type`).
  template <class T>
  const boost::json::array* List(std::string_view key, std::vector<T>& out, std::string_view type) {
    const value* v = Lookup(key);
    if (v == nullptr) return nullptr;
    if (v->is_null()) {
      if (rules_.null_clears_lists) out.clear();
      return nullptr;
    }
    if (!v->is_array()) {
      Refuse(key, *v, type);
      return nullptr;
    }
    return &v->get_array();
  }
  bool ReadInt64(std::string_view key, const value& v, std::string_view type, int64_t& out);
  void Refuse(std::string_view key, const value& got, std::string_view type, Fault fault);

  const object* obj_ = nullptr;
  std::string record_;
  ReadRules rules_;
  Status status_;
};

}  // namespace tarsen::json
