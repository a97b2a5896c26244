// /api/setup/status, /api/setup, /api/auth/login, /api/auth/logout and
// /api/me: first-administrator setup (from the environment at start-up, see
// bootstrapAdmin, or once through the console), sign-in, sign-out and the
// signed-in user. Handlers run on connection threads; they share only the
// store, the frame's session table and the administrators' lock.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/handler.hpp"
#include "platform/error.hpp"

namespace tarsen::api {

// The shortest password a user may be given, in bytes.
inline constexpr size_t kMinPasswordBytes = 8;
// The answer to a blank user name or a short password.
inline constexpr std::string_view kCredentialsRule =
    "username is required and password must be at least 8 characters";

// Creates the first administrator from TARSEN_CLUSTERD_ADMIN_USER and
// TARSEN_CLUSTERD_ADMIN_PASSWORD when the user table is empty and both are
// set. Errors are the store's or the hash's.
Status bootstrapAdmin(store::Store& store, AdminMutex& admin_mu);

void handleSetupStatus(store::Store& store, ResponseWriter& w, const Request& r);
void handleSetup(Frame& f, store::Store& store, AdminMutex& admin_mu, ResponseWriter& w,
                 const Request& r);
void handleLogin(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);
void handleLogout(Frame& f, ResponseWriter& w, const Request& r);
void handleMe(Frame& f, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
