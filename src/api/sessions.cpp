/*
 * Issues, looks up and drops session tokens under one mutex, and builds the cookies that set and
 * clear them.
 */
#include "api/sessions.hpp"

#include "security/password.hpp"

namespace tarsen::api {

Result<std::string> SessionTable::Create(int64_t user_id) {
  TRY_ASSIGN(std::string token, security::RandomToken(kSessionTokenBytes));
  // Locked only once the token is drawn, so a failing random source leaves the table untouched and
  // holds up no lookup.
  std::lock_guard lock(mu_);
  sessions_[token] = user_id;
  return token;
}

std::optional<int64_t> SessionTable::Lookup(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(token));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionTable::Drop(std::string_view token) {
  std::lock_guard lock(mu_);
  sessions_.erase(std::string(token));
}

http::Cookie sessionCookie(std::string token) {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = std::move(token);
  // Assigned as a string, not a literal: g++ 12 at -O3 reports a false
  // -Wrestrict overlap inside basic_string::assign(const char*).
  c.path = std::string("/");
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::lax;
  return c;
}

http::Cookie expiredSessionCookie() {
  // A browser replaces a cookie only when name and path match, so this starts from the sign-in
  // cookie.
  http::Cookie c = sessionCookie("");
  c.max_age = -1;
  return c;
}

}  // namespace tarsen::api
