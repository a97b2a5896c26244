// Not built yet: every route of this resource answers the plain-text 404, like
// a path nobody serves.
#include "api/image_copy.hpp"

namespace tarsen::api {

void handleImageCopy(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleImageCopyTask(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }

}  // namespace tarsen::api
