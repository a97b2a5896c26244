// Component activation: the route under /api/clusters/{key}/components that
// activates one catalog component on a cluster through its maintenance node,
// and the shared core that the single-cluster route (single_cluster.cpp) uses
// to activate one on the management host. The cluster resource router
// (clusters.cpp) reaches the per-cluster route with the opening already done
// (see cluster_scope.hpp) and the component name in scope.component.
// Handlers run on connection threads; they share only what their signatures name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/cluster_scope.hpp"
#include "api/handler.hpp"
#include "fellwick/client.hpp"
#include "runner/step.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"

namespace tarsen::api {

// components.status words a completion writes.
inline constexpr std::string_view kComponentActive = "active";
inline constexpr std::string_view kComponentFailed = "failed";
// Task types are this prefix and the component name.
inline constexpr std::string_view kTaskActivatePrefix = "activate-";

// POST /api/clusters/{key}/components/{name}/activate
void handleClusterComponentByKey(store::Store& store, runner::Runner* runner,
                                 const fellwick::Client& fellwick, security::Secrets& secrets,
                                 ResponseWriter& w, const Request& r, const ClusterScope& scope);

// Gives the installer client the steps are built on, or an error answered
// with 400 (a cluster without usable maintenance settings).
using ActivationClientFn = std::function<Result<fellwick::Client>()>;

// The activation once the cluster is known: decodes the body (the path's
// name wins over the body's), checks the prerequisites, builds the steps on
// the client `make_client` gives (the maintenance preparation first when
// `prepare` is set) and starts "activate-<name>" on the cluster. Writes
// every reply.
void startComponentActivation(store::Store& store, runner::Runner* runner, ResponseWriter& w,
                              const Request& r, const store::User& user,
                              const store::Project& project, const store::Cluster& cluster,
                              const std::string& name, const ActivationClientFn& make_client,
                              bool prepare);

}  // namespace tarsen::api
