// Component activation end to end: the real daemon registers a cluster whose
// maintenance node is rig host 1, then activates components on it. The
// installer tool on the node is a recording stand-in, so each case shows the
// task, what the tool received (arguments, environment, directory), the row
// the completion wrote, and what never leaves the request: the database
// token, the database address and the cluster connection string.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "http_client.hpp"
#include "platform/json.hpp"
#include "rig_cluster.hpp"
#include "ssh_rig.hpp"
#include "store/clusters.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RigCluster;

constexpr char kRemoteInstaller[] = "/opt/rig-comp/installer";
constexpr char kRemoteTool[] = "/opt/rig-comp/installer/fellwick";
constexpr char kToken[] = "influx-token-Zq81";
constexpr char kDBConn[] = "http://dbuser:dbsecret-Kp3@10.0.0.10:8086";
constexpr char kKubeConn[] = "https://kubeuser:kubesecret-W7@10.0.0.10:6443";

// Runs the component command from the uploaded tool directory on the node;
// a "slow" mark there holds the task for a while first.
constexpr char kActivationScript[] =
    "set -e\ncd {{.RemoteInstallerDir}}/fellwick\nif [ -f slow ]; then sleep 4; fi\n"
    "{{.EnvAssignments}} {{.ComponentCommand}}";

class ComponentsActivationTest : public testing::SshRigTest<1> {
 protected:
  void SetUp() override {
    testing::SshRigTest<1>::SetUp();
    cl_ = std::make_unique<RigCluster>(rig(), data_.path());
    ASSERT_NO_FATAL_FAILURE(cl_->Start({{"activate-components-brandle", kActivationScript}}));
  }

  // Registers "alpha" and waits for its preparation, then puts the stand-ins
  // in place of the uploaded tool.
  void RegisterPrepared() {
    RigCluster::Registration how;
    how.installer_dir = kRemoteInstaller;
    ASSERT_NO_FATAL_FAILURE(cl_->Register("alpha", how));
    ASSERT_NO_FATAL_FAILURE(StandIns(0));
  }

  void StandIns(int exit_status) {
    ASSERT_TRUE(rig().standIn(1, std::string(kRemoteTool) + "/brandle", exit_status));
    ASSERT_TRUE(rig().standIn(1, std::string(kRemoteTool) + "/device-plugin/hami2.4.2/install",
                              exit_status));
  }

  // The runner stays busy a moment after a task row is final: sent again
  // until it is free.
  testing::HttpResponse Activate(const std::string& name, const json::object& body,
                                 const std::string& cluster = "alpha") {
    return cl_->Send("POST", "/api/clusters/" + cluster + "/components/" + name + "/activate",
                     json::Write(body));
  }

  std::string WaitDone(int64_t id) { return cl_->WaitDone(id); }
  std::string Logs(int64_t id) { return cl_->LogsReply(id); }

  // The stored row of (name, variant) in the cluster view, or null.
  json::value StoredComponent(const std::string& name, const std::string& variant) {
    json::value v = cl_->GetJSON("/api/clusters/alpha");
    if (!v.is_object()) return nullptr;
    for (const json::value& c : v.at("stored_components").as_array()) {
      if (c.at("name").as_string() == name && c.at("variant").as_string() == variant) return c;
    }
    return nullptr;
  }

  // One activation and what its stand-in must see.
  struct ActivationCase {
    std::string name;
    json::object body;
    std::string program;                     // the stand-in that must be called
    std::vector<std::string> args;           // what it received
    std::map<std::string, std::string> env;  // entries it must have seen
  };
  // Activates each case in order, checking the call its stand-in saw and
  // the row its completion wrote; replies and logs gather for the secret
  // checks.
  void ActivateEach(const std::vector<ActivationCase>& cases) {
    size_t seen_calls = rig().calls(1).size();
    for (const ActivationCase& c : cases) {
      SCOPED_TRACE(c.name + " " + json::Write(c.body));
      testing::HttpResponse r = Activate(c.name, c.body);
      ASSERT_EQ(r.status, 202) << r.body;
      auto task = json::DecodeFirst(r.body);
      ASSERT_TRUE(task);
      EXPECT_EQ(task->at("type").as_string(), "activate-" + c.name);
      const int64_t id = task->at("id").as_int64();
      const std::string done = WaitDone(id);
      const std::string logs = Logs(id);
      EXPECT_THAT(done, HasSubstr(R"("status":"success")")) << logs;
      every_reply_ += r.body + done;
      every_log_ += logs;

      std::vector<testing::SshRig::Call> calls = rig().calls(1);
      ASSERT_EQ(calls.size(), seen_calls + 1);
      const testing::SshRig::Call& call = calls.back();
      seen_calls = calls.size();
      EXPECT_EQ(call.program, c.program);
      EXPECT_EQ(call.args, c.args);
      EXPECT_EQ(call.cwd, kRemoteTool);
      EXPECT_EQ(call.user, "root");
      EXPECT_EQ(call.env.at("FELLWICK_DOCKER_EXEC_TTY"), "0");
      for (const auto& [k, v] : c.env) EXPECT_EQ(call.env.at(k), v) << k;

      // The row is written by the completion, keyed by the body's variant.
      const std::string variant =
          c.body.contains("variant") ? std::string(c.body.at("variant").as_string()) : "";
      json::value row = StoredComponent(c.name, variant);
      ASSERT_FALSE(row.is_null());
      EXPECT_EQ(row.at("status").as_string(), "active");
      auto stored = json::DecodeFirst(row.at("config_json").as_string());
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->at("name").as_string(), c.name);
      EXPECT_EQ(stored->at("db_influx_token").as_string(), "");
    }
  }

  std::string every_reply_;
  std::string every_log_;

  testing::TempDir data_;
  std::unique_ptr<RigCluster> cl_;
};

TEST_F(ComponentsActivationTest, TheDevicePluginAndWhatNeedsItActivateThroughTheMaintenanceNode) {
  ASSERT_NO_FATAL_FAILURE(RegisterPrepared());
  const size_t before = rig().calls(1).size();
  // Monitor before its prerequisites: refused, no task, no row.
  testing::HttpResponse early = Activate("monitor", {});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body,
            "{\"error\":\"monitor requires active Device Plugin, InfluxDB service\"}\n");
  EXPECT_TRUE(StoredComponent("monitor", "").is_null());
  EXPECT_EQ(rig().calls(1).size(), before);

  const std::vector<ActivationCase> cases = {
      // The body's name loses to the path's.
      {"device-plugin",
       {{"name", "tools"}, {"variant", "nvidia"}},
       "brandle",
       {"activate-kdp", "nvidia"},
       {}},
      {"device-plugin", {{"variant", "hami"}, {"hami_gpu_split", 8}}, "install", {"8", "1"}, {}},
      {"pintor",
       {{"db_data", "/data/influx"}},
       "brandle",
       {"install-pintor"},
       {{"DB_DATA", "/data/influx"}}},
      {"monitor",
       {{"xpu_mode", "nvidia"},
        {"db_influx_conn", kDBConn},
        {"db_influx_token", kToken},
        {"server_port", 9090}},
       "brandle",
       {"activate-monitor", "--xpu-mode", "nvidia", "--db-influx-conn", kDBConn,
        "--db-influx-token", kToken, "--server-port", "9090"},
       {}},
      {"jupyterlab-proxy",
       {{"kube_conn", kKubeConn}, {"proxy_port", 8888}},
       "brandle",
       {"activate-jupy-proxy"},
       {{"KUBE_CONN", kKubeConn}, {"PROXY_PORT", "8888"}}},
  };
  ASSERT_NO_FATAL_FAILURE(ActivateEach(cases));
  // Two variants of the device plugin: two rows.
  EXPECT_FALSE(StoredComponent("device-plugin", "nvidia").is_null());
  EXPECT_FALSE(StoredComponent("device-plugin", "hami").is_null());

  // What the operator typed for the database and the cluster connection
  // reaches the tool but never a reply, a log line or the database file.
  const std::string db = cl_->DatabaseBytes();
  EXPECT_THAT(every_log_, HasSubstr("******"));
  for (const std::string& secret :
       {std::string(kToken), std::string("dbsecret-Kp3"), std::string("kubesecret-W7")}) {
    EXPECT_THAT(every_reply_, Not(HasSubstr(secret)));
    EXPECT_THAT(every_log_, Not(HasSubstr(secret)));
    EXPECT_THAT(cl_->daemon().Stderr(), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(db, Not(HasSubstr(kToken)));
}

// The rest of the catalog: apart from the table above, so that neither runs
// near its time limit on a busy machine.
TEST_F(ComponentsActivationTest, TheOtherCatalogComponentsActivateThroughTheMaintenanceNode) {
  ASSERT_NO_FATAL_FAILURE(RegisterPrepared());
  const std::vector<ActivationCase> cases = {
      {"tools", {}, "brandle", {"activate-tools"}, {}},
      {"k8s-monitor", {}, "brandle", {"activate-k8s-monitor"}, {}},
      {"osc", {}, "brandle", {"activate-osc"}, {}},
      {"rdma",
       {{"variant", "roce"}, {"rdma_mode", "roce"}},
       "brandle",
       {"activate-rdma", "roce"},
       {}},
      {"grimhaven",
       {{"minio_size", 2048}, {"minio_path", "/data/minio"}},
       "brandle",
       {"install-grimhaven"},
       {{"MINIO_SIZE", "2048"}, {"MINIO_PATH", "/data/minio"}}},
  };
  ASSERT_NO_FATAL_FAILURE(ActivateEach(cases));
  EXPECT_TRUE(StoredComponent("tools", "nvidia").is_null());
}

TEST_F(ComponentsActivationTest, FailedActivationWritesFailedAndCanRunAgain) {
  ASSERT_NO_FATAL_FAILURE(RegisterPrepared());
  ASSERT_NO_FATAL_FAILURE(StandIns(3));
  testing::HttpResponse r = Activate("tools", {});
  ASSERT_EQ(r.status, 202) << r.body;
  const int64_t failed = json::DecodeFirst(r.body)->at("id").as_int64();
  EXPECT_THAT(WaitDone(failed), HasSubstr(R"("status":"failed")"));
  EXPECT_EQ(StoredComponent("tools", "").at("status").as_string(), "failed");

  ASSERT_NO_FATAL_FAILURE(StandIns(0));
  r = Activate("tools", {});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_THAT(WaitDone(json::DecodeFirst(r.body)->at("id").as_int64()),
              HasSubstr(R"("status":"success")"));
  EXPECT_EQ(StoredComponent("tools", "").at("status").as_string(), "active");
}

TEST_F(ComponentsActivationTest, BadRequestsAreRefusedBeforeAnyTask) {
  ASSERT_NO_FATAL_FAILURE(RegisterPrepared());
  const size_t before = rig().calls(1).size();
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"/api/clusters/alpha/components/unknown/activate", "{}", 400,
       "{\"error\":\"unsupported component \\\"unknown\\\"\"}\n"},
      {"/api/clusters/alpha/components/a%2Fb/activate", "{}", 404, "404 page not found\n"},
      {"/api/clusters/alpha/components/to%ZZols/activate", "{}", 400,
       "{\"error\":\"invalid component name\"}\n"},
      {"/api/clusters/alpha/components/tools/activate", R"({"server_port":"80"})", 400, ""},
      {"/api/clusters/alpha/components/tools/activate", "[1", 400, ""},
      {"/api/clusters/missing/components/tools/activate", "{}", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = cl_->client().Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply);
    } else if (c.status == 400) {
      EXPECT_THAT(r->body, HasSubstr("invalid json: "));
    }
  }
  auto wrong_method = cl_->client().Get("/api/clusters/alpha/components/tools/activate");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(rig().calls(1).size(), before);
  auto tasks = cl_->client().Get("/api/tasks");
  ASSERT_TRUE(tasks);
  EXPECT_THAT(tasks->body, Not(HasSubstr("activate-")));
}

TEST_F(ComponentsActivationTest, ClusterRemovedDuringActivationGetsNoComponentRow) {
  ASSERT_NO_FATAL_FAILURE(RegisterPrepared());
  ASSERT_EQ(rig().runOnHost(1, std::string("touch ") + kRemoteTool + "/slow").status, 0);
  testing::HttpResponse r = Activate("tools", {});
  ASSERT_EQ(r.status, 202) << r.body;
  auto task = json::DecodeFirst(r.body);
  const int64_t id = task->at("id").as_int64();
  const int64_t cluster_id = task->at("cluster_id").as_int64();
  testing::HttpResponse removed = cl_->RemoveByForce("alpha");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_THAT(WaitDone(id), HasSubstr(R"("status":"success")"));
  EXPECT_EQ(Activate("tools", {}).status, 404);
  // A graceful stop waits for the completion of the last task.
  ASSERT_TRUE(cl_->daemon().Stop(SIGTERM, 20s));
  config::DatabaseConfig db{"sqlite", cl_->dbPath(), cl_->dbPath()};
  auto s = store::OpenDatabase(db);
  ASSERT_TRUE(s) << s.error().text();
  auto rows = (*s)->clusters().ListComponents(cluster_id);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace tarsen
