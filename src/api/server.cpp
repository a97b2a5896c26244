#include "api/server.hpp"

#include <fmt/format.h>

#include "platform/json_write.hpp"
#include "platform/time.hpp"
#include "store/projects.hpp"

namespace tarsen::api {

Server::Server(store::Store& store, runner::Runner* runner, fellwick::Client fellwick,
               config::Config cfg, const WebFS* web_fs)
    : store_(store),
      runner_(runner),
      fellwick_(std::move(fellwick)),
      cfg_(std::move(cfg)),
      web_fs_(web_fs),
      secrets_(cfg_.data_dir),
      stream_reads_(store.readerCount() / 2) {}

// ---- sessions, roles, projects ----

Status Server::setSession(ResponseWriter& w, int64_t user_id) {
  TRY_ASSIGN(std::string token, sessions_.Create(user_id));
  w.Header().Add("Set-Cookie", http::FormatSetCookie(sessionCookie(std::move(token))));
  return Ok();
}

Result<store::User> Server::currentUser(const Request& r) {
  std::optional<std::string> token = r.Cookie(kSessionCookie);
  if (!token || token->empty()) return Err("missing session", ErrorKind::unauthenticated);
  std::optional<int64_t> user_id = sessions_.Lookup(*token);
  if (!user_id) return Err("invalid session", ErrorKind::unauthenticated);
  TRY_ASSIGN(store::User user, store_.projects().GetUserByID(*user_id));
  if (user.disabled_at) return Err("user disabled", ErrorKind::unauthenticated);
  return user;
}

std::optional<store::User> Server::require(ResponseWriter& w, const Request& r,
                                           std::string_view role) {
  Result<store::User> user = currentUser(r);
  if (!user) {
    writeErrorText(w, 401, "login required");
    return std::nullopt;
  }
  if (!role.empty() && user->role != role) {
    writeErrorText(w, 403, std::string(role) + " role required");
    return std::nullopt;
  }
  return std::move(*user);
}

Result<store::Project> Server::projectFromRequest(const Request& r) {
  std::string uid(TrimUnicodeSpace(r.Header(kProjectHeader)));
  if (uid.empty()) uid = std::string(TrimUnicodeSpace(r.Query(kProjectQuery)));
  if (uid.empty()) uid = std::string(store::kDefaultProjectUID);
  TRY_ASSIGN(store::Project project, store_.projects().GetProjectByUID(uid));
  if (project.deleted_at) return Err(store::ErrNotFound);
  return project;
}

std::optional<store::Project> Server::requireProject(ResponseWriter& w, const Request& r) {
  Result<store::Project> project = projectFromRequest(r);
  if (!project) {
    writeError(w, 404, project.error());
    return std::nullopt;
  }
  return std::move(*project);
}

// ---- replies ----

namespace {

template <class Json>
void writeJSONReply(ResponseWriter& w, int status, const Json& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = json::Serialize(v, 1);
  text.push_back('\n');
  w.WriteOwned(std::move(text));
}

}  // namespace

void writeJSON(ResponseWriter& w, int status, const json::value& v) {
  writeJSONReply(w, status, v);
}
void writeJSON(ResponseWriter& w, int status, const json::array& a) {
  writeJSONReply(w, status, a);
}
void writeJSON(ResponseWriter& w, int status, const json::object& o) {
  writeJSONReply(w, status, o);
}

json::value errorResponse(std::string_view message) {
  return json::object{{"error", json::ValidUTF8(message)}};
}

json::value okResponse() { return json::object{{"ok", true}}; }

void writeError(ResponseWriter& w, const Error& err) { writeError(w, httpStatusFor(err), err); }

void writeError(ResponseWriter& w, int status, const Error& err) {
  writeJSON(w, status, errorResponse(err.text()));
}

bool withinTextBounds(ResponseWriter& w, std::initializer_list<BoundedText> fields) {
  if (Status st = checkTextBounds(fields); !st) {
    writeError(w, 400, st.error());
    return false;
  }
  return true;
}

void writeErrorText(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, errorResponse(message));
}

void methodNotAllowed(ResponseWriter& w) { writeErrorText(w, 405, "method not allowed"); }

void notFoundText(ResponseWriter& w) { http::NotFound(w); }

// ---- request bodies ----

std::optional<json::value> decodeValue(ResponseWriter& w, const Request& r) {
  if (r.body_error) {
    writeErrorText(w, 400, "invalid json: " + *r.body_error);
    return std::nullopt;
  }
  Result<json::value> v = json::DecodeFirst(r.body);
  if (!v) {
    writeErrorText(w, 400, "invalid json: " + v.error().text());
    return std::nullopt;
  }
  return std::move(*v);
}

http::Headers& NilWriter::Header() {
  scratch_ = http::Headers();
  return scratch_;
}

// ---- small helpers ----

json::value publicUser(const store::User& u) {
  json::object o;
  o["created_at"] = FormatRFC3339(u.created_at);
  if (u.disabled_at) {
    o["disabled_at"] = FormatRFC3339(*u.disabled_at);
  } else {
    o["disabled_at"] = nullptr;
  }
  o["id"] = u.id;
  o["role"] = u.role;
  o["username"] = u.username;
  return o;
}

std::string defaultString(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

int64_t defaultInt(int64_t value, int64_t fallback) { return value == 0 ? fallback : value; }

Result<std::string> decodeSegment(std::string_view segment) { return http::PathUnescape(segment); }

}  // namespace tarsen::api
