// /api/images[/{id}] and /api/image-builds[/{id}]: image and build records.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleImages(Server& s, ResponseWriter& w, const Request& r);
void handleImage(Server& s, ResponseWriter& w, const Request& r);
void handleImageBuilds(Server& s, ResponseWriter& w, const Request& r);
void handleImageBuild(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
