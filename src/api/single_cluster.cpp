// The single-cluster routes act on the cluster of the request's project that
// carries the configured cluster name. They have no maintenance node: every
// step runs the installer tool on this host, in the configured installer
// directory. Completions run on the task thread after the request has ended
// and write only what their task decided; their store work goes through the
// runner's Persist, which retries it and logs on the task what stayed unsaved.
#include "api/single_cluster.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/catalog.hpp"
#include "api/clusters.hpp"
#include "api/components.hpp"
#include "api/frame.hpp"
#include "api/maintenance.hpp"
#include "api/nodes.hpp"
#include "api/tasks.hpp"
#include "cluster/cluster_status.hpp"
#include "cluster/maintenance.hpp"
#include "platform/strings.hpp"
#include "runner/runner.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {

namespace {

constexpr std::string_view kNodesPrefix = "/api/nodes/";
constexpr std::string_view kComponentsPrefix = "/api/components/";
constexpr std::string_view kTaskInstallCluster = "init-cluster";
constexpr std::string_view kNotInitialized = "cluster is not initialized";
constexpr std::string_view kNoRunner = "task runner is not available";

struct clusterDestroyRequest {
  static constexpr std::string_view kJSONName = "clusterDestroyRequest";
  std::string confirmation;
  void readFields(json::FieldReader& f) { f.String("confirmation", confirmation); }
};

// The name the installer client received at start-up; it does not change
// while the daemon runs.
const std::string& configuredName(const fellwick::Client& fellwick) {
  return fellwick.cluster_name;
}

// The configured cluster, or nullopt after 409 "cluster is not initialized".
std::optional<store::Cluster> configuredCluster(store::Store& store,
                                                const fellwick::Client& fellwick, ResponseWriter& w,
                                                const store::Project& project) {
  Result<store::Cluster> c =
      store.clusters().GetClusterInProject(project.id, configuredName(fellwick));
  if (!c) {
    writeErrorText(w, 409, kNotInitialized);
    return std::nullopt;
  }
  return std::move(*c);
}

fellwick::NodeOptions nodeSets(const fellwick::ClusterOptions& c) {
  return {c.masters, c.etcds, c.workers, c.xpu_mode, c.xpu_type, c.ssh};
}

// Every non-blank IP must be an address or a host name: the lists reach the
// installer's command line, where anything else reads as options or as
// several hosts. Blanks are trimmed as the node rows trim them (ASCII only).
Status validateNodeIPs(const fellwick::NodeOptions& o) {
  for (const auto* list : {&o.masters, &o.etcds, &o.workers}) {
    for (const std::string& raw : *list) {
      std::string_view ip = TrimASCIISpace(raw);
      if (ip.empty() || cluster::validHost(ip)) continue;
      return Err("node ip " + GoQuote(raw) + " must be an IP address or a DNS host name",
                 ErrorKind::invalid);
    }
  }
  return Ok();
}

// ---- completions ----

// The runner is the one that runs the task, so it is there when this is called.
runner::DoneFunc installCompletion(store::Store& store, runner::Runner* task_runner,
                                   int64_t cluster_id, fellwick::ClusterOptions options,
                                   std::string stored) {
  return [&store, task_runner, cluster_id, options = std::move(options),
          stored = std::move(stored)](int64_t task_id, bool ok) {
    runner::Runner& runner = *task_runner;
    if (!runner.Persist(task_id, "cluster status",
                        [&] { return store.clusters().GetClusterByID(cluster_id); })) {
      return;
    }
    std::string_view status = store::kClusterInstallFailed;
    if (ok) {
      std::vector<store::Node> rows = nodesFromCluster(cluster_id, options);
      for (const store::Node& n : rows) {
        // Persist retries the write and logs on the task what stayed unsaved.
        (void)runner.Persist(task_id, "node status",
                             [&] { return store.clusters().UpsertNode(n); });
      }
      status = cluster::hasClusterRoleNode(rows) ? store::kClusterReady : store::kClusterInited;
    }
    // Persist retries the write and logs on the task what stayed unsaved.
    (void)runner.Persist(task_id, "cluster status", [&] {
      return store.clusters().UpdateClusterStatusAndConfig(cluster_id, status, stored);
    });
  };
}

// The runner is the one that runs the task, so it is there when this is called.
runner::DoneFunc destroyCompletion(store::Store& store, runner::Runner* task_runner,
                                   int64_t project_id, std::string name) {
  return [&store, task_runner, project_id, name = std::move(name)](int64_t task_id, bool ok) {
    runner::Runner& runner = *task_runner;
    Result<store::Cluster> existing = runner.Persist(task_id, "cluster status", [&] {
      return store.clusters().GetClusterInProject(project_id, name);
    });
    // Unreadable for good (logged on the task): nothing is known to write over.
    if (!existing && !store::IsNotFound(existing.error())) return;
    if (!ok && existing) {
      // The cluster is still there: its settings stay, only the status tells.
      (void)runner.Persist(task_id, "cluster status", [&] {
        return store.clusters().UpdateClusterStatus(existing->id, store::kClusterDestroyFailed);
      });
      return;
    }
    store::Cluster row;
    row.project_id = project_id;
    row.name = name;
    row.status = std::string(ok ? store::kClusterDestroyed : store::kClusterDestroyFailed);
    row.config_json = "{}";
    // Persist retries the write and logs on the task what stayed unsaved.
    (void)runner.Persist(task_id, "cluster status",
                         [&] { return store.clusters().SaveCluster(row); });
  };
}

// The runner is the one that runs the task, so it is there when this is called.
runner::DoneFunc nodeRemovalCompletion(store::Store& store, runner::Runner* task_runner,
                                       int64_t cluster_id, std::string ip) {
  return [&store, task_runner, cluster_id, ip = std::move(ip)](int64_t task_id, bool ok) {
    if (!ok) return;
    runner::Runner& runner = *task_runner;
    Result<store::Cluster> c = runner.Persist(
        task_id, "node status", [&] { return store.clusters().GetClusterByID(cluster_id); });
    if (!c) return;
    // Persist retries the write and logs on the task what stayed unsaved.
    (void)runner.Persist(task_id, "node status",
                         [&] { return store.clusters().DeleteNode(cluster_id, ip); });
    cluster::syncClusterRoleStatus(store, runner, *c, task_id);
  };
}

Result<store::Task> startTask(runner::Runner* runner, std::string_view type, int64_t project_id,
                              std::optional<int64_t> cluster_id, const store::User& user,
                              std::vector<runner::Step> steps, runner::DoneFunc done) {
  if (runner == nullptr) return Err(std::string(kNoRunner));
  return runner->StartForProjectCluster(type, project_id, cluster_id, user.username,
                                        std::move(steps), std::move(done));
}

// ---- current cluster ----

void showCurrent(store::Store& store, runner::Runner* runner, const fellwick::Client& fellwick,
                 ResponseWriter& w, const store::User& user, const store::Project& project) {
  Result<store::ReadSnapshot> held = store.HoldReads();
  if (!held) {
    writeError(w, held.error());
    return;
  }
  Result<std::vector<store::Cluster>> clusters = store.clusters().ListClustersInProject(project.id);
  if (!clusters) {
    writeError(w, clusters.error());
    return;
  }
  if (!clusters->empty()) {
    Result<json::value> payload = clusterPayload(store, runner, clusters->front(), user);
    if (!payload) {
      writeError(w, payload.error());
      return;
    }
    writeJSON(w, 200, *payload);
    return;
  }
  json::value latest = nullptr;
  if (Result<std::optional<store::Task>> t = store.tasks().LatestTaskInProject(project.id);
      t && *t) {
    latest = store::toJSON(**t);
  }
  json::object view{
      {"busy", runner != nullptr && runner->IsBusy()},
      {"components", json::array{}},
      {"latest_task", std::move(latest)},
      {"name", configuredName(fellwick)},
      {"nodes", json::array{}},
      {"status", "not_initialized"},
  };
  writeJSON(w, 200, view);
}

void destroyCurrent(store::Store& store, runner::Runner* runner, const fellwick::Client& fellwick,
                    ResponseWriter& w, const Request& r, const store::User& user,
                    const store::Project& project) {
  if (user.role != store::kRoleAdmin) {
    writeErrorText(w, 403, "Admin role required");
    return;
  }
  clusterDestroyRequest req;
  if (!decode(w, r, req)) return;
  const std::string want = "destroy " + configuredName(fellwick);
  if (req.confirmation != want) {
    writeErrorText(w, 400, "confirmation must be: " + want);
    return;
  }
  Result<store::Task> task =
      startTask(runner, kTaskDestroyCluster, project.id, std::nullopt, user,
                cluster::fellwickWithSystemScripts(store, fellwick).Destroy(),
                destroyCompletion(store, runner, project.id, configuredName(fellwick)));
  if (!task) {
    writeRunnerError(w, task.error());
    return;
  }
  writeJSON(w, 202, store::toJSON(*task));
}

}  // namespace

void handleClusterInit(Frame& f, store::Store& store, runner::Runner* runner,
                       const fellwick::Client& fellwick, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r, store::kRoleAdmin);
  if (!user) return;
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  fellwick::ClusterOptions options;
  if (!decodeRecord(w, r, options)) return;
  if (Status st = checkClusterOptionsBounds(options); !st) return writeError(w, 400, st.error());
  if (options.masters.empty() || options.etcds.empty()) {
    writeErrorText(w, 400, "masters and etcds are required");
    return;
  }
  // The node lists and the login reach the installer's command line.
  if (Status st = validateNodeIPs(nodeSets(options)); !st) {
    writeError(w, 400, st.error());
    return;
  }
  if (!options.ssh.user.empty() && !cluster::validLoginName(options.ssh.user)) {
    writeErrorText(w, 400, "ssh user must be a login name");
    return;
  }
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;

  std::optional<store::Cluster> before;
  if (Result<store::Cluster> c =
          store.clusters().GetClusterInProject(project->id, configuredName(fellwick));
      c) {
    before = std::move(*c);
  } else if (!store::IsNotFound(c.error())) {
    writeError(w, c.error());
    return;
  }
  if (before) {
    Result<std::vector<store::Node>> nodes = store.clusters().ListNodes(before->id);
    if (!nodes) {
      writeError(w, nodes.error());
      return;
    }
    if (cluster::hasInitializedClusterRoleNode(*nodes)) {
      writeErrorText(w, 409, "cluster init config is locked after node init");
      return;
    }
  }
  fellwick::ClusterOptions kept = options;
  kept.ssh.password.clear();
  kept.ssh.sudo_password.clear();
  const std::string stored = json::Write(fellwick::toJSON(kept));

  // A row saved over keeps its description, tags and maintenance settings.
  // The mark holds only while the row is as read above (or still absent):
  // a row that moved meanwhile belongs to another install, whose task the
  // runner holds, so this one is refused as the runner would refuse it.
  int64_t cluster_id = 0;
  // An installing row is a running install's (start-up fails interrupted
  // ones); marking it again would write the very values that install wrote,
  // which a put-back could not tell from its own.
  if (before && cluster::clusterStatusWord(before->status) == store::kClusterInstalling) {
    writeRunnerError(w, runner::ErrBusy);
    return;
  }
  if (before) {
    Result<bool> claimed = store.clusters().SwapClusterStatusAndConfig(
        before->id, before->status, before->config_json, store::kClusterInstalling, stored);
    if (!claimed) {
      writeError(w, claimed.error());
      return;
    }
    if (!*claimed) {
      writeRunnerError(w, runner::ErrBusy);
      return;
    }
    cluster_id = before->id;
  } else {
    store::Cluster row;
    row.project_id = project->id;
    row.name = configuredName(fellwick);
    row.status = std::string(store::kClusterInstalling);
    row.config_json = stored;
    Result<store::Cluster> saved = store.clusters().CreateCluster(row);
    if (!saved) {
      if (saved.error().is(ErrorKind::conflict)) {
        writeRunnerError(w, runner::ErrBusy);
      } else {
        writeError(w, saved.error());
      }
      return;
    }
    cluster_id = saved->id;
  }
  Result<store::Task> task =
      startTask(runner, kTaskInstallCluster, project->id, cluster_id, *user,
                cluster::fellwickWithSystemScripts(store, fellwick).Install(options),
                installCompletion(store, runner, cluster_id, options, stored));
  if (!task) {
    // Nothing will install: the row goes back to what it was, unless it has
    // moved on from what this request wrote.
    if (before) {
      // A failed restore leaves "installing", which start-up fails.
      (void)store.clusters().SwapClusterStatusAndConfig(
          cluster_id, store::kClusterInstalling, stored, before->status, before->config_json);
    } else {
      // A failed removal leaves "installing", which start-up fails.
      (void)store.clusters().DeleteClusterIfUnchanged(cluster_id, store::kClusterInstalling,
                                                      stored);
    }
    writeRunnerError(w, task.error());
    return;
  }
  writeJSON(w, 202, store::toJSON(*task));
}

void handleCurrentCluster(Frame& f, store::Store& store, runner::Runner* runner,
                          const fellwick::Client& fellwick, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  if (r.method == "GET") {
    showCurrent(store, runner, fellwick, w, *user, *project);
  } else if (r.method == "DELETE") {
    destroyCurrent(store, runner, fellwick, w, r, *user, *project);
  } else {
    methodNotAllowed(w);
  }
}

void handleNodes(Frame& f, store::Store& store, security::Secrets& secrets,
                 const fellwick::Client& fellwick, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r, store::kRoleAdmin);
  if (!user) return;
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  std::optional<store::Cluster> cluster = configuredCluster(store, fellwick, w, *project);
  if (!cluster) return;
  fellwick::NodeOptions options;
  if (!decodeRecord(w, r, options)) return;
  if (Status st = checkNodeOptionsBounds(options); !st) return writeError(w, 400, st.error());
  if (options.masters.empty() && options.etcds.empty() && options.workers.empty()) {
    writeErrorText(w, 400, "at least one node role list is required");
    return;
  }
  // The same login and address checks as every other node route: these
  // values later reach ssh and the installer's command line.
  options.ssh = cluster::normalizeSSHOptions(std::move(options.ssh));
  if (Status st = cluster::validateSSHOptions(options.ssh); !st) {
    writeError(w, 400, st.error());
    return;
  }
  if (Status st = validateNodeIPs(options); !st) {
    writeError(w, 400, st.error());
    return;
  }
  Result<std::string> password = secrets.encrypt(options.ssh.password);
  if (!password) {
    writeError(w, password.error());
    return;
  }
  Result<std::string> sudo_password = secrets.encrypt(options.ssh.sudo_password);
  if (!sudo_password) {
    writeError(w, sudo_password.error());
    return;
  }
  std::vector<store::Node> rows =
      nodesFromRoles(cluster->id, options.masters, options.etcds, options.workers, options.ssh,
                     options.xpu_mode, options.xpu_type);
  json::array written;
  for (store::Node& n : rows) {
    n.ssh_password_encrypted = *password;
    n.sudo_password_encrypted = *sudo_password;
    if (Status st = store.clusters().UpsertNode(n); !st) {
      writeError(w, st.error());
      return;
    }
    written.push_back(store::toJSON(n));
  }
  json::object out{{"cluster_id", cluster->id},
                   {"nodes", std::move(written)},
                   {"status", std::string(kNodePrepared)}};
  writeJSON(w, 201, out);
}

Opened<ClusterScope> handleNode(Frame& f, store::Store& store, const fellwick::Client& fellwick,
                                ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r, store::kRoleAdmin);
  if (!user) return std::nullopt;
  SubtreeMatch<ClusterScope> m =
      matchSubtree(nodeRoutes(), rawParts(subtreeRest(r.path, kNodesPrefix)));
  if (m.forMethod(r.method) == nullptr) {
    methodNotAllowed(w);
    return std::nullopt;
  }
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return std::nullopt;
  std::optional<store::Cluster> cluster = configuredCluster(store, fellwick, w, *project);
  if (!cluster) return std::nullopt;
  Result<std::string> ip = decodeSegment(m.arg("ip"));
  if (!ip || ip->empty()) {
    writeErrorText(w, 400, "invalid node ip");
    return std::nullopt;
  }
  return SubtreeOpening<ClusterScope>{
      std::move(m),
      ClusterScope{std::move(*user), std::move(*project), std::move(*cluster), std::move(*ip), ""}};
}

void removeConfiguredNode(store::Store& store, runner::Runner* runner,
                          const fellwick::Client& fellwick, ResponseWriter& w, const Request& r,
                          const ClusterScope& scope) {
  const std::string& ip = scope.node_ip;
  nodeRemoveRequest req;
  if (!decode(w, r, req)) return;
  const std::string want = (req.force ? "force remove " : "remove ") + ip;
  if (req.confirmation != want) {
    writeErrorText(w, 400, "confirmation must be: " + want);
    return;
  }
  std::vector<std::string> roles = req.roles;
  Result<store::Node> node = store.clusters().GetNode(scope.cluster.id, ip);
  if (roles.empty() && node && node->roles) roles = *node->roles;

  if (req.force) {
    if (Status st = store.clusters().DeleteNode(scope.cluster.id, ip); !st) {
      writeError(w, st.error());
      return;
    }
    cluster::syncClusterRoleStatus(store, scope.cluster);
    json::object out{{"cluster_id", scope.cluster.id}, {"forced", true}, {"ip", ip}};
    writeJSON(w, 200, out);
    return;
  }
  // The store keeps the maintenance node whatever the installer does, so a
  // removal task could only report a success that did not happen.
  if (node && cluster::isMaintenanceNode(*node)) {
    writeErrorText(w, 409, "maintenance node cannot be deleted");
    return;
  }
  Result<store::Task> task = startTask(
      runner, kTaskDeleteNode, scope.project.id, scope.cluster.id, scope.user,
      cluster::fellwickWithSystemScripts(store, fellwick).DeleteNodes(deleteOptions(ip, roles)),
      nodeRemovalCompletion(store, runner, scope.cluster.id, ip));
  if (!task) {
    writeRunnerError(w, task.error());
    return;
  }
  writeJSON(w, 202, store::toJSON(*task));
}

Opened<ClusterScope> handleComponent(Frame& f, store::Store& store,
                                     const fellwick::Client& fellwick, ResponseWriter& w,
                                     const Request& r) {
  std::optional<store::User> user = f.require(w, r, store::kRoleAdmin);
  if (!user) return std::nullopt;
  if (!subtreeServes(componentRoutes(), r.method)) {
    methodNotAllowed(w);
    return std::nullopt;
  }
  SubtreeMatch<ClusterScope> m =
      matchSubtree(componentRoutes(), rawParts(subtreeRest(r.path, kComponentsPrefix)));
  // Taken as it stands in the path: the catalog check refuses anything else.
  std::string name = m.arg("name");
  if (m.forMethod(r.method) == nullptr || name.empty()) {
    notFoundText(w);
    return std::nullopt;
  }
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return std::nullopt;
  std::optional<store::Cluster> cluster = configuredCluster(store, fellwick, w, *project);
  if (!cluster) return std::nullopt;
  return SubtreeOpening<ClusterScope>{
      std::move(m), ClusterScope{std::move(*user), std::move(*project), std::move(*cluster), "",
                                 std::move(name)}};
}

void activateConfiguredComponent(store::Store& store, runner::Runner* runner,
                                 const fellwick::Client& fellwick, ResponseWriter& w,
                                 const Request& r, const ClusterScope& scope) {
  auto make_client = [&store, &fellwick]() -> Result<fellwick::Client> {
    return cluster::fellwickWithSystemScripts(store, fellwick);
  };
  startComponentActivation(store, runner, w, r, scope.user, scope.project, scope.cluster,
                           scope.component, make_client, /*prepare=*/false);
}

}  // namespace tarsen::api
