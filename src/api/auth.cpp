/*
 * Creates the first administrator and exchanges passwords for sessions. Both ways of creating that
 * administrator hold the same lock from the user count to the write, so the second to arrive sees
 * the first one's user and stops. The handlers check what they are sent in order, and each failed
 * check ends the request at once. Where a session starts or ends, its cookie is dealt with before
 * the JSON body is written, because headers have to precede the body.
 */
#include "api/auth.hpp"

#include <cstdlib>

#include "api/admin_mutex.hpp"
#include "api/frame.hpp"
#include "api/replies.hpp"
#include "security/password.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"

namespace tarsen::api {
namespace {

// Body of both setup and sign-in. Only handleSetup applies the blank-name and length rules; at
// sign-in such values just fail to match.
struct loginRequest {
  static constexpr std::string_view kJSONName = "loginRequest";
  std::string username;
  std::string password;
  void readFields(json::FieldReader& f) {
    f.String("username", username).String("password", password);
  }
};

// A well-formed hash that no password matches, with the iteration count of
// real ones: signing in as an unknown or disabled user verifies against it,
// so that the reply takes as long as a wrong password for a real user and
// does not tell which names exist.
const std::string& dummyPasswordHash() {
  // Built on the first call only; C++ makes connection threads that arrive together wait for that
  // one initialisation.
  static const std::string hash = std::string(security::kHashScheme) + "$" +
                                  std::to_string(security::kHashIterations) + "$" +
                                  std::string(22, 'A') + "$" + std::string(43, 'A');
  return hash;
}

std::string envValue(const char* name) {
  // Constructing a string from a null pointer is undefined, so an unset variable becomes empty,
  // which bootstrapAdmin treats as not set.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Status bootstrapAdmin(store::Store& store, AdminMutex& admin_mu) {
  std::lock_guard lock(admin_mu);
  TRY_ASSIGN(int64_t count, store.projects().CountUsers());
  if (count > 0) return Ok();
  std::string username = envValue("TARSEN_CLUSTERD_ADMIN_USER");
  std::string password = envValue("TARSEN_CLUSTERD_ADMIN_PASSWORD");
  // With only one of the two set, start-up goes on without a user and setup stays open in the
  // console.
  if (username.empty() || password.empty()) return Ok();
  TRY_ASSIGN(std::string hash, security::HashPassword(password));
  TRY(store.projects().CreateUser(username, hash, store::kRoleAdmin));
  return Ok();
}

void handleSetupStatus(store::Store& store, ResponseWriter& w, const Request& r) {
  if (r.method != "GET") {
    methodNotAllowed(w);
    return;
  }
  // Read without the lock, so this is only a snapshot; handleSetup counts again under it before
  // creating anyone.
  Result<int64_t> count = store.projects().CountUsers();
  if (!count) {
    writeError(w, count.error());
    return;
  }
  writeJSON(w, 200, json::object{{"setup_required", *count == 0}});
}

void handleSetup(Frame& f, store::Store& store, AdminMutex& admin_mu, ResponseWriter& w,
                 const Request& r) {
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  // Two first setups at once must not both create an administrator.
  std::lock_guard lock(admin_mu);
  Result<int64_t> count = store.projects().CountUsers();
  if (!count) {
    writeError(w, count.error());
    return;
  }
  // Tested before the body is decoded, so once a user exists the answer is 409 whatever was sent.
  if (*count > 0) {
    writeErrorText(w, 409, "setup has already been completed");
    return;
  }
  loginRequest req;
  if (!decode(w, r, req)) return;
  // Trimming serves the blank test only; the name is stored as sent, and handleLogin looks it up
  // as sent.
  if (TrimUnicodeSpace(req.username).empty() || req.password.size() < kMinPasswordBytes) {
    writeErrorText(w, 400, kCredentialsRule);
    return;
  }
  if (!withinTextBounds(w, {nameText("username", req.username)})) return;
  Result<std::string> hash = security::HashPassword(req.password);
  if (!hash) {
    writeError(w, hash.error());
    return;
  }
  Result<store::User> user = store.projects().CreateUser(req.username, *hash, store::kRoleAdmin);
  if (!user) {
    writeError(w, user.error());
    return;
  }
  // The user is already stored here. If the session fails, the caller gets an error but setup
  // counts as done, and the way in is handleLogin.
  if (Status st = f.setSession(w, user->id); !st) {
    writeError(w, st.error());
    return;
  }
  writeJSON(w, 201, publicUser(*user));
}

void handleLogin(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  loginRequest req;
  if (!decode(w, r, req)) return;
  Result<store::User> user = store.projects().GetUserByUsername(req.username);
  // One answer, and the same work, for every failure, so the reply does not
  // tell which it was.
  const bool usable = user && !user->disabled_at;
  // Computed before the test below, not inside it, where || would skip the hashing for an unusable
  // user.
  const bool verified =
      security::VerifyPassword(usable ? user->password_hash : dummyPasswordHash(), req.password);
  if (!usable || !verified) {
    writeErrorText(w, 401, "invalid username or password");
    return;
  }
  if (Status st = f.setSession(w, user->id); !st) {
    writeError(w, st.error());
    return;
  }
  writeJSON(w, 200, publicUser(*user));
}

void handleLogout(Frame& f, ResponseWriter& w, const Request& r) {
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  if (std::optional<std::string> token = r.Cookie(kSessionCookie)) f.sessions().Drop(*token);
  // Sent even when the request carried no session cookie, so signing out twice gives the same
  // answer.
  w.Header().Add("Set-Cookie", http::FormatSetCookie(expiredSessionCookie()));
  writeJSON(w, 200, okResponse());
}

void handleMe(Frame& f, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  writeJSON(w, 200, publicUser(*user));
}

}  // namespace tarsen::api
