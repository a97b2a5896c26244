// Not built yet: every route of this resource answers the plain-text 404, like
// a path nobody serves.
#include "api/image_sources.hpp"

namespace tarsen::api {

void handleImageSources(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleImageSource(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }

}  // namespace tarsen::api
