// Not built yet: the activation route answers the plain-text 404, like a path
// nobody serves.
#include "api/components.hpp"

namespace tarsen::api {

void handleClusterComponentByKey(Server&, ResponseWriter& w, const Request&, const ClusterScope&) {
  notFoundText(w);
}

}  // namespace tarsen::api
