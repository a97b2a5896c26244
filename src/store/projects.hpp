// Projects and users: the records, their JSON form and the project-id rule
// that clusters, tasks and image repositories share. The queries are methods
// of Store (store.hpp), implemented in projects.cpp.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tarsen::store
