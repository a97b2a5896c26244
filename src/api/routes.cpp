// The route table: which pattern reaches which handler. Patterns ending in
// "/" serve their whole subtree; the longest match wins (platform/http_mux).
// Every handler checks its own session, role and methods, in the order its
// resource needs.
#include <memory>

#include "api/auth.hpp"
#include "api/clusters.hpp"
#include "api/config_api.hpp"
#include "api/console.hpp"
#include "api/image_copy.hpp"
#include "api/image_repositories.hpp"
#include "api/image_sources.hpp"
#include "api/images.hpp"
#include "api/maintenance.hpp"
#include "api/model_configs.hpp"
#include "api/model_templates.hpp"
#include "api/projects.hpp"
#include "api/reply_coding.hpp"
#include "api/server.hpp"
#include "api/settings.hpp"
#include "api/single_cluster.hpp"
#include "api/tasks.hpp"
#include "api/users.hpp"
#include "platform/http_mux.hpp"
#include "platform/strings.hpp"
#include "runner/terminal.hpp"

namespace tarsen::api {

#define ROUTE(pattern, handler) \
  Route { pattern, #handler, &handler }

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
      allowed = runner::terminalOriginAllowed(origin, r.Header("Host"));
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
  return securityHeaders(sameOriginWrites(
      jsonReplyCoding([mux](ResponseWriter& w, const Request& r) { mux->ServeHTTP(w, r); })));
}

}  // namespace tarsen::api
