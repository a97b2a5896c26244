// /api/users and /api/users/{id}: listing, creation, role changes and
// disabling, for administrators. Users are never removed, and the last
// enabled administrator can be neither demoted nor disabled, so that someone
// can always administer the system. Handlers run on connection threads; role
// changes and disabling hold the server's administrators' lock.
#pragma once

#include "api/handler.hpp"
#include "api/path_pattern.hpp"

namespace tarsen::api {

void handleUsers(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);
inline constexpr std::string_view kUsersPrefix = "/api/users/";

struct UserScope {
  int64_t id = 0;
};
// Everything under /api/users/: Admin only; the whole rest of the path is the
// id, then the user route table (routes.cpp) picks by method.
Opened<UserScope> handleUser(Frame& f, ResponseWriter& w, const Request& r);
// PATCH (role) and DELETE (disable) /api/users/{id}.
void changeUser(store::Store& store, AdminMutex& admins, ResponseWriter& w, const Request& r,
                const UserScope& scope);
const SubtreeTable<UserScope>& userRoutes();

}  // namespace tarsen::api
