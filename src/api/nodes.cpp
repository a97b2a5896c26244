/*
 * Serves the node operations of one cluster: adding rows, SSH tests, environment checks,
 * initialisation, cleanup, storage repair, removal and terminals. Handlers receive the resolved
 * cluster in a ClusterScope and write their own refusals before returning. Addition only writes
 * rows. Longer work becomes runner steps, built here or in cluster::NodeOperations, and is
 * answered 202 with the task while it runs. A removal changes the node's row only once its task
 * has succeeded, or at once when forced. Terminal commands run on the connection's thread without
 * a task.
 */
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
// Counted in bytes of the trimmed command, so text outside ASCII reaches the limit with fewer
// characters.
constexpr size_t kTerminalCommandLimit = 4000;
// Also used when the requested timeout is out of range, not only when it is missing.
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
  // One body for three routes: the SSH test reads ips and ssh, while the check and the
  // initialisation read ips and force.
  static constexpr std::string_view kJSONName = "nodeIPsRequest";
  std::vector<std::string> ips;
  bool force = false;
  // Kept undecoded so that the SSH test can tell an absent or null login, which falls back to the
  // stored ones, from one that has to be read and validated.
  json::value ssh;
  void readFields(json::FieldReader& f) {
    f.Strings("ips", ips).Bool("force", force).Raw("ssh", ssh);
  }
};

struct nodeTerminalRequest {
  static constexpr std::string_view kJSONName = "nodeTerminalRequest";
  std::string command;
  // 0 lies outside the accepted 1 to 120 seconds, so a body without a timeout gets the default.
  int64_t timeout = 0;
  void readFields(json::FieldReader& f) { f.String("command", command).Int("timeout", timeout); }
};

// Every IP a request names must be one host: an address or a DNS name. A
// list such as "a,b" or a value beginning with "-" would otherwise reach the
// installer's command line as several hosts or as an option, and a blank
// entry is almost always a form left half filled in.
bool rejectBadIPs(ResponseWriter& w, const std::vector<std::string>& ips) {
  // Returns true when the request was refused and the 400 is already written, the reverse of
  // requireRunner. The size comes first, so an overlong list is not walked. An empty list passes;
  // callers that need a node must check for that themselves.
  if (ips.size() > kNodeIPsPerRequestLimit) {
    writeErrorText(w, 400,
                   fmt::format("a node request may name at most {} ips", kNodeIPsPerRequestLimit));
    return true;
  }
  for (const std::string& raw : ips) {
    std::string_view ip = TrimASCIISpace(raw);
    // Judged on the trimmed text while the message quotes the raw entry. The caller's strings are
    // not changed, so whoever uses them later has to trim again, as nodesFromRoles does.
    if (ip.empty() || !cluster::validHost(ip)) {
      writeErrorText(
          w, 400, fmt::format("node ip {} must be an IP address or a DNS host name", GoQuote(raw)));
      return true;
    }
  }
  return false;
}

// The tasks started directly in this file need a runner. On false the 500 is already written.
bool requireRunner(runner::Runner* runner, ResponseWriter& w) {
  if (runner != nullptr) return true;
  writeErrorText(w, 500, kNoRunner);
  return false;
}

// Binds a client to this cluster's name and its maintenance node. The node is taken by value and
// callers move theirs in, so whatever else needs it, such as building node targets, must happen
// before this call.
fellwick::Client clientFor(store::Store& store, const fellwick::Client& fellwick,
                           const store::Cluster& c, fellwick::MaintenanceNode m) {
  return cluster::fellwickWithSystemScripts(store, fellwick).ForCluster(c.name, std::move(m));
}

cluster::TaskOwner taskOwner(const ClusterScope& scope) {
  return {.project_id = scope.project.id, .username = scope.user.username};
}

// For a task's completion: the cluster as it is now, or nullopt when it was
// removed meanwhile (or stayed unreadable, which Persist logs on the task).
// The runner is the one that runs the task, so it is there when this is called.
std::optional<store::Cluster> clusterStill(store::Store& store, runner::Runner* runner,
                                           int64_t task_id, int64_t id) {
  Result<store::Cluster> c =
      runner->Persist(task_id, "node status", [&] { return store.clusters().GetClusterByID(id); });
  // A removed cluster and one that could not be read look the same to the caller: in both cases it
  // leaves the stored state alone.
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
  // Makes one row per distinct IP, in order of first appearance, and gathers the roles on it.
  // Masters {A, B}, etcds {A} and workers {C} give A with master and etcd, B with master, C with
  // worker.
  std::vector<store::Node> rows;
  std::map<std::string, size_t, std::less<>> at;  // ip -> index in rows, first appearance
  auto add = [&](const std::vector<std::string>& ips, std::string_view role) {
    for (const std::string& raw : ips) {
      std::string ip(TrimASCIISpace(raw));
      // Blank entries make no row, so lists holding nothing else give an empty result.
      if (ip.empty()) continue;
      auto it = at.find(ip);
      if (it == at.end()) {
        store::Node n;
        n.cluster_id = cluster_id;
        n.ip = ip;
        // The roles field is optional. Setting it to an empty list here is what makes the
        // dereference further down valid for each row.
        n.roles = std::vector<std::string>{};
        n.ssh_user = login.user.empty() ? "root" : login.user;
        n.ssh_port = login.port == 0 ? 22 : login.port;
        n.auth_type = cluster::authType(login);
        n.ssh_private_key_path = login.private_key_path;
        n.sudo = login.sudo;
        n.xpu_mode = std::string(xpu_mode);
        n.xpu_type = std::string(xpu_type);
        n.status = std::string(kNodePrepared);
        // rows.size() is the index the new row is about to get, so this has to stand before the
        // push_back; after it the index would be one too high.
        it = at.emplace(ip, rows.size()).first;
        rows.push_back(std::move(n));
      }
      // Reached through the index and not a kept pointer, because a push_back may move the rows in
      // memory.
      std::vector<std::string>& roles = *rows[it->second].roles;
      // An IP listed twice under one role still gets that role once.
      if (!hasString(roles, role)) roles.emplace_back(role);
    }
  };
  add(masters, "master");
  add(etcds, "etcd");
  add(workers, "worker");
  return rows;
}

// For nodes that are already part of a cluster. The rows are built as for an addition and then
// lifted from prepared to ready.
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
  // With no recognised role, for instance when the node has no stored row, the IP is passed as a
  // worker; otherwise the deletion would name no node at all.
  if (o.masters.empty() && o.etcds.empty() && o.workers.empty()) o.workers.emplace_back(ip);
  return o;
}

// ---- addition ----

void handleClusterNodesByKey(store::Store& store, const config::Config& cfg,
                             security::Secrets& secrets, ResponseWriter& w, const Request& r,
                             const ClusterScope& scope) {
  const store::Cluster& c = scope.cluster;
  // Tested before the body is read, so a cluster in the wrong status answers 409 even to a
  // malformed request.
  if (!cluster::canManageClusterNodes(c.status)) {
    return writeErrorText(w, 409, "cluster must be inited or ready before adding nodes");
  }
  fellwick::NodeOptions req;
  if (!decodeRecord(w, r, req)) return;
  if (Status st = checkNodeOptionsBounds(req); !st) return writeError(w, 400, st.error());
  // Normalised first, so that validation and the rows built later see the same login.
  req.ssh = cluster::normalizeSSHOptions(std::move(req.ssh));
  if (Status st = cluster::validateSSHOptions(req.ssh); !st) return writeError(w, 400, st.error());
  if (req.masters.empty() && req.etcds.empty() && req.workers.empty()) {
    return writeErrorText(w, 400, "at least one node role list is required");
  }
  {
    // The three lists are checked as one, before duplicates are merged. The limit of 256 therefore
    // counts an IP once per role: 86 nodes named in all three lists make 258 entries and are
    // refused.
    std::vector<std::string> all = req.masters;
    all.insert(all.end(), req.etcds.begin(), req.etcds.end());
    all.insert(all.end(), req.workers.begin(), req.workers.end());
    if (rejectBadIPs(w, all)) return;
  }
  // A failed read is not answered yet. The empty list stands in for it in the role check, and the
  // guard further down refuses the request if there are rows to write.
  Result<std::vector<store::Node>> listed = store.clusters().ListNodes(c.id);
  std::vector<store::Node> stored = listed ? std::move(*listed) : std::vector<store::Node>{};
  if (Status st = validateAddOptions(stored, req, loadAICardCatalog(store, cfg)); !st) {
    return writeError(w, 400, st.error());
  }
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) return writeError(w, m.error());
  // Both passwords are encrypted before the first row is written, so a failure here leaves the
  // store untouched. The same encrypted values are then put on each row.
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
  // Goes through all rows before the first write, so one conflict refuses the whole request and
  // nothing is stored. Statuses are compared trimmed and in lower case: a stored " Active " counts
  // as "active".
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
    // Set again after the maintenance role is applied, so each row is saved as prepared, in line
    // with the status in the answer.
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
  // Without an ssh value the login keeps its defaults and the stored logins are used further down.
  if (!req.ssh.is_null() && !readRecord(w, req.ssh, login)) return;
  std::vector<fellwick::NodeTarget> targets;
  // A login in the request is tried on the IPs as given, without looking them up, so machines can
  // be tested before they are added. Otherwise the nodes come from the store with their own
  // logins.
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
  // Reached for example when a login was sent with an empty ips list.
  if (targets.empty()) return writeErrorText(w, 400, "no nodes are available for SSH test");
  // Left until the request has proved valid, so a bad one gets its own message even where no
  // runner exists.
  if (!requireRunner(runner, w)) return;
  fellwick::Client client = clientFor(store, fellwick, c, std::move(*m));
  // The maintenance steps are put in front of the node steps. The task has no completion callback,
  // so its outcome does not change any row from here.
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
  // Choosing the nodes and starting the task happen in NodeOperations; an empty ips list is passed
  // on as it is. The owner ties the task to the project and the user.
  Result<store::Task> task =
      ops.CheckNodes(scope.cluster, {.ips = req.ips, .force = req.force}, taskOwner(scope));
  if (!task) return writeError(w, task.error());
  writeJSON(w, 202, store::toJSON(*task));
}

// ---- initialisation ----

void handleClusterNodeInitByKey(store::Store& store, runner::Runner* runner,
                                const fellwick::Client& fellwick, security::Secrets& secrets,
                                ResponseWriter& w, const Request& r, const ClusterScope& scope) {
  cluster::NodeOperations ops(store, runner, fellwick, secrets);
  // A cluster in the wrong status is refused whatever the body says.
  if (Status st = ops.AdmitsInit(scope.cluster); !st) return writeError(w, st.error());
  nodeIPsRequest req;
  if (!decode(w, r, req)) return;
  if (rejectBadIPs(w, req.ips)) return;
  // As with the check, force is only handed on; what it overrides is decided in NodeOperations.
  Result<store::Task> task =
      ops.InitNodes(scope.cluster, {.ips = req.ips, .force = req.force}, taskOwner(scope));
  if (!task) return writeError(w, task.error());
  writeJSON(w, 202, store::toJSON(*task));
}

// ---- cleanup and storage repair ----

void handleClusterNodeCleanupByKey(store::Store& store, runner::Runner* runner,
                                   const fellwick::Client& fellwick, security::Secrets& secrets,
                                   ResponseWriter& w, const Request&, const ClusterScope& scope) {
  // The request body is not read: the node comes from the path, and there is no separate admission
  // call, so a refusal arrives through the result of CleanupNode.
  cluster::NodeOperations ops(store, runner, fellwick, secrets);
  Result<store::Task> task = ops.CleanupNode(scope.cluster, scope.node_ip, taskOwner(scope));
  if (!task) return writeError(w, task.error());
  writeJSON(w, 202, store::toJSON(*task));
}

void handleClusterNodeStorageRepairByKey(store::Store& store, runner::Runner* runner,
                                         const fellwick::Client& fellwick,
                                         security::Secrets& secrets, ResponseWriter& w,
                                         const Request& r, const ClusterScope& scope) {
  cluster::NodeOperations ops(store, runner, fellwick, secrets);
  // A node that may not be repaired is refused whatever the body says.
  if (Status st = ops.AdmitsStorageRepair(scope.cluster, scope.node_ip); !st) {
    return writeError(w, st.error());
  }
  fellwick::NodeStorageRepairOptions req;
  if (!decodeRecord(w, r, req)) return;
  // Only the device list is taken from the body. The node is the one in the path, the same one the
  // admission check above was asked about.
  Result<store::Task> task =
      ops.RepairNodeStorage(scope.cluster, scope.node_ip, req.devices, taskOwner(scope));
  if (!task) return writeError(w, task.error());
  writeJSON(w, 202, store::toJSON(*task));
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
  // A failed read is not an error here. The request goes on with no stored roles, and the checks
  // that need the row are skipped.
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
  // Naming no roles means removing all the node holds.
  if (roles.empty()) roles = stored_roles;
  // Stored roles master, etcd and worker with worker to be removed leave master and etcd. Removing
  // all three leaves nothing, which later deletes the row.
  std::vector<std::string> remaining;
  for (const std::string& role : stored_roles) {
    if (!hasString(roles, role)) remaining.push_back(role);
  }

  // The row stays with the roles it keeps; only a node left with none goes.
  auto settle = [&store, cluster_id = c.id, ip, remaining]() {
    // A failed read ends as success, so a row already gone does not make the removal fail.
    Result<store::Node> now = store.clusters().GetNode(cluster_id, ip);
    if (!now) return Status{};
    if (remaining.empty()) return store.clusters().DeleteNode(cluster_id, ip);
    return store.clusters().UpdateNodeRoles(cluster_id, ip, remaining);
  };

  // The forced path only changes the store: no step runs on the node, no runner is needed, and
  // validateRemoveOptions is not asked.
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
  // Preparation of the maintenance node comes first in the list, ahead of the deletion steps.
  std::vector<runner::Step> steps = client.PrepareMaintenance();
  for (runner::Step& st : client.DeleteNodes(deleteOptions(ip, roles))) {
    steps.push_back(std::move(st));
  }
  // Copied because c refers into the request's scope, while the callback runs when the task ends,
  // after this handler may have returned. settle holds copies for the same reason; only the store
  // is captured by reference and must outlive the task.
  const int64_t cluster_id = c.id;
  Result<store::Task> task = runner->StartForProjectCluster(
      kTaskDeleteNode, scope.project.id, c.id, scope.user.username, std::move(steps),
      [&store, runner, cluster_id, settle](int64_t task_id, bool ok) {
        // After a failed task the row keeps its roles, so the removal can be asked for again.
        if (!ok) return;
        std::optional<store::Cluster> fresh = clusterStill(store, runner, task_id, cluster_id);
        if (!fresh) return;
        // Persist retries it and logs on the task what stayed unsaved.
        (void)runner->Persist(task_id, "node roles", settle);
        // Comes after settle, so that the cluster's status is worked out with the node's new roles
        // in place. It uses the cluster as just read, not the one from the request.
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
  // A NUL would end the text early wherever it is handled as a C string, so the command run could
  // differ from the command shown.
  if (command.find('\0') != std::string::npos) {
    return writeErrorText(w, 400, "terminal command must not contain NUL");
  }
  Result<store::Node> n = store.clusters().GetNode(c.id, scope.node_ip);
  if (!n) return writeError(w, 404, n.error());
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) return writeError(w, m.error());
  // Needs the maintenance node, which is moved away when the client is built below, so the order
  // of the two matters.
  Result<fellwick::NodeTarget> target = cluster::terminalTargetFromNode(secrets, *n, *m);
  if (!target) return writeError(w, target.error());
  runner::Step step = clientFor(store, fellwick, c, std::move(*m)).TerminalStep(*target, command);
  // An out-of-range timeout is not clamped but replaced: 120 stays 120, while 121, 0 and -5 all
  // become 30. The range test also makes the narrowing to int lossless.
  const int seconds = req.timeout >= 1 && req.timeout <= kTerminalMaxSeconds
                          ? static_cast<int>(req.timeout)
                          : kTerminalDefaultSeconds;
  // The steady clock keeps the duration right when the system time is adjusted during the run.
  const auto started = std::chrono::steady_clock::now();
  // Blocks this connection's thread until the step ends or its time is up. The token lets it stop
  // early when the client has gone.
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
  // A command that ran and exited with 3 is still a 200, with its code in the body. Only an error
  // together with a negative exit code answers 500, and the body has the same fields either way.
  const bool failed = run.error.has_value() && run.exit_code < 0;
  writeJSON(w, failed ? 500 : 200, out);
}

void handleClusterNodeTerminalWSByKey(store::Store& store, const fellwick::Client& fellwick,
                                      security::Secrets& secrets, ResponseWriter& w,
                                      const Request& r, const ClusterScope& scope) {
  const store::Cluster& c = scope.cluster;
  // All lookups happen before the upgrade, while a failure can still be sent as an ordinary HTTP
  // error.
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
    // A default stop token can never ask for a stop, so no one ends the session through it.
    runner::runTerminalWebSocket(std::stop_token{}, std::move(conn), step);
  });
}

}  // namespace tarsen::api
