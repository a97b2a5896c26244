// Not built yet: every route of this resource answers the plain-text 404, like
// a path nobody serves.
#include "api/clusters.hpp"

namespace tarsen::api {

void handleClusters(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleClusterResource(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }

}  // namespace tarsen::api
