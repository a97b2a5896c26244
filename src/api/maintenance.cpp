/*
 * Checks a request to test an SSH login step by step, then hands the test to the task runner and
 * replies with the task's record, not the outcome of the login. A separate helper lets other
 * operations turn down a selection that includes a maintenance node.
 */
#include "api/maintenance.hpp"

#include <optional>
#include <string>

#include "api/frame.hpp"
#include "api/replies.hpp"
#include "api/tasks.hpp"
#include "fellwick/client.hpp"
#include "platform/strings.hpp"
#include "runner/runner.hpp"
#include "store/projects.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {

bool rejectMaintenanceSelection(http::ResponseWriter& w, const std::vector<store::Node>& nodes,
                                std::string_view action) {
  // Stopping at the first match keeps it to one reply. On true the caller must return without
  // writing; an empty list gives false.
  for (const store::Node& n : nodes) {
    if (!cluster::isMaintenanceNode(n)) continue;
    writeErrorText(w, 409, "maintenance node " + n.ip + " does not require " + std::string(action));
    return true;
  }
  return false;
}

// ---- POST /api/ssh/test ----

namespace {

// `ssh` is kept as raw JSON so that the handler can decode it separately and tell null from an
// object.
struct sshTestRequest {
  static constexpr std::string_view kJSONName = "sshTestRequest";
  std::string host;
  json::value ssh;
  void readFields(json::FieldReader& f) { f.String("host", host).Raw("ssh", ssh); }
};

}  // namespace

void handleSSHTest(Frame& f, store::Store& store, runner::Runner* runner,
                   const fellwick::Client& fellwick, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r, store::kRoleAdmin);
  if (!user) return;
  if (r.method != "POST") {
    methodNotAllowed(w);
    return;
  }
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  sshTestRequest req;
  if (!decode(w, r, req)) return;
  fellwick::SSHOptions ssh;
  // A null value skips decoding and leaves the options at their defaults.
  if (!req.ssh.is_null() && !readRecord(w, req.ssh, ssh)) return;
  const std::string host(TrimUnicodeSpace(req.host));
  // Normalising comes before validation, so the values checked below are the ones the node will
  // carry.
  ssh = cluster::normalizeSSHOptions(std::move(ssh));
  if (host.empty()) {
    writeErrorText(w, 400, "ssh host is required");
    return;
  }
  if (!cluster::validHost(host)) {
    writeErrorText(w, 400, "ssh host must be an IP address or a DNS host name");
    return;
  }
  if (Status st = cluster::validateSSHOptions(ssh); !st) {
    writeError(w, 400, st.error());
    return;
  }
  // Tested after the body, so a bad request gets its 400 even when there is no runner.
  if (runner == nullptr) {
    writeErrorText(w, 500, "task runner is not available");
    return;
  }
  // This node exists only for the test; it is built from the request and not saved here.
  fellwick::MaintenanceNode node;
  node.host = host;
  node.ssh = std::move(ssh);
  fellwick::Client client = cluster::fellwickWithSystemScripts(store, fellwick)
                                .ForCluster(kSSHTestClusterName, std::move(node));
  Result<store::Task> task = runner->StartForProjectCluster(
      kTaskTestMaintenanceSSH, project->id, std::nullopt, user->username, client.TestMaintenance());
  if (!task) {
    writeRunnerError(w, task.error());
    return;
  }
  writeJSON(w, 202, store::toJSON(*task));
}

}  // namespace tarsen::api
