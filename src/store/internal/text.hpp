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

// Checks that a record's time text is RFC 3339; the store keeps its own
// times, so the value itself is not used.
Status checkTime(std::string_view text);

}  // namespace tarsen::store::internal
