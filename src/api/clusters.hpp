// /api/clusters and /api/clusters/{key}/...: listing, registration (which
// prepares the maintenance node), reading, removal, cluster init, manual
// advance, and the router of every sub-path of a cluster, which reaches the
// node (nodes.hpp) and component (components.hpp) handlers too.
//
// No remote work runs inside a request: a handler writes the new status,
// starts a task, and the task's completion writes the final status by the
// cluster's id, touching only the status fields and nothing of a cluster that
// is gone. A refused start puts back what the handler wrote.
// Handlers run on connection threads; they share only what their signatures name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/cluster_scope.hpp"
#include "api/handler.hpp"
#include "platform/json.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"

namespace tarsen::api {

inline constexpr std::string_view kClustersPrefix = "/api/clusters/";
inline constexpr std::string_view kTaskPrepareCluster = "prepare-cluster";
inline constexpr std::string_view kTaskInitCluster = "init-cluster";
inline constexpr std::string_view kTaskRemoveCluster = "remove-cluster";

// GET /api/clusters (any user), POST /api/clusters (Admin).
void handleClusters(Frame& f, store::Store& store, runner::Runner* runner,
                    const fellwick::Client& fellwick, const config::Config& cfg,
                    security::Secrets& secrets, ResponseWriter& w, const Request& r);
// Everything under /api/clusters/{key}: the cluster route table (routes.cpp).
Opened<ClusterScope> handleClusterResource(Frame& f, store::Store& store, ResponseWriter& w,
                                           const Request& r);

// GET (any user) and DELETE (Admin) /api/clusters/{key}.
void handleClusterByKey(store::Store& store, runner::Runner* runner,
                        const fellwick::Client& fellwick, security::Secrets& secrets,
                        NodeViewCache& node_views, ResponseWriter& w, const Request& r,
                        const ClusterScope& scope);
// POST /api/clusters/{key}/init
void handleClusterInitByKey(store::Store& store, runner::Runner* runner,
                            const fellwick::Client& fellwick, security::Secrets& secrets,
                            ResponseWriter& w, const Request& r, const ClusterScope& scope);
// POST /api/clusters/{key}/advance-status
void handleClusterAdvanceStatusByKey(store::Store& store, security::Secrets& secrets,
                                     ResponseWriter& w, const Request& r,
                                     const ClusterScope& scope);

// Where a path under /api/clusters/ goes: the rule of the cluster route
// table (routes.cpp, which defines this) that takes it, with what the path
// carried, decoded. Everything no rule takes is the plain 404; bad escapes
// give 400 "invalid cluster id", "invalid node ip" or "invalid component
// name".
struct ClusterRouteMatch {
  std::string_view handler_name;  // "" when no rule takes the path
  ClusterHandlerFn handler = nullptr;
  std::string_view method;          // the route's method; "" for {key} alone
  SubtreeMatch<ClusterScope> rule;  // what the opening hands on
  std::string key;
  std::string node_ip;
  std::string component;
  int error_status = 0;  // 400 or 404 when nothing is dispatched
  std::string error_text;
};
ClusterRouteMatch matchClusterResource(std::string_view path);

// The cluster view, keys sorted; the maintenance node without passwords.
json::value publicCluster(const store::Cluster& c);
// Everything the console shows about one cluster, keys sorted, or the first
// store error. The nodes' stored checks are re-evaluated on the way; "busy"
// is the runner's (false without one). Its reads hold one state of the store
// (Store::HoldReads); a caller that read `c` itself holds it from before.
// The text form reads the cluster again in that state (404 once it is gone).
Result<json::value> clusterPayload(store::Store& store, runner::Runner* runner,
                                   const store::Cluster& c, const store::User& user);
// The same payload as the JSON text of a reply (with its line end), the
// nodes spliced in from the node views (view_caches.hpp): a node whose row
// and requirements are unchanged since the last read is neither re-evaluated
// nor encoded again. When every part is what made the cluster's last text,
// that text is the reply again, shared rather than copied.
Result<std::shared_ptr<const std::string>> clusterPayloadText(store::Store& store,
                                                              runner::Runner* runner,
                                                              NodeViewCache& node_views,
                                                              const store::Cluster& c,
                                                              const store::User& user);

}  // namespace tarsen::api
