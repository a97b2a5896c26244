// The real-SSH rig for tests: OpenSSH servers on 127.0.0.2, 127.0.0.3, ...
// that stand in for the maintenance node and the target nodes, driven by
// tests/support/ssh_rig.sh (see its header for what a host looks like).
// Needs root, as in CI.
//
// Use from GoogleTest:
//
//   class MaintenanceTest : public tarsen::testing::SshRigTest<2> {};  // two hosts
//
//   TEST_F(MaintenanceTest, RunsAsPasswordUser) {
//     SshRig& r = rig();
//     // host 1 is r.address(1) == "127.0.0.2", all on r.port()
//     // users: "root" (r.rootPassword(), or the key r.clientKeyPath()),
//     //        r.passwordUser() with r.password() and sudo asking for it,
//     //        r.keyUser() with the key and passwordless sudo
//     RigRun run = r.runClient(step.args, step.env);   // as the management host
//     EXPECT_EQ(run.status, 0) << run.err;
//     ASSERT_TRUE(r.standIn(1, "/opt/tarsen/installer/fellwick/brandle", 0).has_value());
//     std::vector<SshRig::Call> calls = r.calls(1);    // what the stand-in saw
//   }
//
// The hosts start once per test suite (SetUpTestSuite) and stop in
// TearDownTestSuite; CTest runs each test in its own process, so each test
// gets fresh hosts, and once more the whole binary in one, where the tests of
// a suite share its hosts: a test removes what it left on them. Before each
// test the recorded stand-in calls are dropped and the management side's
// known_hosts is emptied (an earlier test may have changed a host key), as
// with fresh hosts. Rigs of concurrent test processes use separate slots
// (ports kBasePort .. kBasePort + kSlots - 1); a process waits when all are
// taken. A slot's leftovers from a crashed run are stopped before reuse.
//
// Everything run through runClient sees the rig's own ~/.ssh (known_hosts
// at knownHostsPath()), never the real user's; start a daemon under test
// through clientCommand() so that its ssh steps do the same. The hosts'
// installer files, users and known_hosts stay inside each host (runOnHost
// reads and writes them). Not thread-safe; one owner.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tarsen::testing {

// How a command run by the rig ended, with all of its output.
struct RigRun {
  int status = -1;  // exit status; -1 when it did not start or was killed
  std::string out;
  std::string err;
};

class SshRig {
 public:
  // Below the kernel's ephemeral range (32768 and up): no port-0 listener or
  // outgoing connection of another test can be holding a slot's port.
  static constexpr int kBasePort = 22022;
  static constexpr int kSlots = 8;

  // Starts `hosts` servers (host 1 on 127.0.0.2, ...). Extra host paths that
  // exist (for example "/data") are kept private to each host like /etc.
  static Result<std::unique_ptr<SshRig>> Start(int hosts,
                                               const std::vector<std::string>& private_paths = {});
  // Stops every process the rig started and removes its directory.
  ~SshRig();
  SshRig(const SshRig&) = delete;
  SshRig& operator=(const SshRig&) = delete;

  int hosts() const { return hosts_; }
  std::string address(int n) const;  // n from 1
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  std::string rootPassword() const { return env("ROOT_PASSWORD"); }
  std::string passwordUser() const { return env("PW_USER"); }
  std::string password() const { return env("PW_PASSWORD"); }
  std::string keyUser() const { return env("KEY_USER"); }
  std::string clientKeyPath() const { return env("CLIENT_KEY"); }
  std::string knownHostsPath() const { return env("KNOWN_HOSTS"); }

  // `args` prefixed so that it runs with the rig's ~/.ssh.
  std::vector<std::string> clientCommand(const std::vector<std::string>& args) const;
  // Runs `args` as the management host (see clientCommand) with `env` added.
  // At `timeout`, or once `stop` is requested, its process tree is killed,
  // as the daemon kills a step at its deadline.
  RigRun runClient(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   const std::string& dir = "",
                   std::chrono::seconds timeout = std::chrono::seconds(60),
                   const std::string& input = "", std::stop_token stop = {}) const;
  // Runs `sh -c script` as root among host n's files (not through ssh).
  RigRun runOnHost(int n, const std::string& script) const;

  // Places on host n a stand-in program at `path` that records each call and
  // exits with `exit_status`.
  Status standIn(int n, const std::string& path, int exit_status = 0) const;
  struct Call {
    std::string program;            // base name of the stand-in
    std::vector<std::string> args;  // arguments after the program
    std::string cwd;
    std::map<std::string, std::string> env;
    std::string user;
  };
  // The recorded calls of host n's stand-ins, oldest first.
  std::vector<Call> calls(int n) const;
  // Drops every host's recorded calls (each test of a suite sees its own).
  void forgetCalls() const;

  // Restarts host n; with `new_host_key` it presents a different host key,
  // which the recorded known_hosts entry no longer matches.
  Status restartHost(int n, bool new_host_key);
  // Empties the management side's known_hosts (the hosts' own stay).
  void forgetHostKeys() const;
  // Every process that runs among host n's files (its sshd and all sessions).
  std::vector<pid_t> hostProcesses(int n) const;
  // The mount namespace that host n's processes share ("mnt:[inode]").
  std::string hostNamespace(int n) const;
  // Sends `sig` to every process of host n (SIGSTOP freezes the host).
  void signalHost(int n, int sig) const;
  // Continues every process of host n frozen by SIGSTOP, and again for a
  // second: sudo stops itself once it sees its command stopped, which a host
  // frozen by signals (unlike a paused machine) shows it after it was
  // continued.
  void thawHost(int n) const;

 private:
  SshRig() = default;
  std::string env(const std::string& key) const;
  RigRun script(const std::vector<std::string>& args) const;

  int hosts_ = 0;
  int port_ = 0;
  int lock_fd_ = -1;
  std::string dir_;
  std::string script_;  // the staged copy of ssh_rig.sh this rig runs
  std::map<std::string, std::string> env_;
};

// A GoogleTest base whose suite shares one rig of `Hosts` hosts.
template <int Hosts>
class SshRigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartRig({}); }
  // For a suite's own SetUpTestSuite whose hosts need more private paths.
  static void StartRig(const std::vector<std::string>& private_paths) {
    auto started = SshRig::Start(Hosts, private_paths);
    if (started) {
      rig_ = std::move(*started);
    } else {
      start_error_ = started.error().message;
    }
  }
  static void TearDownTestSuite() { rig_.reset(); }
  void SetUp() override {
    if (!rig_) GTEST_FAIL() << "ssh rig did not start: " << start_error_;
    rig_->forgetCalls();
    rig_->forgetHostKeys();
  }
  static SshRig& rig() { return *rig_; }
  static bool rigStarted() { return rig_ != nullptr; }

 private:
  static inline std::unique_ptr<SshRig> rig_;
  static inline std::string start_error_;
};

}  // namespace tarsen::testing
