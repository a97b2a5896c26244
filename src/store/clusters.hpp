// Clusters, their nodes and their activated components: the records and their
// JSON form. The queries are methods of its room, Clusters (Store::clusters()),
// implemented in clusters.cpp and cluster_lifecycle.cpp.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tarsen::store {

struct Cluster {
  int64_t id = 0;
  int64_t project_id = 0;
  std::string name;
  std::string description;
  std::optional<std::vector<std::string>> tags;  // absent: stored "null", shown as null
  std::string status;                            // "registered" when saved blank
  std::string config_json;                       // "{}" when saved blank
  std::string maintenance_json;                  // never serialised; "{}" when saved blank
  Time created_at{};
  Time updated_at{};
};

struct Node {
  int64_t id = 0;
  int64_t cluster_id = 0;
  std::string ip{};
  std::optional<std::vector<std::string>> roles{};  // absent: stored "null"
  std::string ssh_user{};
  int ssh_port = 0;
  std::string auth_type{};                // "key" when saved blank
  std::string ssh_password_encrypted{};   // never serialised
  std::string sudo_password_encrypted{};  // never serialised
  std::string ssh_private_key_path{};
  bool sudo = false;
  bool is_maintenance = false;
  std::string xpu_mode{};
  std::string xpu_type{};
  std::string status{};
  std::string check_report_json{};  // "{}" when none
  std::string storage_plan_json{};  // "{}" when none
  std::optional<Time> checked_at{};
  std::optional<Time> initialized_at{};
};

struct Component {
  int64_t id = 0;
  int64_t cluster_id = 0;
  std::string name;
  std::string variant;  // empty for a component without variants
  std::string status;
  std::string config_json;  // stored as given
};

boost::json::value toJSON(const Cluster& c);  // without maintenance_json
boost::json::value toJSON(const Node& n);     // without the sealed passwords
boost::json::value toJSON(const Component& c);

// Whether one of the node's roles, trimmed, equals `role` without regard to case.
bool nodeHasRole(const Node& n, std::string_view role);

// One node as MarkNodeStatuses found it: its IP and the status it held.
struct NodeStatusMark {
  std::string ip;
  std::string previous;
};

// What FailInterruptedWork changed: rows per table.
struct InterruptedWork {
  int64_t clusters = 0;
  int64_t maintenance_rows = 0;
  int64_t nodes = 0;
  int64_t image_repositories = 0;
};

// The check report and storage plan FailInterruptedWork stores for a node
// whose check was cut off, made by the caller for the node's IP at the
// recovery's time.
struct FailedNodeCheck {
  std::string report_json;
  std::string storage_plan_json;
};
using FailedNodeCheckFn = std::function<FailedNodeCheck(std::string_view ip, Time now)>;

// Removals a previous run left running, which FailInterruptedWork ends as
// failed removals end: the clusters (by id) that a cluster removal was taking
// apart, and the projects whose single cluster (named `destroyed_name`) a
// destroy was taking apart.
struct InterruptedRemovals {
  std::vector<int64_t> cluster_ids;
  std::vector<int64_t> destroy_project_ids;
  std::string destroyed_name;
};

namespace internal {
class StoreParts;
}

// The clusters room (Store::clusters()): clusters, their nodes and components,
// and the lifecycle writes (registration, status moves, start-up recovery).
// Thread rules and errors: store.hpp.
class Clusters {
 public:
  explicit Clusters(internal::StoreParts& parts) : parts_(parts) {}
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  // Upsert on (project, name); project 0 is the default project. Returns the re-read row.
  Result<Cluster> SaveCluster(const Cluster& c);
  Result<Cluster> GetClusterInProject(int64_t project_id, std::string_view name);
  Result<Cluster> GetClusterByID(int64_t id);
  Result<Cluster> GetClusterByIDInProject(int64_t project_id, int64_t id);
  // A path key: digits are tried as an id first, then the trimmed key as a name.
  Result<Cluster> ResolveClusterInProject(int64_t project_id, std::string_view key);
  Result<std::vector<Cluster>> ListClustersInProject(int64_t project_id);
  // Deletes components, nodes and the cluster in one transaction.
  Status DeleteCluster(int64_t id);

  Status UpsertNode(const Node& n);
  // Maintenance nodes first, then by IP as text.
  Result<std::vector<Node>> ListNodes(int64_t cluster_id);
  Result<Node> GetNode(int64_t cluster_id, std::string_view ip);
  Status UpdateNodeStatus(int64_t cluster_id, std::string_view ip, std::string_view status);
  // The status gate and the mark of a node action, in one transaction: every
  // named node must exist and hold a status that `admitted` accepts; then all
  // of them get `status`, and what each held before is returned. The first
  // node that fails gives "node %s not found" or "node %s status %s is not
  // allowed" (the status as stored), both of kind invalid, and nothing is
  // written; so of two marks of one node, the second finds the first's status.
  Result<std::vector<NodeStatusMark>> MarkNodeStatuses(
      int64_t cluster_id, const std::vector<std::string>& ips,
      const std::function<bool(std::string_view)>& admitted, std::string_view status);
  // Compare-and-set: the node's status becomes `to` only while it is exactly
  // `from`. False when it is not, or the node is gone.
  Result<bool> SwapNodeStatus(int64_t cluster_id, std::string_view ip, std::string_view from,
                              std::string_view to);
  // Replaces the node's roles and nothing else; ErrNotFound without the row.
  Status UpdateNodeRoles(int64_t cluster_id, std::string_view ip,
                         const std::vector<std::string>& roles);
  Status SaveNodeCheck(int64_t cluster_id, std::string_view ip, std::string_view status,
                       std::string_view report_json, std::string_view storage_plan_json,
                       Time checked_at);
  // SaveNodeCheck, applied only while the row's status and check report are
  // still exactly `seen_status` and `seen_report_json`: true when written,
  // false when another writer changed them first or the node is gone.
  Result<bool> SaveNodeCheckIfUnchanged(int64_t cluster_id, std::string_view ip,
                                        std::string_view seen_status,
                                        std::string_view seen_report_json, std::string_view status,
                                        std::string_view report_json,
                                        std::string_view storage_plan_json, Time checked_at);
  // "ready"/"active" (trimmed, any case) set initialized_at, any other status clears it.
  Status MarkNodeInitialized(int64_t cluster_id, std::string_view ip, std::string_view status,
                             Time initialized_at);
  // "maintenance node cannot be deleted" for the maintenance node; a missing node is no error.
  Status DeleteNode(int64_t cluster_id, std::string_view ip);

  // Lifecycle writes (cluster_lifecycle.cpp).
  // Inserts a new cluster (project 0 is the default project). A name the
  // project already has gives "cluster name already exists in project" (kind
  // conflict) and writes nothing, so of two concurrent registrations exactly
  // one succeeds. Returns the re-read row.
  Result<Cluster> CreateCluster(const Cluster& c);
  // Sets the status of the cluster with this id, and, when `maintenance` is
  // given, the status of that maintenance row (the row is inserted whole when
  // missing), in one transaction. Nothing else of either row changes.
  // ErrNotFound, with nothing written, when the cluster is gone.
  Status UpdateClusterStatus(int64_t id, std::string_view status,
                             const std::optional<Node>& maintenance = std::nullopt);
  // Compare-and-set: status and config_json of the cluster with this id
  // become `status` and `config_json` only while they are exactly
  // `seen_status` and `seen_config_json`. False when they are not, or the
  // cluster is gone.
  Result<bool> SwapClusterStatusAndConfig(int64_t id, std::string_view seen_status,
                                          std::string_view seen_config_json,
                                          std::string_view status, std::string_view config_json);
  // DeleteCluster, done only while the cluster's status and config_json are
  // exactly `seen_status` and `seen_config_json`. False when they are not, or
  // the cluster is gone.
  Result<bool> DeleteClusterIfUnchanged(int64_t id, std::string_view seen_status,
                                        std::string_view seen_config_json);
  // Sets status and config_json of the cluster with this id; ErrNotFound when gone.
  Status UpdateClusterStatusAndConfig(int64_t id, std::string_view status,
                                      std::string_view config_json);
  // At start-up, before serving: every status that names work in progress
  // becomes its failed counterpart, in one transaction. Clusters "preparing",
  // "initing", "installing" become "prepare_failed", "init_failed",
  // "install_failed"; maintenance rows "preparing" become "error"; nodes
  // "checking" become "check_failed" and "initing" "init_failed" (with
  // initialized_at cleared); image repositories "installing" become
  // "install_failed". Statuses are compared trimmed and lower-cased.
  // A node whose check was cut off also gets the report and plan of
  // `failed_check` (which must be set) and checked_at the recovery's time, so
  // that its earlier passing report cannot make it "checked" again.
  // The clusters of `removals` become "destroy_failed" (a destroyed single
  // cluster's row is made when it is gone, as the destroy's completion makes
  // it), whatever their status: the installer had begun to take them apart.
  Result<InterruptedWork> FailInterruptedWork(const FailedNodeCheckFn& failed_check,
                                              const InterruptedRemovals& removals = {});

  Status UpsertComponent(const Component& c);
  Result<std::vector<Component>> ListComponents(int64_t cluster_id);  // by name, then variant

 private:
  internal::StoreParts& parts_;
};

}  // namespace tarsen::store
