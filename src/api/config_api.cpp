/*
 * Answers GET with one JSON object that gathers the daemon's settings and its catalogs, for a
 * signed-in user of whatever role.
 */
#include "api/config_api.hpp"

#include "api/catalog.hpp"
#include "api/frame.hpp"
#include "api/replies.hpp"
#include "config/config.hpp"
#include "fellwick/client.hpp"

namespace tarsen::api {

void handleConfig(Frame& f, store::Store& store, const config::Config& cfg,
                  const fellwick::Client& fellwick, ResponseWriter& w, const Request& r) {
  // The frame has already written the refusal, and checking login first means a POST without a
  // session gets 401, not 405.
  if (!f.require(w, r)) return;
  if (r.method != "GET") {
    methodNotAllowed(w);
    return;
  }
  json::object out;
  out["accelerators"] = acceleratorsJSON(loadAICardCatalog(store, cfg));
  out["components"] = componentCatalogJSON(availableComponents());
  out["database"] = json::object{{"type", cfg.database.type}};
  out["default_cluster"] = defaultString(cfg.cluster_name, fellwick.cluster_name);
  out["installer_url"] = cfg.installer_url;
  out["resource_url"] = cfg.resource_url;
  out["resources_url"] = cfg.resources_url;
  writeJSON(w, 200, out);
}

}  // namespace tarsen::api
