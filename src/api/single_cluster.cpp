// Not built yet: every route of this resource answers the plain-text 404, like
// a path nobody serves.
#include "api/single_cluster.hpp"

namespace tarsen::api {

void handleClusterInit(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleCurrentCluster(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleNodes(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleNode(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleComponent(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }

}  // namespace tarsen::api
