// The component route under /api/clusters/{key}/components: activation of
// one catalog component on a cluster. The cluster resource router
// (clusters.cpp) reaches it with the opening already done (see
// cluster_scope.hpp) and the component name in scope.component.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/cluster_scope.hpp"
#include "api/server.hpp"

namespace tarsen::api {

// POST /api/clusters/{key}/components/{name}/activate
void handleClusterComponentByKey(Server& s, ResponseWriter& w, const Request& r,
                                 const ClusterScope& scope);

}  // namespace tarsen::api
