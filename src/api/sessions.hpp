// The session table: random tokens, carried in the session cookie, mapped to
// the signed-in user's id. Sessions live in memory only, so a restart signs
// everyone out. Thread-safe: one mutex, held for one map operation at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tarsen::api {

inline constexpr std::string_view kSessionCookie = "tarsen_clusterd_session";
inline constexpr size_t kSessionTokenBytes = 32;

class SessionTable {
 public:
  // A fresh token for the user; the error is the random source's.
  Result<std::string> Create(int64_t user_id);
  // The user id of a live session.
  std::optional<int64_t> Lookup(std::string_view token) const;
  // Forgets the token; an unknown one is no error.
  void Drop(std::string_view token);

 private:
  // Guards sessions_; taken alone.
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> sessions_;
};

// The session cookie carrying `token`: path "/", HttpOnly, SameSite=Lax.
http::Cookie sessionCookie(std::string token);
// The same cookie emptied and expired, for signing out.
http::Cookie expiredSessionCookie();

}  // namespace tarsen::api
