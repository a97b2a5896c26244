// The route tables: the one place that says which handler answers which
// path. In the daemon's table, patterns ending in "/" serve their whole
// subtree and the longest match wins (platform/http_mux). Each subtree then
// has a table of its own, with path parameters (path_pattern.hpp), that says
// which rule answers each path under it: the cluster table below for
// /api/clusters/{key}, and one table per other subtree.
//
// A subtree's handler is its opening: the checks that come before the
// sub-path is looked at (session, role, ids, project, record), in the order
// its replies have always had; it then asks its table. The cluster handlers
// get theirs from handleClusterResource (cluster_scope.hpp), the others from
// the handler the daemon's table names, beside the scope its rules receive
// (declared in the resource's header).
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/auth.hpp"
#include "api/cluster_scope.hpp"
#include "api/clusters.hpp"
#include "api/components.hpp"
#include "api/config_api.hpp"
#include "api/console_files.hpp"
#include "api/image_copy.hpp"
#include "api/image_repositories.hpp"
#include "api/image_sources.hpp"
#include "api/images.hpp"
#include "api/known_hosts.hpp"
#include "api/maintenance.hpp"
#include "api/model_configs.hpp"
#include "api/model_templates.hpp"
#include "api/nodes.hpp"
#include "api/path_pattern.hpp"
#include "api/projects.hpp"
#include "api/reply_coding.hpp"
#include "api/server.hpp"
#include "api/settings.hpp"
#include "api/single_cluster.hpp"
#include "api/tasks.hpp"
#include "api/terminal_ws.hpp"
#include "api/users.hpp"
#include "platform/http_mux.hpp"
#include "platform/strings.hpp"

namespace tarsen::api {

// ---- handing each handler its parts ----

namespace {

template <class>
inline constexpr bool kNoSuchPart = false;

// The argument a handler's parameter of type P stands for: the writer, the
// request, the frame or one shared part, each by the one type that names it.
// The server itself is none of them: a handler names what it uses.
template <class P>
P partFor(Server& s, ResponseWriter& w, const Request& r) {
  if constexpr (std::is_same_v<P, ResponseWriter&>) {
    return w;
  } else if constexpr (std::is_same_v<P, const Request&>) {
    return r;
  } else if constexpr (std::is_same_v<P, Frame&>) {
    return s.frame();
  } else if constexpr (std::is_same_v<P, store::Store&>) {
    return s.store();
  } else if constexpr (std::is_same_v<P, runner::Runner*>) {
    return s.runner();
  } else if constexpr (std::is_same_v<P, const fellwick::Client&>) {
    return s.fellwick();
  } else if constexpr (std::is_same_v<P, const config::Config&>) {
    return s.cfg();
  } else if constexpr (std::is_same_v<P, const WebFS*>) {
    return s.webFS();
  } else if constexpr (std::is_same_v<P, security::Secrets&>) {
    return s.secrets();
  } else if constexpr (std::is_same_v<P, AdminMutex&>) {
    return s.adminMutex();
  } else if constexpr (std::is_same_v<P, StreamReadGate&>) {
    return s.streamReads();
  } else if constexpr (std::is_same_v<P, const StreamPing&>) {
    return s.streamPing();
  } else if constexpr (std::is_same_v<P, NodeViewCache&>) {
    return s.nodeViews();
  } else if constexpr (std::is_same_v<P, TaskViewCache&>) {
    return s.taskViews();
  } else if constexpr (std::is_same_v<P, TaskListCache&>) {
    return s.taskLists();
  } else {
    static_assert(kNoSuchPart<P>, "a handler parameter names no part (see handler.hpp)");
  }
}

// The handler as the mux calls it: each parameter found by its type. A
// subtree's opening returns what it hands on (Opened, path_pattern.hpp), and
// the rule it names then runs.
template <auto Handler>
struct Bound;
template <class Ret, class... Params, Ret (*Handler)(Params...)>
struct Bound<Handler> {
  static void call(Server& s, ResponseWriter& w, const Request& r) {
    if constexpr (std::is_void_v<Ret>) {
      Handler(partFor<Params>(s, w, r)...);
    } else {
      Ret opened = Handler(partFor<Params>(s, w, r)...);
      if (opened) runSubtree(opened->match, s, w, r, opened->scope);
    }
  }
};

// A subtree rule's argument of type P: the scope its opening made, or a part.
template <class P, class Scope>
P ruleArgument(Server& s, ResponseWriter& w, const Request& r, const Scope& scope) {
  if constexpr (std::is_same_v<P, const Scope&>) {
    return scope;
  } else {
    return partFor<P>(s, w, r);
  }
}

// The rule as its table holds it (SubtreeHandlerFn); the scope's type is the
// table's.
template <auto Rule>
struct BoundRule;
template <class... Params, void (*Rule)(Params...)>
struct BoundRule<Rule> {
  template <class Scope>
  static void call(Server& s, ResponseWriter& w, const Request& r, const Scope& scope) {
    Rule(ruleArgument<Params>(s, w, r, scope)...);
  }
};

}  // namespace

#define ROUTE(pattern, handler) \
  Route { pattern, #handler, &Bound<&handler>::call }

const std::vector<Route>& routeTable() {
  static const std::vector<Route> routes = {
      ROUTE("/api/setup/status", handleSetupStatus),
      ROUTE("/api/setup", handleSetup),
      ROUTE("/api/auth/login", handleLogin),
      ROUTE("/api/auth/logout", handleLogout),
      ROUTE("/api/me", handleMe),
      ROUTE("/api/config", handleConfig),
      ROUTE("/api/users", handleUsers),
      ROUTE("/api/users/", handleUser),
      ROUTE("/api/projects", handleProjects),
      ROUTE("/api/projects/", handleProject),
      ROUTE("/api/system/defaults", handleSystemDefaults),
      ROUTE("/api/dictionary-configs", handleDictionaryConfigs),
      ROUTE("/api/dictionary-configs/", handleDictionaryConfig),
      ROUTE("/api/system-scripts", handleSystemScripts),
      ROUTE("/api/system-scripts/", handleSystemScript),
      ROUTE("/api/model-configs/meta", handleModelConfigsMeta),
      ROUTE("/api/model-configs/test", handleModelConfigTest),
      ROUTE("/api/model-configs", handleModelConfigs),
      ROUTE("/api/model-configs/", handleModelConfig),
      ROUTE("/api/ssh/test", handleSSHTest),
      ROUTE("/api/image-sources", handleImageSources),
      ROUTE("/api/image-sources/", handleImageSource),
      ROUTE("/api/images/copy", handleImageCopy),
      ROUTE("/api/image-copy-tasks/", handleImageCopyTask),
      ROUTE("/api/images", handleImages),
      ROUTE("/api/images/", handleImage),
      ROUTE("/api/image-builds", handleImageBuilds),
      ROUTE("/api/image-builds/", handleImageBuild),
      ROUTE("/api/image-service/repositories", handleImageServiceRepositories),
      ROUTE("/api/image-service/repositories/", handleImageServiceRepository),
      ROUTE("/api/image-service/disks", handleImageServiceDisks),
      ROUTE("/api/image-service/install", handleImageServiceInstall),
      ROUTE("/api/model-templates", handleModelTemplates),
      ROUTE("/api/model-templates/", handleModelTemplate),
      ROUTE("/api/planner/catalog", handlePlannerCatalog),
      ROUTE("/api/clusters", handleClusters),
      ROUTE("/api/clusters/init", handleClusterInit),
      ROUTE("/api/clusters/current", handleCurrentCluster),
      ROUTE("/api/clusters/", handleClusterResource),
      ROUTE("/api/nodes", handleNodes),
      ROUTE("/api/nodes/", handleNode),
      ROUTE("/api/components/", handleComponent),
      ROUTE("/api/tasks", handleTasks),
      ROUTE("/api/tasks/", handleTask),
      ROUTE("/", handleConsole),
  };
  return routes;
}

#undef ROUTE

// ---- the subtree routes ----
//
// The rules under the subtrees above, one table per subtree, read by
// matchSubtree (path_pattern.hpp): the first pattern that fits takes the
// path, with its rules for each method ("" serves them all, the handler then
// checks the method itself). Each subtree's handler runs its own opening
// before it asks its table, and splits the path as its ids are read: raw,
// except where noted.

#define SUBTREE_ROUTE(pattern, method, handler) \
  { pattern, method, #handler, &BoundRule<&handler>::call }

// Admin; the whole rest is the id.
const SubtreeTable<UserScope>& userRoutes() {
  static const SubtreeTable<UserScope> routes = {
      SUBTREE_ROUTE("{id...}", "PATCH", changeUser),
      SUBTREE_ROUTE("{id...}", "DELETE", changeUser),
  };
  return routes;
}

// Admin; the uid (decoded) first; a sub-path is for POST only.
const SubtreeTable<ProjectScope>& projectRoutes() {
  static const SubtreeTable<ProjectScope> routes = {
      SUBTREE_ROUTE("{uid}", "GET", getProject),
      SUBTREE_ROUTE("{uid}", "PATCH", updateProject),
      SUBTREE_ROUTE("{uid}", "DELETE", deleteProject),
      SUBTREE_ROUTE("{uid}/archive/**", "POST", archiveProject),
      SUBTREE_ROUTE("{uid}/restore/**", "POST", restoreProject),
      SUBTREE_ROUTE("{uid}/**", "POST", subtreeNotFound<ProjectScope>),
  };
  return routes;
}

// Any user; the whole rest, trimmed of "/", is the key (decoded).
const SubtreeTable<SettingKeyScope>& dictionaryConfigRoutes() {
  static const SubtreeTable<SettingKeyScope> routes = {
      SUBTREE_ROUTE("{key...}", "GET", getDictionaryConfig),
      SUBTREE_ROUTE("{key...}", "PUT", saveDictionaryConfig),
      SUBTREE_ROUTE("{key...}", "PATCH", saveDictionaryConfig),
  };
  return routes;
}

const SubtreeTable<SettingKeyScope>& systemScriptRoutes() {
  static const SubtreeTable<SettingKeyScope> routes = {
      SUBTREE_ROUTE("{key...}", "GET", getSystemScript),
      SUBTREE_ROUTE("{key...}", "PUT", saveSystemScript),
      SUBTREE_ROUTE("{key...}", "PATCH", saveSystemScript),
  };
  return routes;
}

// Admin; the uid (decoded) first.
const SubtreeTable<ModelConfigScope>& modelConfigRoutes() {
  static const SubtreeTable<ModelConfigScope> routes = {
      SUBTREE_ROUTE("{uid}", "PUT", updateModelConfig),
      SUBTREE_ROUTE("{uid}", "DELETE", deleteModelConfig),
      SUBTREE_ROUTE("{uid}/default/**", "POST", setDefaultModelConfig),
      SUBTREE_ROUTE("{uid}/api-key/**", "DELETE", clearModelConfigAPIKey),
      SUBTREE_ROUTE("{uid}/**", "POST", subtreeNotFound<ModelConfigScope>),
      SUBTREE_ROUTE("{uid}/**", "DELETE", subtreeNotFound<ModelConfigScope>),
  };
  return routes;
}

// Any user; the id first.
const SubtreeTable<ImageSourceScope>& imageSourceRoutes() {
  static const SubtreeTable<ImageSourceScope> routes = {
      SUBTREE_ROUTE("{id}", "PATCH", updateImageSource),
      SUBTREE_ROUTE("{id}", "DELETE", deleteImageSource),
      SUBTREE_ROUTE("{id}/images/**", "GET", listImageSourceCatalog),
      SUBTREE_ROUTE("{id}/sync/**", "", syncImageSource),
      SUBTREE_ROUTE("{id}/**", "", subtreeNotFound<ImageSourceScope>),
  };
  return routes;
}

// Any user; the path trimmed of "/"; the id, the project and its copy task first.
const SubtreeTable<ImageCopyTaskScope>& imageCopyTaskRoutes() {
  static const SubtreeTable<ImageCopyTaskScope> routes = {
      SUBTREE_ROUTE("{id}", "DELETE", deleteImageCopyTask),
      SUBTREE_ROUTE("{id}/refresh", "POST", refreshImageCopyTaskRoute),
  };
  return routes;
}

// Admin and the project first; the id is the rest up to its next "/".
const SubtreeTable<ImageRecordScope>& imageRoutes() {
  static const SubtreeTable<ImageRecordScope> routes = {
      SUBTREE_ROUTE("{id...}", "PATCH", updateImage),
      SUBTREE_ROUTE("{id...}", "DELETE", deleteImage),
  };
  return routes;
}

const SubtreeTable<ImageRecordScope>& imageBuildRoutes() {
  static const SubtreeTable<ImageRecordScope> routes = {
      SUBTREE_ROUTE("{id...}", "PATCH", updateImageBuild),
      SUBTREE_ROUTE("{id...}", "DELETE", deleteImageBuild),
  };
  return routes;
}

// No session check before the table: each operation checks its own. The
// path trimmed of "/"; the id first.
const SubtreeTable<RepositoryScope>& imageRepositoryRoutes() {
  static const SubtreeTable<RepositoryScope> routes = {
      SUBTREE_ROUTE("{id}", "", handleImageServiceRepositoryRecord),
      SUBTREE_ROUTE("{id}//**", "", handleImageServiceRepositoryRecord),
      SUBTREE_ROUTE("{id}/disks/**", "", handleImageServiceRepositoryDisks),
      SUBTREE_ROUTE("{id}/images/**", "", handleImageServiceRepositoryImages),
      SUBTREE_ROUTE("{id}/install/**", "", handleImageServiceRepositoryInstall),
      SUBTREE_ROUTE("{id}/services/**", "", handleImageServiceRepositoryServices),
      SUBTREE_ROUTE("{id}/advance-status/**", "", handleImageServiceRepositoryAdvanceStatus),
      SUBTREE_ROUTE("{id}/terminal/ws", "", handleImageServiceRepositoryTerminalWS),
  };
  return routes;
}

// Any user and the project; the id first. The quantization routes read the
// template in the project before anything else.
const SubtreeTable<ModelTemplateScope>& modelTemplateRoutes() {
  static const SubtreeTable<ModelTemplateScope> routes = {
      SUBTREE_ROUTE("{id}", "", changeModelTemplate),
      SUBTREE_ROUTE("{id}/quantizations", "", modelQuantizations),
      SUBTREE_ROUTE("{id}/quantizations/{qid}/**", "", modelQuantization),
  };
  return routes;
}

// Admin, then the method, before the project and the configured cluster.
const SubtreeTable<ClusterScope>& nodeRoutes() {
  static const SubtreeTable<ClusterScope> routes = {
      SUBTREE_ROUTE("{ip...}", "DELETE", removeConfiguredNode),
  };
  return routes;
}

// Admin, then the method whatever the path, then the shape.
const SubtreeTable<ClusterScope>& componentRoutes() {
  static const SubtreeTable<ClusterScope> routes = {
      SUBTREE_ROUTE("{name...}/activate", "POST", activateConfiguredComponent),
  };
  return routes;
}

// Any user; the id, the project and its task first.
const SubtreeTable<TaskScope>& taskRoutes() {
  static const SubtreeTable<TaskScope> routes = {
      SUBTREE_ROUTE("{id}", "", showTask),
      SUBTREE_ROUTE("{id}/logs/**", "", showTaskLogs),
      SUBTREE_ROUTE("{id}/stream/**", "", streamTaskLogs),
  };
  return routes;
}

// ---- the cluster routes ----

namespace {

// The rules under /api/clusters/: "{key}" is the cluster's id or name,
// "{name}" a component, "{ip...}" a node IP (its parts joined with "/"
// again). `method` is what the handler serves; "" for GET and DELETE of the
// cluster itself, where readers are admitted (handleClusterResource checks
// the method in its own order).
const SubtreeTable<ClusterScope>& clusterRoutes() {
  static const SubtreeTable<ClusterScope> routes = {
      SUBTREE_ROUTE("{key}", "", handleClusterByKey),
      SUBTREE_ROUTE("{key}/init/**", "POST", handleClusterInitByKey),
      SUBTREE_ROUTE("{key}/advance-status/**", "POST", handleClusterAdvanceStatusByKey),
      SUBTREE_ROUTE("{key}/components/{name}/activate/**", "POST", handleClusterComponentByKey),
      SUBTREE_ROUTE("{key}/nodes", "POST", handleClusterNodesByKey),
      SUBTREE_ROUTE("{key}/nodes/test", "POST", handleClusterNodeSSHTestByKey),
      SUBTREE_ROUTE("{key}/nodes/check", "POST", handleClusterNodeCheckByKey),
      SUBTREE_ROUTE("{key}/nodes/init", "POST", handleClusterNodeInitByKey),
      SUBTREE_ROUTE("{key}/nodes/{ip...}/cleanup", "POST", handleClusterNodeCleanupByKey),
      SUBTREE_ROUTE("{key}/nodes/{ip...}/storage", "POST", handleClusterNodeStorageRepairByKey),
      SUBTREE_ROUTE("{key}/nodes/{ip...}/terminal/ws", "GET", handleClusterNodeTerminalWSByKey),
      SUBTREE_ROUTE("{key}/nodes/{ip...}/terminal", "POST", handleClusterNodeTerminalByKey),
      SUBTREE_ROUTE("{key}/nodes/{ip...}", "DELETE", handleClusterNodeDeleteByKey),
  };
  return routes;
}

#undef SUBTREE_ROUTE

std::string_view parameterError(std::string_view name) {
  if (name == "ip") return "invalid node ip";
  if (name == "name") return "invalid component name";
  return "invalid cluster id";
}

ClusterRouteMatch refusal(int status, std::string_view text = "") {
  ClusterRouteMatch m;
  m.error_status = status;
  m.error_text = std::string(text);
  return m;
}

}  // namespace

// The path as sent is percent-decoded once (an escaped "/" then separates
// parts, as in the decoded path), and every parameter once more. The key is
// read before any rule: an empty one is the plain 404, one that does not
// decode 400. A rule whose parameter does not decode answers 400.
ClusterRouteMatch matchClusterResource(std::string_view path) {
  std::string_view rest = path;
  if (rest.starts_with(kClustersPrefix)) rest.remove_prefix(kClustersPrefix.size());
  const std::vector<PathPart> parts = decodedParts(rest);
  if (parts[0] && parts[0]->empty()) return refusal(404);
  const Capture key_part{"key", 0, 1};
  std::optional<std::string> key = parameterValue(parts, key_part);
  if (!key) return refusal(400, parameterError(key_part.name));
  const SubtreeMatch<ClusterScope> found = matchSubtree(clusterRoutes(), parts);
  if (!found.found()) return refusal(404);
  const SubtreeRoute<ClusterScope>& route = found.rules.front();
  ClusterRouteMatch m;
  m.handler_name = route.name;
  m.handler = route.handler;
  m.method = route.method;
  m.key = *key;
  m.rule = found;
  for (const Capture& c : found.captures) {
    if (c.name == "key") continue;
    std::optional<std::string> value = parameterValue(parts, c);
    if (!value) return refusal(400, parameterError(c.name));
    (c.name == "ip" ? m.node_ip : m.component) = std::move(*value);
  }
  return m;
}

http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("X-Frame-Options", "DENY");
    next(w, r);
  };
}

http::Handler sameOriginWrites(http::Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return next(w, r);
    const std::string origin = r.Header("Origin");
    bool allowed = true;
    if (!TrimASCIISpace(origin).empty()) {
      allowed = originAllowed(origin, r.Header("Host"));
    } else {
      const std::string site_header = r.Header("Sec-Fetch-Site");
      const std::string_view site = TrimASCIISpace(site_header);
      allowed = !EqualFoldASCII(site, "cross-site") && !EqualFoldASCII(site, "same-site");
    }
    if (!allowed) return writeErrorText(w, 403, "request origin not allowed");
    next(w, r);
  };
}

http::Handler Server::Handler() {
  auto mux = std::make_shared<http::ServeMux>();
  for (const Route& route : routeTable()) {
    HandlerFn fn = route.handler;
    mux->Handle(std::string(route.pattern),
                [this, fn](ResponseWriter& w, const Request& r) { fn(*this, w, r); });
  }
  return securityHeaders(knownHostsOnly(
      KnownHosts(cfg_.addr, cfg_.allowed_hosts),
      sameOriginWrites(
          jsonReplyCoding([mux](ResponseWriter& w, const Request& r) { mux->ServeHTTP(w, r); }))));
}

}  // namespace tarsen::api
