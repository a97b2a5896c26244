// JSON for the API, on Boost.JSON: writing in the form browsers and API
// clients of this daemon get (HTML-significant characters escaped, always
// valid UTF-8, numbers in shortest form), and reading request bodies with
// lenient field rules. Thread-safe, no state.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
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

// Reads fields of a decoded object into plain variables. Absent fields and
// null leave the target unchanged; a key matches exactly, else without regard
// to ASCII case; keys the caller does not ask for are ignored. The first type
// mismatch is kept: "json: cannot unmarshal number into field
// loginRequest.username of type string". A value that is neither an object
// nor null fails: "json: cannot unmarshal array into value of type
// loginRequest".
class FieldReader {
 public:
  FieldReader(const value& v, std::string_view record_name);

  FieldReader& String(std::string_view key, std::string& out);
  FieldReader& Int(std::string_view key, int64_t& out);
  FieldReader& Int(std::string_view key, int& out);
  FieldReader& Bool(std::string_view key, bool& out);
  FieldReader& Double(std::string_view key, double& out);
  FieldReader& Strings(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, kept as it is (null included when present).
  FieldReader& Raw(std::string_view key, value& out);

  // The field's value or nullptr, by the same key rules.
  const value* Find(std::string_view key) const;
  const Status& status() const { return status_; }
  bool ok() const { return status_.has_value(); }

 private:
  void Mismatch(std::string_view key, const value& got, std::string_view type);

  const object* obj_ = nullptr;
  std::string record_;
  Status status_;
};

}  // namespace tarsen::json
