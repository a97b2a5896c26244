// /api/setup/status, /api/setup, /api/auth/login, /api/auth/logout and
// /api/me: first-administrator setup (from the environment at start-up, see
// Server::BootstrapAdmin, or once through the console), sign-in, sign-out and
// the signed-in user. Handlers run on connection threads; they share only the
// store, the session table and the administrators' lock.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/server.hpp"

namespace tarsen::api {

// The shortest password a user may be given, in bytes.
inline constexpr size_t kMinPasswordBytes = 8;
// The answer to a blank user name or a short password.
inline constexpr std::string_view kCredentialsRule =
    "username is required and password must be at least 8 characters";

void handleSetupStatus(Server& s, ResponseWriter& w, const Request& r);
void handleSetup(Server& s, ResponseWriter& w, const Request& r);
void handleLogin(Server& s, ResponseWriter& w, const Request& r);
void handleLogout(Server& s, ResponseWriter& w, const Request& r);
void handleMe(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
