// The real daemon with a cluster registered on the real-SSH rig: the
// management host's installer tree (a tool directory and an offline package)
// written into a test directory, the daemon started so that its ssh steps see
// the rig's known_hosts, an admin session, and a cluster whose maintenance
// node is a rig host reached as the password user with sudo, registered and
// prepared offline. The offline package's init script leaves "unpacked" with
// its argument in the node's installer directory, to show it ran.
//
//   testing::RigCluster cl(rig(), data_.path());
//   ASSERT_NO_FATAL_FAILURE(cl.Start());
//   ASSERT_NO_FATAL_FAILURE(cl.Register("alpha"));
//   std::string done = cl.RunTask("/api/clusters/alpha/init", "{}");
//
// Not thread-safe; one owner.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "daemon.hpp"
#include "http_client.hpp"
#include "platform/json.hpp"
#include "ssh_rig.hpp"

namespace tarsen::testing {

class RigCluster {
 public:
  static constexpr char kAdmin[] = "root";
  static constexpr char kAdminPassword[] = "rootpass1";
  static constexpr char kRemoteInstaller[] = "/opt/rig-cluster/installer";
  static constexpr char kBusy[] = "{\"error\":\"another task is running\"}\n";

  // How a cluster is registered: its maintenance node, the login's
  // password, where the installer goes on the node, and for an online
  // preparation the address the node fetches the package from.
  struct Registration {
    int maintenance_host = 1;
    std::string password;  // the rig's password when empty
    std::string installer_dir = kRemoteInstaller;
    std::string online_base_url;  // offline when empty
  };

  // `dir` holds the installer tree ("installer/") and the data directory
  // ("data/"); it must outlive the object.
  RigCluster(const SshRig& rig, std::string dir);

  // Writes the installer tree, stores the given system scripts (key ->
  // content) and starts the daemon; fails the test when it does not start.
  void Start(const std::map<std::string, std::string>& scripts = {});
  // Starts the daemon on the data directory as it is, for a store seeded
  // beforehand: no installer tree, the daemon's own tool directory.
  void StartOnStore();
  // Stops the daemon with SIGKILL; the data stays for Restart.
  void Kill() { Stop(SIGKILL); }
  // Stops the daemon with `sig` and waits for it to end; the data stays.
  void Stop(int sig);
  // An environment variable for the daemon from its next start on.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // Kills the daemon when it runs and starts it again on the same data.
  void Restart();
  // Registers `name` and waits for its preparation to succeed.
  void Register(const std::string& name, const Registration& how);
  void Register(const std::string& name) { Register(name, Registration{}); }
  // The body of a registration of `name`.
  std::string RegistrationBody(const std::string& name, const Registration& how) const;
  // Another admin session of its own.
  std::unique_ptr<HttpClient> NewSession();

  Daemon& daemon() { return *daemon_; }
  HttpClient& client() { return *client_; }
  std::string dbPath() const { return dir_ + "/data/tarsen-clusterd.db"; }
  // The management host's installer tree, as Start wrote it.
  std::string installerPath() const { return dir_ + "/installer"; }
  // Every byte the database holds on disk, journal included.
  std::string DatabaseBytes() const;

  // Sends a request, again while the runner is still busy with the last
  // task's completion (it counts as busy a moment after the row is final).
  HttpResponse Send(const std::string& method, const std::string& path, const std::string& body);
  // Removes the cluster by force, once, whatever runs.
  HttpResponse RemoveByForce(const std::string& name);
  // Starts a task (a 202 reply carrying the task, at the top or under
  // "task"), waits for it and for the runner to be free; the final task JSON,
  // "" on failure (already reported).
  std::string RunTask(const std::string& path, const std::string& body,
                      const std::string& method = "POST");
  std::string WaitDone(int64_t id, std::chrono::seconds limit = std::chrono::seconds(180));
  // Waits until a new task could start (the completion has returned).
  void WaitIdle();
  // The task's log lines, one a line (each cut short for failure messages).
  std::string Logs(int64_t id);
  // The task's log reply as it came, whole.
  std::string LogsReply(int64_t id);
  // The logs of the last task RunTask or WaitDone saw end.
  const std::string& lastLogs() const { return last_logs_; }

  // GET of a JSON resource; null when it is not 200.
  json::value GetJSON(const std::string& path);

 private:
  void StartDaemon();

  const SshRig& rig_;
  std::string dir_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<HttpClient> client_;
  bool installer_ = true;  // the daemon's tool directory is the installer tree
  std::string cluster_;    // the last one registered, whose reply shows the runner
  std::string last_logs_;
  std::map<std::string, std::string> env_;  // added to every start's environment
};

// This machine's architecture as the offline package's name spells it
// ("kube-resources-<arch>.tar.gz").
std::string PackageArch();

// The task id of a reply that carries a task, at the top or under "task"; 0
// when it carries none.
int64_t TaskIDOf(const std::string& body);

}  // namespace tarsen::testing
