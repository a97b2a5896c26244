// The node routes under /api/clusters/{key}/nodes: addition, SSH test,
// environment check and initialisation, and per node cleanup, storage
// repair, removal and terminals. The cluster resource router (clusters.cpp)
// reaches them with the opening already done (see cluster_scope.hpp); the
// routes that name one node get its IP in scope.node_ip.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/cluster_scope.hpp"
#include "api/server.hpp"

namespace tarsen::api {

// POST /api/clusters/{key}/nodes
void handleClusterNodesByKey(Server& s, ResponseWriter& w, const Request& r,
                             const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/test
void handleClusterNodeSSHTestByKey(Server& s, ResponseWriter& w, const Request& r,
                                   const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/check
void handleClusterNodeCheckByKey(Server& s, ResponseWriter& w, const Request& r,
                                 const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/init
void handleClusterNodeInitByKey(Server& s, ResponseWriter& w, const Request& r,
                                const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/{ip}/cleanup
void handleClusterNodeCleanupByKey(Server& s, ResponseWriter& w, const Request& r,
                                   const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/{ip}/storage
void handleClusterNodeStorageRepairByKey(Server& s, ResponseWriter& w, const Request& r,
                                         const ClusterScope& scope);
// GET /api/clusters/{key}/nodes/{ip}/terminal/ws (WebSocket upgrade)
void handleClusterNodeTerminalWSByKey(Server& s, ResponseWriter& w, const Request& r,
                                      const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/{ip}/terminal
void handleClusterNodeTerminalByKey(Server& s, ResponseWriter& w, const Request& r,
                                    const ClusterScope& scope);
// DELETE /api/clusters/{key}/nodes/{ip}
void handleClusterNodeDeleteByKey(Server& s, ResponseWriter& w, const Request& r,
                                  const ClusterScope& scope);

}  // namespace tarsen::api
