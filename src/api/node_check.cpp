/*
 * Returns a copy of the node list it is given, in the same order.
 */
#include "api/node_check.hpp"

namespace tarsen::api {

std::vector<store::Node> refreshStoredNodeCheckReports(Server&, int64_t,
                                                       const std::vector<store::Node>& nodes) {
  return nodes;
}

}  // namespace tarsen::api
