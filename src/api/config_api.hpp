// GET /api/config: how the daemon is configured (accelerators, components,
// database type, default cluster, installer and resource URLs), for the
// console. Reads the settings and the stored AI card catalog only.
#pragma once

#include "api/handler.hpp"

namespace tarsen::api {

void handleConfig(Frame& f, store::Store& store, const config::Config& cfg,
                  const fellwick::Client& fellwick, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
