/*
 * Turns store values into text and JSON and back: SQL literals, list columns and the pieces of a
 * record's JSON form. encodeList and decodeList are a pair that keeps a missing list ("null")
 * apart from an empty one ("[]").
 */
#include "store/internal/text.hpp"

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

// "null" parses without error but is no array, so it comes back as a missing list. One element of
// another type drops the whole list: ["a",1] gives nullopt, not ["a"].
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
  // Only whether it parses matters here, not the value.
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

Status checkTime(std::string_view text) { return CheckRFC3339(text); }

}  // namespace tarsen::store::internal
