#include "api/config_api.hpp"

#include "api/catalog.hpp"

namespace tarsen::api {

void handleConfig(Server& s, ResponseWriter& w, const Request& r) {
  if (!s.require(w, r)) return;
  if (r.method != "GET") {
    methodNotAllowed(w);
    return;
  }
  json::object out;
  out["accelerators"] = acceleratorsJSON(s.loadAICardCatalog());
  out["components"] = componentCatalogJSON(availableComponents());
  out["database"] = json::object{{"type", s.cfg().database.type}};
  out["default_cluster"] = defaultString(s.cfg().cluster_name, s.fellwick().cluster_name);
  out["installer_url"] = s.cfg().installer_url;
  out["resource_url"] = s.cfg().resource_url;
  out["resources_url"] = s.cfg().resources_url;
  writeJSON(w, 200, out);
}

}  // namespace tarsen::api
