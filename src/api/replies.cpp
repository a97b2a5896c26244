/*
 * Turns values, errors and fixed messages into HTTP replies, and request bodies into JSON values.
 * Error replies funnel through errorResponse and writeJSON into one template, so they share one
 * shape and one order of writes; only the plain 404 goes around it.
 */
#include "api/replies.hpp"

#include "api/error_status.hpp"
#include "platform/json_write.hpp"
#include "platform/time.hpp"
#include "store/projects.hpp"

namespace tarsen::api {

// ---- replies ----

namespace {

// The content type must be set before the status: CodingWriter decides in WriteHeader, from that
// header, whether to hold the reply for tagging and compression. Set later, the reply would pass
// through without either.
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
  // Messages can quote bytes from the request, and JSON text has to be valid UTF-8.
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
  // A body that failed to arrive is refused before parsing, since the part held could still decode
  // as a complete value.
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

// The reference is to a member, so it outlives the call, but the next call empties whatever was
// set through it.
http::Headers& NilWriter::Header() {
  scratch_ = http::Headers();
  return scratch_;
}

// ---- small helpers ----

json::value publicUser(const store::User& u) {
  // Keys are added in alphabetical order because the JSON writer leaves sorting to its caller; a
  // new field belongs at its sorted place.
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

// Only an empty value counts as missing; a single space is kept.
std::string defaultString(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

// An explicit zero cannot be told from a missing number: with fallback 5, 0 gives 5 while -1 stays
// -1.
int64_t defaultInt(int64_t value, int64_t fallback) { return value == 0 ? fallback : value; }

Result<std::string> decodeSegment(std::string_view segment) { return http::PathUnescape(segment); }

}  // namespace tarsen::api
