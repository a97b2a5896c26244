/*
 * Ties a session cookie to a stored user and a request to a stored project. currentUser and
 * projectFromRequest return errors; require and requireProject wrap them, write the refusal
 * themselves and return nullopt, so a caller just returns.
 */
#include "api/frame.hpp"

#include <string>

#include "api/replies.hpp"
#include "store/store.hpp"

namespace tarsen::api {

Status Frame::setSession(ResponseWriter& w, int64_t user_id) {
  TRY_ASSIGN(std::string token, sessions_.Create(user_id));
  // Reached only once the session exists, as TRY_ASSIGN returns on error; Add keeps other
  // Set-Cookie headers on the reply.
  w.Header().Add("Set-Cookie", http::FormatSetCookie(sessionCookie(std::move(token))));
  return Ok();
}

Result<store::User> Frame::currentUser(const Request& r) {
  std::optional<std::string> token = r.Cookie(kSessionCookie);
  if (!token || token->empty()) return Err("missing session", ErrorKind::unauthenticated);
  std::optional<int64_t> user_id = sessions_.Lookup(*token);
  if (!user_id) return Err("invalid session", ErrorKind::unauthenticated);
  // Read from the store on each call, so a user disabled or given another role is seen as such
  // from the next request, even with an old session.
  TRY_ASSIGN(store::User user, store_.projects().GetUserByID(*user_id));
  if (user.disabled_at) return Err("user disabled", ErrorKind::unauthenticated);
  return user;
}

std::optional<store::User> Frame::require(ResponseWriter& w, const Request& r,
                                          std::string_view role) {
  Result<store::User> user = currentUser(r);
  if (!user) {
    writeErrorText(w, 401, "login required");
    return std::nullopt;
  }
  // Roles are compared for equality; none includes another.
  if (!role.empty() && user->role != role) {
    writeErrorText(w, 403, std::string(role) + " role required");
    return std::nullopt;
  }
  return std::move(*user);
}

Result<store::Project> Frame::projectFromRequest(const Request& r) {
  // A header of spaces only counts as absent and falls through to the query.
  std::string uid(TrimUnicodeSpace(r.Header(kProjectHeader)));
  if (uid.empty()) uid = std::string(TrimUnicodeSpace(r.Query(kProjectQuery)));
  if (uid.empty()) uid = std::string(store::kDefaultProjectUID);
  TRY_ASSIGN(store::Project project, store_.projects().GetProjectByUID(uid));
  if (project.deleted_at) return Err(store::ErrNotFound);
  return project;
}

std::optional<store::Project> Frame::requireProject(ResponseWriter& w, const Request& r) {
  Result<store::Project> project = projectFromRequest(r);
  if (!project) {
    writeError(w, 404, project.error());
    return std::nullopt;
  }
  return std::move(*project);
}

}  // namespace tarsen::api
