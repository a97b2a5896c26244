// /api/projects and /api/projects/{uid}[/archive|/restore]: every signed-in
// user may list projects; administrators create, read one, update, archive,
// restore and (softly) delete them. Handlers run on connection threads and
// share only the store.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleProjects(Server& s, ResponseWriter& w, const Request& r);
void handleProject(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
