// Not built yet: every route of this resource answers the plain-text 404, like
// a path nobody serves.
#include "api/image_repositories.hpp"

namespace tarsen::api {

void handleImageServiceRepositories(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleImageServiceRepository(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleImageServiceDisks(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }
void handleImageServiceInstall(Server&, ResponseWriter& w, const Request&) { notFoundText(w); }

}  // namespace tarsen::api
