// /api/clusters and /api/clusters/{key}/...: registration, reading, removal,
// cluster init, manual advance, and the router of every sub-path of a cluster.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleClusters(Server& s, ResponseWriter& w, const Request& r);
void handleClusterResource(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
