/*
 * Lists and creates users, and changes the role of one user or disables it, for administrators.
 * handleUsers answers the collection itself; handleUser checks the caller and the id, then returns
 * the matched route with the UserScope that changeUser works from. changeUser holds the AdminMutex
 * from reading the users to writing the change, so the count of enabled administrators it decides
 * by stays valid among holders of that mutex.
 */
#include "api/users.hpp"

#include "api/admin_mutex.hpp"
#include "api/auth.hpp"
#include "api/frame.hpp"
#include "platform/text_bounds.hpp"
#include "security/password.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"

namespace tarsen::api {
namespace {

struct userCreateRequest {
  static constexpr std::string_view kJSONName = "userCreateRequest";
  std::string username;
  std::string password;
  std::string role;
  void readFields(json::FieldReader& f) {
    f.String("username", username).String("password", password).String("role", role);
  }
};

struct userRoleRequest {
  static constexpr std::string_view kJSONName = "userRoleRequest";
  std::string role;
  void readFields(json::FieldReader& f) { f.String("role", role); }
};

bool validRole(std::string_view role) {
  return role == store::kRoleAdmin || role == store::kRoleView;
}

// A disabled administrator does not count, so demoting one is never held back by the
// last-administrator rule.
bool isEnabledAdmin(const store::User& u) { return u.role == store::kRoleAdmin && !u.disabled_at; }

}  // namespace

void handleUsers(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r, store::kRoleAdmin)) return;
  if (r.method == "GET") {
    Result<std::vector<store::User>> users = store.projects().ListUsers();
    if (!users) {
      writeError(w, users.error());
      return;
    }
    json::array out;
    for (const store::User& u : *users) out.push_back(publicUser(u));
    writeJSON(w, 200, out);
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  userCreateRequest req;
  if (!decode(w, r, req)) return;
  // Filled in before validRole, so a request that names no role creates a View user instead of
  // getting a 400.
  if (req.role.empty()) req.role = store::kRoleView;
  if (!validRole(req.role)) {
    writeErrorText(w, 400, "role must be Admin or View");
    return;
  }
  // The password is measured in bytes: four characters of three UTF-8 bytes each count as 12.
  if (req.username.empty() || req.password.size() < kMinPasswordBytes) {
    writeErrorText(w, 400, kCredentialsRule);
    return;
  }
  if (!withinTextBounds(w, {nameText("username", req.username)})) return;
  // Hashed only after the cheaper checks have passed; the store receives the hash, not the
  // password.
  Result<std::string> hash = security::HashPassword(req.password);
  if (!hash) {
    writeError(w, hash.error());
    return;
  }
  Result<store::User> user = store.projects().CreateUser(req.username, *hash, req.role);
  if (!user) {
    // Any refused create answers 400 (a duplicate name, a role the table refuses, the database).
    writeError(w, 400, user.error());
    return;
  }
  writeJSON(w, 201, publicUser(*user));
}

Opened<UserScope> handleUser(Frame& f, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r, store::kRoleAdmin)) return std::nullopt;
  SubtreeMatch<UserScope> m =
      matchSubtree(userRoutes(), rawParts(subtreeRest(r.path, kUsersPrefix)));
  Result<int64_t> id = parseInt64(m.arg("id"));
  if (!id) {
    writeErrorText(w, 400, "invalid user id");
    return std::nullopt;
  }
  // The id was read out of m before this move and must stay so.
  return SubtreeOpening<UserScope>{std::move(m), UserScope{*id}};
}

void changeUser(store::Store& store, AdminMutex& admins, ResponseWriter& w, const Request& r,
                const UserScope& scope) {
  // For DELETE the role stays empty, as no body is decoded.
  userRoleRequest req;
  if (r.method == "PATCH") {
    if (!decode(w, r, req)) return;
    if (!validRole(req.role)) {
      writeErrorText(w, 400, "role must be Admin or View");
      return;
    }
  }
  // The check of the remaining administrators and the change go together.
  std::lock_guard lock(admins);
  // Read under the lock: with two enabled administrators, two requests demoting one each could
  // otherwise both count 2 and leave none.
  Result<std::vector<store::User>> users = store.projects().ListUsers();
  if (!users) {
    writeError(w, users.error());
    return;
  }
  // Points into *users, which must stay unchanged while target is in use.
  const store::User* target = nullptr;
  int enabled_admins = 0;
  for (const store::User& u : *users) {
    if (u.id == scope.id) target = &u;
    if (isEnabledAdmin(u)) ++enabled_admins;
  }
  // An id without a user changes nothing and still answers ok.
  bool removes_admin = target != nullptr && isEnabledAdmin(*target) &&
                       (r.method == "DELETE" || req.role != store::kRoleAdmin);
  if (removes_admin && enabled_admins <= 1) {
    writeErrorText(w, 409,
                   r.method == "DELETE" ? "the last enabled administrator cannot be disabled"
                                        : "the last enabled administrator cannot be demoted");
    return;
  }
  // Every method but PATCH disables the user here, so the route must admit only PATCH and DELETE.
  Status st = r.method == "PATCH" ? store.projects().UpdateUserRole(scope.id, req.role)
                                  : store.projects().DisableUser(scope.id);
  if (!st) {
    writeError(w, st.error());
    return;
  }
  writeJSON(w, 200, okResponse());
}

}  // namespace tarsen::api
