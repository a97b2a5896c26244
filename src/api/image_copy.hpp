// /api/images/copy and /api/image-copy-tasks/{id}/...: image copies run as
// detached jobs on the maintenance node.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleImageCopy(Server& s, ResponseWriter& w, const Request& r);
void handleImageCopyTask(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
