// GET /api/config: how the daemon is configured (accelerators, components,
// database type, default cluster, installer and resource URLs), for the
// console. Reads the settings and the stored AI card catalog only.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleConfig(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
