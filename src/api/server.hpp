// The API server: owns the shared parts (store, runner, installer client,
// settings, console files, sealed-credential store, session table) and the
// frame helpers every handler uses. A handler is a function of (Server&,
// writer, request); routes.cpp holds the route tables that say which pattern
// reaches which handler, down to every sub-path of every subtree. The rules
// the handlers call live below the API, in cluster/ (nodes, clusters,
// evaluation, statuses, logins and targets) and images/ (copy rules,
// registry catalogs); platform/ holds text bounds, quoting and the HTTP
// client handles.
//
// Where things live (one header and source per resource):
//   server.cpp        construction, the role gate, project selection, JSON
//                     replies and request bodies
//   error_status.hpp  the one mapping from an error's kind to its status
//   sessions.hpp/.cpp the session table and its cookie
//   routes.cpp        the route tables (the daemon's and one per subtree)
//                     and the security-header wrapper
//   path_pattern.hpp/.cpp  the patterns with path parameters those tables
//                     use, and how a subtree picks its rule
//   cluster_scope.hpp what the handlers under /api/clusters/{key} receive
//   stream_read_gate, view_caches  the stream readers' bound and the cached
//                     node views, task views and task lists
//   auth, users, projects, config_api, tasks (.hpp/.cpp each)
//   catalog.hpp/.cpp  AI card catalog, component catalog
//   maintenance.hpp/.cpp  /api/ssh/test and the maintenance-node refusal
//   clusters, single_cluster, nodes, components, settings, model_configs,
//   model_templates, image_sources, images, image_copy, image_repositories
//   (with image_repo_ops.cpp), console (.hpp/.cpp each)
//   reply_coding.hpp/.cpp  gzip and ETag revalidation of the JSON replies
// General text helpers (TrimUnicodeSpace, splitPath, parsePathID, slugUID, ...) are
// platform/strings'; they are named here so handlers call them unqualified.
//
// Threads: handlers run on their connections' threads, many at once. The
// session table and the secret box guard themselves; `admin_mu_` serialises
// first-administrator setup and changes to administrators, and is held across
// the whole of each: the user count, the password hashing, the store writes
// (which take the store's own lock) and, in first setup, the new session (the
// session table's lock). Nothing takes `admin_mu_` while holding another lock,
// so it always comes first; the session table's and the secret box's locks are
// held for their own operation only and take no other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/error_status.hpp"
#include "api/sessions.hpp"
#include "api/stream_read_gate.hpp"
#include "api/view_caches.hpp"
#include "config/config.hpp"
#include "fellwick/client.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "platform/text_bounds.hpp"
#include "security/secret_box.hpp"
#include "security/secrets.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"

namespace tarsen::store {
struct Cluster;
struct Node;
}  // namespace tarsen::store

namespace tarsen::runner {
class Runner;
}

namespace tarsen::api {

using http::Request;
using http::ResponseWriter;

inline constexpr std::string_view kProjectHeader = "X-Tarsen-Project-Uid";
inline constexpr std::string_view kProjectQuery = "project_uid";

// The embedded console file set; defined by the console's file handler.
struct WebFS;

class Server;
// A handler is a function of the server's shared parts and one request.
using HandlerFn = void (*)(Server&, ResponseWriter&, const Request&);

// One line of the route table: the pattern, the handler's name (for tests and
// diagnostics) and the handler.
struct Route {
  std::string_view pattern;
  std::string_view name;
  HandlerFn handler;
};
// Every route of the daemon, in the order they are registered.
const std::vector<Route>& routeTable();

class Server {
 public:
  // Copies the settings, tries to build the secret box from the data
  // directory (a failure leaves it absent, unreported) and starts with no
  // sessions. The store, the runner and the console files must outlive the
  // server; runner and web_fs may be null.
  Server(store::Store& store, runner::Runner* runner, fellwick::Client fellwick, config::Config cfg,
         const WebFS* web_fs = nullptr);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table behind jsonReplyCoding and sameOriginWrites, wrapped in
  // securityHeaders.
  http::Handler Handler();

  // Creates the first administrator from TARSEN_CLUSTERD_ADMIN_USER and
  // TARSEN_CLUSTERD_ADMIN_PASSWORD when the user table is empty and both are
  // set. Errors are the store's or the hash's. Defined in auth.cpp.
  Status BootstrapAdmin();

  // ---- sessions, roles, projects (server.cpp) ----

  // Makes a new session for the user and sets its cookie on the reply.
  Status setSession(ResponseWriter& w, int64_t user_id);
  // "missing session", "invalid session", the store's error, "user disabled".
  Result<store::User> currentUser(const Request& r);
  // The signed-in user, or nullopt after writing 401 {"error":"login
  // required"}, or, when `role` is not empty and differs, 403 {"error":"<role>
  // role required"}.
  std::optional<store::User> require(ResponseWriter& w, const Request& r,
                                     std::string_view role = "");
  // The project named by the X-Tarsen-Project-Uid header, else the project_uid
  // query parameter, else "default"; a deleted one is ErrNotFound.
  Result<store::Project> projectFromRequest(const Request& r);
  // The same, or nullopt after answering 404 with the error.
  std::optional<store::Project> requireProject(ResponseWriter& w, const Request& r);

  // ---- credentials at rest (secrets.hpp) ----

  // The sealed-credential store the cluster rules open passwords with.
  security::Secrets& secrets() { return secrets_; }
  // The secret box, created on first successful use and then shared.
  Result<std::shared_ptr<const security::SecretBox>> ensureSecret() { return secrets_.ensure(); }
  // Blank (after trimming) gives "" without touching the box.
  Result<std::string> encryptSecret(std::string_view plain) { return secrets_.encrypt(plain); }
  Result<std::string> decryptSecret(std::string_view sealed) { return secrets_.decrypt(sealed); }

  // ---- catalogs (catalog.cpp) ----

  // The AI card catalog in force: the stored ai_card_catalog dictionary when
  // it holds usable entries, else the configured accelerators, else the
  // built-in list.
  std::vector<config::AcceleratorConfig> loadAICardCatalog();

  // The shared parts, for the handlers' files.
  store::Store& store() { return store_; }
  runner::Runner* runner() { return runner_; }
  const fellwick::Client& fellwick() const { return fellwick_; }
  const config::Config& cfg() const { return cfg_; }
  const WebFS* webFS() const { return web_fs_; }
  SessionTable& sessions() { return sessions_; }
  // Held while the administrators are counted and changed together: the
  // first setup, role changes and disabling.
  std::mutex& adminMutex() { return admin_mu_; }
  // Bounds the event streams' reads of stored lines, and the log replies'
  // reads and encodings of their pages, to half the store's readers (at
  // least one), which leaves the rest free for the API.
  StreamReadGate& streamReads() { return stream_reads_; }
  // Rendered node views of cluster replies, views of finished tasks and
  // whole task lists (view_caches.hpp).
  NodeViewCache& nodeViews() { return node_views_; }
  TaskViewCache& taskViews() { return task_views_; }
  TaskListCache& taskLists() { return task_lists_; }

  // The quiet time after which a task log stream sends its ": ping"
  // keep-alive; kStreamPingInterval unless set (tests shorten it). Set it
  // before serving.
  void setStreamPingInterval(std::chrono::milliseconds every) { stream_ping_interval_ = every; }
  std::optional<std::chrono::milliseconds> streamPingInterval() const {
    return stream_ping_interval_;
  }

 private:
  store::Store& store_;
  runner::Runner* runner_;
  fellwick::Client fellwick_;
  config::Config cfg_;
  const WebFS* web_fs_;
  std::optional<std::chrono::milliseconds> stream_ping_interval_;

  security::Secrets secrets_;
  SessionTable sessions_;
  std::mutex admin_mu_;
  StreamReadGate stream_reads_;
  NodeViewCache node_views_;
  TaskViewCache task_views_;
  TaskListCache task_lists_;
};

// ---- the security-header wrapper (routes.cpp) ----

// Sets "X-Content-Type-Options: nosniff" and "X-Frame-Options: DENY" on the
// reply, then calls next.
http::Handler securityHeaders(http::Handler next);

// Refuses, before next runs, a request that can change state (any method but
// GET, HEAD and OPTIONS) sent by a page of another origin: one whose Origin
// fails the terminal routes' origin rule against its Host, or one without an
// Origin that the browser marks "Sec-Fetch-Site: cross-site" or "same-site".
// The session cookie is SameSite=Lax, and every port of a host is the same
// site to a browser, so the cookie alone does not keep such a page out.
// Requests from scripts and curl carry neither header and are admitted. The
// refusal is 403 {"error":"request origin not allowed"}.
http::Handler sameOriginWrites(http::Handler next);

// ---- replies (server.cpp) ----

// "Content-Type: application/json", the status, the value as JSON and a line
// end (see json::Write for the escaping; maps must be sorted by the caller,
// json::SortKeys).
void writeJSON(ResponseWriter& w, int status, const json::value& v);
// The same for an array or object as it stands, without making a value of it.
void writeJSON(ResponseWriter& w, int status, const json::array& a);
void writeJSON(ResponseWriter& w, int status, const json::object& o);
// {"error": text} with the status of the error's kind (httpStatusFor): for an
// error passed through from the store, the driver or the runner.
void writeError(ResponseWriter& w, const Error& err);
// {"error": text} with a status the handler chose itself.
void writeError(ResponseWriter& w, int status, const Error& err);
void writeErrorText(ResponseWriter& w, int status, std::string_view message);
// 405 {"error":"method not allowed"}, no Allow header.
void methodNotAllowed(ResponseWriter& w);
// The plain-text "404 page not found".
void notFoundText(ResponseWriter& w);
// {"error": text} and {"ok": true} as values.
json::value errorResponse(std::string_view message);
json::value okResponse();

// ---- text bounds (platform/text_bounds.hpp; server.cpp) ----

// checkTextBounds that answers 400 with its error; true when all are within.
bool withinTextBounds(ResponseWriter& w, std::initializer_list<BoundedText> fields);

// ---- request bodies (server.cpp) ----

// Decodes the first JSON value of the body. On failure writes 400
// {"error":"invalid json: <decoder's message>"} ("EOF" for an empty body)
// and returns nullopt.
std::optional<json::value> decodeValue(ResponseWriter& w, const Request& r);

// Decodes the body into a request record. T provides
//   static constexpr std::string_view kJSONName = "loginRequest";
//   void readFields(json::FieldReader& f);   // f.String("username", username)...
// Keys the record lacks are ignored; what follows the first value is not read.
// Type mismatches answer 400 like malformed text.
template <class T>
bool decode(ResponseWriter& w, const Request& r, T& target) {
  std::optional<json::value> v = decodeValue(w, r);
  if (!v) return false;
  json::FieldReader reader(*v, T::kJSONName);
  target.readFields(reader);
  if (!reader.ok()) {
    writeErrorText(w, 400, "invalid json: " + reader.status().error().text());
    return false;
  }
  return true;
}

// A JSON value read into one of the installer driver's records
// (the fromJSON beside the record's type, found by argument-dependent
// lookup); false after answering 400 "invalid json: ...".
template <class T>
bool readRecord(ResponseWriter& w, const json::value& v, T& out) {
  if (Status st = fromJSON(v, out); !st) {
    writeErrorText(w, 400, "invalid json: " + st.error().text());
    return false;
  }
  return true;
}

// The whole body read as a driver record; false after answering 400.
template <class T>
bool decodeRecord(ResponseWriter& w, const Request& r, T& out) {
  std::optional<json::value> v = decodeValue(w, r);
  return v && readRecord(w, *v, out);
}

// A writer that discards everything: a fresh empty header map on every call,
// writes report success, statuses are ignored. For converters that call
// decode and answer with their own message.
class NilWriter final : public ResponseWriter {
 public:
  http::Headers& Header() override;
  void WriteHeader(int) override {}
  bool Write(std::string_view) override { return true; }
  bool Flush() override { return true; }
  std::stop_token ClientGoneToken() override { return {}; }
  Status TakeOver(const http::TakeOverFn&) override { return Err("no connection"); }

 private:
  http::Headers scratch_;
};

// ---- small helpers (server.cpp) ----

// The user as the API shows it: created_at, disabled_at (null when enabled),
// id, role, username; never the password hash.
json::value publicUser(const store::User& u);

std::string defaultString(std::string_view value, std::string_view fallback);
int64_t defaultInt(int64_t value, int64_t fallback);

using tarsen::joinURLPath;
using tarsen::parseInt64;
using tarsen::parsePathID;
using tarsen::slugUID;
using tarsen::splitPath;
using tarsen::TrimUnicodeSpace;

// Percent-decodes one path segment.
Result<std::string> decodeSegment(std::string_view segment);

}  // namespace tarsen::api
