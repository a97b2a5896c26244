// Not built yet: every route of this resource answers the plain-text 404, like
// a path nobody serves.
#include "api/model_configs.hpp"

namespace tarsen::api {

void handleModelConfigsMeta(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleModelConfigTest(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleModelConfigs(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleModelConfig(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }

}  // namespace tarsen::api
