#include "api/clusters.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/catalog.hpp"
#include "api/components.hpp"
#include "api/frame.hpp"
#include "api/image_copy.hpp"
#include "api/maintenance.hpp"
#include "api/nodes.hpp"
#include "api/tasks.hpp"
#include "api/view_caches.hpp"
#include "cluster/cluster_status.hpp"
#include "cluster/maintenance.hpp"
#include "cluster/node_check.hpp"
#include "config/config.hpp"
#include "fellwick/client.hpp"
#include "platform/json_write.hpp"
#include "runner/runner.hpp"
#include "security/secrets.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {

namespace {

constexpr std::string_view kAdminRequired = "Admin role required";
constexpr std::string_view kNoRunner = "task runner is not available";

// ---- the common opening ----

std::optional<ClusterScope> resolveScope(Frame& f, store::Store& store, ResponseWriter& w,
                                         const Request& r, store::User user,
                                         const ClusterRouteMatch& m) {
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return std::nullopt;
  Result<store::Cluster> cluster = store.clusters().ResolveClusterInProject(project->id, m.key);
  if (!cluster) {
    writeError(w, 404, cluster.error());
    return std::nullopt;
  }
  return ClusterScope{std::move(user), std::move(*project), std::move(*cluster), m.node_ip,
                      m.component};
}

// Role and method first, then project and cluster: every writer route.
std::optional<ClusterScope> openWriterScope(Frame& f, store::Store& store, ResponseWriter& w,
                                            const Request& r, const ClusterRouteMatch& m) {
  std::optional<store::User> user = f.require(w, r, store::kRoleAdmin);
  if (!user) return std::nullopt;
  if (r.method != m.method) {
    methodNotAllowed(w);
    return std::nullopt;
  }
  return resolveScope(f, store, w, r, std::move(*user), m);
}

// Project and cluster first, then the method, then the role for DELETE.
std::optional<ClusterScope> openReaderScope(Frame& f, store::Store& store, ResponseWriter& w,
                                            const Request& r, store::User user,
                                            const ClusterRouteMatch& m) {
  std::optional<ClusterScope> scope = resolveScope(f, store, w, r, std::move(user), m);
  if (!scope) return std::nullopt;
  if (r.method != "GET" && r.method != "DELETE") {
    methodNotAllowed(w);
    return std::nullopt;
  }
  if (r.method == "DELETE" && scope->user.role != store::kRoleAdmin) {
    writeErrorText(w, 403, kAdminRequired);
    return std::nullopt;
  }
  return scope;
}

// ---- views ----

json::array tagsJSON(const store::Cluster& c) {
  json::array out;
  if (c.tags) {
    for (const std::string& t : *c.tags) out.emplace_back(t);
  }
  return out;
}

// ---- task completions ----
// They run on the task thread, after the request has ended, and hold the
// store and the runner, which outlive the task (the runner is the one that
// runs it, so it is there when they are called). Each writes by the cluster's
// id and only the fields it owns, so a cluster removed (and perhaps
// registered again under its name) meanwhile is never touched. Their writes
// go through Persist, which retries them and logs on the task what stayed
// unsaved, so its result needs nothing more here.

runner::DoneFunc prepareCompletion(store::Store& store, runner::Runner* task_runner,
                                   int64_t cluster_id, store::Node maintenance_row) {
  return [&store, task_runner, cluster_id, row = std::move(maintenance_row)](int64_t task_id,
                                                                             bool ok) mutable {
    row.status = std::string(ok ? store::kMaintenanceActive : store::kMaintenanceError);
    // Persist retries the write and logs on the task what stayed unsaved.
    (void)task_runner->Persist(task_id, "cluster status", [&] {
      return store.clusters().UpdateClusterStatus(
          cluster_id, ok ? store::kClusterPrepared : store::kClusterPrepareFailed, row);
    });
  };
}

runner::DoneFunc initCompletion(store::Store& store, runner::Runner* task_runner,
                                int64_t cluster_id) {
  return [&store, task_runner, cluster_id](int64_t task_id, bool ok) {
    // Persist retries the write and logs on the task what stayed unsaved.
    (void)task_runner->Persist(task_id, "cluster status", [&] {
      return store.clusters().UpdateClusterStatus(
          cluster_id, ok ? store::kClusterInited : store::kClusterInitFailed);
    });
  };
}

// A removal that took the cluster apart first settles the copies that run on
// its maintenance node, whose settings go with the cluster's row; one that
// failed leaves them running, to be settled by their refreshes.
runner::DoneFunc removeCompletion(store::Store& store, runner::Runner* task_runner,
                                  const fellwick::Client& fellwick, security::Secrets& secrets,
                                  store::Cluster cluster) {
  return [&store, task_runner, &fellwick, &secrets, cluster = std::move(cluster)](int64_t task_id,
                                                                                  bool ok) {
    if (ok) settleImageCopiesOfRemovedCluster(store, fellwick, secrets, cluster);
    const int64_t cluster_id = cluster.id;
    // Persist retries the write and logs on the task what stayed unsaved.
    (void)task_runner->Persist(task_id, "cluster status", [&] {
      return ok ? store.clusters().DeleteCluster(cluster_id)
                : store.clusters().UpdateClusterStatus(cluster_id, store::kClusterDestroyFailed);
    });
  };
}

// ---- bodies ----

struct clusterCreateRequest {
  static constexpr std::string_view kJSONName = "clusterCreateRequest";
  std::string name;
  std::string description;
  std::vector<std::string> tags;
  json::value maintenance;
  void readFields(json::FieldReader& f) {
    f.String("name", name)
        .String("description", description)
        .Strings("tags", tags)
        .Raw("maintenance", maintenance);
  }
};

struct clusterRemoveRequest {
  static constexpr std::string_view kJSONName = "clusterRemoveRequest";
  std::string confirmation;
  bool force = false;
  void readFields(json::FieldReader& f) {
    f.String("confirmation", confirmation).Bool("force", force);
  }
};

// ---- list and registration ----

void listClusters(store::Store& store, runner::Runner* runner, ResponseWriter& w,
                  const store::User& user, const store::Project& project) {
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
  json::array out;
  for (const store::Cluster& c : *clusters) {
    Result<json::value> payload = clusterPayload(store, runner, c, user);
    if (!payload) {
      writeError(w, payload.error());
      return;
    }
    out.push_back(std::move(*payload));
  }
  writeJSON(w, 200, out);
}

void registerCluster(store::Store& store, runner::Runner* runner, const fellwick::Client& fellwick,
                     const config::Config& cfg, security::Secrets& secrets, ResponseWriter& w,
                     const Request& r, const store::User& user, const store::Project& project) {
  clusterCreateRequest req;
  if (!decode(w, r, req)) return;
  fellwick::MaintenanceNode requested;
  if (!req.maintenance.is_null() && !readRecord(w, req.maintenance, requested)) return;
  // The tool directory is derived from the installer directory unless given.
  if (!withinTextBounds(w, {pathText("fellwick_dir", requested.fellwick_dir)})) return;
  const std::string name(TrimUnicodeSpace(req.name));
  if (name.empty()) {
    writeErrorText(w, 400, "cluster name is required");
    return;
  }
  if (!withinTextBounds(
          w, {nameText("cluster name", name),
              descriptionText("cluster description", TrimUnicodeSpace(req.description))})) {
    return;
  }
  if (Status st = checkNameList("tag", cleanStrings(req.tags)); !st) {
    writeError(w, 400, st.error());
    return;
  }
  if (Result<store::Cluster> taken = store.clusters().GetClusterInProject(project.id, name);
      taken) {
    writeErrorText(w, 409, "cluster name already exists in project");
    return;
  } else if (!store::IsNotFound(taken.error())) {
    writeError(w, taken.error());
    return;
  }
  store::SystemDefaults defaults;
  if (Result<store::SystemDefaults> d = store.settings().GetSystemDefaults(); d)
    defaults = std::move(*d);
  fellwick::MaintenanceNode maintenance = cluster::normalizeMaintenance(
      std::move(requested), cfg.installer_url, cfg.resources_url, defaults.kube_resources_base_url);
  if (Status st = cluster::validateMaintenance(maintenance); !st) {
    writeError(w, 400, st.error());
    return;
  }
  fellwick::MaintenanceNode sealed = maintenance;
  for (std::string* secret : {&sealed.ssh.password, &sealed.ssh.sudo_password}) {
    Result<std::string> box = secrets.encrypt(*secret);
    if (!box) {
      writeError(w, box.error());
      return;
    }
    *secret = std::move(*box);
  }
  if (runner == nullptr) {
    writeErrorText(w, 500, kNoRunner);
    return;
  }

  store::Cluster row;
  row.project_id = project.id;
  row.name = name;
  row.description = std::string(TrimUnicodeSpace(req.description));
  row.tags = cleanStrings(req.tags);
  row.status = std::string(store::kClusterPreparing);
  row.config_json = "{}";
  row.maintenance_json = json::Write(fellwick::toJSON(sealed));
  // The insert itself decides between two registrations of one name.
  Result<store::Cluster> saved = store.clusters().CreateCluster(row);
  if (!saved) {
    // A taken name is 409; every other refused registration, a database
    // failure included, answers 400 as the registration's other refusals do.
    writeError(w, saved.error().is(ErrorKind::conflict) ? 409 : 400, saved.error());
    return;
  }
  const store::Node maintenance_row =
      cluster::maintenanceNode(saved->id, maintenance, store::kMaintenancePreparing);
  // The prepare task's completion writes this row again with its outcome.
  (void)store.clusters().UpsertNode(maintenance_row);

  fellwick::Client client =
      cluster::fellwickWithSystemScripts(store, fellwick).ForCluster(saved->name, maintenance);
  std::vector<runner::Step> steps = client.UploadInstaller();
  for (runner::Step& st : client.PrepareMaintenance()) steps.push_back(std::move(st));
  Result<store::Task> task = runner->StartForProjectCluster(
      kTaskPrepareCluster, project.id, saved->id, user.username, std::move(steps),
      prepareCompletion(store, runner, saved->id, maintenance_row));
  if (!task) {
    // Nothing will prepare this cluster: the registration did not happen.
    (void)store.clusters().DeleteCluster(saved->id);
    writeRunnerError(w, task.error());
    return;
  }
  Result<json::value> payload = clusterPayload(store, runner, *saved, user);
  if (!payload) {
    writeError(w, payload.error());
    return;
  }
  json::object out{{"cluster", std::move(*payload)}, {"task", store::toJSON(*task)}};
  writeJSON(w, 202, out);
}

// ---- removal ----

void removeCluster(store::Store& store, runner::Runner* runner, const fellwick::Client& fellwick,
                   security::Secrets& secrets, ResponseWriter& w, const Request& r,
                   const ClusterScope& scope) {
  clusterRemoveRequest req;
  if (!decode(w, r, req)) return;
  const store::Cluster& c = scope.cluster;
  const std::string want = (req.force ? "force remove " : "remove ") + c.name;
  if (req.confirmation != want) {
    writeErrorText(w, 400, "confirmation must be: " + want);
    return;
  }
  if (req.force) {
    settleImageCopiesOfRemovedCluster(store, fellwick, secrets, c);
    if (Status st = store.clusters().DeleteCluster(c.id); !st) {
      writeError(w, st.error());
      return;
    }
    json::object out{{"cluster_id", c.id}, {"forced", true}, {"name", c.name}};
    writeJSON(w, 200, out);
    return;
  }
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) {
    writeError(w, m.error());
    return;
  }
  if (runner == nullptr) {
    writeErrorText(w, 500, kNoRunner);
    return;
  }
  fellwick::Client client =
      cluster::fellwickWithSystemScripts(store, fellwick).ForCluster(c.name, std::move(*m));
  std::vector<runner::Step> steps = client.PrepareMaintenance();
  for (runner::Step& st : client.Destroy()) steps.push_back(std::move(st));
  Result<store::Task> task = runner->StartForProjectCluster(
      kTaskRemoveCluster, scope.project.id, c.id, scope.user.username, std::move(steps),
      removeCompletion(store, runner, fellwick, secrets, c));
  if (!task) {
    writeRunnerError(w, task.error());
    return;
  }
  writeJSON(w, 202, store::toJSON(*task));
}

}  // namespace

// ---- routes ----

Opened<ClusterScope> handleClusterResource(Frame& f, store::Store& store, ResponseWriter& w,
                                           const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return std::nullopt;
  ClusterRouteMatch m = matchClusterResource(r.path);
  if (m.handler == nullptr) {
    if (m.error_status == 400) {
      writeErrorText(w, 400, m.error_text);
    } else {
      notFoundText(w);
    }
    return std::nullopt;
  }
  std::optional<ClusterScope> scope = m.method.empty()
                                          ? openReaderScope(f, store, w, r, std::move(*user), m)
                                          : openWriterScope(f, store, w, r, m);
  if (!scope) return std::nullopt;
  return SubtreeOpening<ClusterScope>{std::move(m.rule), std::move(*scope)};
}

void handleClusters(Frame& f, store::Store& store, runner::Runner* runner,
                    const fellwick::Client& fellwick, const config::Config& cfg,
                    security::Secrets& secrets, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  if (r.method == "GET") {
    listClusters(store, runner, w, *user, *project);
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  if (user->role != store::kRoleAdmin) {
    writeErrorText(w, 403, kAdminRequired);
    return;
  }
  registerCluster(store, runner, fellwick, cfg, secrets, w, r, *user, *project);
}

void handleClusterByKey(store::Store& store, runner::Runner* runner,
                        const fellwick::Client& fellwick, security::Secrets& secrets,
                        NodeViewCache& node_views, ResponseWriter& w, const Request& r,
                        const ClusterScope& scope) {
  if (r.method == "DELETE") {
    removeCluster(store, runner, fellwick, secrets, w, r, scope);
    return;
  }
  Result<SharedText> text =
      clusterPayloadText(store, runner, node_views, scope.cluster, scope.user);
  if (!text) {
    writeError(w, text.error());
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.WriteShared(std::move(*text));
}

void handleClusterInitByKey(store::Store& store, runner::Runner* runner,
                            const fellwick::Client& fellwick, security::Secrets& secrets,
                            ResponseWriter& w, const Request& r, const ClusterScope& scope) {
  fellwick::ClusterOptions options;
  if (!decodeRecord(w, r, options)) return;
  if (Status st = checkClusterOptionsBounds(options); !st) return writeError(w, 400, st.error());
  // Only the cluster-wide settings are stored here; nodes and their login
  // come with node initialisation.
  options.masters.clear();
  options.etcds.clear();
  options.workers.clear();
  options.xpu_mode.clear();
  options.xpu_type.clear();
  options.ssh = {};

  const store::Cluster& c = scope.cluster;
  Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c);
  if (!m) {
    writeError(w, m.error());
    return;
  }
  Result<std::vector<store::Node>> nodes = store.clusters().ListNodes(c.id);
  if (!nodes) {
    writeError(w, nodes.error());
    return;
  }
  if (cluster::hasInitializedClusterRoleNode(*nodes)) {
    writeErrorText(w, 409, "cluster init config is locked after node init");
    return;
  }
  if (!cluster::canInitCluster(c.status, *nodes)) {
    writeErrorText(w, 409, "cluster must be prepared before init");
    return;
  }
  if (runner == nullptr) {
    writeErrorText(w, 500, kNoRunner);
    return;
  }
  json::value stored = fellwick::toJSON(options);
  for (std::string_view list : {"masters", "etcds", "workers"}) stored.as_object()[list] = nullptr;
  // The mark holds only while the cluster is as the gate saw it: of two inits
  // at once, the second finds it initing and is refused by the gate's rule.
  const std::string marked_config = json::Write(stored);
  Result<bool> claimed = store.clusters().SwapClusterStatusAndConfig(
      c.id, c.status, c.config_json, store::kClusterIniting, marked_config);
  if (!claimed) {
    writeError(w, claimed.error());
    return;
  }
  if (!*claimed) {
    writeErrorText(w, 409, "cluster must be prepared before init");
    return;
  }
  fellwick::Client client =
      cluster::fellwickWithSystemScripts(store, fellwick).ForCluster(c.name, std::move(*m));
  Result<store::Task> task = runner->StartForProjectCluster(
      kTaskInitCluster, scope.project.id, c.id, scope.user.username, client.PrepareMaintenance(),
      initCompletion(store, runner, c.id));
  if (!task) {
    // No task will finish the init: the cluster keeps what it had, unless
    // it has moved on from what this request wrote.
    (void)store.clusters().SwapClusterStatusAndConfig(c.id, store::kClusterIniting, marked_config,
                                                      c.status, c.config_json);
    writeRunnerError(w, task.error());
    return;
  }
  writeJSON(w, 202, store::toJSON(*task));
}

void handleClusterAdvanceStatusByKey(store::Store& store, security::Secrets& secrets,
                                     ResponseWriter& w, const Request&, const ClusterScope& scope) {
  const store::Cluster& c = scope.cluster;
  std::optional<std::string> next = cluster::clusterManualNextStatus(c.status);
  if (!next) {
    writeErrorText(w, 409, "cluster status cannot be advanced manually");
    return;
  }
  std::optional<store::Node> maintenance_row;
  if (*next == store::kClusterPrepared) {
    if (Result<fellwick::MaintenanceNode> m = cluster::maintenanceFromCluster(secrets, c); m) {
      maintenance_row = cluster::maintenanceNode(c.id, *m, store::kMaintenanceActive);
    }
  }
  if (Status st = store.clusters().UpdateClusterStatus(c.id, *next, maintenance_row); !st) {
    writeError(w, st.error());
    return;
  }
  Result<store::Cluster> saved = store.clusters().GetClusterByID(c.id);
  if (!saved) {
    writeError(w, saved.error());
    return;
  }
  writeJSON(w, 200, store::toJSON(*saved));
}

// ---- views ----

json::value publicCluster(const store::Cluster& c) {
  const json::value record = store::toJSON(c);
  json::object o{
      {"config_json", c.config_json},
      {"created_at", record.at("created_at")},
      {"description", c.description},
      {"id", c.id},
      {"maintenance", cluster::safeMaintenanceMap(c)},
      {"name", c.name},
      {"project_id", c.project_id},
      {"status", c.status},
      {"tags", tagsJSON(c)},
      {"updated_at", record.at("updated_at")},
  };
  return o;
}

namespace {

// Everything of the cluster payload but the nodes, keys sorted; `busy` is
// read last.
Result<json::object> payloadWithoutNodes(store::Store& store, runner::Runner* runner,
                                         const store::Cluster& c, const store::User& user) {
  TRY_ASSIGN(std::vector<store::Component> components, store.clusters().ListComponents(c.id));
  json::value latest = nullptr;
  if (Result<std::optional<store::Task>> t = store.tasks().LatestTaskForCluster(c.id); t && *t) {
    latest = store::toJSON(**t);
  }
  json::value cluster = publicCluster(c);
  json::value maintenance = cluster.as_object().at("maintenance");
  json::array stored_components;
  for (const store::Component& comp : components) stored_components.push_back(store::toJSON(comp));

  json::object o;
  o["available_components"] = componentCatalogJSON(availableComponents());
  o["cluster"] = std::move(cluster);
  o["components"] = mergeComponents(components);
  o["description"] = c.description;
  o["id"] = c.id;
  o["latest_task"] = std::move(latest);
  o["maintenance"] = std::move(maintenance);
  o["name"] = c.name;
  o["status"] = c.status;
  o["stored_components"] = std::move(stored_components);
  o["tags"] = tagsJSON(c);
  o["user"] = publicUser(user);
  o["busy"] = runner != nullptr && runner->IsBusy();
  json::SortKeys(o);
  return o;
}

constexpr std::string_view kNodesKey = "nodes";

// The JSON text of each of the cluster's nodes after the read-time refresh,
// in store order. A node's text is reused, with no evaluation and no
// encoding, while its row and the requirements in force are what they were
// when the text was made.
// While the store's change count (`changes`, read before any of the rows)
// and the requirements are what they were when every view was kept, the rows
// are not read at all.
Result<std::vector<SharedText>> clusterNodeViews(store::Store& store, NodeViewCache& views,
                                                 int64_t cluster_id,
                                                 const Result<uint64_t>& changes) {
  const cluster::nodeCheckRequirements req = cluster::loadNodeCheckRequirements(store);
  const uint64_t req_fingerprint = std::hash<std::string>{}(json::Write(toJSON(req)));
  std::shared_ptr<const NodeViewCache::ClusterViews> kept = views.Find(cluster_id);
  if (kept && changes && kept->change_count == *changes && kept->requirements == req_fingerprint) {
    views.Count(kept->in_order.size(), 0);
    return kept->in_order;
  }
  TRY_ASSIGN(std::vector<store::Node> rows, store.clusters().ListNodes(cluster_id));
  auto fresh = std::make_shared<NodeViewCache::ClusterViews>();
  fresh->nodes.reserve(rows.size());
  std::vector<SharedText> out;
  out.reserve(rows.size());
  uint64_t hits = 0;
  bool every_kept = true;
  const Time now = NowUTC();
  for (store::Node& n : rows) {
    const uint64_t fingerprint = mixFingerprints(nodeRowFingerprint(n), req_fingerprint);
    SharedText text;
    if (kept) {
      auto it = kept->nodes.find(n.ip);
      if (it != kept->nodes.end() && it->second.fingerprint == fingerprint) text = it->second.text;
    }
    bool keep = true;
    if (text) {
      ++hits;
    } else {
      // A node whose stored check this read rewrote is made again next
      // time, from the row as it now stands.
      keep = !cluster::refreshStoredNodeCheck(store, cluster_id, n, req, now);
      std::string rendered;
      json::AppendJSON(rendered, store::toJSON(n));
      text = std::make_shared<const std::string>(std::move(rendered));
    }
    if (keep) {
      fresh->bytes += text->size();
      fresh->nodes.insert_or_assign(n.ip, NodeViewCache::NodeView{fingerprint, text});
    } else {
      every_kept = false;
    }
    out.push_back(std::move(text));
  }
  if (every_kept && changes) {
    fresh->change_count = *changes;
    fresh->requirements = req_fingerprint;
    fresh->in_order = out;
  }
  views.Count(hits, rows.size() - hits);
  views.Keep(cluster_id, std::move(fresh));
  return out;
}

}  // namespace

Result<json::value> clusterPayload(store::Store& store, runner::Runner* runner,
                                   const store::Cluster& c, const store::User& user) {
  TRY_ASSIGN(store::ReadSnapshot held, store.HoldReads());
  TRY_ASSIGN(std::vector<store::Node> stored_nodes, store.clusters().ListNodes(c.id));
  std::vector<store::Node> nodes =
      cluster::refreshStoredNodeCheckReports(store, c.id, stored_nodes, NowUTC());
  json::array node_list;
  node_list.reserve(nodes.size());
  for (const store::Node& n : nodes) node_list.push_back(store::toJSON(n));
  TRY_ASSIGN(json::object o, payloadWithoutNodes(store, runner, c, user));
  o[kNodesKey] = std::move(node_list);
  json::SortKeys(o);
  return json::value(std::move(o));
}

Result<SharedText> clusterPayloadText(store::Store& store, runner::Runner* runner,
                                      NodeViewCache& node_views, const store::Cluster& c,
                                      const store::User& user) {
  // The count comes before the held state: views kept under it may then be
  // newer than it says, never older.
  const Result<uint64_t> changes = store.ChangeCount();
  // The cluster, its nodes and its latest task as one state of the store,
  // never pieced together from reads on both sides of a write.
  TRY_ASSIGN(store::ReadSnapshot held, store.HoldReads());
  TRY_ASSIGN(store::Cluster now, store.clusters().GetClusterByID(c.id));
  TRY_ASSIGN(std::vector<SharedText> nodes, clusterNodeViews(store, node_views, now.id, changes));
  TRY_ASSIGN(json::object o, payloadWithoutNodes(store, runner, now, user));
  // The keys are sorted: those before "nodes", the nodes, those after.
  json::object before, after;
  for (auto& kv : o)
    (std::string_view(kv.key()) < kNodesKey ? before : after).emplace(kv.key(), kv.value());
  std::string head = json::Serialize(before);
  std::string tail = json::Serialize(after);
  std::shared_ptr<const NodeViewCache::ClusterReply> kept = node_views.FindReply(now.id);
  if (kept && kept->nodes == nodes && kept->head == head && kept->tail == tail) return kept->text;
  size_t size = head.size() + tail.size() + kNodesKey.size() + 8 + nodes.size();
  for (const SharedText& t : nodes) size += t->size();
  std::string out;
  out.reserve(size);
  out.append(head, 0, head.size() - 1);  // without its "}"
  if (!before.empty()) out += ',';
  out += '"';
  out += kNodesKey;
  out += "\":[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ',';
    out += *nodes[i];
  }
  out += ']';
  if (!after.empty()) {
    out += ',';
    out.append(tail, 1);  // without its "{"
  } else {
    out += '}';
  }
  out += '\n';
  auto text = std::make_shared<const std::string>(std::move(out));
  node_views.KeepReply(
      now.id, std::make_shared<const NodeViewCache::ClusterReply>(NodeViewCache::ClusterReply{
                  std::move(nodes), std::move(head), std::move(tail), text}));
  return text;
}

}  // namespace tarsen::api
