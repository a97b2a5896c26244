// The single-cluster routes against the real daemon: the configured cluster
// "c1" is installed, given nodes, has components activated and is destroyed,
// every step running a recording stand-in `brandle` on this host in the
// configured installer directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "daemon.hpp"
#include "http_client.hpp"
#include "platform/json.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"
#include "system_script_seeds.hpp"
#include "temp_dir.hpp"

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
constexpr char kNodePassword[] = "node-pass-Xy7";
constexpr char kKubeConn[] = "https://kubeuser:kubesecret-W7@10.0.0.10:6443";

// Records its working directory and arguments, and the connection string it
// was given; "slow" and "fail" marks in its directory hold and fail it.
constexpr char kStandIn[] = R"SH(#!/bin/sh
d=$(cd "$(dirname "$0")" && pwd)
echo "$(pwd)|$*|${KUBE_CONN:-}" >> "$d/calls"
echo "stand-in called with: $* ${KUBE_CONN:-}"
if [ -f "$d/slow" ]; then sleep 3; fi
if [ -f "$d/fail" ]; then exit 4; fi
exit 0
)SH";

class SingleClusterRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_.file("installer"));
    data_.write("installer/brandle", kStandIn);
    fs::permissions(data_.file("installer/brandle"), fs::perms::owner_all);
    fs::create_directories(data_.file("data"));
  }

  std::string Tool() { return fs::canonical(data_.file("installer")).string(); }
  std::string DbPath() { return data_.path() + "/data/tarsen-clusterd.db"; }

  std::unique_ptr<store::Store> OpenStore() {
    config::DatabaseConfig db{"sqlite", DbPath(), DbPath()};
    auto s = store::OpenDatabase(db, testing::DaemonOpenOptions());
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  void StartDaemon() {
    {
      // The built-in component script expects a prepared installer
      // container; here the tool runs straight from its directory.
      auto s = OpenStore();
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->settings().UpdateSystemScriptContent(
          "activate-components-brandle",
          "set -e\ncd {{.ComponentFellwickDir}}\n{{.EnvAssignments}} {{.ComponentCommand}}"));
      ASSERT_TRUE(s->Close());
    }
    DaemonOptions o;
    o.data_dir = data_.path() + "/data";
    o.env["TARSEN_CLUSTERD_ADMIN_USER"] = kAdmin;
    o.env["TARSEN_CLUSTERD_ADMIN_PASSWORD"] = kAdminPassword;
    o.env["TARSEN_CLUSTERD_FELLWICK_DIR"] = Tool();
    o.env["TARSEN_CLUSTERD_CLUSTER"] = "c1";
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    client_ = std::make_unique<testing::HttpClient>(daemon_->port());
    auto login =
        client_->Post("/api/auth/login", std::string(R"({"username":")") + kAdmin +
                                             R"(","password":")" + kAdminPassword + R"("})");
    ASSERT_TRUE(login && login->status == 200);
  }

  testing::HttpResponse Send(const std::string& method, const std::string& path,
                             const std::string& body = "") {
    testing::HttpResponse out;
    // The runner stays busy a moment after a task row is final.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      auto r = client_->Do({method, path, body, {{"Content-Type", "application/json"}}});
      if (!r) continue;
      out = *r;
      if (out.body != "{\"error\":\"another task is running\"}\n") break;
    }
    return out;
  }

  json::value Value(const testing::HttpResponse& r) {
    auto v = json::DecodeFirst(r.body);
    return v ? *v : json::value(nullptr);
  }

  // Waits for the task the reply started; its final JSON text.
  std::string WaitDone(const testing::HttpResponse& started) {
    json::value t = Value(started);
    if (!t.is_object() || !t.as_object().contains("id")) {
      ADD_FAILURE() << "no task in " << started.body;
      return "";
    }
    const std::string id = std::to_string(t.at("id").as_int64());
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      auto r = client_->Get("/api/tasks/" + id);
      if (!r || r->status != 200) continue;
      if (r->body.find(R"("status":"running")") == std::string::npos) {
        // The task's row is final before its completion has written the
        // cluster; the runner is idle only once that is done too.
        while (std::chrono::steady_clock::now() < end) {
          json::value cur = Current();
          if (cur.is_object() && cur.as_object().contains("busy") && !cur.at("busy").as_bool()) {
            break;
          }
          std::this_thread::sleep_for(50ms);
        }
        auto logs = client_->Get("/api/tasks/" + id + "/logs");
        return r->body + (logs ? logs->body : "");
      }
    }
    ADD_FAILURE() << "task " << id << " still running";
    return "";
  }

  std::vector<std::string> Calls() {
    std::ifstream in(data_.file("installer/calls"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  json::value Current() { return Value(Send("GET", "/api/clusters/current")); }

  testing::TempDir data_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<testing::HttpClient> client_;
};

TEST_F(SingleClusterRoutesTest, BeforeInstallEveryRouteNamesTheMissingCluster) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  json::value view = Current();
  EXPECT_EQ(json::Write(view),
            R"({"busy":false,"components":[],"latest_task":null,"name":"c1","nodes":[],)"
            R"("status":"not_initialized"})");
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  const std::string not_init = "{\"error\":\"cluster is not initialized\"}\n";
  const Case cases[] = {
      {"POST", "/api/nodes", R"({"workers":["10.0.0.5"]})", 409, not_init},
      {"DELETE", "/api/nodes/", "{}", 409, not_init},
      {"DELETE", "/api/nodes/10.0.0.5", R"({"confirmation":"remove 10.0.0.5"})", 409, not_init},
      {"POST", "/api/components/tools/activate", "{}", 409, not_init},
      {"POST", "/api/components/monitor", "{}", 404, "404 page not found\n"},
      {"POST", "/api/components/tools/activat", "{}", 404, "404 page not found\n"},
      {"GET", "/api/nodes", "", 405, "{\"error\":\"method not allowed\"}\n"},
      {"POST", "/api/clusters/init", R"({"masters":["10.0.0.1"]})", 400,
       "{\"error\":\"masters and etcds are required\"}\n"},
      {"POST", "/api/clusters/init", R"({"masters":["-oProxyCommand=x"],"etcds":["10.0.0.1"]})",
       400,
       "{\"error\":\"node ip \\\"-oProxyCommand=x\\\" must be an IP address or a DNS host "
       "name\"}\n"},
      {"POST", "/api/clusters/init", R"({"masters":"10.0.0.1"})", 400, ""},
      {"DELETE", "/api/clusters/current", R"({"confirmation":"destroy other"})", 400,
       "{\"error\":\"confirmation must be: destroy c1\"}\n"},
      {"PUT", "/api/clusters/current", "{}", 405, "{\"error\":\"method not allowed\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    testing::HttpResponse r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Current().at("status").as_string(), "not_initialized");
}

TEST_F(SingleClusterRoutesTest, InstallNodesComponentsAndDestroyRunTheLocalTool) {
  // A cluster of the configured name that carries an operator's settings.
  int64_t maintenance_cluster = 0;
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    store::Cluster c;
    c.project_id = s->projects().DefaultProject()->id;
    c.name = "c1";
    c.description = "keep me";
    c.tags = std::vector<std::string>{"gpu"};
    c.status = "registered";
    c.maintenance_json = R"({"host":"10.9.9.9","ssh":{"ssh_user":"root"}})";
    auto saved = s->clusters().SaveCluster(c);
    ASSERT_TRUE(saved) << saved.error().text();
    maintenance_cluster = saved->id;
    store::Node m;
    m.cluster_id = saved->id;
    m.ip = "10.9.9.9";
    m.roles = std::vector<std::string>{"maintenance"};
    m.is_maintenance = true;
    m.status = "active";
    ASSERT_TRUE(s->clusters().UpsertNode(m));
    ASSERT_TRUE(s->Close());
  }
  ASSERT_NO_FATAL_FAILURE(StartDaemon());

  // A destroy that fails keeps the settings; an install refused meanwhile
  // leaves the row as it was.
  data_.write("installer/slow", "");
  data_.write("installer/fail", "");
  testing::HttpResponse destroy =
      Send("DELETE", "/api/clusters/current", R"({"confirmation":"destroy c1"})");
  ASSERT_EQ(destroy.status, 202) << destroy.body;
  EXPECT_EQ(Value(destroy).at("type").as_string(), "destroy-cluster");
  // The task is not tied to any cluster: no cluster_id, as sent and as stored.
  EXPECT_FALSE(Value(destroy).as_object().contains("cluster_id")) << destroy.body;
  const std::string install_body = json::Write(
      json::object{{"masters", json::array{"10.0.0.1"}},
                   {"etcds", json::array{"10.0.0.1"}},
                   {"workers", json::array{"10.0.0.2", " "}},
                   {"ssh", json::object{{"ssh_user", "root"}, {"password", kNodePassword}}}});
  auto refused = client_->Post("/api/clusters/init", install_body);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "{\"error\":\"another task is running\"}\n");
  json::value c = Current();
  EXPECT_EQ(c.at("status").as_string(), "registered");
  EXPECT_EQ(c.at("description").as_string(), "keep me");
  const std::string destroyed = WaitDone(destroy);
  EXPECT_THAT(destroyed, HasSubstr(R"("status":"failed")"));
  EXPECT_THAT(destroyed, Not(HasSubstr("cluster_id")));
  c = Current();
  EXPECT_EQ(c.at("status").as_string(), "destroy_failed");
  EXPECT_EQ(c.at("description").as_string(), "keep me");
  EXPECT_EQ(json::Write(c.at("tags")), R"(["gpu"])");
  EXPECT_EQ(c.at("maintenance").at("host").as_string(), "10.9.9.9");
  fs::remove(data_.file("installer/slow"));
  fs::remove(data_.file("installer/fail"));

  // The install keeps the settings too, and stores ready nodes at the end.
  testing::HttpResponse install = Send("POST", "/api/clusters/init", install_body);
  ASSERT_EQ(install.status, 202) << install.body;
  EXPECT_EQ(Value(install).at("type").as_string(), "init-cluster");
  EXPECT_EQ(Current().at("status").as_string(), "installing");
  const std::string install_done = WaitDone(install);
  EXPECT_THAT(install_done, HasSubstr(R"("status":"success")"));
  EXPECT_THAT(install_done, Not(HasSubstr(kNodePassword)));
  c = Current();
  EXPECT_EQ(c.at("status").as_string(), "ready");
  EXPECT_EQ(c.at("id").as_int64(), maintenance_cluster);
  EXPECT_EQ(c.at("description").as_string(), "keep me");
  EXPECT_THAT(json::Write(c), Not(HasSubstr(kNodePassword)));
  std::map<std::string, std::string> nodes;
  for (const json::value& n : c.at("nodes").as_array()) {
    nodes[std::string(n.at("ip").as_string())] = std::string(n.at("status").as_string());
  }
  EXPECT_EQ(nodes, (std::map<std::string, std::string>{
                       {"10.0.0.1", "ready"}, {"10.0.0.2", "ready"}, {"10.9.9.9", "active"}}));
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], Tool() + "|destroy|");
  EXPECT_THAT(calls[1], HasSubstr(Tool() + "|install --masters 10.0.0.1 --etcds 10.0.0.1"));

  // Nodes: logins and addresses are checked like everywhere else.
  struct Refusal {
    std::string body;
    std::string reply_part;
  };
  const Refusal refusals[] = {
      {R"({"workers":["10.0.0.3"],"ssh":{"ssh_user":"-oProxyCommand=x","password":"p"}})",
       "ssh user must be a login name"},
      {R"({"workers":["10.0.0.3,10.0.0.4"],"ssh":{"password":"p"}})", "must be an IP address"},
      {R"({"workers":[],"ssh":{"password":"p"}})", "at least one node role list is required"},
  };
  for (const Refusal& rf : refusals) {
    testing::HttpResponse r = Send("POST", "/api/nodes", rf.body);
    EXPECT_EQ(r.status, 400) << rf.body;
    EXPECT_THAT(r.body, HasSubstr(rf.reply_part));
  }
  testing::HttpResponse added = Send(
      "POST", "/api/nodes",
      R"({"workers":["10.0.0.3"],"ssh":{"password":")" + std::string(kNodePassword) + R"("}})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_THAT(added.body, HasSubstr(R"("status":"prepared")"));
  EXPECT_THAT(added.body, Not(HasSubstr(kNodePassword)));

  // Removal: confirmation, the maintenance node refused before any task.
  testing::HttpResponse wrong =
      Send("DELETE", "/api/nodes/10.0.0.3", R"({"confirmation":"remove 10.0.0.4"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, "{\"error\":\"confirmation must be: remove 10.0.0.3\"}\n");
  EXPECT_EQ(Send("DELETE", "/api/nodes/", "{}").body, "{\"error\":\"invalid node ip\"}\n");
  testing::HttpResponse keep =
      Send("DELETE", "/api/nodes/10.9.9.9", R"({"confirmation":"remove 10.9.9.9"})");
  EXPECT_EQ(keep.status, 409);
  EXPECT_EQ(keep.body, "{\"error\":\"maintenance node cannot be deleted\"}\n");
  testing::HttpResponse forced = Send("DELETE", "/api/nodes/10.9.9.9",
                                      R"({"confirmation":"force remove 10.9.9.9","force":true})");
  EXPECT_EQ(forced.status, 500);
  EXPECT_EQ(forced.body, "{\"error\":\"maintenance node cannot be deleted\"}\n");
  testing::HttpResponse removal =
      Send("DELETE", "/api/nodes/10.0.0.3", R"({"confirmation":"remove 10.0.0.3"})");
  ASSERT_EQ(removal.status, 202) << removal.body;
  EXPECT_EQ(Value(removal).at("type").as_string(), "delete-node");
  EXPECT_THAT(WaitDone(removal), HasSubstr(R"("status":"success")"));
  EXPECT_EQ(Calls().back(), Tool() + "|del --workers 10.0.0.3|");
  EXPECT_THAT(json::Write(Current().at("nodes")), Not(HasSubstr("10.0.0.3")));

  // Components on the configured cluster; the connection string reaches the
  // tool and nothing else.
  testing::HttpResponse proxy =
      Send("POST", "/api/components/jupyterlab-proxy/activate",
           R"({"kube_conn":")" + std::string(kKubeConn) + R"(","proxy_port":8888})");
  ASSERT_EQ(proxy.status, 202) << proxy.body;
  EXPECT_EQ(Value(proxy).at("type").as_string(), "activate-jupyterlab-proxy");
  EXPECT_EQ(Value(proxy).at("cluster_id").as_int64(), maintenance_cluster);
  const std::string proxy_done = WaitDone(proxy);
  EXPECT_THAT(proxy_done, HasSubstr(R"("status":"success")"));
  EXPECT_THAT(proxy_done, HasSubstr("******"));
  EXPECT_THAT(proxy_done, Not(HasSubstr("kubesecret-W7")));
  EXPECT_EQ(Calls().back(), Tool() + "|activate-jupy-proxy|" + kKubeConn);
  testing::HttpResponse escaped = Send("POST", "/api/components/to%6Fls/activate", "{}");
  EXPECT_EQ(escaped.status, 400);
  EXPECT_EQ(escaped.body, "{\"error\":\"unsupported component \\\"to%6Fls\\\"\"}\n");
  EXPECT_EQ(Send("POST", "/api/components/monitor/activate", "{}").status, 409);
  c = Current();
  bool proxy_active = false;
  for (const json::value& comp : c.at("stored_components").as_array()) {
    if (comp.at("name").as_string() == "jupyterlab-proxy") {
      proxy_active = comp.at("status").as_string() == "active";
    }
  }
  EXPECT_TRUE(proxy_active);

  // A successful destroy clears the settings and keeps the nodes.
  testing::HttpResponse gone =
      Send("DELETE", "/api/clusters/current", R"({"confirmation":"destroy c1"})");
  ASSERT_EQ(gone.status, 202) << gone.body;
  EXPECT_THAT(WaitDone(gone), HasSubstr(R"("status":"success")"));
  c = Current();
  EXPECT_EQ(c.at("status").as_string(), "destroyed");
  EXPECT_EQ(c.at("description").as_string(), "");
  EXPECT_EQ(c.at("cluster").at("config_json").as_string(), "{}");
  EXPECT_EQ(c.at("nodes").as_array().size(), 3u);
}

TEST_F(SingleClusterRoutesTest, RefusedFirstInstallLeavesNoClusterAndCurrentShowsTheNewest) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  data_.write("installer/slow", "");
  testing::HttpResponse destroy =
      Send("DELETE", "/api/clusters/current", R"({"confirmation":"destroy c1"})");
  ASSERT_EQ(destroy.status, 202) << destroy.body;
  auto refused = client_->Post("/api/clusters/init",
                               R"({"masters":[" "],"etcds":[""],"ssh":{"ssh_user":"root"}})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(Current().at("status").as_string(), "not_initialized");
  EXPECT_THAT(WaitDone(destroy), HasSubstr(R"("status":"success")"));
  // The destroy of a cluster never installed still leaves its row.
  EXPECT_EQ(Current().at("status").as_string(), "destroyed");
  fs::remove(data_.file("installer/slow"));

  // Blank masters pass the check and end "inited" without node rows.
  testing::HttpResponse install = Send(
      "POST", "/api/clusters/init", R"({"masters":[" "],"etcds":[""],"ssh":{"ssh_user":"root"}})");
  ASSERT_EQ(install.status, 202) << install.body;
  EXPECT_THAT(WaitDone(install), HasSubstr(R"("status":"success")"));
  json::value c = Current();
  EXPECT_EQ(c.at("status").as_string(), "inited");
  EXPECT_TRUE(c.at("nodes").as_array().empty());
}

// The install hands the node password to the tool as --password; the stand-in
// prints its arguments, so a password of two lines reaches the log as parts
// of two lines, each of which is masked.
TEST_F(SingleClusterRoutesTest, APasswordOfSeveralLinesIsMaskedOnEachLogLine) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  testing::HttpResponse install =
      Send("POST", "/api/clusters/init",
           json::Write(json::object{
               {"masters", json::array{"10.0.0.1"}},
               {"etcds", json::array{"10.0.0.1"}},
               {"ssh", json::object{{"ssh_user", "root"}, {"password", "line1-abc\nline2-xyz"}}}}));
  ASSERT_EQ(install.status, 202) << install.body;
  const std::string done = WaitDone(install);
  EXPECT_THAT(done, HasSubstr(R"("status":"success")"));
  EXPECT_THAT(done, HasSubstr("--password ******"));
  EXPECT_THAT(done, Not(HasSubstr("line1-abc")));
  EXPECT_THAT(done, Not(HasSubstr("line2-xyz")));
}

TEST_F(SingleClusterRoutesTest, OfConcurrentInstallsOneRunsAndOnlyItsEndMovesTheRow) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  data_.write("installer/slow", "");
  constexpr int kRacers = 50;
  std::vector<std::unique_ptr<testing::HttpClient>> clients;
  for (int i = 0; i < kRacers; ++i) {
    clients.push_back(std::make_unique<testing::HttpClient>(daemon_->port()));
    clients.back()->cookies() = client_->cookies();
    // Connected beforehand, so that the starts reach the daemon together.
    ASSERT_TRUE(clients.back()->Get("/api/me"));
  }
  const std::string body = R"({"masters":[" "],"etcds":[""],"ssh":{"ssh_user":"root"}})";
  // The first round creates the row, the second writes over it.
  for (int round = 1; round <= 2; ++round) {
    std::atomic<bool> go{false};
    std::vector<testing::HttpResponse> replies(kRacers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (auto r = clients[i]->Post("/api/clusters/init", body)) replies[i] = *r;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    std::optional<testing::HttpResponse> accepted;
    int accepted_count = 0;
    for (const auto& r : replies) {
      if (r.status == 202) {
        ++accepted_count;
        accepted = r;
        continue;
      }
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(r.body, "{\"error\":\"another task is running\"}\n");
    }
    ASSERT_EQ(accepted_count, 1) << "round " << round;
    // Every refused start has answered: none of them took the row back.
    EXPECT_EQ(std::string(Current().at("status").as_string()), "installing") << "round " << round;
    EXPECT_THAT(WaitDone(*accepted), HasSubstr(R"("status":"success")"));
    EXPECT_EQ(std::string(Current().at("status").as_string()), "inited") << "round " << round;
  }
}

}  // namespace
}  // namespace tarsen
