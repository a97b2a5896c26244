// Component activation in the in-process server, with a maintenance node no
// one listens on: the refusals that start nothing, and the task and the row
// its completion writes when the node cannot be reached, with the database
// token, the database address and the cluster connection string kept out of
// the task's recorded command, its log lines and the stored options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "influx-token-Zq81";
constexpr char kDBSecret[] = "dbsecret-Kp3";
constexpr char kKubeSecret[] = "kubesecret-W7";

class ComponentsActivationApiTest : public ApiServerTest {
 protected:
  // A cluster whose maintenance node is a closed loopback port, so every
  // activation fails at its first step, quickly.
  int64_t SeedCluster(const std::string& name, const std::string& maintenance_json) {
    store::Cluster c;
    c.project_id = store_->projects().DefaultProject()->id;
    c.name = name;
    c.status = "ready";
    c.maintenance_json = maintenance_json;
    auto saved = store_->clusters().SaveCluster(c);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->id : 0;
  }
  static std::string Unreachable() {
    return R"({"host":"127.0.0.1","ssh":{"ssh_user":"root","ssh_port":1,"password":"maint-pass-Q9",)"
           R"("auth_type":"password"},"access_mode":"offline"})";
  }

  void SeedComponent(int64_t cluster, const std::string& name, const std::string& status) {
    store::Component row{0, cluster, name, "", status, "{}"};
    ASSERT_TRUE(store_->clusters().UpsertComponent(row));
  }

  // Waits for the task to end and for its completion to have run.
  std::string WaitDone(int64_t id) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      auto r = Admin().Get("/api/tasks/" + std::to_string(id));
      if (r && r->status == 200 && r->body.find(R"("status":"running")") == std::string::npos &&
          !runner_->IsBusy()) {
        auto logs = Admin().Get("/api/tasks/" + std::to_string(id) + "/logs");
        return r->body + (logs ? logs->body : "");
      }
    }
    ADD_FAILURE() << "task " << id << " still running";
    return "";
  }
};

TEST_F(ComponentsActivationApiTest, RefusalsStartNothing) {
  const int64_t id = SeedCluster("alpha", Unreachable());
  SeedCluster("bare", "{}");
  ASSERT_NO_FATAL_FAILURE(SeedComponent(id, "device-plugin", "Running"));
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      // Only the device plugin is ready; statuses are read without case.
      {"/api/clusters/alpha/components/monitor/activate", "{}", 409,
       "{\"error\":\"monitor requires active InfluxDB service\"}\n"},
      {"/api/clusters/alpha/components/unknown/activate", R"({"name":"tools"})", 400,
       "{\"error\":\"unsupported component \\\"unknown\\\"\"}\n"},
      {"/api/clusters/alpha/components/tools/activate", R"({"install_db":"yes"})", 400, ""},
      {"/api/clusters/alpha/components/tools/activate", "", 400,
       "{\"error\":\"invalid json: EOF\"}\n"},
      {"/api/clusters/bare/components/tools/activate", "{}", 400,
       "{\"error\":\"maintenance node is not configured\"}\n"},
      {"/api/clusters/nope/components/tools/activate", "{}", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = Admin().Post(c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply);
    } else if (c.status == 400) {
      EXPECT_THAT(r->body, HasSubstr("invalid json: "));
    }
  }
  auto viewer = Viewer().Post("/api/clusters/alpha/components/tools/activate", "{}");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->status, 403);
  auto tasks = store_->tasks().LatestTaskInProject(store_->projects().DefaultProject()->id);
  ASSERT_TRUE(tasks);
  EXPECT_FALSE(tasks->has_value());
  auto rows = store_->clusters().ListComponents(id);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(ComponentsActivationApiTest, FailedTaskWritesFailedRowWithoutSecrets) {
  const int64_t id = SeedCluster("alpha", Unreachable());
  ASSERT_NO_FATAL_FAILURE(SeedComponent(id, "device-plugin", "active"));
  ASSERT_NO_FATAL_FAILURE(SeedComponent(id, "pintor", "READY"));
  struct Case {
    std::string name;
    json::object body;
    std::string variant;
  };
  const Case cases[] = {
      {"monitor",
       {{"name", "tools"},
        {"db_influx_conn", std::string("http://u:") + kDBSecret + "@10.0.0.1:8086"},
        {"db_influx_token", kToken},
        {"server_port", 8080}},
       ""},
      {"jupyterlab-proxy",
       {{"kube_conn", std::string("https://u:") + kKubeSecret + "@10.0.0.1:6443"}},
       ""},
      {"device-plugin", {{"variant", "hami"}}, "hami"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        Admin().Post("/api/clusters/alpha/components/" + c.name + "/activate", json::Write(c.body));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    auto task = json::DecodeFirst(r->body);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->at("type").as_string(), "activate-" + c.name);
    EXPECT_EQ(task->at("cluster_id").as_int64(), id);
    const std::string done = WaitDone(task->at("id").as_int64());
    EXPECT_THAT(done, HasSubstr(R"("status":"failed")"));
    // The recorded command names both steps, the preparation first.
    EXPECT_THAT(done, HasSubstr("[1/2 Prepare maintenance node]"));
    for (const char* secret : {kToken, kDBSecret, kKubeSecret}) {
      EXPECT_THAT(r->body + done, Not(HasSubstr(secret)));
    }

    auto rows = store_->clusters().ListComponents(id);
    ASSERT_TRUE(rows);
    const store::Component* row = nullptr;
    for (const store::Component& comp : *rows) {
      if (comp.name == c.name && comp.variant == c.variant) row = &comp;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status, "failed");
    auto stored = json::DecodeFirst(row->config_json);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("name").as_string(), c.name);
    EXPECT_EQ(stored->at("db_influx_token").as_string(), "");
    EXPECT_THAT(row->config_json, Not(HasSubstr(kToken)));
  }
  // The stored options keep the writer's key order.
  auto rows = store_->clusters().ListComponents(id);
  ASSERT_TRUE(rows);
  for (const store::Component& comp : *rows) {
    if (comp.name != "monitor") continue;
    EXPECT_THAT(
        comp.config_json,
        ::testing::StartsWith(R"({"name":"monitor","variant":"","xpu_mode":"","db_influx_conn")"));
  }
  // The earlier rows of the prerequisites are untouched.
  for (const store::Component& comp : *rows) {
    if (comp.name == "pintor") {
      EXPECT_EQ(comp.status, "READY");
    }
    if (comp.name == "device-plugin" && comp.variant.empty()) {
      EXPECT_EQ(comp.status, "active");
    }
  }
}

TEST_F(ComponentsActivationApiTest, ClusterRemovedBeforeCompletionGetsNoRow) {
  const int64_t id = SeedCluster("alpha", Unreachable());
  auto r = Admin().Post("/api/clusters/alpha/components/tools/activate", "{}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  // Removed at once; the step fails a moment later and the completion finds
  // no cluster.
  ASSERT_TRUE(store_->clusters().DeleteCluster(id));
  WaitDone(json::DecodeFirst(r->body)->at("id").as_int64());
  auto rows = store_->clusters().ListComponents(id);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace tarsen::api
