// The words of nodes.status for a cluster's maintenance node (its row has
// is_maintenance=1). Constants only.
#pragma once

#include <string_view>

namespace tarsen::store {

inline constexpr std::string_view kMaintenancePreparing = "preparing";
inline constexpr std::string_view kMaintenanceActive = "active";
inline constexpr std::string_view kMaintenanceError = "error";

}  // namespace tarsen::store
