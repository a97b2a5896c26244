// /api/model-configs[/{id}], /api/model-configs/meta and /api/model-configs/test:
// model endpoint configurations and their live test.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleModelConfigsMeta(Server& s, ResponseWriter& w, const Request& r);
void handleModelConfigTest(Server& s, ResponseWriter& w, const Request& r);
void handleModelConfigs(Server& s, ResponseWriter& w, const Request& r);
void handleModelConfig(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
