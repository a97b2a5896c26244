// The words of nodes.status for the nodes of a cluster (the maintenance
// node's own row has its words in maintenance_node_status_words.hpp).
// Constants only.
#pragma once

#include <string_view>

namespace tarsen::store {

inline constexpr std::string_view kNodePrepared = "prepared";
inline constexpr std::string_view kNodeChecking = "checking";
inline constexpr std::string_view kNodeChecked = "checked";
inline constexpr std::string_view kNodeCheckFailed = "check_failed";
inline constexpr std::string_view kNodeIniting = "initing";
inline constexpr std::string_view kNodeReady = "ready";
inline constexpr std::string_view kNodeInitFailed = "init_failed";

}  // namespace tarsen::store
