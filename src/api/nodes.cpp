#include "api/nodes.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/catalog.hpp"
#include "api/maintenance.hpp"
#include "api/tasks.hpp"
#include "api/terminal_ws.hpp"
#include "cluster/cluster_status.hpp"
#include "cluster/maintenance.hpp"
#include "cluster/node_check.hpp"
#include "cluster/node_operations.hpp"
#include "config/config.hpp"
#include "fellwick/client.hpp"
#include "fellwick/steps.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "runner/runner.hpp"
#include "runner/terminal.hpp"
#include "security/secrets.hpp"
#include "store/clusters.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {

namespace {

constexpr std::string_view kNoRunner = cluster::kNoRunnerMessage;
constexpr size_t kTerminalCommandLimit = 4000;
constexpr int kTerminalDefaultSeconds = 30;
constexpr int kTerminalMaxSeconds = 120;
// Far above any real cluster's node count; a longer list is a script gone
// wrong, and every IP becomes a row and a probe step.
constexpr size_t kNodeIPsPerRequestLimit = 256;

// Statuses in which a row stands for work in progress or a node in the
// cluster; a new addition of its IP must not overwrite it.
const std::set<std::string, std::less<>> kLiveNodeStatuses = {
    std::string(kNodeChecking), std::string(kNodeIniting), std::string(kNodeReady), "active"};

// ---- bodies ----

struct nodeIPsRequest {
  static constexpr std::string_view kJSONName = "nodeIPsRequest";
  std::vector<std::string> ips;
  bool force = false;
  json::value ssh;
  void readFields(json::FieldReader& f) {
    f.Strings("ips", ips).Bool("force", force).Raw("ssh", ssh);
  }
};

struct nodeTerminalRequest {
  static constexpr std::string_view kJSONName = "nodeTerminalRequest";
  std::string command;
  int64_t timeout = 0;
  void readFields(json::FieldReader& f) { f.String("command", command).Int("timeout", timeout); }
};

// Every IP a request names must be one host: an address or a DNS name. A
// list such as "a,b" or a value beginning with "-" would otherwise reach the
// installer's command line as several hosts or as an option, and a blank
// entry is almost always a form left half filled in.
bool rejectBadIPs(ResponseWriter& w, const std::vector<std::string>& ips) {
  if (ips.size() > kNodeIPsPerRequestLimit) {
    writeErrorText(w, 400,
                   fmt::format("a node request may name at most {} ips", kNodeIPsPerRequestLimit));
    return true;
  }
  for (const std::string& raw : ips) {
    std::string_view ip = TrimASCIISpace(raw);
    if (ip.empty() || !cluster::validHost(ip)) {
      writeErrorText(
          w, 400, fmt::format("node ip {} must be an IP address or a DNS host name", GoQuote(raw)));
      return true;
    }
  }
  return false;
}

bool requireRunner(runner::Runner* runner, ResponseWriter& w) {
  if (runner != nullptr) return true;
  writeErrorText(w, 500, kNoRunner);
  return false;
}

fellwick::Client clientFor(store::Store& store, const fellwick::Client& fellwick,
                           const store::Cluster& c, fellwick::MaintenanceNode m) {
  return cluster::fellwickWithSystemScripts(store, fellwick).ForCluster(c.name, std::move(m));
}

// The statuses this request wrote, to put back when no task will run. The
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

// What a node action over an IP list (check, init) admits and how it words
// its refusals.
struct NodeAction {
  std::string_view gate_message;        // the cluster is not in a status to manage nodes
  std::set<std::string> admitted;       // node statuses selectNodes lets through
  std::string_view admitted_by_force;   // one more with "force", "" for none
  std::string_view maintenance_action;  // "maintenance node <ip> does not require <action>"
  std::string_view nothing_message;     // no node left to act on
  // Init tells a first install from a join by the cluster's whole node list.
  bool with_cluster_nodes = false;
};

const NodeAction kInitAction{
    .gate_message = "cluster must be inited or ready before initializing nodes",
    .admitted = {std::string(kNodeChecked)},
    .admitted_by_force = kNodeInitFailed,
    .maintenance_action = "node init",
    .nothing_message = "no nodes are available for init",
    .with_cluster_nodes = true,
};

struct NodeSelection {
  nodeIPsRequest request;
  std::vector<store::Node> nodes;          // the ones to act on, never empty
  std::set<std::string> admitted;          // the statuses the gate let through
  std::vector<store::Node> cluster_nodes;  // every node, when the action asked
};

// The common opening of a node action: the cluster's status gate, the body,
// the IP list, the admitted statuses, and the maintenance node, which is
// left out of "every node" and refused when named. nullopt once a refusal
// has been written.
std::optional<NodeSelection> selectActionNodes(store::Store& store, ResponseWriter& w,
                                               const Request& r, const store::Cluster& c,
                                               const NodeAction& a) {
  if (!cluster::canManageClusterNodes(c.status)) {
    writeErrorText(w, 409, a.gate_message);
    return std::nullopt;
  }
  NodeSelection out;
  if (!decode(w, r, out.request)) return std::nullopt;
  if (rejectBadIPs(w, out.request.ips)) return std::nullopt;
  std::set<std::string> admitted = a.admitted;
  if (out.request.force && !a.admitted_by_force.empty()) {
    admitted.insert(std::string(a.admitted_by_force));
  }
  Result<std::vector<store::Node>> selected =
      cluster::selectNodes(store, c.id, out.request.ips, admitted);
  if (!selected) {
    // A refused selection answers 400 whatever refused it, a failed node
    // list included: the request named the nodes.
    writeError(w, 400, selected.error());
    return std::nullopt;
  }
  if (a.with_cluster_nodes) {
    Result<std::vector<store::Node>> all = store.clusters().ListNodes(c.id);
    if (!all) {
      writeError(w, all.error());
      return std::nullopt;
    }
    out.cluster_nodes = std::move(*all);
  }
  out.nodes = std::move(*selected);
  out.admitted = std::move(admitted);
  if (cleanStrings(out.request.ips).empty()) {
    out.nodes = cluster::withoutMaintenanceNodes(out.nodes);
  } else if (rejectMaintenanceSelection(w, out.nodes, a.maintenance_action)) {
    return std::nullopt;
  }
  if (out.nodes.empty()) {
    writeErrorText(w, 400, a.nothing_message);
    return std::nullopt;
  }
  return out;
}

cluster::TaskOwner taskOwner(const ClusterScope& scope) {
  return {.project_id = scope.project.id, .username = scope.user.username};
}

std::vector<std::string> nodeIPs(const std::vector<store::Node>& nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const store::Node& n : nodes) out.push_back(n.ip);
  return out;
}

// For a task's completion: the cluster as it is now, or nullopt when it was
// removed meanwhile (or stayed unreadable, which Persist logs on the task).
// The runner is the one that runs the task, so it is there when this is called.
std::optional<store::Cluster> clusterStill(store::Store& store, runner::Runner* runner,
                                           int64_t task_id, int64_t id) {
  Result<store::Cluster> c =
      runner->Persist(task_id, "node status", [&] { return store.clusters().GetClusterByID(id); });
  if (!c) return std::nullopt;
  return *c;
}

}  // namespace

// ---- node rows ----

std::vector<store::Node> nodesFromRoles(int64_t cluster_id, const std::vector<std::string>& masters,
                                        const std::vector<std::string>& etcds,
                                        const std::vector<std::string>& workers,
                                        const fellwick::SSHOptions& login,
                                        std::string_view xpu_mode, std::string_view xpu_type) {
  std::vector<store::Node> rows;
  std::map<std::string, size_t, std::less<>> at;  // ip -> index in rows, first appearance
  auto add = [&](const std::vector<std::string>& ips, std::string_view role) {
    for (const std::string& raw : ips) {
      std::string ip(TrimASCIISpace(raw));
      if (ip.empty()) continue;
      auto it = at.find(ip);
      if (it == at.end()) {
        store::Node n;
        n.cluster_id = cluster_id;
        n.ip = ip;
        n.roles = std::vector<std::string>{};
        n.ssh_user = login.user.empty() ? "root" : login.user;
        n.ssh_port = login.port == 0 ? 22 : login.port;
        n.auth_type = cluster::authType(login);
        n.ssh_private_key_path = login.private_key_path;
        n.sudo = login.sudo;
        n.xpu_mode = std::string(xpu_mode);
        n.xpu_type = std::string(xpu_type);
        n.status = std::string(kNodePrepared);
        it = at.emplace(ip, rows.size()).first;
        rows.push_back(std::move(n));
      }
      std::vector<std::string>& roles = *rows[it->second].roles;
      if (!hasString(roles, role)) roles.emplace_back(role);
    }
  };
  add(masters, "master");
  add(etcds, "etcd");
  add(workers, "worker");
  return rows;
}

std::vector<store::Node> nodesFromCluster(int64_t cluster_id, const fellwick::ClusterOptions& o) {
  std::vector<store::Node> rows =
      nodesFromRoles(cluster_id, o.masters, o.etcds, o.workers, o.ssh, o.xpu_mode, o.xpu_type);
  for (store::Node& n : rows) n.status = std::string(kNodeReady);
  return rows;
}

fellwick::NodeOptions deleteOptions(std::string_view ip, const std::vector<std::string>& roles) {
  fellwick::NodeOptions o;
  for (const std::string& role : roles) {
    if (role == "master") o.masters.emplace_back(ip);
    if (role == "etcd") o.etcds.emplace_back(ip);
    if (role == "worker") o.workers.emplace_back(ip);
  }
  if (o.masters.empty() && o.etcds.empty() && o.workers.empty()) o.workers.emplace_back(ip);
  return o;
}

// ---- addition ----

void handleClusterNodesByKey(store::Store& store, const config::Config& cfg,
                             security::Secrets& secrets, ResponseWriter& w, const Request& r,
                             const ClusterScope& scope) {
  const store::Cluster& c = scope.cluster;
  if (!cluster::canManageClusterNodes(c.status)) {
    return writeErrorText(w, 409, "cluster must be inited or ready before adding nodes");
  }
  fellwick::NodeOptions req;
  if (!decodeRecord(w, r, req)) return;
  if (Status st = checkNodeOptionsBounds(req); !st) return writeError(w, 400, st.error());
  req.ssh = cluster::normalizeSSHOptions(std::move(req.ssh));
  if (Status st = cluster::validateSSHOptions(req.ssh); !st) return writeError(w, 400, st.error());
  if (req.masters.empty() && req.etcds.empty() && req.workers.empty()) {
    return writeErrorText(w, 400, "at least one node role list is required");
  }
  {
    std::vector<std::string> all = req.masters;
    all.insert(all.end(), req.etcds.begin(), req.etcds.end());
    all.insert(all.end(), req.workers.begin(), req.workers.end());
    if (rejectBadIPs(w, all)) return;
  }
  Result<std::vector<store::Node>> listed = store.clusters().ListNodes(c.id);
  std::vector<store::Node> stored = listed ? std::move(*listed) : std::vector<store::Node>{};
  if (Status st = validateAddOptions(stored, req, loadAICardCatalog(store, cfg)); !st) {
    return writeError(w, 400, st.error());
  }
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) return writeError(w, m.error());
  Result<std::string> password = secrets.encrypt(req.ssh.password);
  if (!password) return writeError(w, password.error());
  Result<std::string> sudo_password = secrets.encrypt(req.ssh.sudo_password);
  if (!sudo_password) return writeError(w, sudo_password.error());

  std::vector<store::Node> rows = nodesFromRoles(c.id, req.masters, req.etcds, req.workers, req.ssh,
                                                 req.xpu_mode, req.xpu_type);
  // A row whose work is running, or that is part of the cluster, is not
  // replaced by a new addition: that would forget a live node's state. The
  // role-count check above takes an unreadable list as no nodes; this guard
  // cannot tell a live row from none without the list, so it refuses.
  if (!listed && !rows.empty()) return writeError(w, listed.error());
  for (const store::Node& row : rows) {
    for (const store::Node& old : stored) {
      if (old.ip != row.ip) continue;
      std::string status = ToLowerASCII(TrimASCIISpace(old.status));
      if (kLiveNodeStatuses.contains(status)) {
        return writeErrorText(w, 409, fmt::format("node {} is {}", row.ip, old.status));
      }
    }
  }
  json::array written;
  for (store::Node& row : rows) {
    row = cluster::withMaintenanceRole(std::move(row), *m);
    row.status = std::string(kNodePrepared);
    row.ssh_password_encrypted = *password;
    row.sudo_password_encrypted = *sudo_password;
    if (Status st = store.clusters().UpsertNode(row); !st) return writeError(w, st.error());
    written.push_back(store::toJSON(row));
  }
  json::object out;
  out["cluster_id"] = c.id;
  out["nodes"] = std::move(written);
  out["status"] = std::string(kNodePrepared);
  writeJSON(w, 201, out);
}

// ---- SSH test ----

void handleClusterNodeSSHTestByKey(store::Store& store, runner::Runner* runner,
                                   const fellwick::Client& fellwick, security::Secrets& secrets,
                                   ResponseWriter& w, const Request& r, const ClusterScope& scope) {
  const store::Cluster& c = scope.cluster;
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) return writeError(w, m.error());
  nodeIPsRequest req;
  if (!decode(w, r, req)) return;
  if (rejectBadIPs(w, req.ips)) return;
  fellwick::SSHOptions login;
  if (!req.ssh.is_null() && !readRecord(w, req.ssh, login)) return;
  std::vector<fellwick::NodeTarget> targets;
  if (cluster::hasSSHOptions(login)) {
    login = cluster::normalizeSSHOptions(std::move(login));
    if (Status st = cluster::validateSSHOptions(login); !st) return writeError(w, 400, st.error());
    for (const std::string& ip : cleanStrings(req.ips)) {
      fellwick::NodeTarget t;
      t.ip = ip;
      t.ssh = login;
      targets.push_back(std::move(t));
    }
  } else {
    Result<std::vector<store::Node>> nodes = cluster::selectNodes(store, c.id, req.ips, {});
    // As in selectActionNodes: any refused selection answers 400.
    if (!nodes) return writeError(w, 400, nodes.error());
    Result<std::vector<fellwick::NodeTarget>> t =
        cluster::nodeTargetsFromStore(secrets, *nodes, *m);
    if (!t) return writeError(w, t.error());
    targets = std::move(*t);
  }
  if (targets.empty()) return writeErrorText(w, 400, "no nodes are available for SSH test");
  if (!requireRunner(runner, w)) return;
  fellwick::Client client = clientFor(store, fellwick, c, std::move(*m));
  std::vector<runner::Step> steps = client.TestMaintenance();
  for (runner::Step& st : client.TestNodes(targets)) steps.push_back(std::move(st));
  Result<store::Task> task = runner->StartForProjectCluster(
      kTaskTestNodeSSH, scope.project.id, c.id, scope.user.username, std::move(steps));
  if (!task) return writeRunnerError(w, task.error());
  writeJSON(w, 202, store::toJSON(*task));
}

// ---- environment check ----

void handleClusterNodeCheckByKey(store::Store& store, runner::Runner* runner,
                                 const fellwick::Client& fellwick, security::Secrets& secrets,
                                 ResponseWriter& w, const Request& r, const ClusterScope& scope) {
  cluster::NodeOperations ops(store, runner, fellwick, secrets);
  // A cluster in the wrong status is refused whatever the body says.
  if (Status st = ops.AdmitsCheck(scope.cluster); !st) return writeError(w, st.error());
  nodeIPsRequest req;
  if (!decode(w, r, req)) return;
  if (rejectBadIPs(w, req.ips)) return;
  Result<store::Task> task =
      ops.CheckNodes(scope.cluster, {.ips = req.ips, .force = req.force}, taskOwner(scope));
  if (!task) return writeError(w, task.error());
  writeJSON(w, 202, store::toJSON(*task));
}

// ---- initialisation ----

void handleClusterNodeInitByKey(store::Store& store, runner::Runner* runner,
                                const fellwick::Client& fellwick, security::Secrets& secrets,
                                ResponseWriter& w, const Request& r, const ClusterScope& scope) {
  const store::Cluster& c = scope.cluster;
  std::optional<NodeSelection> selected = selectActionNodes(store, w, r, c, kInitAction);
  if (!selected) return;
  const nodeIPsRequest& req = selected->request;
  const bool existing = cluster::hasExistingClusterInstall(c.status, selected->cluster_nodes);
  std::vector<store::Node> nodes = std::move(selected->nodes);
  for (const store::Node& n : nodes) {
    const std::string status = ToLowerASCII(n.status);
    const bool status_ok = status == kNodeChecked || (req.force && status == kNodeInitFailed);
    if (!status_ok || cluster::nodeHasBlockingRisks(n)) {
      return writeErrorText(w, 409, "node " + n.ip + " must pass environment check before init");
    }
  }
  if (nodes.size() >= 2 && !cluster::sameNodeSSH(secrets, nodes)) {
    return writeErrorText(
        w, 400,
        "batch init requires nodes to use the same SSH credentials; initialize them one by one");
  }
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) return writeError(w, m.error());
  fellwick::ClusterOptions options;
  if (Result<json::value> v = json::DecodeFirst(c.config_json); v) {
    (void)fellwick::fromJSON(*v, options);  // a damaged text leaves what decoded
  }
  Result<fellwick::NodeOptions> node_options = cluster::nodeOptionsFromStore(secrets, nodes);
  if (!node_options) return writeError(w, node_options.error());
  options.masters = node_options->masters;
  options.etcds = node_options->etcds;
  options.workers = node_options->workers;
  if (!requireRunner(runner, w)) return;

  StatusUndo undo{store, c.id, std::string(kNodeIniting), {}};
  if (Status st = undo.Mark(nodes, selected->admitted); !st) return writeError(w, 400, st.error());
  fellwick::Client client = clientFor(store, fellwick, c, std::move(*m));
  std::vector<runner::Step> steps = client.PrepareMaintenance();
  for (runner::Step& st : client.PrepareNodeSSHAuth(*node_options)) steps.push_back(std::move(st));
  for (runner::Step& st : client.InitNodes(options, *node_options, existing)) {
    steps.push_back(std::move(st));
  }
  const int64_t cluster_id = c.id;
  std::vector<std::string> ips = nodeIPs(nodes);
  Result<store::Task> task = runner->StartForProjectCluster(
      kTaskInitNodes, scope.project.id, c.id, scope.user.username, std::move(steps),
      [&store, runner, cluster_id, ips](int64_t task_id, bool ok) {
        std::optional<store::Cluster> fresh = clusterStill(store, runner, task_id, cluster_id);
        if (!fresh) return;  // removed meanwhile: nothing of it is written back
        const Time now = NowUTC();
        for (const std::string& ip : ips) {
          // Persist retries the write and logs on the task what stayed unsaved.
          (void)runner->Persist(task_id, "node status", [&] {
            return store.clusters().MarkNodeInitialized(cluster_id, ip,
                                                        ok ? kNodeReady : kNodeInitFailed, now);
          });
        }
        cluster::syncClusterRoleStatus(store, *runner, *fresh, task_id);
      });
  if (!task) {
    undo.Restore();
    return writeRunnerError(w, task.error());
  }
  writeJSON(w, 202, store::toJSON(*task));
}

// ---- cleanup and storage repair ----

namespace {

// The node of the path, refused when it is the maintenance node or past the
// statuses in which it may be reworked. nullopt after writing the reply.
std::optional<store::Node> reworkableNode(store::Store& store, ResponseWriter& w,
                                          const ClusterScope& scope,
                                          std::string_view maintenance_message) {
  Result<store::Node> n = store.clusters().GetNode(scope.cluster.id, scope.node_ip);
  if (!n) {
    writeErrorText(w, 404, "node " + scope.node_ip + " not found");
    return std::nullopt;
  }
  if (cluster::isMaintenanceNode(*n) ||
      hasString(n->roles.value_or(std::vector<std::string>{}), "maintenance")) {
    writeErrorText(w, 409, maintenance_message);
    return std::nullopt;
  }
  if (!cluster::nodeRepairAllowed(n->status)) {
    writeErrorText(w, 409, "node " + scope.node_ip + " cannot be repaired after init");
    return std::nullopt;
  }
  return *n;
}

runner::DoneFunc reworkCompletion(store::Store& store, runner::Runner* runner, int64_t cluster_id,
                                  std::string ip) {
  return [&store, runner, cluster_id, ip = std::move(ip)](int64_t task_id, bool ok) {
    if (!ok) return;
    if (!clusterStill(store, runner, task_id, cluster_id)) return;
    // Persist retries the write and logs on the task what stayed unsaved.
    (void)runner->Persist(task_id, "node status", [&] {
      return store.clusters().UpdateNodeStatus(cluster_id, ip, kNodePrepared);
    });
  };
}

// Starts the cleanup or the repair of one node: its target through the
// maintenance node, PrepareMaintenance and then the work's own steps, and
// the completion that sends the node back to a check.
void startRework(
    store::Store& store, runner::Runner* runner, const fellwick::Client& fellwick,
    security::Secrets& secrets, ResponseWriter& w, const ClusterScope& scope, const store::Node& n,
    std::string_view type,
    const std::function<std::vector<runner::Step>(fellwick::Client&, const fellwick::NodeTarget&)>&
        work) {
  const store::Cluster& c = scope.cluster;
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) return writeError(w, m.error());
  Result<std::vector<fellwick::NodeTarget>> targets =
      cluster::nodeTargetsFromStore(secrets, {n}, *m);
  if (!targets || targets->empty()) {
    return writeError(w, targets ? Error{"no target"} : targets.error());
  }
  if (!requireRunner(runner, w)) return;
  fellwick::Client client = clientFor(store, fellwick, c, std::move(*m));
  std::vector<runner::Step> steps = client.PrepareMaintenance();
  for (runner::Step& st : work(client, targets->front())) steps.push_back(std::move(st));
  Result<store::Task> task =
      runner->StartForProjectCluster(type, scope.project.id, c.id, scope.user.username,
                                     std::move(steps), reworkCompletion(store, runner, c.id, n.ip));
  if (!task) return writeRunnerError(w, task.error());
  writeJSON(w, 202, store::toJSON(*task));
}

}  // namespace

void handleClusterNodeCleanupByKey(store::Store& store, runner::Runner* runner,
                                   const fellwick::Client& fellwick, security::Secrets& secrets,
                                   ResponseWriter& w, const Request&, const ClusterScope& scope) {
  std::optional<store::Node> n =
      reworkableNode(store, w, scope, "maintenance node does not require cleanup");
  if (!n) return;
  startRework(store, runner, fellwick, secrets, w, scope, *n, kTaskCleanupNodeEnv,
              [](fellwick::Client& client, const fellwick::NodeTarget& target) {
                return client.CleanupNodeContainerEnvironment(target);
              });
}

void handleClusterNodeStorageRepairByKey(store::Store& store, runner::Runner* runner,
                                         const fellwick::Client& fellwick,
                                         security::Secrets& secrets, ResponseWriter& w,
                                         const Request& r, const ClusterScope& scope) {
  std::optional<store::Node> n =
      reworkableNode(store, w, scope, "maintenance node does not require storage repair");
  if (!n) return;
  fellwick::NodeStorageRepairOptions req;
  if (!decodeRecord(w, r, req)) return;
  Result<std::vector<std::string>> devices = cluster::allowedStorageRepairDevices(
      *n, req.devices, cluster::loadNodeCheckRequirements(store));
  if (!devices) return writeError(w, 400, devices.error());
  fellwick::NodeStorageRepairOptions admitted;
  admitted.devices = std::move(*devices);
  startRework(store, runner, fellwick, secrets, w, scope, *n, kTaskRepairNodeStorage,
              [&admitted](fellwick::Client& client, const fellwick::NodeTarget& target) {
                return client.RepairNodeStorage(target, admitted);
              });
}

// ---- removal ----

void handleClusterNodeDeleteByKey(store::Store& store, runner::Runner* runner,
                                  const fellwick::Client& fellwick, security::Secrets& secrets,
                                  ResponseWriter& w, const Request& r, const ClusterScope& scope) {
  const store::Cluster& c = scope.cluster;
  const std::string& ip = scope.node_ip;
  nodeRemoveRequest req;
  if (!decode(w, r, req)) return;
  const std::string want = (req.force ? "force remove " : "remove ") + ip;
  if (req.confirmation != want) return writeErrorText(w, 400, "confirmation must be: " + want);
  Result<store::Node> node = store.clusters().GetNode(c.id, ip);
  if (node && cluster::isMaintenanceNode(*node)) {
    return writeErrorText(w, 409, "maintenance node cannot be deleted");
  }
  std::vector<std::string> stored_roles =
      node ? node->roles.value_or(std::vector<std::string>{}) : std::vector<std::string>{};
  std::vector<std::string> roles = cleanStrings(req.roles);
  // Asking to remove a role the node does not hold is a mistake, not a no-op.
  if (node) {
    for (const std::string& role : roles) {
      if (!hasString(stored_roles, role)) {
        return writeErrorText(w, 400, fmt::format("node {} has no role {}", ip, role));
      }
    }
  }
  if (roles.empty()) roles = stored_roles;
  std::vector<std::string> remaining;
  for (const std::string& role : stored_roles) {
    if (!hasString(roles, role)) remaining.push_back(role);
  }

  // The row stays with the roles it keeps; only a node left with none goes.
  auto settle = [&store, cluster_id = c.id, ip, remaining]() {
    Result<store::Node> now = store.clusters().GetNode(cluster_id, ip);
    if (!now) return Status{};
    if (remaining.empty()) return store.clusters().DeleteNode(cluster_id, ip);
    return store.clusters().UpdateNodeRoles(cluster_id, ip, remaining);
  };

  if (req.force) {
    if (Status st = settle(); !st) return writeError(w, st.error());
    cluster::syncClusterRoleStatus(store, c);
    json::object out;
    out["cluster_id"] = c.id;
    out["forced"] = true;
    out["ip"] = ip;
    return writeJSON(w, 200, out);
  }
  Result<std::vector<store::Node>> listed = store.clusters().ListNodes(c.id);
  std::vector<store::Node> stored = listed ? std::move(*listed) : std::vector<store::Node>{};
  if (Status st = validateRemoveOptions(stored, ip, roles); !st) {
    return writeError(w, 400, st.error());
  }
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) return writeError(w, m.error());
  if (!requireRunner(runner, w)) return;
  fellwick::Client client = clientFor(store, fellwick, c, std::move(*m));
  std::vector<runner::Step> steps = client.PrepareMaintenance();
  for (runner::Step& st : client.DeleteNodes(deleteOptions(ip, roles))) {
    steps.push_back(std::move(st));
  }
  const int64_t cluster_id = c.id;
  Result<store::Task> task = runner->StartForProjectCluster(
      kTaskDeleteNode, scope.project.id, c.id, scope.user.username, std::move(steps),
      [&store, runner, cluster_id, settle](int64_t task_id, bool ok) {
        if (!ok) return;
        std::optional<store::Cluster> fresh = clusterStill(store, runner, task_id, cluster_id);
        if (!fresh) return;
        // Persist retries it and logs on the task what stayed unsaved.
        (void)runner->Persist(task_id, "node roles", settle);
        cluster::syncClusterRoleStatus(store, *runner, *fresh, task_id);
      });
  if (!task) return writeRunnerError(w, task.error());
  writeJSON(w, 202, store::toJSON(*task));
}

// ---- terminals ----

void handleClusterNodeTerminalByKey(store::Store& store, const fellwick::Client& fellwick,
                                    security::Secrets& secrets, ResponseWriter& w, const Request& r,
                                    const ClusterScope& scope) {
  const store::Cluster& c = scope.cluster;
  nodeTerminalRequest req;
  if (!decode(w, r, req)) return;
  const std::string command(TrimASCIISpace(req.command));
  if (command.empty()) return writeErrorText(w, 400, "terminal command is required");
  if (command.size() > kTerminalCommandLimit) {
    return writeErrorText(w, 400, "terminal command is too long");
  }
  if (command.find('\0') != std::string::npos) {
    return writeErrorText(w, 400, "terminal command must not contain NUL");
  }
  Result<store::Node> n = store.clusters().GetNode(c.id, scope.node_ip);
  if (!n) return writeError(w, 404, n.error());
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) return writeError(w, m.error());
  Result<fellwick::NodeTarget> target = cluster::terminalTargetFromNode(secrets, *n, *m);
  if (!target) return writeError(w, target.error());
  runner::Step step = clientFor(store, fellwick, c, std::move(*m)).TerminalStep(*target, command);
  const int seconds = req.timeout >= 1 && req.timeout <= kTerminalMaxSeconds
                          ? static_cast<int>(req.timeout)
                          : kTerminalDefaultSeconds;
  const auto started = std::chrono::steady_clock::now();
  runner::TerminalStepResult run =
      runner::runTerminalStep(w.ClientGoneToken(), step, std::chrono::seconds(seconds));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  json::object out;
  out["command"] = command;
  out["duration_ms"] = static_cast<int64_t>(took.count());
  out["error_message"] = run.error ? run.error->text() : std::string();
  out["exit_code"] = run.exit_code;
  out["ip"] = scope.node_ip;
  out["stderr"] = run.stderr_text;
  out["stdout"] = run.stdout_text;
  const bool failed = run.error.has_value() && run.exit_code < 0;
  writeJSON(w, failed ? 500 : 200, out);
}

void handleClusterNodeTerminalWSByKey(store::Store& store, const fellwick::Client& fellwick,
                                      security::Secrets& secrets, ResponseWriter& w,
                                      const Request& r, const ClusterScope& scope) {
  const store::Cluster& c = scope.cluster;
  Result<store::Node> n = store.clusters().GetNode(c.id, scope.node_ip);
  if (!n) return writeError(w, 404, n.error());
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) return writeError(w, m.error());
  Result<fellwick::NodeTarget> target = cluster::terminalTargetFromNode(secrets, *n, *m);
  if (!target) return writeError(w, target.error());
  const runner::Step step =
      clientFor(store, fellwick, c, std::move(*m)).TerminalSessionStep(*target);
  // The session ends with the browser's connection or the process.
  (void)terminalWSUpgrader.Upgrade(w, r, [&step](std::shared_ptr<http::WebSocket> conn) {
    runner::runTerminalWebSocket(std::stop_token{}, std::move(conn), step);
  });
}

}  // namespace tarsen::api
