// The long operations on a cluster's nodes: the environment check and the
// initialisation of an IP list, and the cleanup and storage repair of one
// node. Each owns its rules from start to finish: the
// cluster's status gate, which node statuses it admits, the marks it writes
// and their undo when the task does not start, its steps and its completion.
// A restart that cuts a task off fails it, and the store's start-up pass turns
// a node left "checking" into "check_failed" with a failure report and one
// left "initializing" into "init_failed". Cleanup and repair mark nothing:
// their completion sends a node back to "prepared" only when the task
// succeeded, so a cut leaves the node as it was.
//
// A NodeOperations borrows the server's store, runner, installer client and
// sealed-credential store; it keeps no state of its own, so one value may be
// used from any thread for as long as those parts live. Every refusal comes
// back as an Error whose kind says what the caller should do: conflict when
// the cluster or a node is in the wrong state, invalid when the request must
// change, the runner's or the store's own kind otherwise.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fellwick/client.hpp"
#include "platform/error.hpp"
#include "runner/runner.hpp"
#include "security/secrets.hpp"
#include "store/clusters.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"

namespace tarsen::cluster {

inline constexpr std::string_view kTaskCheckNodes = "check-nodes";
inline constexpr std::string_view kTaskInitNodes = "init-nodes";
inline constexpr std::string_view kTaskCleanupNodeEnv = "cleanup-node-env";
inline constexpr std::string_view kTaskRepairNodeStorage = "repair-node-storage";

// The refusal when the server runs without a task runner.
inline constexpr std::string_view kNoRunnerMessage = "task runner is not available";

// Who a started task belongs to.
struct TaskOwner {
  int64_t project_id = 0;
  std::string username;
};

// The nodes a check or an initialisation names: no IP means every node the
// action admits; force lets an initialisation retry a node whose last one
// failed. The IPs are already known to name one host each.
struct NodeIPs {
  std::vector<std::string> ips;
  bool force = false;
};

class NodeOperations {
 public:
  // `runner` may be null: every start is then refused (kind other).
  NodeOperations(store::Store& store, runner::Runner* runner, const fellwick::Client& fellwick,
                 security::Secrets& secrets)
      : store_(store), runner_(runner), fellwick_(fellwick), secrets_(secrets) {}

  // Whether the cluster's status lets its nodes be checked; the same gate
  // CheckNodes opens with, for a caller that must refuse before it reads the
  // request (kind conflict).
  Status AdmitsCheck(const store::Cluster& c) const;

  // Marks the chosen nodes "checking" and starts the probe task; its
  // completion stores each node's report, plan and status. A refused start
  // puts back the statuses it wrote.
  Result<store::Task> CheckNodes(const store::Cluster& c, const NodeIPs& req,
                                 const TaskOwner& owner);

  // The gate InitNodes opens with (kind conflict).
  Status AdmitsInit(const store::Cluster& c) const;

  // Admits only nodes whose stored check passed ("checked", or
  // "init_failed" with force) and, for a batch, one shared login; marks them
  // "initializing" and starts the install, or the join when the cluster is
  // already installed. Its completion writes each node "ready" or
  // "init_failed" with its time and settles the cluster's role status;
  // nothing is written once the cluster is gone. A refused start puts back
  // the statuses it wrote.
  Result<store::Task> InitNodes(const store::Cluster& c, const NodeIPs& req,
                                const TaskOwner& owner);

  // Whether the node of `ip` may be cleaned up: it exists (kind not_found),
  // is not the maintenance node and is still before init (kind conflict).
  Status AdmitsCleanup(const store::Cluster& c, std::string_view ip) const;
  // Starts the removal of the node's container environment.
  Result<store::Task> CleanupNode(const store::Cluster& c, std::string_view ip,
                                  const TaskOwner& owner);

  // The same gate for a storage repair.
  Status AdmitsStorageRepair(const store::Cluster& c, std::string_view ip) const;
  // Starts formatting the requested devices for kubelet; only candidates of
  // the node's stored check are admitted (kind invalid).
  Result<store::Task> RepairNodeStorage(const store::Cluster& c, std::string_view ip,
                                        const std::vector<std::string>& devices,
                                        const TaskOwner& owner);

 private:
  using StepsFor = std::vector<runner::Step> (*)(const fellwick::Client&,
                                                 const fellwick::NodeTarget&,
                                                 const std::vector<std::string>& devices);
  Result<store::Task> startRework(const store::Cluster& c, const store::Node& n,
                                  std::string_view type, StepsFor work,
                                  const std::vector<std::string>& devices, const TaskOwner& owner);

  store::Store& store_;
  runner::Runner* runner_;
  const fellwick::Client& fellwick_;
  security::Secrets& secrets_;
};

}  // namespace tarsen::cluster
