// Not built yet: every node route answers the plain-text 404, like a path
// nobody serves.
#include "api/nodes.hpp"

namespace tarsen::api {

void handleClusterNodesByKey(Server&, ResponseWriter& w, const Request&, const ClusterScope&) {
  notFoundText(w);
}
void handleClusterNodeSSHTestByKey(Server&, ResponseWriter& w, const Request&,
                                   const ClusterScope&) {
  notFoundText(w);
}
void handleClusterNodeCheckByKey(Server&, ResponseWriter& w, const Request&, const ClusterScope&) {
  notFoundText(w);
}
void handleClusterNodeInitByKey(Server&, ResponseWriter& w, const Request&, const ClusterScope&) {
  notFoundText(w);
}
void handleClusterNodeCleanupByKey(Server&, ResponseWriter& w, const Request&,
                                   const ClusterScope&) {
  notFoundText(w);
}
void handleClusterNodeStorageRepairByKey(Server&, ResponseWriter& w, const Request&,
                                         const ClusterScope&) {
  notFoundText(w);
}
void handleClusterNodeTerminalWSByKey(Server&, ResponseWriter& w, const Request&,
                                      const ClusterScope&) {
  notFoundText(w);
}
void handleClusterNodeTerminalByKey(Server&, ResponseWriter& w, const Request&,
                                    const ClusterScope&) {
  notFoundText(w);
}
void handleClusterNodeDeleteByKey(Server&, ResponseWriter& w, const Request&, const ClusterScope&) {
  notFoundText(w);
}

}  // namespace tarsen::api
