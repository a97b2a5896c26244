// POST /api/ssh/test, and the refusal of operations that name the
// maintenance node. Handlers run on connection threads; they share only
// what their signatures name.
#pragma once

#include <string_view>
#include <vector>

#include "api/handler.hpp"
#include "cluster/maintenance.hpp"
#include "store/clusters.hpp"

namespace tarsen::api {

// The cluster name of the maintenance SSH test, which has no cluster.
inline constexpr std::string_view kSSHTestClusterName = "ssh-test";
inline constexpr std::string_view kTaskTestMaintenanceSSH = "test-maintenance-ssh";

// Answers 409 {"error":"maintenance node <ip> does not require <action>"} at
// the first maintenance node and returns true; otherwise writes nothing.
bool rejectMaintenanceSelection(http::ResponseWriter& w, const std::vector<store::Node>& nodes,
                                std::string_view action);

// POST /api/ssh/test: starts a task that checks an SSH login to a host.
void handleSSHTest(Frame& f, store::Store& store, runner::Runner* runner,
                   const fellwick::Client& fellwick, http::ResponseWriter& w,
                   const http::Request& r);

}  // namespace tarsen::api
