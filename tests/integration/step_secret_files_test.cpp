// What the daemon's own host keeps of a login's password once a process
// that needed it has ended: the real daemon on a cluster whose maintenance
// node is host 1 of the ssh rig (127.0.0.2), reached by the rig's password
// user, with a password node and an image service on host 2 (127.0.0.3). The
// askpass helper of every local ssh holds the maintenance password in a file
// under the data directory while the process runs; however the process ends
// (its end, a browser that closes or drops the terminal, a command's limit or
// a client that stops waiting for it, the task deadline, the daemon's stop),
// no file under the data directory holds a password afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "arg_sampler.hpp"
#include "host_leftovers.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "rig_cluster.hpp"
#include "rig_install_target.hpp"
#include "ssh_rig.hpp"
#include "store/image_repositories.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"
#include "terminal_browser.hpp"

namespace tarsen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}

class StepSecretFilesTest : public testing::SshRigTest<2> {
 protected:
  void TearDown() override {
    if (frozen_) rig().signalHost(1, SIGCONT);
  }

  // The cluster "c1" registered, prepared and initialised (by a stand-in
  // installer) on host 1 through the API, so that the daemon sealed every
  // password it stores; the node on host 2 (the maintenance node is a node
  // row of its own), and an installed image service on host 2 reached
  // through host 1 with the rig's key, stored while the daemon is down; then
  // the daemon again, with `env`.
  void StartDaemon(const std::map<std::string, std::string>& env = {}) {
    cl_ = std::make_unique<testing::RigCluster>(rig(), data_.path());
    ASSERT_NO_FATAL_FAILURE(cl_->Start());
    ASSERT_NO_FATAL_FAILURE(cl_->Register("c1"));
    ASSERT_TRUE(
        rig().standIn(1, std::string(testing::RigCluster::kRemoteInstaller) + "/fellwick/brandle"));
    const std::string init = cl_->RunTask("/api/clusters/c1/init", "{}");
    ASSERT_THAT(init, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
    const json::object login{{"ssh_user", rig().passwordUser()},
                             {"ssh_port", rig().port()},
                             {"password", rig().password()},
                             {"sudo", true},
                             {"auth_type", "password"}};
    const json::array host2{json::value(rig().address(2))};
    testing::HttpResponse r =
        cl_->Send("POST", "/api/clusters/c1/nodes",
                  json::Write(json::object{
                      {"masters", host2}, {"etcds", host2}, {"workers", host2}, {"ssh", login}}));
    ASSERT_EQ(r.status, 201) << r.body;
    // The maintenance login reads the key for host 2 from its own home.
    const std::string key = "/home/" + rig().passwordUser() + "/.ssh/rig-node-key";
    testing::RigRun keyed =
        rig().runOnHost(1, "set -e; install -d -m 700 -o " + rig().passwordUser() + " $(dirname " +
                               key + "); install -m 600 -o " + rig().passwordUser() + " " +
                               rig().clientKeyPath() + " " + key);
    ASSERT_EQ(keyed.status, 0) << keyed.err;
    const json::value cluster = cl_->GetJSON("/api/clusters/c1");
    ASSERT_TRUE(cluster.is_object());
    ASSERT_NO_FATAL_FAILURE(cl_->Kill());
    {
      config::DatabaseConfig db{"sqlite", cl_->dbPath(), cl_->dbPath()};
      auto st = store::OpenDatabase(db);
      ASSERT_TRUE(st) << st.error().text();
      store::ImageRepository rec =
          testing::InstalledRepository(rig(), cluster.at("id").to_number<int64_t>(), "harbor");
      rec.deploy_host = rig().address(2);
      rec.ssh_user = rig().keyUser();
      rec.ssh_port = rig().port();
      rec.auth_type = "private_key";
      rec.ssh_private_key_path = key;
      rec.sudo = true;
      auto saved = (*st)->imageRepositories().SaveImageRepository(rec);
      ASSERT_TRUE(saved) << saved.error().text();
      repository_ = saved->id;
      ASSERT_TRUE((*st)->Close());
    }
    for (const auto& [name, value] : env) cl_->SetEnv(name, value);
    ASSERT_NO_FATAL_FAILURE(cl_->Restart());
  }

  // Files under the data directory that hold the rig's password, the login
  // of the maintenance node and of the nodes.
  std::vector<std::string> FilesWithAPassword() const {
    std::vector<std::string> hits;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(data_.path() + "/data", fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      const std::string text = testing::readFile(it->path().string());
      if (text.find(rig().password()) != std::string::npos) hits.push_back(it->path().string());
    }
    return hits;
  }

  // Waits until no file under the data directory holds a password; the
  // ones still there at the limit.
  std::vector<std::string> FilesLeftWithAPassword(std::chrono::milliseconds limit = 10s) const {
    WaitFor([&] { return FilesWithAPassword().empty(); }, limit);
    return FilesWithAPassword();
  }

  std::string HostSecretsLeft(int n) const { return testing::HostSecretsLeft(rig(), n); }
  std::string HostSecretsLeftAfter(int n) const { return testing::HostSecretsLeftAfter(rig(), n); }

  std::string Cookie() {
    return "tarsen_clusterd_session=" + cl_->client().cookies().begin()->second;
  }

  // Starts the SSH test of the maintenance node's login as a task.
  int64_t StartSshTest() {
    json::object ssh{{"ssh_user", rig().passwordUser()},
                     {"ssh_port", rig().port()},
                     {"password", rig().password()},
                     {"sudo", true},
                     {"auth_type", "password"}};
    testing::HttpResponse r =
        cl_->Send("POST", "/api/ssh/test",
                  json::Write(json::object{{"host", rig().address(1)}, {"ssh", ssh}}));
    EXPECT_EQ(r.status, 202) << r.body;
    return testing::TaskIDOf(r.body);
  }

  // Every process of host 1 stops: an ssh to it waits for its greeting.
  void FreezeMaintenanceNode() {
    rig().signalHost(1, SIGSTOP);
    frozen_ = true;
  }

  testing::TempDir data_;
  std::unique_ptr<testing::RigCluster> cl_;
  int64_t repository_ = 0;
  bool frozen_ = false;
};

TEST_F(StepSecretFilesTest, BrowserTerminalsLeaveNoPasswordBehindHoweverTheyEnd) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  enum class Way { close_frame, dropped, exit_typed };
  struct Case {
    std::string label;
    std::string path;
    Way way;
  };
  const std::string node = "/api/clusters/c1/nodes/" + rig().address(2) + "/terminal/ws";
  const std::string maintenance = "/api/clusters/c1/nodes/" + rig().address(1) + "/terminal/ws";
  const std::string service =
      "/api/image-service/repositories/" + std::to_string(repository_) + "/terminal/ws";
  const Case cases[] = {
      {"node, close frame", node, Way::close_frame},
      {"node, dropped", node, Way::dropped},
      {"maintenance node, close frame", maintenance, Way::close_frame},
      {"maintenance node, dropped", maintenance, Way::dropped},
      {"image service host, close frame", service, Way::close_frame},
      {"image service host, dropped", service, Way::dropped},
      {"node, exit typed", node, Way::exit_typed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TerminalBrowser browser(cl_->daemon().port(), c.path, Cookie());
    ASSERT_TRUE(browser.connected());
    browser.Type("echo done-$((3+4))\n");
    ASSERT_THAT(browser.ReadOutputUntil("done-7"), HasSubstr("done-7"));
    // The session's askpass helper holds the maintenance password meanwhile.
    EXPECT_THAT(FilesWithAPassword(), Not(IsEmpty()));
    switch (c.way) {
      case Way::close_frame:
        browser.Close();
        break;
      case Way::dropped:
        browser.Abort();
        break;
      case Way::exit_typed:
        browser.Type("exit\n");
        browser.ReadOutputUntil("no such text");  // reads to the session's end
        break;
    }
    EXPECT_THAT(FilesLeftWithAPassword(), IsEmpty());
  }
}

TEST_F(StepSecretFilesTest, OneShotCommandsStoppedAtTheLimitOrByTheClientLeaveNoPasswordBehind) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string path = "/api/clusters/c1/nodes/" + rig().address(2) + "/terminal";
  testing::HttpResponse slow = cl_->Send("POST", path, R"({"command":"sleep 600","timeout":2})");
  EXPECT_EQ(slow.status, 500) << slow.body;
  EXPECT_THAT(slow.body, HasSubstr("terminal command timed out"));
  // Gone before the reply: the command's directory goes as soon as it ended.
  EXPECT_THAT(FilesWithAPassword(), IsEmpty());

  // A client that stops waiting cancels the command.
  std::unique_ptr<testing::HttpClient> leaving = cl_->NewSession();
  leaving->set_timeout(3s);
  EXPECT_FALSE(leaving->Post(path, R"({"command":"sleep 600","timeout":120})").has_value());
  leaving->Close();
  EXPECT_THAT(FilesLeftWithAPassword(), IsEmpty());
}

TEST_F(StepSecretFilesTest, StepKilledByTheTaskDeadlineLeavesNoPasswordBehind) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({{"TARSEN_CLUSTERD_COMMAND_TIMEOUT", "5s"}}));
  FreezeMaintenanceNode();
  const int64_t id = StartSshTest();
  ASSERT_GT(id, 0);
  EXPECT_TRUE(WaitFor([&] { return !FilesWithAPassword().empty(); }, 4s))
      << "the step's askpass helper never held the password";
  std::string done = cl_->WaitDone(id, 60s);
  EXPECT_THAT(done, HasSubstr(R"("status":"failed")"));
  EXPECT_THAT(cl_->lastLogs(), HasSubstr("task timed out or was canceled"));
  EXPECT_THAT(FilesWithAPassword(), IsEmpty());
}

TEST_F(StepSecretFilesTest, DaemonStopLeavesNoPasswordBehind) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  testing::TerminalBrowser browser(cl_->daemon().port(),
                                   "/api/clusters/c1/nodes/" + rig().address(2) + "/terminal/ws",
                                   Cookie());
  ASSERT_TRUE(browser.connected());
  browser.Type("echo done-$((3+4))\n");
  ASSERT_THAT(browser.ReadOutputUntil("done-7"), HasSubstr("done-7"));
  // A task whose step waits on the frozen node, and the open terminal.
  FreezeMaintenanceNode();
  ASSERT_GT(StartSshTest(), 0);
  ASSERT_TRUE(WaitFor([&] { return FilesWithAPassword().size() >= 2; }, 10s));
  auto stopped = cl_->daemon().Stop(SIGTERM, 30s);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(*stopped, 0) << cl_->daemon().Stderr();
  EXPECT_THAT(FilesWithAPassword(), IsEmpty());
}

// A loopback listener that takes connections into its backlog and never
// says a word: an ssh to it waits for the server's greeting for ever.
class SilentListener {
 public:
  explicit SilentListener(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0) {
      return;
    }
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(StepSecretFilesTest, NodeThatNeverAnswersLeavesNoPasswordOnTheMaintenanceNode) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon({{"TARSEN_CLUSTERD_COMMAND_TIMEOUT", "6s"}}));
  const std::string silent_ip = "127.0.0.201";
  SilentListener silent(silent_ip);
  ASSERT_GT(silent.port(), 0);
  const json::object login{{"ssh_user", rig().passwordUser()},
                           {"ssh_port", silent.port()},
                           {"password", rig().password()},
                           {"sudo", true},
                           {"auth_type", "password"}};
  testing::HttpResponse added = cl_->Send(
      "POST", "/api/clusters/c1/nodes",
      json::Write(json::object{{"workers", json::array{json::value(silent_ip)}}, {"ssh", login}}));
  ASSERT_EQ(added.status, 201) << added.body;

  // A one-shot command ended by its own limit.
  testing::HttpResponse cut = cl_->Send("POST", "/api/clusters/c1/nodes/" + silent_ip + "/terminal",
                                        R"({"command":"true","timeout":3})");
  EXPECT_EQ(cut.status, 500) << cut.body;
  EXPECT_EQ(HostSecretsLeftAfter(1), "");

  // A node task whose step the task deadline cuts.
  const std::string checked =
      cl_->RunTask("/api/clusters/c1/nodes/check",
                   json::Write(json::object{{"ips", json::array{json::value(silent_ip)}}}));
  EXPECT_THAT(checked, HasSubstr(R"("status":"failed")"));
  EXPECT_EQ(HostSecretsLeftAfter(1), "");
}

TEST_F(StepSecretFilesTest, LoginShellKilledMidStepLeavesNoPasswordOnTheHost) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const std::string path = "/api/clusters/c1/nodes/" + rig().address(1) + "/terminal";
  std::future<testing::HttpResponse> reply = std::async(std::launch::async, [&] {
    std::unique_ptr<testing::HttpClient> c = cl_->NewSession();
    auto r = c->Post(path, R"({"command":"sleep 600","timeout":120})");
    return r ? *r : testing::HttpResponse{};
  });
  // The login shell: the child of the session's sshd that set up the sudo
  // password's helper.
  auto login_shell = [&] { return testing::HostLoginShell(rig(), 1, "tarsen-sudo-askpass"); };
  std::optional<pid_t> shell;
  ASSERT_TRUE(WaitFor(
      [&] {
        shell = login_shell();
        return shell && rig().runOnHost(1, "pgrep -fx 'sleep 600'").status == 0 &&
               !HostSecretsLeft(1).empty();
      },
      30s))
      << "the step never ran on the maintenance node";
  ASSERT_EQ(::kill(*shell, SIGKILL), 0);
  testing::HttpResponse r = reply.get();
  EXPECT_THAT(r.body, HasSubstr(R"("exit_code":255)"));
  EXPECT_EQ(HostSecretsLeftAfter(1), "");
}

TEST_F(StepSecretFilesTest, NextStepRemovesOnlyLeftoversOfItsLoginWhoseShellIsGone) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // A pid that no process holds any more, and one that stays: the host's
  // sshd listener (any other process of the host may be a passing one).
  testing::RigRun dead = rig().runOnHost(1, "sh -c 'echo $$'");
  ASSERT_EQ(dead.status, 0) << dead.err;
  const std::string gone = std::string(TrimASCIISpace(dead.out));
  std::string live;
  for (pid_t p : rig().hostProcesses(1)) {
    const std::string args = testing::ProcessArguments(std::to_string(p));
    if (args.starts_with("sshd: /usr/sbin/sshd ") || args.starts_with("/usr/sbin/sshd ")) {
      live = std::to_string(p);
      break;
    }
  }
  ASSERT_FALSE(live.empty()) << "no sshd listener on host 1";
  struct Leftover {
    std::string name;
    std::string owner;
    bool removed;
  };
  const Leftover leftovers[] = {
      {"tarsen-sudo-askpass." + gone + ".aaaaaaaaaa", rig().passwordUser(), true},
      {"tarsen-ssh-askpass." + gone + ".bbbbbbbbbb", "root", true},
      {"tarsen-terminal-stash." + gone + ".cccccccccc", rig().passwordUser(), true},
      {"tarsen-sudo-askpass." + live + ".dddddddddd", rig().passwordUser(), false},
      {"tarsen-ssh-askpass." + gone + ".eeeeeeeeee", rig().keyUser(), false},
      {"tarsen-ssh-askpass.ffffffffff", "root", false},
      {"tarsen-other." + gone + ".gggggggggg", rig().passwordUser(), false},
  };
  std::string plant;
  for (const Leftover& l : leftovers) {
    plant += "install -d -m 700 -o " + l.owner + " /tmp/" + l.name + " && echo x > /tmp/" + l.name +
             "/secret && ";
  }
  testing::RigRun planted = rig().runOnHost(1, plant + "true");
  ASSERT_EQ(planted.status, 0) << planted.err;
  testing::HttpResponse r = cl_->Send(
      "POST", "/api/clusters/c1/nodes/" + rig().address(1) + "/terminal", R"({"command":"true"})");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const Leftover& l : leftovers) {
    SCOPED_TRACE(l.name + " of " + l.owner);
    const bool there = rig().runOnHost(1, "test -e /tmp/" + l.name).status == 0;
    EXPECT_EQ(there, !l.removed);
  }
}

}  // namespace
}  // namespace tarsen
