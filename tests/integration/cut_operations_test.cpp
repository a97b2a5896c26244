// Every long operation cut in every way it can be cut, each row against the
// real daemon and the ssh rig: host 1 (127.0.0.2) is the maintenance node
// reached by the rig's password user with sudo, host 2 a node reached from
// it with the same kind of login. The operation's own work on a host is a
// system script, or a program that its built-in script calls (the package
// manager, the disk probe, the image service's installer), that marks its
// start and then sleeps, so that the cut comes while it runs there. After the cut the daemon starts
// again on its data; the row then checks the task, the statuses of the records the operation works
// on, that none of its work still runs on either host, and that no password or secret directory is
// left on either host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/node_check.hpp"
#include "host_leftovers.hpp"
#include "platform/json.hpp"
#include "rig_cluster.hpp"
#include "runner/runner.hpp"
#include "ssh_rig.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The operation's work on a host: marks where it runs, then waits.
constexpr char kSleeper[] = "touch /tmp/cut-started; sleep 1201";
constexpr char kCluster[] = "c1";
// The daemon's own cluster name, which the single-cluster routes act on.
constexpr char kSingle[] = "cluster01";
// Long enough for the steps before the sleeper on a busy machine.
constexpr char kDeadline[] = "15s";

enum class Cut { kill9, sigterm, deadline, frozen, login_killed, removed };

std::string cutName(Cut c) {
  switch (c) {
    case Cut::kill9:
      return "Kill9";
    case Cut::sigterm:
      return "Sigterm";
    case Cut::deadline:
      return "TaskDeadline";
    case Cut::frozen:
      return "FrozenHost";
    case Cut::login_killed:
      return "LoginShellKilled";
    case Cut::removed:
      return "RemovedByAnotherAdmin";
  }
  return "";
}

// The ways that need the task deadline to end the step.
bool endsByDeadline(Cut c) { return c == Cut::deadline || c == Cut::frozen || c == Cut::removed; }

class CutOperationsTest;
struct Operation;

struct Operation {
  std::string name;
  std::vector<std::string> sleeping_scripts;  // system scripts that run the sleeper
  // A program on the node that the operation's built-in script calls, which
  // the row replaces there by the sleeper.
  std::string sleeping_program;
  bool disk = false;  // the node's stored check found a blank disk
  // An image repository on host 2 of the cluster, whose installer package on
  // host 1 is the sleeper; its status after the cut.
  bool repository = false;
  std::string repository_after;
  bool registered = true;   // the cluster is prepared first
  bool node = false;        // host 2 is a node of the cluster
  bool local = false;       // the work runs on this host (the single cluster's installer)
  std::string node_status;  // stored for the node before the start
  // Starts the operation; the reply carrying its task.
  std::function<testing::HttpResponse(CutOperationsTest&)> start;
  // The cluster's status after the cut ("" leaves it unchecked), and the node's.
  std::string cluster_after;
  std::string node_after;
};

struct Row {
  const Operation* op;
  Cut cut;
};

void PrintTo(const Row& row, std::ostream* os);

class CutOperationsTest : public testing::SshRigTest<2>, public ::testing::WithParamInterface<Row> {
 public:
  testing::HttpResponse SendInit() { return Send("POST", Path("/init"), json::object{}); }
  testing::HttpResponse SendNodeTask(const std::string& what) {
    return Send("POST", Path("/nodes/" + what),
                json::object{{"ips", json::array{json::value(NodeIP())}}});
  }
  testing::HttpResponse SendNodeRemoval() {
    return Send("DELETE", Path("/nodes/" + NodeIP()),
                json::object{{"confirmation", "remove " + NodeIP()},
                             {"roles", json::array{json::value("worker")}}});
  }
  testing::HttpResponse SendNodeRework(const std::string& what, const json::object& body) {
    return Send("POST", Path("/nodes/" + NodeIP() + "/" + what), body);
  }
  testing::HttpResponse SendStorageRepair() {
    return SendNodeRework("storage", json::object{{"devices", json::array{json::value(disk_)}}});
  }
  testing::HttpResponse SendImageServiceInstall() {
    return Send("POST", RepositoryPath() + "/install", json::object{});
  }
  testing::HttpResponse SendClusterRemoval() {
    return Send("DELETE", Path(""),
                json::object{{"confirmation", std::string("remove ") + kCluster}});
  }
  testing::HttpResponse SendSingleInstall() {
    const json::array host2{json::value(NodeIP())};
    return Send("POST", "/api/clusters/init",
                json::object{{"masters", host2}, {"etcds", host2}, {"ssh", NodeLogin()}});
  }
  testing::HttpResponse SendSingleDestroy() {
    return Send("DELETE", "/api/clusters/current",
                json::object{{"confirmation", std::string("destroy ") + kSingle}});
  }
  testing::HttpResponse SendActivation() {
    return Send("POST", Path("/components/tools/activate"), json::object{});
  }

 protected:
  static std::string Path(const std::string& rest) {
    return std::string("/api/clusters/") + kCluster + rest;
  }

  void TearDown() override {
    if (frozen_) rig().signalHost(1, SIGCONT);
    if (!disk_.empty()) rig().runClient({"losetup", "-d", disk_});
  }

  // A loop device over a file of the test's own: all hosts see it, and the
  // repair never gets as far as formatting it.
  void MakeDisk() {
    const std::string image = data_.file("disk.img");
    { std::ofstream create(image); }
    std::filesystem::resize_file(image, 64 << 20);
    testing::RigRun made = rig().runClient({"losetup", "-f", "--show", image});
    ASSERT_EQ(made.status, 0) << made.err;
    disk_ = made.out.substr(0, made.out.find('\n'));
  }

  std::string NodeIP() const { return rig().address(2); }

  // The sleeper as the program at `path` on host n.
  void PlaceSleeper(int n, const std::string& path, const Operation& op) {
    ASSERT_EQ(
        rig()
            .runOnHost(n, "mkdir -p \"$(dirname " + path + ")\" && printf '#!/bin/sh\\n%s\\n' '" +
                              Sleeper(op) + "' >" + path + " && chmod 755 " + path)
            .status,
        0);
  }

  std::string RepositoryPath() const {
    return "/api/image-service/repositories/" + std::to_string(repository_);
  }

  // The installer package on host 1, whose install script is the sleeper,
  // and a repository record deployed on host 2 by the node's login.
  void AddRepository(const Operation& op) {
    const std::string dir = std::string(testing::RigCluster::kRemoteInstaller) + "/solvane";
    ASSERT_EQ(rig()
                  .runOnHost(1, "mkdir -p " + dir +
                                    " && printf 'hostname: x\\nhttp:\\n  port: 80\\n"
                                    "harbor_admin_password: y\\n' >" +
                                    dir + "/harbor.yml.tmpl")
                  .status,
              0);
    ASSERT_NO_FATAL_FAILURE(PlaceSleeper(1, dir + "/install.sh", op));
    const json::value c = cl_->GetJSON(Path(""));
    ASSERT_TRUE(c.is_object());
    testing::HttpResponse r = Send("POST", "/api/image-service/repositories",
                                   json::object{{"name", "reg"},
                                                {"cluster_id", c.at("id")},
                                                {"host", NodeIP()},
                                                {"mount_dir", "/srv/harbor"},
                                                {"ssh", NodeLogin()}});
    ASSERT_EQ(r.status, 201) << r.body;
    repository_ = json::DecodeFirst(r.body).value().at("id").to_number<int64_t>();
  }

  std::string RepositoryStatus() {
    json::value r = cl_->GetJSON(RepositoryPath());
    return r.is_object() ? std::string(r.at("status").as_string()) : "gone";
  }

  testing::HttpResponse Send(const std::string& method, const std::string& path,
                             const json::value& body) {
    return cl_->Send(method, path, json::Write(body));
  }

  json::object NodeLogin() const {
    return json::object{{"ssh_user", rig().passwordUser()},
                        {"ssh_port", rig().port()},
                        {"password", rig().password()},
                        {"sudo", true},
                        {"auth_type", "password"}};
  }

  void AddNode() {
    const json::object login = NodeLogin();
    const json::array host2{json::value(NodeIP())};
    testing::HttpResponse r = Send(
        "POST", std::string("/api/clusters/") + kCluster + "/nodes",
        json::object{{"masters", host2}, {"etcds", host2}, {"workers", host2}, {"ssh", login}});
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // Writes the node's status while the daemon is down.
  void StoreNodeStatus(const std::string& status) {
    config::DatabaseConfig db{"sqlite", cl_->dbPath(), cl_->dbPath()};
    auto st = store::OpenDatabase(db);
    ASSERT_TRUE(st) << st.error().text();
    auto c =
        (*st)->clusters().GetClusterInProject((*st)->projects().DefaultProject()->id, kCluster);
    ASSERT_TRUE(c) << c.error().text();
    auto n = (*st)->clusters().GetNode(c->id, NodeIP());
    ASSERT_TRUE(n) << n.error().text();
    n->status = status;
    // A check that passed, so that the node may be initialised.
    cluster::nodeCheckReport report;
    report.passed = true;
    cluster::nodeStoragePlan plan;
    plan.passed = true;
    n->check_report_json = cluster::nodeCheckReportJSON(report);
    if (!disk_.empty()) {
      cluster::diskInfo blank;
      blank.filesystem = blank.device = disk_;
      blank.block_type = "loop";
      blank.total_gb = blank.free_gb = 1000;
      blank.mountable = true;
      plan.disks.push_back(blank);
    }
    n->storage_plan_json = cluster::nodeStoragePlanJSON(plan);
    ASSERT_TRUE((*st)->clusters().UpsertNode(*n));
    ASSERT_TRUE((*st)->Close());
  }

  std::string ClusterStatus(const std::string& name = kCluster) {
    json::value c = cl_->GetJSON("/api/clusters/" + name);
    return c.is_object() ? std::string(c.at("status").as_string()) : "gone";
  }

  std::string NodeStatus() {
    json::value c = cl_->GetJSON(Path(""));
    if (!c.is_object() || !c.at("nodes").is_array()) return "gone";
    for (const json::value& n : c.at("nodes").as_array()) {
      if (n.at("ip").as_string() == NodeIP()) return std::string(n.at("status").as_string());
    }
    return "gone";
  }

  // The sleeper of the operation. On this host it marks the test's own
  // directory and sleeps for a time no other test's sleeper takes.
  std::string Sleeper(const Operation& op) const {
    if (!op.local) return kSleeper;
    return "touch '" + data_.file("cut-started") + "'; sleep " + LocalSleep();
  }
  std::string LocalSleep() const { return "1201." + std::to_string(::getpid()); }

  // The host on which the sleeper runs once it does: 0 for this one, -1
  // when it never did.
  int WaitForTheWork() {
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      if (std::filesystem::exists(data_.file("cut-started"))) return 0;
      for (int n : {1, 2}) {
        if (rig().runOnHost(n, "test -e /tmp/cut-started").status == 0) return n;
      }
    }
    return -1;
  }

  // Whether some of the operation's work still runs on host n, once the
  // host had time to notice that its sessions are gone.
  bool WorkLeftOn(int n) {
    const std::string sleeper =
        std::string("sleep") + '\0' + (n == 0 ? LocalSleep() + '\0' : std::string("1201"));
    auto running = [&] {
      for (pid_t p : n == 0 ? LocalProcesses() : rig().hostProcesses(n)) {
        if (testing::readFile("/proc/" + std::to_string(p) + "/cmdline").starts_with(sleeper)) {
          return true;
        }
      }
      return false;
    };
    for (auto end = std::chrono::steady_clock::now() + 20s;;) {
      if (!running()) return false;
      if (std::chrono::steady_clock::now() >= end) return true;
      std::this_thread::sleep_for(200ms);
    }
  }

  static std::vector<pid_t> LocalProcesses() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return out;
  }

  testing::TempDir data_;
  std::unique_ptr<testing::RigCluster> cl_;
  bool frozen_ = false;
  std::string disk_;
  int64_t repository_ = 0;
};

// Each operation with the statuses its failure leaves: a cut is a failure.
// A node removal that fails leaves the node as it was; an activation writes
// no status while it runs, so a cut one leaves the cluster as it was.
std::vector<Operation> operations() {
  auto op = [](std::string name, std::vector<std::string> scripts, auto start) {
    Operation o;
    o.name = std::move(name);
    o.sleeping_scripts = std::move(scripts);
    o.start = start;
    return o;
  };
  std::vector<Operation> all;
  Operation& prepare =
      all.emplace_back(op("ClusterPrepare", {"prepare-maintenance-offline"},
                          [](CutOperationsTest&) { return testing::HttpResponse{}; }));
  prepare.registered = false;
  prepare.cluster_after = "prepare_failed";
  all.emplace_back(op("ClusterInit", {"prepare-maintenance-offline"},
                      [](CutOperationsTest& t) { return t.SendInit(); }))
      .cluster_after = "init_failed";
  Operation& check =
      all.emplace_back(op("NodeCheck", {"node-environment-probe"},
                          [](CutOperationsTest& t) { return t.SendNodeTask("check"); }));
  check.node = true;
  check.node_after = "check_failed";
  Operation& init =
      all.emplace_back(op("NodeInit", {"add-nodes-brandle", "init-nodes-via-maintenance"},
                          [](CutOperationsTest& t) { return t.SendNodeTask("init"); }));
  init.node = true;
  init.node_status = "checked";
  init.node_after = "init_failed";
  Operation& removal =
      all.emplace_back(op("NodeRemoval", {"delete-nodes-brandle"},
                          [](CutOperationsTest& t) { return t.SendNodeRemoval(); }));
  removal.node = true;
  removal.node_status = "ready";
  removal.node_after = "ready";
  // Cleanup's script is built in: the package manager it calls on the node
  // sleeps. A cut cleanup leaves the node as it found it.
  Operation& cleanup = all.emplace_back(
      op("NodeCleanup", {}, [](CutOperationsTest& t) { return t.SendNodeRework("cleanup", {}); }));
  cleanup.sleeping_program = "/usr/local/sbin/apt-get";
  cleanup.node = true;
  cleanup.node_status = "check_failed";
  cleanup.node_after = "check_failed";
  // So is the storage repair's: the probe of the given disk sleeps, before
  // anything is formatted or written to fstab.
  Operation& repair = all.emplace_back(
      op("StorageRepair", {}, [](CutOperationsTest& t) { return t.SendStorageRepair(); }));
  repair.sleeping_program = "/usr/local/sbin/blkid";
  repair.disk = true;
  repair.node = true;
  repair.node_status = "checked";
  repair.node_after = "checked";
  Operation& image_service = all.emplace_back(op(
      "ImageServiceInstall", {}, [](CutOperationsTest& t) { return t.SendImageServiceInstall(); }));
  image_service.repository = true;
  image_service.repository_after = "install_failed";
  all.emplace_back(op("ClusterRemoval", {"destroy-cluster-brandle"},
                      [](CutOperationsTest& t) { return t.SendClusterRemoval(); }))
      .cluster_after = "destroy_failed";
  all.emplace_back(op("ComponentActivation", {"activate-components-brandle"},
                      [](CutOperationsTest& t) { return t.SendActivation(); }))
      .cluster_after = "prepared";
  // The single cluster's installer runs on this host; the node it would
  // install is host 2, which its stand-in never reaches.
  Operation& install =
      all.emplace_back(op("SingleClusterInstall", {"install-cluster-brandle"},
                          [](CutOperationsTest& t) { return t.SendSingleInstall(); }));
  install.local = true;
  install.cluster_after = "install_failed";
  Operation& destroy =
      all.emplace_back(op("SingleClusterDestroy", {"destroy-cluster-brandle"},
                          [](CutOperationsTest& t) { return t.SendSingleDestroy(); }));
  destroy.local = true;
  destroy.cluster_after = "destroy_failed";
  return all;
}

const std::vector<Operation>& kOperations() {
  static const std::vector<Operation> all = operations();
  return all;
}

TEST_P(CutOperationsTest, StatusesAfterTheRestartTellWhatHappenedAndNoSecretStays) {
  const Operation& op = *GetParam().op;
  const Cut cut = GetParam().cut;
  const auto began = std::chrono::steady_clock::now();
  auto seconds = [&began] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  cl_ = std::make_unique<testing::RigCluster>(rig(), data_.path());
  // The registration is the first operation: its deadline is there from the
  // start. The others find the cluster (and the node) set up by the scripts
  // as they come, and sleep in theirs.
  if (!op.registered && endsByDeadline(cut)) {
    cl_->SetEnv("TARSEN_CLUSTERD_COMMAND_TIMEOUT", kDeadline);
  }
  ASSERT_NO_FATAL_FAILURE(cl_->Start());
  if (op.registered && !op.local) {
    ASSERT_NO_FATAL_FAILURE(cl_->Register(kCluster));
    if (op.node) {
      // Nodes join an initialised cluster (the installer's stand-in says yes).
      ASSERT_THAT(cl_->RunTask(Path("/init"), "{}"), HasSubstr(R"("status":"success")"))
          << cl_->lastLogs();
      ASSERT_NO_FATAL_FAILURE(AddNode());
    }
  }
  for (const std::string& key : op.sleeping_scripts) {
    testing::HttpResponse put =
        Send("PUT", "/api/system-scripts/" + key, json::object{{"content", Sleeper(op)}});
    ASSERT_EQ(put.status, 200) << put.body;
  }
  if (!op.sleeping_program.empty()) {
    ASSERT_NO_FATAL_FAILURE(PlaceSleeper(2, op.sleeping_program, op));
  }
  if (op.repository) {
    ASSERT_NO_FATAL_FAILURE(AddRepository(op));
  }
  std::string fstab_before;
  if (op.disk) {
    ASSERT_NO_FATAL_FAILURE(MakeDisk());
    fstab_before = rig().runOnHost(2, "cat /etc/fstab 2>/dev/null").out;
  }
  if (op.registered && (!op.node_status.empty() || endsByDeadline(cut))) {
    ASSERT_NO_FATAL_FAILURE(cl_->Kill());
    if (!op.node_status.empty()) {
      ASSERT_NO_FATAL_FAILURE(StoreNodeStatus(op.node_status));
    }
    if (endsByDeadline(cut)) cl_->SetEnv("TARSEN_CLUSTERD_COMMAND_TIMEOUT", kDeadline);
    ASSERT_NO_FATAL_FAILURE(cl_->Restart());
  }

  testing::HttpResponse started =
      op.registered ? op.start(*this)
                    : Send("POST", "/api/clusters",
                           json::DecodeFirst(cl_->RegistrationBody(kCluster, {})).value());
  ASSERT_EQ(started.status, 202) << started.body;
  const int64_t task = testing::TaskIDOf(started.body);
  ASSERT_GT(task, 0) << started.body;
  const double set_up = seconds();
  const int host = WaitForTheWork();
  ASSERT_GE(host, 0) << "the operation's work never ran on a host\n" << cl_->Logs(task);

  switch (cut) {
    case Cut::kill9:
      ASSERT_NO_FATAL_FAILURE(cl_->Kill());
      break;
    case Cut::sigterm:
      ASSERT_NO_FATAL_FAILURE(cl_->Stop(SIGTERM));
      break;
    case Cut::deadline:
      break;
    case Cut::frozen:
      rig().signalHost(1, SIGSTOP);
      frozen_ = true;
      break;
    case Cut::login_killed: {
      std::optional<pid_t> shell = testing::HostLoginShell(rig(), 1, "tarsen");
      ASSERT_TRUE(shell) << "no login shell of the step on the maintenance node";
      ASSERT_EQ(::kill(*shell, SIGKILL), 0);
      break;
    }
    case Cut::removed: {
      std::unique_ptr<testing::HttpClient> other = cl_->NewSession();
      auto r = other->Do(
          {"DELETE",
           Path(""),
           json::Write(json::object{{"confirmation", std::string("force remove ") + kCluster},
                                    {"force", true}}),
           {{"Content-Type", "application/json"}}});
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 200) << r->body;
      break;
    }
  }
  if (cut != Cut::kill9 && cut != Cut::sigterm) {
    const std::string done = cl_->WaitDone(task, 120s);
    EXPECT_THAT(done, HasSubstr(R"("status":"failed")"));
    if (frozen_) {
      rig().thawHost(1);
      frozen_ = false;
    }
  }
  const double cut_at = seconds();
  ASSERT_NO_FATAL_FAILURE(cl_->Restart());

  const std::string done = cl_->WaitDone(task, 60s);
  EXPECT_THAT(done, HasSubstr(R"("status":"failed")"));
  const std::string logs = cl_->Logs(task);
  // What the task's log says ended it.
  std::string why;
  switch (cut) {
    case Cut::kill9:
      why = runner::kInterruptedTaskLine;
      break;
    case Cut::sigterm:
      why = "the daemon stopped while the task was running";
      break;
    case Cut::deadline:
    case Cut::frozen:
    case Cut::removed:
      why = "context deadline exceeded";
      break;
    case Cut::login_killed:
      why = "exit code 255";
      break;
  }
  EXPECT_THAT(logs, HasSubstr(why));
  if (cut == Cut::removed) {
    EXPECT_EQ(ClusterStatus(), "gone");
  } else {
    if (!op.cluster_after.empty()) {
      EXPECT_EQ(ClusterStatus(op.local ? kSingle : kCluster), op.cluster_after) << logs;
    }
    if (!op.node_after.empty()) {
      EXPECT_EQ(NodeStatus(), op.node_after) << logs;
    }
  }
  // A repository record outlives its cluster's removal.
  if (!op.repository_after.empty()) {
    EXPECT_EQ(RepositoryStatus(), op.repository_after) << logs;
  }
  // The cut repair formatted nothing and wrote no line to fstab (host 1
  // sees the same disk, and its probe is the real one).
  if (!disk_.empty()) {
    EXPECT_EQ(rig().runOnHost(1, "blkid -p -o value -s TYPE " + disk_).out, "");
    EXPECT_EQ(rig().runOnHost(2, "cat /etc/fstab 2>/dev/null").out, fstab_before);
  }
  const double restarted = seconds();
  EXPECT_FALSE(WorkLeftOn(0)) << "on this host";
  for (int n : {1, 2}) {
    SCOPED_TRACE("host " + std::to_string(n));
    EXPECT_FALSE(WorkLeftOn(n));
    EXPECT_EQ(testing::HostSecretsLeftAfter(rig(), n), "");
  }
  std::printf(
      "set up %.1f s, work on host %d, cut at %.1f s, restarted at %.1f s, hosts clean at %.1f s\n",
      set_up, host, cut_at, restarted, seconds());
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.op->name << " " << cutName(row.cut); }

std::vector<Row> allRows() {
  std::vector<Row> rows;
  for (const Operation& op : kOperations()) {
    for (Cut c :
         {Cut::kill9, Cut::sigterm, Cut::deadline, Cut::frozen, Cut::login_killed, Cut::removed}) {
      // Work on this host has no host to freeze, no login of the daemon's
      // to kill, and acts on no record another admin could remove.
      if (!op.local || c == Cut::kill9 || c == Cut::sigterm || c == Cut::deadline) {
        rows.push_back({&op, c});
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, CutOperationsTest, ::testing::ValuesIn(allRows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return info.param.op->name + "_" + cutName(info.param.cut);
                         });

}  // namespace
}  // namespace tarsen
