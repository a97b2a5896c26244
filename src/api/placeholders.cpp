// Handlers whose resources are not built yet answer the plain-text 404, like a
// path nobody serves. Whoever builds one removes its line here and defines
// the handler in the resource's own file.
#include "api/server.hpp"

namespace tarsen::api {

#define PLACEHOLDER(handler) \
  void Server::handler(ResponseWriter& w, const Request&) { notFoundText(w); }

PLACEHOLDER(handleSystemDefaults)
PLACEHOLDER(handleDictionaryConfigs)
PLACEHOLDER(handleDictionaryConfig)
PLACEHOLDER(handleSystemScripts)
PLACEHOLDER(handleSystemScript)
PLACEHOLDER(handleModelConfigsMeta)
PLACEHOLDER(handleModelConfigTest)
PLACEHOLDER(handleModelConfigs)
PLACEHOLDER(handleModelConfig)
PLACEHOLDER(handleImageSources)
PLACEHOLDER(handleImageSource)
PLACEHOLDER(handleImageCopy)
PLACEHOLDER(handleImageCopyTask)
PLACEHOLDER(handleImages)
PLACEHOLDER(handleImage)
PLACEHOLDER(handleImageBuilds)
PLACEHOLDER(handleImageBuild)
PLACEHOLDER(handleImageServiceRepositories)
PLACEHOLDER(handleImageServiceRepository)
PLACEHOLDER(handleImageServiceDisks)
PLACEHOLDER(handleImageServiceInstall)
PLACEHOLDER(handleModelTemplates)
PLACEHOLDER(handleModelTemplate)
PLACEHOLDER(handlePlannerCatalog)
PLACEHOLDER(handleClusters)
PLACEHOLDER(handleClusterInit)
PLACEHOLDER(handleCurrentCluster)
PLACEHOLDER(handleClusterResource)
PLACEHOLDER(handleNodes)
PLACEHOLDER(handleNode)
PLACEHOLDER(handleComponent)

#undef PLACEHOLDER

// Until the console's files are embedded: unclaimed /api/ paths get the
// plain-text 404, everything else a small page saying the API is up.
void Server::handleConsole(ResponseWriter& w, const Request& r) {
  if (r.path.starts_with("/api/")) {
    notFoundText(w);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>tarsen-clusterd</title></head>"
      "<body><h1>tarsen-clusterd</h1><p>The API is available under /api/. The web console is "
      "not part of this build.</p></body></html>\n");
}

}  // namespace tarsen::api
