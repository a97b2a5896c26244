// The schema's statements, in the order the first migration step runs them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarsen::store::internal {

// The nineteen CREATE TABLE IF NOT EXISTS statements.
const std::vector<std::string>& createTableStatements();
// The six indexes made with the tables, and the two made once the added
// columns exist.
const std::vector<std::string>& earlyIndexStatements();
const std::vector<std::string>& lateIndexStatements();
// The clusters declaration under another table name (for the rebuild).
std::string createClustersStatement(std::string_view table);

}  // namespace tarsen::store::internal
