// /api/users and /api/users/{id}: listing, creation, role changes and
// disabling, for administrators. Users are never removed, and the last
// enabled administrator can be neither demoted nor disabled, so that someone
// can always administer the system. Handlers run on connection threads; role
// changes and disabling hold the server's administrators' lock.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleUsers(Server& s, ResponseWriter& w, const Request& r);
void handleUser(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
