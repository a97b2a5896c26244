// Not built yet: every route of this resource answers the plain-text 404, like
// a path nobody serves.
#include "api/model_templates.hpp"

namespace tarsen::api {

void handleModelTemplates(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleModelTemplate(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handlePlannerCatalog(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }

}  // namespace tarsen::api
