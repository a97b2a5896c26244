#include "store/internal/text.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

namespace tarsen::store::internal {

namespace json = boost::json;

std::string sqlQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string encodeList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "null";
  json::array a;
  for (const auto& s : *list) a.emplace_back(s);
  return json::serialize(a);
}

std::optional<std::vector<std::string>> decodeList(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.as_string());
  }
  return out;
}

bool isValidJSON(std::string_view text) {
  boost::system::error_code ec;
  (void)json::parse(text, ec);
  return !ec;
}

json::value timeJSON(Time t) { return json::value(FormatRFC3339(t)); }

json::value listJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  json::array a;
  for (const auto& s : *list) a.emplace_back(s);
  return a;
}

Result<BodyReader> BodyReader::Of(const json::value& v) {
  if (!v.is_object()) return Err("request body is not a JSON object", ErrorKind::invalid);
  return BodyReader(v.as_object());
}

const json::value* BodyReader::find(std::string_view key) const {
  auto it = o_->find(key);
  if (it == o_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

namespace {
std::unexpected<Error> wrongType(std::string_view key, std::string_view want) {
  return Err(fmt::format("{}: want {}", key, want), ErrorKind::invalid);
}
}  // namespace

Status BodyReader::text(std::string_view key, std::string& out) const {
  const json::value* v = find(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return wrongType(key, "a string");
  out = std::string(v->as_string());
  return Ok();
}

Status BodyReader::boolean(std::string_view key, bool& out) const {
  const json::value* v = find(key);
  if (v == nullptr) return Ok();
  if (!v->is_bool()) return wrongType(key, "a boolean");
  out = v->as_bool();
  return Ok();
}

Status BodyReader::int64(std::string_view key, int64_t& out) const {
  const json::value* v = find(key);
  if (v == nullptr) return Ok();
  if (v->is_int64()) {
    out = v->as_int64();
    return Ok();
  }
  if (v->is_uint64()) return wrongType(key, "an integer that fits 64 bits");
  if (v->is_double()) {
    // A JSON number such as 1e3 is parsed as a double; accept it when whole.
    double d = v->as_double();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return Ok();
    }
  }
  return wrongType(key, "an integer");
}

Status BodyReader::int32(std::string_view key, int& out) const {
  int64_t wide = out;
  TRY(int64(key, wide));
  if (wide < INT32_MIN || wide > INT32_MAX) return wrongType(key, "an integer that fits 32 bits");
  out = static_cast<int>(wide);
  return Ok();
}

Status BodyReader::real(std::string_view key, double& out) const {
  const json::value* v = find(key);
  if (v == nullptr) return Ok();
  if (v->is_double()) {
    out = v->as_double();
  } else if (v->is_int64()) {
    out = static_cast<double>(v->as_int64());
  } else if (v->is_uint64()) {
    out = static_cast<double>(v->as_uint64());
  } else {
    return wrongType(key, "a number");
  }
  return Ok();
}

Status BodyReader::optInt64(std::string_view key, std::optional<int64_t>& out) const {
  if (find(key) == nullptr) return Ok();
  int64_t v = 0;
  TRY(int64(key, v));
  out = v;
  return Ok();
}

Status BodyReader::time(std::string_view key) const {
  const json::value* v = find(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return wrongType(key, "an RFC 3339 time");
  auto t = ParseRFC3339(v->as_string());
  if (!t) return Err(fmt::format("{}: {}", key, t.error().message), ErrorKind::invalid);
  return Ok();
}

Status BodyReader::array(std::string_view key) const {
  const json::value* v = find(key);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return wrongType(key, "an array");
  return Ok();
}

}  // namespace tarsen::store::internal
