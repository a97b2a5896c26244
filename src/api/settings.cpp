// Not built yet: every route of this resource answers the plain-text 404, like
// a path nobody serves.
#include "api/settings.hpp"

namespace tarsen::api {

void handleSystemDefaults(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleDictionaryConfigs(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleDictionaryConfig(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleSystemScripts(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleSystemScript(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }

}  // namespace tarsen::api
