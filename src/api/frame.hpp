// The frame every handler stands in: who is signed in (the session table and
// its cookie), what role they hold, and which project a request names. The
// frame reads users and projects from the store it was given; what else a
// handler needs it receives beside the frame (handler.hpp).
//
// Threads: handlers call the frame from their connections' threads, many at
// once. It keeps no state of its own but the session table, which guards
// itself; its lock is held for one table operation and takes no other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/sessions.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "store/projects.hpp"

namespace tarsen::store {
class Store;
}

namespace tarsen::api {

inline constexpr std::string_view kProjectHeader = "X-Tarsen-Project-Uid";
inline constexpr std::string_view kProjectQuery = "project_uid";

class Frame {
 public:
  // Starts with no sessions. The store must outlive the frame.
  explicit Frame(store::Store& store) : store_(store) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Makes a new session for the user and sets its cookie on the reply.
  Status setSession(http::ResponseWriter& w, int64_t user_id);
  // "missing session", "invalid session", the store's error, "user disabled".
  Result<store::User> currentUser(const http::Request& r);
  // The signed-in user, or nullopt after writing 401 {"error":"login
  // required"}, or, when `role` is not empty and differs, 403 {"error":"<role>
  // role required"}.
  std::optional<store::User> require(http::ResponseWriter& w, const http::Request& r,
                                     std::string_view role = "");
  // The project named by the X-Tarsen-Project-Uid header, else the project_uid
  // query parameter, else "default"; a deleted one is ErrNotFound.
  Result<store::Project> projectFromRequest(const http::Request& r);
  // The same, or nullopt after answering 404 with the error.
  std::optional<store::Project> requireProject(http::ResponseWriter& w, const http::Request& r);

  SessionTable& sessions() { return sessions_; }

 private:
  store::Store& store_;
  SessionTable sessions_;
};

}  // namespace tarsen::api
