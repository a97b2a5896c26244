// /api/clusters/init, /api/clusters/current, /api/nodes[/{ip}] and
// /api/components/{name}/activate: the routes that act on the configured cluster
// through the installer tool on the management host.
// Handlers run on connection threads; they share only what their signatures name.
#pragma once

#include "api/cluster_scope.hpp"
#include "api/handler.hpp"
#include "api/path_pattern.hpp"

namespace tarsen::api {

inline constexpr std::string_view kTaskDestroyCluster = "destroy-cluster";

void handleClusterInit(Frame& f, store::Store& store, runner::Runner* runner,
                       const fellwick::Client& fellwick, ResponseWriter& w, const Request& r);
void handleCurrentCluster(Frame& f, store::Store& store, runner::Runner* runner,
                          const fellwick::Client& fellwick, ResponseWriter& w, const Request& r);
void handleNodes(Frame& f, store::Store& store, security::Secrets& secrets,
                 const fellwick::Client& fellwick, ResponseWriter& w, const Request& r);
// Everything under /api/nodes/ and /api/components/. Their openings give the
// rules of their tables (routes.cpp) a ClusterScope for the configured
// cluster: Admin, the method, then (components: the path's shape, the plain
// 404) the project, the configured cluster (409), and for nodes the rest of
// the path decoded once as the IP (empty or undecodable: 400).
Opened<ClusterScope> handleNode(Frame& f, store::Store& store, const fellwick::Client& fellwick,
                                ResponseWriter& w, const Request& r);
Opened<ClusterScope> handleComponent(Frame& f, store::Store& store,
                                     const fellwick::Client& fellwick, ResponseWriter& w,
                                     const Request& r);

// DELETE /api/nodes/{ip...}
void removeConfiguredNode(store::Store& store, runner::Runner* runner,
                          const fellwick::Client& fellwick, ResponseWriter& w, const Request& r,
                          const ClusterScope& scope);
// POST /api/components/{name...}/activate, the name as it stands in the path.
void activateConfiguredComponent(store::Store& store, runner::Runner* runner,
                                 const fellwick::Client& fellwick, ResponseWriter& w,
                                 const Request& r, const ClusterScope& scope);
const SubtreeTable<ClusterScope>& nodeRoutes();
const SubtreeTable<ClusterScope>& componentRoutes();

}  // namespace tarsen::api
