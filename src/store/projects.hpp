// Projects and users: the records, their JSON form and the project-id rule that
// clusters, tasks and image repositories share. The queries are methods of its
// room, Projects (Store::projects()), implemented in projects.cpp.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tarsen::store {

inline constexpr std::string_view kDefaultProjectUID = "default";
inline constexpr std::string_view kDefaultProjectName = "Default Project";
inline constexpr std::string_view kProjectActive = "active";
inline constexpr std::string_view kProjectArchived = "archived";
inline constexpr std::string_view kRoleAdmin = "Admin";
inline constexpr std::string_view kRoleView = "View";

struct Project {
  int64_t id = 0;
  std::string uid;
  std::string name;
  std::string description;
  std::string status;  // "active" or "archived"
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;  // set: deleted (and archived)
};

struct User {
  int64_t id = 0;
  std::string username;
  std::string password_hash;  // never serialised
  std::string role;           // "Admin" or "View"
  Time created_at{};
  std::optional<Time> disabled_at;
};

boost::json::value toJSON(const Project& p);
boost::json::value toJSON(const User& u);  // without the password hash

namespace internal {
class StoreParts;
}

// The projects room (Store::projects()): projects and users. Thread rules and
// errors: store.hpp.
class Projects {
 public:
  explicit Projects(internal::StoreParts& parts) : parts_(parts) {}
  Projects(const Projects&) = delete;
  Projects& operator=(const Projects&) = delete;

  // Ensures the default project row (recreating it if it vanished) and reads it.
  Result<Project> DefaultProject();
  // A positive id unchanged (not looked up); 0 or less: the default project's id.
  Result<int64_t> ProjectIDOrDefault(int64_t project_id);
  // Default project first, then updated_at newest first, then id highest first.
  Result<std::vector<Project>> ListProjects(bool include_deleted);
  Result<Project> CreateProject(std::string_view uid, std::string_view name,
                                std::string_view description);
  Result<Project> GetProjectByUID(std::string_view uid);  // deleted ones included
  // Not-deleted projects only; ErrNotFound otherwise.
  Result<Project> UpdateProject(std::string_view uid, std::string_view name,
                                std::string_view description);
  // "default project cannot be archived" for uid "default".
  Status ArchiveProject(std::string_view uid);
  Status RestoreProject(std::string_view uid);
  // Soft delete; "default project cannot be deleted" for uid "default".
  Status DeleteProject(std::string_view uid);

  Result<int64_t> CountUsers();
  Result<User> CreateUser(std::string_view username, std::string_view password_hash,
                          std::string_view role);
  Result<User> GetUserByUsername(std::string_view username);  // exact, case-sensitive
  Result<User> GetUserByID(int64_t id);
  Result<std::vector<User>> ListUsers();                     // by id
  Status DisableUser(int64_t id);                            // a missing id is no error
  Status UpdateUserRole(int64_t id, std::string_view role);  // a missing id is no error

 private:
  internal::StoreParts& parts_;
};

}  // namespace tarsen::store
