// The API server: owns the frame (sessions, roles, project selection;
// frame.hpp) and the parts the handlers share (store, runner, installer
// client, settings, console files, sealed-credential store, the
// administrators' lock, the stream read gate, the streams' keep-alive and the
// view caches), and serves the route table. A handler is a function of the
// frame, the parts it names and one request (handler.hpp); routes.cpp holds
// the route tables that say which pattern reaches which handler, down to
// every sub-path of every subtree, and hands each handler its parts.
// The rules the handlers call live below the API, in cluster/ (nodes,
// clusters, evaluation, statuses, logins and targets) and images/ (copy
// rules, registry catalogs); platform/ holds text bounds, quoting and the
// HTTP client handles.
//
// Where things live (one header and source per resource):
//   server.cpp        construction
//   frame.hpp/.cpp    the role gate and project selection
//   handler.hpp       what a handler's declaration names
//   replies.hpp/.cpp  JSON replies and request bodies
//   error_status.hpp  the one mapping from an error's kind to its status
//   sessions.hpp/.cpp the session table and its cookie
//   admin_mutex.hpp   the administrators' lock and its rules
//   routes.cpp        the route tables (the daemon's and one per subtree)
//                     and the security-header wrapper
//   path_pattern.hpp/.cpp  the patterns with path parameters those tables
//                     use, and how a subtree picks its rule
//   cluster_scope.hpp what the handlers under /api/clusters/{key} receive
//   stream_read_gate, stream_ping, view_caches  the stream readers' bound,
//                     the streams' keep-alive and the cached node views,
//                     task views and task lists
//   auth, users, projects, config_api, tasks (.hpp/.cpp each)
//   catalog.hpp/.cpp  AI card catalog, component catalog
//   maintenance.hpp/.cpp  /api/ssh/test and the maintenance-node refusal
//   clusters, single_cluster, nodes, components, settings, model_configs,
//   model_templates, image_sources, images, image_copy, image_repositories
//   (with image_repo_ops.cpp), console_files (.hpp/.cpp each)
//   reply_coding.hpp/.cpp  gzip and ETag revalidation of the JSON replies
//
// Threads: handlers run on their connections' threads, many at once, and
// share every part; each part guards itself (its header says how), and the
// administrators' lock has its own order (admin_mutex.hpp).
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

#include "api/admin_mutex.hpp"
#include "api/error_status.hpp"
#include "api/frame.hpp"
#include "api/handler.hpp"
#include "api/replies.hpp"
#include "api/sessions.hpp"
#include "api/stream_ping.hpp"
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

namespace tarsen::api {

// What the mux calls: routes.cpp adapts every handler to it.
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

  // The route table behind jsonReplyCoding, sameOriginWrites and
  // knownHostsOnly (known_hosts.hpp), wrapped in securityHeaders.
  http::Handler Handler();

  // Creates the first administrator from TARSEN_CLUSTERD_ADMIN_USER and
  // TARSEN_CLUSTERD_ADMIN_PASSWORD when the user table is empty and both are
  // set. Errors are the store's or the hash's.
  Status BootstrapAdmin();

  Frame& frame() { return frame_; }

  // ---- the shared parts (handler.hpp) ----

  store::Store& store() { return store_; }
  runner::Runner* runner() { return runner_; }
  const fellwick::Client& fellwick() const { return fellwick_; }
  const config::Config& cfg() const { return cfg_; }
  const WebFS* webFS() const { return web_fs_; }
  security::Secrets& secrets() { return secrets_; }
  AdminMutex& adminMutex() { return admin_mu_; }
  // Bounds the event streams' reads of stored lines, and the log replies'
  // reads and encodings of their pages, to half the store's readers (at
  // least one), which leaves the rest free for the API.
  StreamReadGate& streamReads() { return stream_reads_; }
  // Rendered node views of cluster replies, views of finished tasks and
  // whole task lists (view_caches.hpp).
  NodeViewCache& nodeViews() { return node_views_; }
  TaskViewCache& taskViews() { return task_views_; }
  TaskListCache& taskLists() { return task_lists_; }

  // The task log streams' keep-alive (stream_ping.hpp); kStreamPingInterval
  // unless set (tests shorten it). Set it before serving.
  void setStreamPingInterval(std::chrono::milliseconds every) { stream_ping_.every = every; }
  const StreamPing& streamPing() const { return stream_ping_; }

  // ---- shortcuts for callers outside the route table (tests, tools) ----

  Result<store::Project> projectFromRequest(const Request& r) {
    return frame_.projectFromRequest(r);
  }
  // The secret box, created on first successful use and then shared.
  Result<std::shared_ptr<const security::SecretBox>> ensureSecret() { return secrets_.ensure(); }
  // Blank (after trimming) gives "" without touching the box.
  Result<std::string> encryptSecret(std::string_view plain) { return secrets_.encrypt(plain); }
  Result<std::string> decryptSecret(std::string_view sealed) { return secrets_.decrypt(sealed); }
  // loadAICardCatalog (catalog.hpp) of this server's store and settings.
  std::vector<config::AcceleratorConfig> loadAICardCatalog();

 private:
  store::Store& store_;
  runner::Runner* runner_;
  fellwick::Client fellwick_;
  config::Config cfg_;
  const WebFS* web_fs_;
  StreamPing stream_ping_;

  security::Secrets secrets_;
  Frame frame_;
  AdminMutex admin_mu_;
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

}  // namespace tarsen::api
