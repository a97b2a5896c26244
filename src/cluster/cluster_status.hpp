// The cluster status words and the rules that the cluster, node and
// component handlers share: which statuses admit cluster init and node
// operations, whether a cluster already runs, the manual way out of a failed
// status, and the role sync that lets a cluster's status follow its nodes.
// Statuses are compared trimmed and lower-cased; roles exactly. Only
// syncClusterRoleStatus touches the store. Thread-safe, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/cluster_status_words.hpp"
#include "store/clusters.hpp"
#include "store/maintenance_node_status_words.hpp"
#include "store/store.hpp"

namespace tarsen::runner {
class Runner;
}

namespace tarsen::cluster {

// The cluster and maintenance node words live beside their records.
using store::kClusterActive;
using store::kClusterDestroyed;
using store::kClusterDestroyFailed;
using store::kClusterInited;
using store::kClusterInitFailed;
using store::kClusterIniting;
using store::kClusterInstallFailed;
using store::kClusterInstalling;
using store::kClusterPrepared;
using store::kClusterPrepareFailed;
using store::kClusterPreparing;
using store::kClusterReady;
using store::kMaintenanceActive;
using store::kMaintenanceError;
using store::kMaintenancePreparing;

// The status trimmed and lower-cased, as every gate reads it.
std::string clusterStatusWord(std::string_view status);

// True when the cluster-wide install options may be stored: "prepared",
// "init_failed", "install_failed", or "ready" while no ready or active node
// holds a cluster role.
bool canInitCluster(std::string_view status, const std::vector<store::Node>& nodes);
// "ready", "active" or "inited": nodes may be added, checked and initialised.
bool canManageClusterNodes(std::string_view status);
// The same statuses: the ones the role sync may move between.
bool shouldSyncClusterRoleStatus(std::string_view status);
// True when nodes join a running cluster rather than a first install: the
// status is "ready" or "active", or a ready or active node holds a cluster role.
bool hasExistingClusterInstall(std::string_view status, const std::vector<store::Node>& nodes);
// Some node whose status is "ready" or "active" holds "master", "etcd" or "worker".
bool hasClusterRoleNode(const std::vector<store::Node>& nodes);
// Some node other than the maintenance node holds a cluster role and was
// initialised (an initialized_at time, or a "ready" or "active" status).
// Cluster init options are locked from then on.
bool hasInitializedClusterRoleNode(const std::vector<store::Node>& nodes);
// The successor of a failed status that an operator may choose by hand:
// init_failed -> inited, destroy_failed -> destroyed, install_failed -> ready,
// prepare_failed -> prepared; nullopt for every other status.
std::optional<std::string> clusterManualNextStatus(std::string_view status);

// For a cluster in "ready", "active" or "inited": "ready" when a ready or
// active node holds a cluster role, else "inited", written by id when it
// differs from the stored text. A cluster that is gone, or whose nodes cannot
// be read, is left alone; write errors are ignored.
void syncClusterRoleStatus(store::Store& st, const store::Cluster& cluster);
// The same from the completion of a task (on the task thread): the read and
// the write are retried through the runner's Persist, which logs on the task
// what stayed unsaved.
void syncClusterRoleStatus(store::Store& st, runner::Runner& runner, const store::Cluster& cluster,
                           int64_t task_id);

}  // namespace tarsen::cluster
