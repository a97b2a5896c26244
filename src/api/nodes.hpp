// The node routes under /api/clusters/{key}/nodes: addition, SSH test,
// environment check and initialisation, and per node cleanup, storage
// repair, removal and terminals. The cluster resource router (clusters.cpp)
// reaches them with the opening already done (see cluster_scope.hpp); the
// routes that name one node get its IP in scope.node_ip.
// Handlers run on connection threads; they share only what their signatures name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "api/cluster_scope.hpp"

#include "api/handler.hpp"
#include "cluster/node_operations.hpp"
#include "fellwick/client.hpp"
#include "platform/json.hpp"
#include "store/clusters.hpp"
#include "store/node_status_words.hpp"
#include "store/store.hpp"

namespace tarsen::api {

// The words of nodes.status live beside the node record.
using store::kNodeChecked;
using store::kNodeCheckFailed;
using store::kNodeChecking;
using store::kNodeInitFailed;
using store::kNodeIniting;
using store::kNodePrepared;
using store::kNodeReady;

inline constexpr std::string_view kTaskTestNodeSSH = "test-node-ssh";
using cluster::kTaskCheckNodes;
using cluster::kTaskCleanupNodeEnv;
using cluster::kTaskInitNodes;
using cluster::kTaskRepairNodeStorage;
inline constexpr std::string_view kTaskDeleteNode = "delete-node";

// One row per distinct IP (trimmed, blanks dropped) in the order of first
// appearance, with the roles of the lists that hold it in master, etcd,
// worker order; the login without passwords; status "prepared".
std::vector<store::Node> nodesFromRoles(int64_t cluster_id, const std::vector<std::string>& masters,
                                        const std::vector<std::string>& etcds,
                                        const std::vector<std::string>& workers,
                                        const fellwick::SSHOptions& login,
                                        std::string_view xpu_mode, std::string_view xpu_type);
// The rows of nodesFromRoles for the options' node lists, each "ready".
std::vector<store::Node> nodesFromCluster(int64_t cluster_id, const fellwick::ClusterOptions& o);
// The body of a node removal, on both the cluster's and the single cluster's
// routes.
struct nodeRemoveRequest {
  static constexpr std::string_view kJSONName = "nodeRemoveRequest";
  std::vector<std::string> roles;
  std::string confirmation;
  bool force = false;
  void readFields(json::FieldReader& f) {
    f.Strings("roles", roles).String("confirmation", confirmation).Bool("force", force);
  }
};

// The node sets of a removal: the IP once per role "master", "etcd" or
// "worker" in `roles`; [ip] as worker when none matched.
fellwick::NodeOptions deleteOptions(std::string_view ip, const std::vector<std::string>& roles);

// POST /api/clusters/{key}/nodes
void handleClusterNodesByKey(store::Store& store, const config::Config& cfg,
                             security::Secrets& secrets, ResponseWriter& w, const Request& r,
                             const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/test
void handleClusterNodeSSHTestByKey(store::Store& store, runner::Runner* runner,
                                   const fellwick::Client& fellwick, security::Secrets& secrets,
                                   ResponseWriter& w, const Request& r, const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/check
void handleClusterNodeCheckByKey(store::Store& store, runner::Runner* runner,
                                 const fellwick::Client& fellwick, security::Secrets& secrets,
                                 ResponseWriter& w, const Request& r, const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/init
void handleClusterNodeInitByKey(store::Store& store, runner::Runner* runner,
                                const fellwick::Client& fellwick, security::Secrets& secrets,
                                ResponseWriter& w, const Request& r, const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/{ip}/cleanup
void handleClusterNodeCleanupByKey(store::Store& store, runner::Runner* runner,
                                   const fellwick::Client& fellwick, security::Secrets& secrets,
                                   ResponseWriter& w, const Request& r, const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/{ip}/storage
void handleClusterNodeStorageRepairByKey(store::Store& store, runner::Runner* runner,
                                         const fellwick::Client& fellwick,
                                         security::Secrets& secrets, ResponseWriter& w,
                                         const Request& r, const ClusterScope& scope);
// GET /api/clusters/{key}/nodes/{ip}/terminal/ws (WebSocket upgrade)
void handleClusterNodeTerminalWSByKey(store::Store& store, const fellwick::Client& fellwick,
                                      security::Secrets& secrets, ResponseWriter& w,
                                      const Request& r, const ClusterScope& scope);
// POST /api/clusters/{key}/nodes/{ip}/terminal
void handleClusterNodeTerminalByKey(store::Store& store, const fellwick::Client& fellwick,
                                    security::Secrets& secrets, ResponseWriter& w, const Request& r,
                                    const ClusterScope& scope);
// DELETE /api/clusters/{key}/nodes/{ip}
void handleClusterNodeDeleteByKey(store::Store& store, runner::Runner* runner,
                                  const fellwick::Client& fellwick, security::Secrets& secrets,
                                  ResponseWriter& w, const Request& r, const ClusterScope& scope);

}  // namespace tarsen::api
