// /api/model-templates[/{id}] and /api/planner/catalog: model templates with their
// quantizations, and the compute planner's catalog.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleModelTemplates(Server& s, ResponseWriter& w, const Request& r);
void handleModelTemplate(Server& s, ResponseWriter& w, const Request& r);
void handlePlannerCatalog(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
