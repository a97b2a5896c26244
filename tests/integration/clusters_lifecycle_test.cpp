// A cluster's life end to end: the real daemon, started so that its ssh steps
// see the rig's known_hosts, registers clusters whose maintenance node is rig
// host 1 reached as the password user with sudo, uploads a local installer
// tree and prepares the node offline; failures, manual advance, refused
// starts, removal during a task, concurrent registrations and a daemon killed
// in the middle of a task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "daemon.hpp"
#include "fellwick/command.hpp"
#include "http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "ssh_rig.hpp"
#include "store/store.hpp"
#include "system_script_seeds.hpp"

namespace tarsen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Daemon;
using testing::DaemonOptions;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAdmin[] = "root";
constexpr char kAdminPassword[] = "rootpass1";
constexpr char kRemoteInstaller[] = "/opt/rig-cluster/installer";

std::string Arch() {
  utsname u{};
  uname(&u);
  std::string m = u.machine;
  return m == "aarch64" ? "arm64" : m;
}

class ClustersLifecycleTest : public testing::SshRigTest<1> {
 protected:
  void SetUp() override {
    testing::SshRigTest<1>::SetUp();
    // The management host's installer: the tool directory and the offline package.
    fs::create_directories(data_.file("installer/fellwick/bin"));
    data_.write("installer/fellwick/brandle", "#!/bin/sh\n");
    data_.write("installer/kube-resources-" + Arch() + ".tar.gz", "package");
    // Run once by the offline preparation; it leaves a mark to show it ran.
    data_.write("installer/init-package", "echo unpacked \"$1\" > unpacked\n");
    fs::create_directories(data_.file("data"));
  }

  std::string DbPath() { return data_.path() + "/data/tarsen-clusterd.db"; }

  std::unique_ptr<store::Store> OpenStore() {
    config::DatabaseConfig db{"sqlite", DbPath(), DbPath()};
    auto s = store::OpenDatabase(db, testing::DaemonOpenOptions());
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  // Replaces a stored system script before the daemon starts.
  void StoreScript(const std::string& key, const std::string& content) {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpdateSystemScriptContent(key, content));
    ASSERT_TRUE(s->Close());
  }

  void StartDaemon() {
    DaemonOptions o;
    o.data_dir = data_.path() + "/data";
    o.wrapper = rig().clientCommand({});
    o.env["TARSEN_CLUSTERD_ADMIN_USER"] = kAdmin;
    o.env["TARSEN_CLUSTERD_ADMIN_PASSWORD"] = kAdminPassword;
    o.env["TARSEN_CLUSTERD_FELLWICK_DIR"] = data_.file("installer/fellwick");
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    client_ = Login();
  }

  std::unique_ptr<testing::HttpClient> Login() {
    auto c = std::make_unique<testing::HttpClient>(daemon_->port());
    auto login = c->Post("/api/auth/login", std::string(R"({"username":")") + kAdmin +
                                                R"(","password":")" + kAdminPassword + R"("})");
    EXPECT_TRUE(login && login->status == 200);
    return c;
  }

  std::string Body(const std::string& name, const std::string& password,
                   const std::string& installer_dir = kRemoteInstaller,
                   const std::string& online_base_url = "") {
    json::object ssh{{"ssh_user", rig().passwordUser()},
                     {"ssh_port", rig().port()},
                     {"password", password},
                     {"sudo", true},
                     {"auth_type", "password"}};
    json::object m{{"host", rig().address(1)},
                   {"ssh", ssh},
                   {"access_mode", "offline"},
                   {"installer_dir", installer_dir}};
    if (!online_base_url.empty()) {
      m["access_mode"] = "online";
      m["kube_resources_base_url"] = online_base_url;
    }
    return json::Write(json::object{{"name", name}, {"maintenance", m}});
  }

  testing::HttpResponse Register(const std::string& name, const std::string& password,
                                 testing::HttpClient* c = nullptr) {
    auto r = (c ? c : client_.get())->Post("/api/clusters", Body(name, password));
    EXPECT_TRUE(r.has_value());
    return r ? *r : testing::HttpResponse{};
  }

  // The runner counts as busy until a task's completion has returned, a
  // moment after the task row is final: registers once it is free again.
  testing::HttpResponse RegisterWhenIdle(const std::string& name, const std::string& password,
                                         const std::string& installer_dir = kRemoteInstaller) {
    testing::HttpResponse r;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      auto sent = client_->Post("/api/clusters", Body(name, password, installer_dir));
      if (!sent) continue;
      r = *sent;
      if (r.body != "{\"error\":\"another task is running\"}\n") break;
    }
    return r;
  }

  int64_t TaskOf(const testing::HttpResponse& r) {
    auto v = json::DecodeFirst(r.body);
    if (!v || !v->is_object() || !v->as_object().contains("task")) return 0;
    return v->at("task").at("id").as_int64();
  }

  // Polls the task until it is no longer running; its JSON text.
  std::string WaitDone(int64_t id) {
    for (auto end = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      auto r = client_->Get("/api/tasks/" + std::to_string(id));
      if (!r || r->status != 200) continue;
      if (r->body.find(R"("status":"running")") == std::string::npos) return r->body;
    }
    ADD_FAILURE() << "task " << id << " still running";
    return "";
  }

  std::string Logs(int64_t id) {
    auto r = client_->Get("/api/tasks/" + std::to_string(id) + "/logs");
    return r ? r->body : "";
  }

  json::value Cluster(const std::string& key, int* status = nullptr) {
    auto r = client_->Get("/api/clusters/" + key);
    if (status) *status = r ? r->status : 0;
    if (!r || r->status != 200) return nullptr;
    auto v = json::DecodeFirst(r->body);
    return v ? *v : json::value(nullptr);
  }

  std::string ClusterStatus(const std::string& key) {
    int status = 0;
    json::value c = Cluster(key, &status);
    return c.is_null() ? std::to_string(status) : std::string(c.at("status").as_string());
  }

  // Every byte the database holds on disk, journal included.
  std::string DatabaseBytes() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(DbPath() + suffix, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  testing::TempDir data_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<testing::HttpClient> client_;
};

TEST_F(ClustersLifecycleTest, OfflinePreparationWithSudoPasswordLeavesNoPasswordBehind) {
  StartDaemon();
  testing::HttpResponse r = Register("alpha", rig().password());
  ASSERT_EQ(r.status, 202) << r.body;
  const int64_t task = TaskOf(r);
  const std::string done = WaitDone(task);
  const std::string logs = Logs(task);
  EXPECT_THAT(done, HasSubstr(R"("status":"success")")) << logs;
  EXPECT_THAT(done, HasSubstr(R"("type":"prepare-cluster")"));

  json::value c = Cluster("alpha");
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c.at("status").as_string(), "prepared");
  ASSERT_EQ(c.at("nodes").as_array().size(), 1u);
  EXPECT_EQ(c.at("nodes").at(0).at("status").as_string(), "active");
  EXPECT_EQ(c.at("nodes").at(0).at("ip").as_string(), rig().address(1));
  EXPECT_EQ(c.at("latest_task").at("id").as_int64(), task);

  // The maintenance node received the installer tree and nothing else.
  auto listing = rig().runOnHost(1, std::string("cd ") + kRemoteInstaller + " && find . | sort");
  EXPECT_EQ(listing.out,
            ".\n./.inited\n./fellwick\n./fellwick/bin\n./fellwick/brandle\n"
            "./init-package\n./kube-resources-" +
                Arch() + ".tar.gz\n./unpacked\n");
  EXPECT_EQ(rig().runOnHost(1, std::string("cat ") + kRemoteInstaller + "/unpacked").out,
            "unpacked " + Arch() + "\n");

  const std::string cluster_json = json::Write(c);
  const std::string db = DatabaseBytes();
  EXPECT_THAT(db, HasSubstr(R"("password":"v1:)"));
  const std::string pw = rig().password();
  for (const std::string& form : {pw, fellwick::shellQuote(pw), json::Quote(pw)}) {
    EXPECT_THAT(r.body, Not(HasSubstr(form)));
    EXPECT_THAT(cluster_json, Not(HasSubstr(form)));
    EXPECT_THAT(done, Not(HasSubstr(form)));
    EXPECT_THAT(logs, Not(HasSubstr(form)));
    EXPECT_THAT(db, Not(HasSubstr(form))) << form;
    EXPECT_THAT(daemon_->Stderr(), Not(HasSubstr(form)));
  }
}

TEST_F(ClustersLifecycleTest, OnlinePreparationFetchesThePackageFromTheResourcesServer) {
  // The package is not in the upload; the node fetches it from this server.
  fs::remove(data_.file("installer/kube-resources-" + Arch() + ".tar.gz"));
  std::mutex mu;
  std::vector<std::string> fetched;
  http::ServerOptions options;
  options.addr = "127.0.0.1:0";
  options.handler = [&](http::ResponseWriter& w, const http::Request& r) {
    {
      std::lock_guard lock(mu);
      fetched.push_back(r.method + " " + r.path);
    }
    if (r.path != "/resources/kube-resources-" + Arch() + ".tar.gz") {
      http::PlainError(w, "404 page not found", 404);
      return;
    }
    w.WriteHeader(200);
    w.Write("package from the resources server");
  };
  http::Server resources(std::move(options));
  ASSERT_TRUE(resources.Listen());
  auto serving = std::async(std::launch::async, [&] { return resources.Serve(); });
  struct Stop {
    http::Server& s;
    ~Stop() { (void)s.Shutdown(std::chrono::steady_clock::now() + 5s); }
  } stop{resources};

  StartDaemon();
  const std::string base = "http://127.0.0.1:" + std::to_string(resources.Port()) + "/resources/";
  auto r = client_->Post("/api/clusters",
                         Body("online", rig().password(), "/opt/rig-online/installer", base));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  EXPECT_THAT(r->body, HasSubstr(R"("access_mode":"online")"));
  const int64_t task = TaskOf(*r);
  EXPECT_THAT(WaitDone(task), HasSubstr(R"("status":"success")")) << Logs(task);
  EXPECT_EQ(ClusterStatus("online"), "prepared");
  EXPECT_EQ(
      rig().runOnHost(1, "cat /opt/rig-online/installer/kube-resources-" + Arch() + ".tar.gz").out,
      "package from the resources server");
  std::lock_guard lock(mu);
  EXPECT_EQ(fetched,
            std::vector<std::string>{"GET /resources/kube-resources-" + Arch() + ".tar.gz"});
}

TEST_F(ClustersLifecycleTest, FailedPreparationsEndPrepareFailedAndAdvanceByHand) {
  StartDaemon();
  // A wrong password fails at the first login.
  const int64_t wrong = TaskOf(Register("wrong", "not-the-password"));
  EXPECT_THAT(WaitDone(wrong), HasSubstr(R"("status":"failed")"));
  // The right password, but the offline package is missing on the node.
  fs::remove(data_.file("installer/kube-resources-" + Arch() + ".tar.gz"));
  // (A directory of its own: the node keeps what earlier uploads left.)
  const int64_t missing =
      TaskOf(RegisterWhenIdle("missing", rig().password(), "/opt/rig-missing/installer"));
  const std::string missing_done = WaitDone(missing);
  EXPECT_THAT(missing_done, HasSubstr(R"("status":"failed")"));
  EXPECT_THAT(missing_done, HasSubstr(R"("exit_code":1)"));
  EXPECT_THAT(Logs(missing), HasSubstr("Upload installer to maintenance node completed"));

  for (const std::string name : {"wrong", "missing"}) {
    json::value c = Cluster(name);
    ASSERT_FALSE(c.is_null()) << name;
    EXPECT_EQ(c.at("status").as_string(), "prepare_failed") << name;
    EXPECT_EQ(c.at("nodes").at(0).at("status").as_string(), "error") << name;
  }
  auto advanced = client_->Post("/api/clusters/missing/advance-status", "");
  ASSERT_TRUE(advanced);
  EXPECT_EQ(advanced->status, 200) << advanced->body;
  EXPECT_THAT(advanced->body, HasSubstr(R"("status":"prepared")"));
  json::value c = Cluster("missing");
  EXPECT_EQ(c.at("nodes").at(0).at("status").as_string(), "active");
  auto again = client_->Post("/api/clusters/missing/advance-status", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "{\"error\":\"cluster status cannot be advanced manually\"}\n");
  EXPECT_EQ(ClusterStatus("wrong"), "prepare_failed");
}

TEST_F(ClustersLifecycleTest, RefusedStartsAndRemovalDuringTheTaskLeaveNothingBehind) {
  // A slow upload keeps the preparation running for a while.
  StoreScript("upload-installer-to-maintenance", "sleep 4; echo slow upload");
  StartDaemon();
  testing::HttpResponse first = Register("alpha", rig().password());
  ASSERT_EQ(first.status, 202) << first.body;
  const int64_t task = TaskOf(first);

  // Refused registration: the name stays free, no row is left.
  testing::HttpResponse busy = Register("beta", rig().password());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"another task is running\"}\n");
  EXPECT_EQ(ClusterStatus("beta"), "404");

  // Removal by force while its preparation runs: the completion brings nothing back.
  auto removed = client_->Do({"DELETE",
                              "/api/clusters/alpha",
                              R"({"confirmation":"force remove alpha","force":true})",
                              {{"Content-Type", "application/json"}}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_THAT(WaitDone(task), HasSubstr("slow upload"));
  EXPECT_THAT(Logs(task), HasSubstr("slow upload"));
  EXPECT_EQ(ClusterStatus("alpha"), "404");
  auto list = client_->Get("/api/clusters");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, "[]\n");

  // Both names can be registered now.
  EXPECT_EQ(RegisterWhenIdle("beta", rig().password()).status, 202);
  ASSERT_TRUE(daemon_->Stop(SIGTERM, 20s));
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto alpha = s->GetClusterInProject(s->DefaultProject()->id, "alpha");
  EXPECT_FALSE(alpha);
}

TEST_F(ClustersLifecycleTest, ConcurrentRegistrationsOfOneNameLetExactlyOneIn) {
  StoreScript("upload-installer-to-maintenance", "sleep 2; echo slow upload");
  StartDaemon();
  constexpr int kRacers = 8;
  std::vector<std::unique_ptr<testing::HttpClient>> clients;
  for (int i = 0; i < kRacers; ++i) clients.push_back(Login());
  std::atomic<bool> go{false};
  std::vector<testing::HttpResponse> replies(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      replies[i] = Register("same", rig().password(), clients[i].get());
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int accepted = 0;
  for (const auto& r : replies) {
    if (r.status == 202) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"error\":\"cluster name already exists in project\"}\n");
  }
  EXPECT_EQ(accepted, 1);
  auto list = client_->Get("/api/clusters");
  ASSERT_TRUE(list);
  auto v = json::DecodeFirst(list->body);
  ASSERT_TRUE(v && v->is_array());
  EXPECT_EQ(v->as_array().size(), 1u);
}

TEST_F(ClustersLifecycleTest, RestartAfterAKillFailsEveryInterruptedStatus) {
  StoreScript("upload-installer-to-maintenance", "sleep 20; echo never finished");
  StartDaemon();
  testing::HttpResponse r = Register("alpha", rig().password());
  ASSERT_EQ(r.status, 202) << r.body;
  const int64_t task = TaskOf(r);
  EXPECT_EQ(ClusterStatus("alpha"), "preparing");
  daemon_->Signal(SIGKILL);
  ASSERT_TRUE(daemon_->Wait(10s));

  // While it is down: more rows whose statuses name work that will never end.
  int64_t other_id = 0;
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    const int64_t pid = s->DefaultProject()->id;
    for (const auto& [name, status] : std::vector<std::pair<std::string, std::string>>{
             {"initing", "initing"}, {"installing", " Installing"}, {"ready", "ready"}}) {
      store::Cluster c;
      c.project_id = pid;
      c.name = name;
      c.status = status;
      auto saved = s->SaveCluster(c);
      ASSERT_TRUE(saved) << saved.error().text();
      other_id = saved->id;
    }
    for (const auto& [ip, status] : std::vector<std::pair<std::string, std::string>>{
             {"10.0.0.2", "checking"}, {"10.0.0.3", "initing"}, {"10.0.0.4", "ready"}}) {
      store::Node n;
      n.cluster_id = other_id;
      n.ip = ip;
      n.roles = std::vector<std::string>{"worker"};
      n.status = status;
      n.initialized_at = NowUTC();
      ASSERT_TRUE(s->UpsertNode(n));
    }
    store::ImageRepository repo;
    repo.project_id = pid;
    repo.cluster_id = other_id;
    repo.name = "harbor";
    repo.status = "installing";
    repo.deploy_host = "10.0.0.4";
    auto saved = s->SaveImageRepository(repo);
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_TRUE(s->Close());
  }

  StartDaemon();
  EXPECT_THAT(WaitDone(task), HasSubstr(R"("status":"failed")"));
  json::value alpha = Cluster("alpha");
  ASSERT_FALSE(alpha.is_null());
  EXPECT_EQ(alpha.at("status").as_string(), "prepare_failed");
  EXPECT_EQ(alpha.at("nodes").at(0).at("status").as_string(), "error");
  EXPECT_EQ(ClusterStatus("initing"), "init_failed");
  EXPECT_EQ(ClusterStatus("installing"), "install_failed");
  json::value ready = Cluster("ready");
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready.at("status").as_string(), "ready");
  std::map<std::string, std::pair<std::string, bool>> nodes;
  for (const auto& n : ready.at("nodes").as_array()) {
    nodes[std::string(n.at("ip").as_string())] = {std::string(n.at("status").as_string()),
                                                  n.as_object().contains("initialized_at")};
  }
  EXPECT_EQ(nodes["10.0.0.2"].first, "check_failed");
  EXPECT_EQ(nodes["10.0.0.3"], std::make_pair(std::string("init_failed"), false));
  EXPECT_EQ(nodes["10.0.0.4"], std::make_pair(std::string("ready"), true));

  // Each failed status has its way out.
  auto advanced = client_->Post("/api/clusters/alpha/advance-status", "");
  ASSERT_TRUE(advanced);
  EXPECT_EQ(advanced->status, 200) << advanced->body;
  EXPECT_EQ(ClusterStatus("alpha"), "prepared");
  ASSERT_TRUE(daemon_->Stop(SIGTERM, 20s));
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto repos = s->ListImageRepositories(s->DefaultProject()->id);
  ASSERT_TRUE(repos);
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ(repos->at(0).status, "install_failed");
}

}  // namespace
}  // namespace tarsen
