// /api/clusters/init, /api/clusters/current, /api/nodes[/{ip}] and
// /api/components/{name}/activate: the routes that act on the configured cluster
// through the installer tool on the management host.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleClusterInit(Server& s, ResponseWriter& w, const Request& r);
void handleCurrentCluster(Server& s, ResponseWriter& w, const Request& r);
void handleNodes(Server& s, ResponseWriter& w, const Request& r);
void handleNode(Server& s, ResponseWriter& w, const Request& r);
void handleComponent(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
