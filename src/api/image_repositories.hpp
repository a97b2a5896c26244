// /api/image-service/...: image registry services, their install targets,
// disk probe, install, services, image listing and terminal.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleImageServiceRepositories(Server& s, ResponseWriter& w, const Request& r);
void handleImageServiceRepository(Server& s, ResponseWriter& w, const Request& r);
void handleImageServiceDisks(Server& s, ResponseWriter& w, const Request& r);
void handleImageServiceInstall(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
