// The role words a node row carries, and which row is the cluster's
// maintenance node. Header-only; no state.
#pragma once

#include <algorithm>
#include <string_view>

#include "store/clusters.hpp"

namespace tarsen::cluster {

inline constexpr std::string_view kRoleMaster = "master";
inline constexpr std::string_view kRoleEtcd = "etcd";
inline constexpr std::string_view kRoleWorker = "worker";
inline constexpr std::string_view kRoleMaintenance = "maintenance";

// IsMaintenance set, or the role "maintenance".
inline bool isMaintenanceNode(const store::Node& n) {
  return n.is_maintenance || (n.roles && std::find(n.roles->begin(), n.roles->end(),
                                                   kRoleMaintenance) != n.roles->end());
}

// "master", "etcd" or "worker" among the node's roles.
inline bool holdsClusterRole(const store::Node& n) {
  if (!n.roles) return false;
  return std::any_of(n.roles->begin(), n.roles->end(), [](std::string_view role) {
    return role == kRoleMaster || role == kRoleEtcd || role == kRoleWorker;
  });
}

}  // namespace tarsen::cluster
