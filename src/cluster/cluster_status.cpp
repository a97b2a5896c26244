/*
 * Decides from a cluster's status and its nodes' statuses and roles which operations are admitted,
 * and moves the stored status after the nodes. The rules bring a status to one form through
 * clusterStatusWord before comparing it, so " Ready" counts as "ready". The sync is a template
 * over how a store call is run, which lets the direct and the task variant share one order of
 * steps: gate, read, compare, write.
 */
#include "cluster/cluster_status.hpp"

#include "cluster/node_roles.hpp"
#include "platform/strings.hpp"
#include "runner/runner.hpp"
#include "store/clusters.hpp"

namespace tarsen::cluster {

namespace {

// Serves cluster and node statuses alike; both go through the same trimming and lower-casing.
bool readyOrActive(std::string_view status) {
  std::string word = clusterStatusWord(status);
  return word == "ready" || word == "active";
}

bool managesNodes(std::string_view status) {
  std::string word = clusterStatusWord(status);
  return word == kClusterReady || word == kClusterActive || word == kClusterInited;
}

}  // namespace

std::string clusterStatusWord(std::string_view status) {
  return ToLowerASCII(TrimUnicodeSpace(status));
}

bool canInitCluster(std::string_view status, const std::vector<store::Node>& nodes) {
  std::string word = clusterStatusWord(status);
  if (word == kClusterPrepared || word == kClusterInitFailed || word == kClusterInstallFailed) {
    return true;
  }
  // A cluster may be "ready" before any node runs in it, so the nodes decide here. "active" and
  // "inited" are refused whatever the nodes are.
  if (word == kClusterReady) return !hasClusterRoleNode(nodes);
  return false;
}

bool canManageClusterNodes(std::string_view status) { return managesNodes(status); }

bool shouldSyncClusterRoleStatus(std::string_view status) { return managesNodes(status); }

bool hasExistingClusterInstall(std::string_view status, const std::vector<store::Node>& nodes) {
  // The status alone can settle it; otherwise the nodes do, so an "inited" cluster with one ready
  // worker counts as installed.
  if (readyOrActive(status)) return true;
  return hasClusterRoleNode(nodes);
}

bool hasClusterRoleNode(const std::vector<store::Node>& nodes) {
  for (const store::Node& n : nodes) {
    // Both conditions must hold for the same node: a ready node without a cluster role beside a
    // failed worker gives false.
    if (readyOrActive(n.status) && holdsClusterRole(n)) return true;
  }
  return false;
}

bool hasInitializedClusterRoleNode(const std::vector<store::Node>& nodes) {
  for (const store::Node& n : nodes) {
    if (isMaintenanceNode(n) || !holdsClusterRole(n)) continue;
    // The time alone is enough, so a node initialised once still counts when its status has since
    // become something else.
    if (n.initialized_at || readyOrActive(n.status)) return true;
  }
  return false;
}

std::optional<std::string> clusterManualNextStatus(std::string_view status) {
  std::string word = clusterStatusWord(status);
  if (word == kClusterInitFailed) return std::string(kClusterInited);
  if (word == kClusterDestroyFailed) return std::string(kClusterDestroyed);
  if (word == kClusterInstallFailed) return std::string(kClusterReady);
  if (word == kClusterPrepareFailed) return std::string(kClusterPrepared);
  return std::nullopt;
}

namespace {

// `run` runs each store call: at once, or through a task's Persist.
template <class Run>
void syncClusterRoleStatusWith(store::Store& st, const store::Cluster& cluster, const Run& run) {
  // The gate comes before the read, so a cluster in any other status costs no store call.
  if (!shouldSyncClusterRoleStatus(cluster.status)) return;
  Result<std::vector<store::Node>> nodes = run([&] { return st.clusters().ListNodes(cluster.id); });
  if (!nodes) return;
  // The target is one of two words, so a cluster stored as "active" with a ready worker is
  // rewritten to "ready".
  std::string_view target = hasClusterRoleNode(*nodes) ? kClusterReady : kClusterInited;
  // Compares the stored text as it is, not its normalised word, so a status with stray spaces or
  // capitals is rewritten in the plain form.
  if (cluster.status == target) return;
  // By id and status only: a cluster removed meanwhile stays removed. A
  // missed write is made again by the next sync.
  (void)run([&] { return st.clusters().UpdateClusterStatus(cluster.id, target); });
}

}  // namespace

void syncClusterRoleStatus(store::Store& st, const store::Cluster& cluster) {
  syncClusterRoleStatusWith(st, cluster, [](const auto& op) { return op(); });
}

void syncClusterRoleStatus(store::Store& st, runner::Runner& runner, const store::Cluster& cluster,
                           int64_t task_id) {
  syncClusterRoleStatusWith(
      st, cluster, [&](const auto& op) { return runner.Persist(task_id, "cluster status", op); });
}

}  // namespace tarsen::cluster
