#include "api/server.hpp"

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "platform/json_write.hpp"
#include "platform/time.hpp"
#include "security/password.hpp"

namespace tarsen::api {

Server::Server(store::Store& store, runner::Runner* runner, fellwick::Client fellwick,
               config::Config cfg, const WebFS* web_fs)
    : store_(store),
      runner_(runner),
      fellwick_(std::move(fellwick)),
      cfg_(std::move(cfg)),
      web_fs_(web_fs) {
  auto box = security::NewSecretBox(cfg_.data_dir);
  if (box) secret_ = std::make_shared<const security::SecretBox>(std::move(*box));
}

// ---- sessions, roles, projects ----

Status Server::setSession(ResponseWriter& w, int64_t user_id) {
  TRY_ASSIGN(std::string token, security::RandomToken(kSessionTokenBytes));
  {
    std::lock_guard lock(mu_);
    sessions_[token] = user_id;
  }
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = token;
  c.path = "/";
  c.http_only = true;
  c.same_site = http::Cookie::SameSite::lax;
  w.Header().Add("Set-Cookie", http::FormatSetCookie(c));
  return Ok();
}

Result<store::User> Server::currentUser(const Request& r) {
  std::optional<std::string> token = r.Cookie(kSessionCookie);
  if (!token || token->empty()) return Err("missing session", ErrorKind::unauthenticated);
  int64_t user_id = 0;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(*token);
    if (it == sessions_.end()) return Err("invalid session", ErrorKind::unauthenticated);
    user_id = it->second;
  }
  TRY_ASSIGN(store::User user, store_.GetUserByID(user_id));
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
  std::string uid(trimSpace(r.Header(kProjectHeader)));
  if (uid.empty()) uid = std::string(trimSpace(r.Query(kProjectQuery)));
  if (uid.empty()) uid = std::string(store::kDefaultProjectUID);
  TRY_ASSIGN(store::Project project, store_.GetProjectByUID(uid));
  if (project.deleted_at) return Err(store::ErrNotFound);
  return project;
}

// ---- credentials at rest ----

Result<std::shared_ptr<const security::SecretBox>> Server::ensureSecret() {
  std::lock_guard lock(secret_mu_);
  if (secret_) return secret_;
  TRY_ASSIGN(security::SecretBox box, security::NewSecretBox(cfg_.data_dir));
  secret_ = std::make_shared<const security::SecretBox>(std::move(box));
  return secret_;
}

Result<std::string> Server::encryptSecret(std::string_view plain) {
  if (trimSpace(plain).empty()) return std::string();
  TRY_ASSIGN(auto box, ensureSecret());
  return box->Encrypt(plain);
}

Result<std::string> Server::decryptSecret(std::string_view sealed) {
  if (trimSpace(sealed).empty()) return std::string();
  TRY_ASSIGN(auto box, ensureSecret());
  return box->Decrypt(sealed);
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

void writeError(ResponseWriter& w, int status, const Error& err) {
  writeJSON(w, status, errorResponse(err.text()));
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

Result<int64_t> parseInt64(std::string_view text) {
  auto syntax = [&] {
    return Err(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", json::Quote(text)),
               ErrorKind::invalid);
  };
  if (text.empty()) return syntax();
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
  }
  // Accumulate as a negative number so that the minimum value fits.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
      return Err(fmt::format("strconv.ParseInt: parsing {}: value out of range", json::Quote(text)),
                 ErrorKind::invalid);
    }
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) {
      return Err(fmt::format("strconv.ParseInt: parsing {}: value out of range", json::Quote(text)),
                 ErrorKind::invalid);
    }
    v = -v;
  }
  return v;
}

Result<int64_t> parsePathID(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  path = path.substr(0, path.find('/'));
  return parseInt64(path);
}

std::string joinURLPath(std::string_view base, std::string_view suffix) {
  base = trimSpace(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += suffix;
  return out;
}

std::string slugUID(std::string_view value) {
  std::string out;
  bool dash = false;
  for (char c : trimSpace(value)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !out.empty()) out.push_back('-');
      dash = false;
      out.push_back(c);
    } else {
      dash = true;
    }
  }
  return out;
}

std::vector<std::string> splitPath(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  std::vector<std::string> parts;
  while (true) {
    size_t slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

Result<std::string> decodeSegment(std::string_view segment) { return http::PathUnescape(segment); }

std::string_view trimSpace(std::string_view s) {
  // The white space of Unicode, as UTF-8: ASCII blanks, U+0085, U+00A0,
  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  auto lead = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 2 && c == 0xC2) {
      unsigned char d = static_cast<unsigned char>(t[1]);
      if (d == 0x85 || d == 0xA0) return 2;
    }
    if (t.size() >= 3) {
      unsigned char d = static_cast<unsigned char>(t[1]);
      unsigned char e = static_cast<unsigned char>(t[2]);
      if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;
      if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
      if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;
      if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;
    }
    return 0;
  };
  auto trail = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (t.size() >= 2 && static_cast<unsigned char>(t[t.size() - 2]) == 0xC2 &&
        (c == 0x85 || c == 0xA0)) {
      return 2;
    }
    if (t.size() >= 3) {
      unsigned char a = static_cast<unsigned char>(t[t.size() - 3]);
      unsigned char b = static_cast<unsigned char>(t[t.size() - 2]);
      if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
      if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
      if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
      if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    }
    return 0;
  };
  while (size_t n = lead(s)) s.remove_prefix(n);
  while (size_t n = trail(s)) s.remove_suffix(n);
  return s;
}

}  // namespace tarsen::api
