// /api/image-sources[/{id}/...]: registry sources and their synced catalogs.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleImageSources(Server& s, ResponseWriter& w, const Request& r);
void handleImageSource(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
