// GET /api/config: how the daemon is configured, for the console.
#include "api/catalog.hpp"
#include "api/server.hpp"

namespace tarsen::api {

void Server::handleConfig(ResponseWriter& w, const Request& r) {
  if (!require(w, r)) return;
  if (r.method != "GET") {
    methodNotAllowed(w);
    return;
  }
  json::object out;
  out["accelerators"] = acceleratorsJSON(loadAICardCatalog());
  out["components"] = componentCatalogJSON(availableComponents());
  out["database"] = json::object{{"type", cfg_.database.type}};
  out["default_cluster"] = defaultString(cfg_.cluster_name, fellwick_.cluster_name);
  out["installer_url"] = cfg_.installer_url;
  out["resource_url"] = cfg_.resource_url;
  out["resources_url"] = cfg_.resources_url;
  writeJSON(w, 200, out);
}

}  // namespace tarsen::api
