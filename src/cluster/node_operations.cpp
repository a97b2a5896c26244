#include "cluster/node_operations.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "cluster/cluster_status.hpp"
#include "cluster/maintenance.hpp"
#include "cluster/node_check.hpp"
#include "cluster/node_roles.hpp"
#include "fellwick/steps.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "store/node_status_words.hpp"

namespace tarsen::cluster {

namespace {

std::unexpected<Error> conflictError(std::string message) {
  return Err(std::move(message), ErrorKind::conflict);
}
std::unexpected<Error> invalidError(std::string message) {
  return Err(std::move(message), ErrorKind::invalid);
}

// The statuses an operation wrote, to put back when no task will run. The
// mark passes the status gate again in the same transaction, so of two
// requests for one node only one marks it; a put-back restores only the rows
// this request marked, and each only while it still holds what was written.
struct StatusUndo {
  store::Store& store;
  int64_t cluster_id;
  std::string written;
  std::vector<store::NodeStatusMark> marked;

  Status Mark(const std::vector<store::Node>& nodes, const std::set<std::string>& admitted) {
    std::vector<std::string> ips;
    ips.reserve(nodes.size());
    for (const store::Node& n : nodes) ips.push_back(n.ip);
    TRY_ASSIGN(marked, store.clusters().MarkNodeStatuses(
                           cluster_id, ips,
                           [&admitted](std::string_view status) {
                             return admitted.contains(ToLowerASCII(status));
                           },
                           written));
    return Ok();
  }
  void Restore() {
    for (const store::NodeStatusMark& m : marked) {
      // Only rows still at `written` change; the refusal is answered either way.
      (void)store.clusters().SwapNodeStatus(cluster_id, m.ip, written, m.previous);
    }
  }
};

// What a node action over an IP list admits and how it words its refusals.
struct NodeAction {
  std::string_view gate_message;        // the cluster is not in a status to manage nodes
  std::set<std::string> admitted;       // node statuses the selection lets through
  std::string_view admitted_by_force;   // one more with "force", "" for none
  std::string_view maintenance_action;  // "maintenance node <ip> does not require <action>"
  std::string_view nothing_message;     // no node left to act on
  // Init tells a first install from a join by the cluster's whole node list.
  bool with_cluster_nodes = false;
};

const NodeAction kCheckAction{
    .gate_message = "cluster must be inited or ready before checking nodes",
    .admitted = {std::string(store::kNodePrepared), std::string(store::kNodeCheckFailed),
                 std::string(store::kNodeChecked), std::string(store::kNodeInitFailed)},
    .admitted_by_force = "",
    .maintenance_action = "environment check",
    .nothing_message = "no nodes are available for environment check",
    .with_cluster_nodes = false,
};

const NodeAction kInitAction{
    .gate_message = "cluster must be inited or ready before initializing nodes",
    .admitted = {std::string(store::kNodeChecked)},
    .admitted_by_force = store::kNodeInitFailed,
    .maintenance_action = "node init",
    .nothing_message = "no nodes are available for init",
    .with_cluster_nodes = true,
};

Status admits(const store::Cluster& c, const NodeAction& a) {
  if (!canManageClusterNodes(c.status)) return conflictError(std::string(a.gate_message));
  return Ok();
}

struct NodeSelection {
  std::vector<store::Node> nodes;          // the ones to act on, never empty
  std::set<std::string> admitted;          // the statuses the selection let through
  std::vector<store::Node> cluster_nodes;  // every node, when the action asked
};

// The common opening of a node action: the cluster's status gate, the
// admitted statuses, and the maintenance node, which is left out of "every
// node" and refused when named.
Result<NodeSelection> selectActionNodes(store::Store& store, const store::Cluster& c,
                                        const NodeIPs& req, const NodeAction& a) {
  TRY(admits(c, a));
  NodeSelection out;
  out.admitted = a.admitted;
  if (req.force && !a.admitted_by_force.empty()) {
    out.admitted.insert(std::string(a.admitted_by_force));
  }
  Result<std::vector<store::Node>> selected = selectNodes(store, c.id, req.ips, out.admitted);
  // A refused selection is the request's to change whatever refused it, a
  // failed node list included: the request named the nodes.
  if (!selected) return invalidError(selected.error().message);
  if (a.with_cluster_nodes) {
    TRY_ASSIGN(out.cluster_nodes, store.clusters().ListNodes(c.id));
  }
  out.nodes = std::move(*selected);
  if (cleanStrings(req.ips).empty()) {
    out.nodes = withoutMaintenanceNodes(out.nodes);
  } else {
    for (const store::Node& n : out.nodes) {
      if (isMaintenanceNode(n)) {
        return conflictError("maintenance node " + n.ip + " does not require " +
                             std::string(a.maintenance_action));
      }
    }
  }
  if (out.nodes.empty()) return invalidError(std::string(a.nothing_message));
  return out;
}

std::vector<std::string> nodeIPs(const std::vector<store::Node>& nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const store::Node& n : nodes) out.push_back(n.ip);
  return out;
}

// For a task's completion: the cluster as it is now, or nullopt when it was
// removed meanwhile (or stayed unreadable, which Persist logs on the task).
std::optional<store::Cluster> clusterStill(store::Store& store, runner::Runner& runner,
                                           int64_t task_id, int64_t id) {
  Result<store::Cluster> c =
      runner.Persist(task_id, "node status", [&] { return store.clusters().GetClusterByID(id); });
  if (!c) return std::nullopt;
  return *c;
}

// The node of `ip`, refused when it is the maintenance node or past the
// statuses in which it may be reworked.
Result<store::Node> reworkableNode(store::Store& store, const store::Cluster& c,
                                   std::string_view ip, std::string_view maintenance_message) {
  Result<store::Node> n = store.clusters().GetNode(c.id, ip);
  if (!n) return Err("node " + std::string(ip) + " not found", ErrorKind::not_found);
  const std::vector<std::string> roles = n->roles.value_or(std::vector<std::string>{});
  if (isMaintenanceNode(*n) || std::ranges::find(roles, "maintenance") != roles.end()) {
    return conflictError(std::string(maintenance_message));
  }
  if (!nodeRepairAllowed(n->status)) {
    return conflictError("node " + std::string(ip) + " cannot be repaired after init");
  }
  return n;
}

constexpr std::string_view kCleanupMaintenanceMessage = "maintenance node does not require cleanup";
constexpr std::string_view kRepairMaintenanceMessage =
    "maintenance node does not require storage repair";

}  // namespace

// ---- environment check ----

Status NodeOperations::AdmitsCheck(const store::Cluster& c) const {
  return admits(c, kCheckAction);
}

Result<store::Task> NodeOperations::CheckNodes(const store::Cluster& c, const NodeIPs& req,
                                               const TaskOwner& owner) {
  TRY_ASSIGN(NodeSelection selected, selectActionNodes(store_, c, req, kCheckAction));
  TRY_ASSIGN(fellwick::MaintenanceNode m, maintenanceFromCluster(secrets_, c));
  TRY_ASSIGN(std::vector<fellwick::NodeTarget> targets,
             nodeTargetsFromStore(secrets_, selected.nodes, m));
  if (runner_ == nullptr) return Err(std::string(kNoRunnerMessage));

  StatusUndo undo{store_, c.id, std::string(store::kNodeChecking), {}};
  // A refused mark is answered as a refused selection is.
  if (Status st = undo.Mark(selected.nodes, selected.admitted); !st) {
    return invalidError(st.error().message);
  }
  fellwick::Client client = fellwickWithSystemScripts(store_, fellwick_).ForCluster(c.name, m);
  std::vector<runner::Step> steps = client.PrepareMaintenance();
  for (runner::Step& st : client.CheckNodes(targets)) steps.push_back(std::move(st));
  Result<store::Task> task = runner_->StartForProjectClusterWithResults(
      kTaskCheckNodes, owner.project_id, c.id, owner.username, std::move(steps),
      [&store = store_, runner = runner_, cluster_id = c.id, ips = nodeIPs(selected.nodes)](
          int64_t task_id, bool ok, const runner::Results& results) {
        const Time now = NowUTC();
        const nodeCheckRequirements checked_against = loadNodeCheckRequirements(store);
        for (const std::string& ip : ips) {
          auto found = results.find(std::string(fellwick::kNodeCheckCapturePrefix) + ip);
          std::string_view output;
          if (found != results.end()) output = found->second;
          const nodeCheckOutcome out = nodeCheckCompletion(ip, ok, output, checked_against, now);
          // By cluster and IP: a node removed meanwhile gets no row back.
          // Persist retries the write and logs on the task what stayed unsaved.
          (void)runner->Persist(task_id, "node check", [&] {
            return store.clusters().SaveNodeCheck(cluster_id, ip, out.status,
                                                  nodeCheckReportJSON(out.report),
                                                  nodeStoragePlanJSON(out.plan), now);
          });
        }
      });
  if (!task) undo.Restore();
  return task;
}

// ---- initialisation ----

Status NodeOperations::AdmitsInit(const store::Cluster& c) const { return admits(c, kInitAction); }

Result<store::Task> NodeOperations::InitNodes(const store::Cluster& c, const NodeIPs& req,
                                              const TaskOwner& owner) {
  TRY_ASSIGN(NodeSelection selected, selectActionNodes(store_, c, req, kInitAction));
  const bool existing = hasExistingClusterInstall(c.status, selected.cluster_nodes);
  const std::vector<store::Node>& nodes = selected.nodes;
  for (const store::Node& n : nodes) {
    const std::string status = ToLowerASCII(n.status);
    const bool status_ok =
        status == store::kNodeChecked || (req.force && status == store::kNodeInitFailed);
    if (!status_ok || nodeHasBlockingRisks(n)) {
      return conflictError("node " + n.ip + " must pass environment check before init");
    }
  }
  if (nodes.size() >= 2 && !sameNodeSSH(secrets_, nodes)) {
    return invalidError(
        "batch init requires nodes to use the same SSH credentials; initialize them one by one");
  }
  TRY_ASSIGN(fellwick::MaintenanceNode m, maintenanceFromCluster(secrets_, c));
  fellwick::ClusterOptions options;
  if (Result<json::value> v = json::DecodeFirst(c.config_json); v) {
    (void)fellwick::fromJSON(*v, options);  // a damaged text leaves what decoded
  }
  TRY_ASSIGN(fellwick::NodeOptions node_options, nodeOptionsFromStore(secrets_, nodes));
  options.masters = node_options.masters;
  options.etcds = node_options.etcds;
  options.workers = node_options.workers;
  if (runner_ == nullptr) return Err(std::string(kNoRunnerMessage));

  StatusUndo undo{store_, c.id, std::string(store::kNodeIniting), {}};
  if (Status st = undo.Mark(nodes, selected.admitted); !st) {
    return invalidError(st.error().message);
  }
  fellwick::Client client =
      fellwickWithSystemScripts(store_, fellwick_).ForCluster(c.name, std::move(m));
  std::vector<runner::Step> steps = client.PrepareMaintenance();
  for (runner::Step& st : client.PrepareNodeSSHAuth(node_options)) steps.push_back(std::move(st));
  for (runner::Step& st : client.InitNodes(options, node_options, existing)) {
    steps.push_back(std::move(st));
  }
  Result<store::Task> task = runner_->StartForProjectCluster(
      kTaskInitNodes, owner.project_id, c.id, owner.username, std::move(steps),
      [&store = store_, runner = runner_, cluster_id = c.id, ips = nodeIPs(nodes)](int64_t task_id,
                                                                                   bool ok) {
        std::optional<store::Cluster> fresh = clusterStill(store, *runner, task_id, cluster_id);
        if (!fresh) return;  // removed meanwhile: nothing of it is written back
        const Time now = NowUTC();
        for (const std::string& ip : ips) {
          // Persist retries the write and logs on the task what stayed unsaved.
          (void)runner->Persist(task_id, "node status", [&] {
            return store.clusters().MarkNodeInitialized(
                cluster_id, ip, ok ? store::kNodeReady : store::kNodeInitFailed, now);
          });
        }
        syncClusterRoleStatus(store, *runner, *fresh, task_id);
      });
  if (!task) undo.Restore();
  return task;
}

// ---- cleanup and storage repair ----

Status NodeOperations::AdmitsCleanup(const store::Cluster& c, std::string_view ip) const {
  TRY(reworkableNode(store_, c, ip, kCleanupMaintenanceMessage));
  return Ok();
}

Result<store::Task> NodeOperations::CleanupNode(const store::Cluster& c, std::string_view ip,
                                                const TaskOwner& owner) {
  TRY_ASSIGN(store::Node n, reworkableNode(store_, c, ip, kCleanupMaintenanceMessage));
  return startRework(
      c, n, kTaskCleanupNodeEnv,
      [](const fellwick::Client& client, const fellwick::NodeTarget& target,
         const std::vector<std::string>&) {
        return client.CleanupNodeContainerEnvironment(target);
      },
      {}, owner);
}

Status NodeOperations::AdmitsStorageRepair(const store::Cluster& c, std::string_view ip) const {
  TRY(reworkableNode(store_, c, ip, kRepairMaintenanceMessage));
  return Ok();
}

Result<store::Task> NodeOperations::RepairNodeStorage(const store::Cluster& c, std::string_view ip,
                                                      const std::vector<std::string>& devices,
                                                      const TaskOwner& owner) {
  TRY_ASSIGN(store::Node n, reworkableNode(store_, c, ip, kRepairMaintenanceMessage));
  Result<std::vector<std::string>> admitted =
      allowedStorageRepairDevices(n, devices, loadNodeCheckRequirements(store_));
  if (!admitted) return invalidError(admitted.error().message);
  return startRework(
      c, n, kTaskRepairNodeStorage,
      [](const fellwick::Client& client, const fellwick::NodeTarget& target,
         const std::vector<std::string>& chosen) {
        return client.RepairNodeStorage(target, fellwick::NodeStorageRepairOptions{chosen});
      },
      *admitted, owner);
}

// Its target through the maintenance node, PrepareMaintenance and then the
// work's own steps, and the completion that sends the node back to a check.
Result<store::Task> NodeOperations::startRework(const store::Cluster& c, const store::Node& n,
                                                std::string_view type, StepsFor work,
                                                const std::vector<std::string>& devices,
                                                const TaskOwner& owner) {
  TRY_ASSIGN(fellwick::MaintenanceNode m, maintenanceFromCluster(secrets_, c));
  TRY_ASSIGN(std::vector<fellwick::NodeTarget> targets, nodeTargetsFromStore(secrets_, {n}, m));
  if (targets.empty()) return Err("no target");
  if (runner_ == nullptr) return Err(std::string(kNoRunnerMessage));
  fellwick::Client client =
      fellwickWithSystemScripts(store_, fellwick_).ForCluster(c.name, std::move(m));
  std::vector<runner::Step> steps = client.PrepareMaintenance();
  for (runner::Step& st : work(client, targets.front(), devices)) steps.push_back(std::move(st));
  return runner_->StartForProjectCluster(
      type, owner.project_id, c.id, owner.username, std::move(steps),
      [&store = store_, runner = runner_, cluster_id = c.id, ip = n.ip](int64_t task_id, bool ok) {
        if (!ok) return;
        if (!clusterStill(store, *runner, task_id, cluster_id)) return;
        // Persist retries the write and logs on the task what stayed unsaved.
        (void)runner->Persist(task_id, "node status", [&] {
          return store.clusters().UpdateNodeStatus(cluster_id, ip, store::kNodePrepared);
        });
      });
}

}  // namespace tarsen::cluster
