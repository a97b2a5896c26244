// Not built yet: every route of this resource answers the plain-text 404, like
// a path nobody serves.
#include "api/images.hpp"

namespace tarsen::api {

void handleImages(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleImage(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleImageBuilds(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleImageBuild(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }

}  // namespace tarsen::api
