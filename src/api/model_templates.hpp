// /api/model-templates[/{id}] and /api/planner/catalog: model templates with their
// quantizations, and the compute planner's catalog.
// Handlers run on connection threads; they share only what their signatures name.
#pragma once

#include <cstdint>
#include <vector>

#include "api/handler.hpp"
#include "api/path_pattern.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"

namespace tarsen::api {

struct ModelTemplateScope;

void handleModelTemplates(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);
// Everything under /api/model-templates/: any signed-in user, the project,
// then the id (empty: the plain 404; not a number: 400), then the model
// template route table (routes.cpp).
Opened<ModelTemplateScope> handleModelTemplate(Frame& f, ResponseWriter& w, const Request& r);

struct ModelTemplateScope {
  store::User user;
  store::Project project;
  int64_t id = 0;
  std::string quantization;  // .../quantizations/{qid}: as it stands in the path
};
// PATCH and DELETE /api/model-templates/{id} (Admin before the method).
void changeModelTemplate(store::Store& store, ResponseWriter& w, const Request& r,
                         const ModelTemplateScope& scope);
// .../quantizations: the template in the project, then GET (any user) or
// POST (Admin).
void modelQuantizations(store::Store& store, ResponseWriter& w, const Request& r,
                        const ModelTemplateScope& scope);
// .../quantizations/{qid}: the template, Admin, the id, then PATCH or DELETE.
void modelQuantization(store::Store& store, ResponseWriter& w, const Request& r,
                       const ModelTemplateScope& scope);
const SubtreeTable<ModelTemplateScope>& modelTemplateRoutes();
void handlePlannerCatalog(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);

// The body as a whole record of the project with that id (0 for a new one):
// "invalid json", "name is required" (the name is trimmed; nothing else is).
Result<store::ModelTemplate> modelTemplateFromRequest(const Request& r, int64_t project_id,
                                                      int64_t template_id);
Result<store::ModelQuantization> modelQuantizationFromRequest(const Request& r, int64_t template_id,
                                                              int64_t quantization_id);
// defaults, the four reference GPUs, the three reference models and then one
// entry per template in the given order; keys sorted at every level.
json::value plannerCatalog(const std::vector<store::ModelTemplate>& templates);

}  // namespace tarsen::api
