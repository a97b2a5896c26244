// The node environment check: the probe's JSON judged against the
// requirements dictionary into a check report, a kubelet storage plan and a
// node status, and the re-evaluation of stored reports whenever a cluster is
// read. The functions compute; only the requirements loader and the refresh
// touch the store. Safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "api/server.hpp"
#include "store/clusters.hpp"

namespace tarsen::api {

// A copy of `nodes` with every stored check re-evaluated against the
// requirements in force; a node whose result changes is saved.
std::vector<store::Node> refreshStoredNodeCheckReports(Server& s, int64_t cluster_id,
                                                       const std::vector<store::Node>& nodes);

}  // namespace tarsen::api
