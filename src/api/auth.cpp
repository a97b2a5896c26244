// First-administrator setup (from the environment at start-up or once through
// the console), sign-in, sign-out and the signed-in user.
#include <cstdlib>

#include "api/server.hpp"
#include "security/password.hpp"

namespace tarsen::api {
namespace {

constexpr size_t kMinPasswordBytes = 8;
constexpr std::string_view kCredentialsRule =
    "username is required and password must be at least 8 characters";

struct loginRequest {
  static constexpr std::string_view kJSONName = "loginRequest";
  std::string username;
  std::string password;
  void readFields(json::FieldReader& f) {
    f.String("username", username).String("password", password);
  }
};

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Status Server::BootstrapAdmin() {
  std::lock_guard lock(admin_mu_);
  TRY_ASSIGN(int64_t count, store_.CountUsers());
  if (count > 0) return Ok();
  std::string username = envValue("TARSEN_CLUSTERD_ADMIN_USER");
  std::string password = envValue("TARSEN_CLUSTERD_ADMIN_PASSWORD");
  if (username.empty() || password.empty()) return Ok();
  TRY_ASSIGN(std::string hash, security::HashPassword(password));
  TRY(store_.CreateUser(username, hash, store::kRoleAdmin));
  return Ok();
}

void Server::handleSetupStatus(ResponseWriter& w, const Request& r) {
  if (r.method != "GET") {
    methodNotAllowed(w);
    return;
  }
  Result<int64_t> count = store_.CountUsers();
  if (!count) {
    writeError(w, 500, count.error());
    return;
  }
  writeJSON(w, 200, json::object{{"setup_required", *count == 0}});
}

void Server::handleSetup(ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  // Two first setups at once must not both create an administrator.
  std::lock_guard lock(admin_mu_);
  Result<int64_t> count = store_.CountUsers();
  if (!count) {
    writeError(w, 500, count.error());
    return;
  }
  if (*count > 0) {
    writeErrorText(w, 409, "setup has already been completed");
    return;
  }
  loginRequest req;
  if (!decode(w, r, req)) return;
  if (trimSpace(req.username).empty() || req.password.size() < kMinPasswordBytes) {
    writeErrorText(w, 400, kCredentialsRule);
    return;
  }
  Result<std::string> hash = security::HashPassword(req.password);
  if (!hash) {
    writeError(w, 500, hash.error());
    return;
  }
  Result<store::User> user = store_.CreateUser(req.username, *hash, store::kRoleAdmin);
  if (!user) {
    writeError(w, 500, user.error());
    return;
  }
  if (Status st = setSession(w, user->id); !st) {
    writeError(w, 500, st.error());
    return;
  }
  writeJSON(w, 201, publicUser(*user));
}

void Server::handleLogin(ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  loginRequest req;
  if (!decode(w, r, req)) return;
  Result<store::User> user = store_.GetUserByUsername(req.username);
  // One answer for every failure, so the reply does not tell which it was.
  if (!user || user->disabled_at || !security::VerifyPassword(user->password_hash, req.password)) {
    writeErrorText(w, 401, "invalid username or password");
    return;
  }
  if (Status st = setSession(w, user->id); !st) {
    writeError(w, 500, st.error());
    return;
  }
  writeJSON(w, 200, publicUser(*user));
}

void Server::handleLogout(ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  if (std::optional<std::string> token = r.Cookie(kSessionCookie)) {
    std::lock_guard lock(mu_);
    sessions_.erase(*token);
  }
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.path = "/";
  c.max_age = -1;
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::lax;
  w.Header().Add("Set-Cookie", http::FormatSetCookie(c));
  writeJSON(w, 200, okResponse());
}

void Server::handleMe(ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = require(w, r);
  if (!user) return;
  writeJSON(w, 200, publicUser(*user));
}

}  // namespace tarsen::api
