// Small text and JSON helpers shared by the store's files.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tarsen::store::internal {

// An SQL string literal ('it''s').
std::string sqlQuote(std::string_view s);

// A list column: JSON array text, "null" for a missing list.
std::string encodeList(const std::optional<std::vector<std::string>>& list);
// Text that is not a JSON array of strings reads as a missing list.
std::optional<std::vector<std::string>> decodeList(std::string_view text);
bool isValidJSON(std::string_view text);

// Pieces of the records' JSON forms.
boost::json::value timeJSON(Time t);
boost::json::value listJSON(const std::optional<std::vector<std::string>>& list);

// Reading request bodies: each reader leaves the field alone when the key is
// missing or null and fails, naming the key, on a value of another type.
class BodyReader {
 public:
  // Fails when the body is not a JSON object.
  static Result<BodyReader> Of(const boost::json::value& v);
  Status text(std::string_view key, std::string& out) const;
  Status boolean(std::string_view key, bool& out) const;
  Status int64(std::string_view key, int64_t& out) const;
  Status int32(std::string_view key, int& out) const;
  Status real(std::string_view key, double& out) const;
  Status optInt64(std::string_view key, std::optional<int64_t>& out) const;
  // A time key is checked for RFC 3339 and then ignored.
  Status time(std::string_view key) const;
  // A key whose value must be an array (its content is not kept).
  Status array(std::string_view key) const;

 private:
  explicit BodyReader(const boost::json::object& o) : o_(&o) {}
  const boost::json::value* find(std::string_view key) const;
  const boost::json::object* o_;
};

}  // namespace tarsen::store::internal
