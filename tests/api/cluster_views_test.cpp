// GET /api/clusters/{key} from kept node views: the reply is the payload's
// bytes, an unchanged read reuses every node's view and writes nothing, and a
// changed requirement or a new stored report is evaluated again before it
// is shown.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/clusters.hpp"
#include "api/server.hpp"
#include "cluster/node_check.hpp"
#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/sqlite.hpp"

namespace tarsen::api {
namespace {

const Time kCheckTime = *ParseRFC3339("2026-12-15T10:00:00Z");

// A probe that meets the default requirements, with `disk_free_gb` free.
std::string Probe(int disk_free_gb) {
  return fmt::format(R"({{
  "arch": "x86_64", "arch_raw": "x86_64", "cpu_cores": 32, "memory_gb": 256,
  "disk_free_gb": {},
  "root_disk": {{"filesystem": "/dev/sda2", "type": "ext4", "device": "/dev/sda2",
                "mount_point": "/", "total_gb": 500, "free_gb": 300, "formatted": true}},
  "firewalld_active": false,
  "os": {{"id": "ubuntu", "version": "22.04", "major": "22", "family": "ubuntu",
         "pretty": "Ubuntu 22.04 <LTS> \"jammy\" \u00e9"}},
  "software": [{{"name": "docker", "installed": false}}],
  "accelerator": {{"found": true, "brand": "NVIDIA", "model": "A100", "memory": "80G",
                  "driver_installed": true, "driver_version": "535"}},
  "rdma": {{"found": false, "type": "", "driver_installed": false, "driver_version": ""}},
  "kubelet_disk": {{"filesystem": "/dev/sdb1", "type": "ext4", "device": "/dev/sdb1",
                   "mount_point": "/var/lib/kubelet", "total_gb": 1800, "free_gb": 1700,
                   "formatted": true}},
  "disks": []
}})",
                     disk_free_gb);
}

class ClusterViewsTest : public ApiServerTest {
 protected:
  void SetUp() override {
    ApiServerTest::SetUp();
    store::Cluster c;
    c.name = "views";
    c.status = "ready";
    auto saved = store_->clusters().SaveCluster(c);
    ASSERT_TRUE(saved) << saved.error().text();
    cluster_ = *saved;
    // Every UPDATE of a node row leaves a line, from a connection of its own.
    auto db = store::Db::Open(cfg_.database.dsn);
    ASSERT_TRUE(db) << db.error().text();
    audit_ = std::move(*db);
    ASSERT_TRUE(
        audit_->execScript("CREATE TABLE node_writes (ip TEXT);"
                           "CREATE TRIGGER node_written AFTER UPDATE ON nodes BEGIN "
                           "INSERT INTO node_writes VALUES (new.ip); END;"));
  }
  void TearDown() override {
    audit_.reset();
    ApiServerTest::TearDown();
  }

  // A node whose stored check is the evaluation of the probe against `req`.
  void PutChecked(const std::string& ip, const std::string& probe,
                  const cluster::nodeCheckRequirements& req) {
    store::Node n;
    n.cluster_id = cluster_.id;
    n.ip = ip;
    n.roles = std::vector<std::string>{"worker"};
    n.ssh_user = "ops<&>";
    n.status = "checking";
    ASSERT_TRUE(store_->clusters().UpsertNode(n));
    SaveReport(ip, probe, req);
  }
  // What a check completion stores for the node.
  void SaveReport(const std::string& ip, const std::string& probe,
                  const cluster::nodeCheckRequirements& req) {
    auto p = cluster::decodeNodeProbeResult(probe);
    ASSERT_TRUE(p) << p.error().text();
    cluster::nodeCheckOutcome out = cluster::evaluateNodeProbe(ip, *p, req, kCheckTime);
    ASSERT_TRUE(store_->clusters().SaveNodeCheck(
        cluster_.id, ip, out.status, cluster::nodeCheckReportJSON(out.report),
        cluster::nodeStoragePlanJSON(out.plan), kCheckTime));
    ASSERT_TRUE(audit_->execScript("DELETE FROM node_writes"));
  }
  int64_t Writes() {
    auto s = audit_->prepare("SELECT count(*) FROM node_writes");
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->step().value_or(false));
    return s->int64(0);
  }
  void SetRequirements(const std::string& value_json) {
    auto d = store_->settings().GetDictionaryConfig(cluster::kNodeCheckRequirementsKey);
    ASSERT_TRUE(d);
    d->value_json = value_json;
    ASSERT_TRUE(store_->settings().SaveDictionaryConfig(*d));
  }
  testing::HttpResponse Read() {
    auto r = Admin().Get("/api/clusters/" + std::to_string(cluster_.id));
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200) << r->body;
    return r ? *r : testing::HttpResponse{};
  }
  // The node of that IP in a reply.
  static boost::json::object NodeIn(const std::string& body, const std::string& ip) {
    auto v = json::DecodeFirst(body);
    EXPECT_TRUE(v);
    if (!v) return {};
    for (const auto& n : v->at("nodes").as_array()) {
      if (n.at("ip").as_string() == ip) return n.as_object();
    }
    ADD_FAILURE() << ip << " not in the reply";
    return {};
  }
  static std::string StatusIn(const std::string& body, const std::string& ip) {
    return std::string(NodeIn(body, ip).at("status").as_string());
  }

  // A write, and what it is for the failure message.
  struct Change {
    std::string what;
    std::function<void()> apply;
  };
  // Each change in turn: unchanged reads answer the same bytes, and the read
  // after the change answers new ones, the payload as it now stands.
  void ExpectEachChangeShown(const std::vector<Change>& changes, const store::User& user) {
    for (const Change& c : changes) {
      const std::string before = Read().body;
      EXPECT_TRUE(Read().body == before) << c.what;
      ASSERT_NO_FATAL_FAILURE(c.apply()) << c.what;
      const std::string after = Read().body;
      EXPECT_NE(after, before) << c.what;
      auto now = store_->clusters().GetClusterByID(cluster_.id);
      ASSERT_TRUE(now);
      auto payload = clusterPayload(api_->store(), api_->runner(), *now, user);
      ASSERT_TRUE(payload);
      EXPECT_TRUE(after == json::Write(*payload) + "\n") << c.what << ":\n" << after;
    }
  }

  store::Cluster cluster_;
  std::unique_ptr<store::Db> audit_;
};

TEST_F(ClusterViewsTest, ReplyIsThePayloadByteForByteFromKeptViewsToo) {
  const cluster::nodeCheckRequirements req = cluster::defaultNodeCheckRequirements();
  ASSERT_NO_FATAL_FAILURE(PutChecked("10.0.0.1", Probe(2048), req));
  ASSERT_NO_FATAL_FAILURE(PutChecked("10.0.0.2", Probe(900), req));
  store::Node plain;
  plain.cluster_id = cluster_.id;
  plain.ip = "10.0.0.3";
  plain.status = "ready";
  ASSERT_TRUE(store_->clusters().UpsertNode(plain));
  (void)Admin();
  auto user = store_->projects().GetUserByUsername("admin");
  ASSERT_TRUE(user);

  for (int read = 0; read < 3; ++read) {
    const std::string body = Read().body;
    auto payload = clusterPayload(api_->store(), api_->runner(), cluster_, *user);
    ASSERT_TRUE(payload);
    EXPECT_TRUE(body == json::Write(*payload) + "\n") << "read " << read << ":\n" << body;
  }
  EXPECT_EQ(Writes(), 0);
}

TEST_F(ClusterViewsTest, UnchangedReadsReuseEveryViewAndWriteNothing) {
  const cluster::nodeCheckRequirements req = cluster::defaultNodeCheckRequirements();
  for (int i = 1; i <= 5; ++i)
    ASSERT_NO_FATAL_FAILURE(PutChecked(fmt::format("10.0.1.{}", i), Probe(900 + i * 100), req));
  const std::string first = Read().body;
  const ViewCacheStats after_first = api_->nodeViews().stats();
  EXPECT_EQ(after_first.entries, 5u);
  EXPECT_GT(after_first.bytes, 5u * 1000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Read().body == first);
  const ViewCacheStats after = api_->nodeViews().stats();
  EXPECT_EQ(after.hits - after_first.hits, 15u);
  EXPECT_EQ(after.misses, after_first.misses);
  EXPECT_EQ(Writes(), 0);
}

TEST_F(ClusterViewsTest, ChangedRequirementIsEvaluatedBeforeItIsShown) {
  const cluster::nodeCheckRequirements req = cluster::defaultNodeCheckRequirements();
  ASSERT_NO_FATAL_FAILURE(
      PutChecked("10.0.0.1", Probe(900), req));  // only blocking risk: disk_free_insufficient
  ASSERT_NO_FATAL_FAILURE(PutChecked("10.0.0.2", Probe(2048), req));
  EXPECT_EQ(StatusIn(Read().body, "10.0.0.1"), "check_failed");

  ASSERT_NO_FATAL_FAILURE(SetRequirements(R"({"min_disk_free_gb": 800})"));
  const std::string body = Read().body;
  EXPECT_EQ(StatusIn(body, "10.0.0.1"), "checked");
  auto row = store_->clusters().GetNode(cluster_.id, "10.0.0.1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "checked");
  EXPECT_EQ(NodeIn(body, "10.0.0.1").at("check_report_json").as_string(), row->check_report_json);
  EXPECT_EQ(Writes(), 2);  // both reports now carry the new requirements
  // And back: the view made under the lower minimum is not shown again.
  ASSERT_NO_FATAL_FAILURE(SetRequirements(R"({"min_disk_free_gb": 1024})"));
  EXPECT_EQ(StatusIn(Read().body, "10.0.0.1"), "check_failed");
  EXPECT_EQ(store_->clusters().GetNode(cluster_.id, "10.0.0.1")->status, "check_failed");
}

TEST_F(ClusterViewsTest, NewReportIsShownAndEvaluated) {
  const cluster::nodeCheckRequirements req = cluster::defaultNodeCheckRequirements();
  ASSERT_NO_FATAL_FAILURE(PutChecked("10.0.0.1", Probe(2048), req));
  EXPECT_EQ(StatusIn(Read().body, "10.0.0.1"), "checked");

  // A new check finds less disk space, still enough: the same status, another report.
  ASSERT_NO_FATAL_FAILURE(SaveReport("10.0.0.1", Probe(1500), req));
  std::string body = Read().body;
  EXPECT_EQ(StatusIn(body, "10.0.0.1"), "checked");
  EXPECT_EQ(NodeIn(body, "10.0.0.1").at("check_report_json").as_string(),
            store_->clusters().GetNode(cluster_.id, "10.0.0.1")->check_report_json);

  // Then too little.
  ASSERT_NO_FATAL_FAILURE(SaveReport("10.0.0.1", Probe(900), req));
  body = Read().body;
  EXPECT_EQ(StatusIn(body, "10.0.0.1"), "check_failed");
  EXPECT_EQ(NodeIn(body, "10.0.0.1").at("check_report_json").as_string(),
            store_->clusters().GetNode(cluster_.id, "10.0.0.1")->check_report_json);
  EXPECT_EQ(Writes(), 0);

  // A report written under looser requirements than those in force is
  // evaluated again on the next read, and the store follows.
  cluster::nodeCheckRequirements loose = req;
  loose.min_disk_free_gb = 800;
  ASSERT_NO_FATAL_FAILURE(SaveReport("10.0.0.1", Probe(900), loose));
  body = Read().body;
  EXPECT_EQ(StatusIn(body, "10.0.0.1"), "check_failed");
  EXPECT_EQ(store_->clusters().GetNode(cluster_.id, "10.0.0.1")->status, "check_failed");
  EXPECT_EQ(Writes(), 1);
}

// The node views are reused whole, without reading the rows, only while
// nothing was written: each change below, by the store or by another process
// on the database file, is in the next reply.
TEST_F(ClusterViewsTest, KeptViewsFollowEveryNodeWrite) {
  const cluster::nodeCheckRequirements req = cluster::defaultNodeCheckRequirements();
  ASSERT_NO_FATAL_FAILURE(PutChecked("10.0.0.1", Probe(2048), req));
  ASSERT_NO_FATAL_FAILURE(PutChecked("10.0.0.2", Probe(2048), req));
  (void)Admin();
  auto user = store_->projects().GetUserByUsername("admin");
  ASSERT_TRUE(user);
  const std::vector<Change> changes = {
      {"a status",
       [&] { ASSERT_TRUE(store_->clusters().UpdateNodeStatus(cluster_.id, "10.0.0.2", "ready")); }},
      {"a node added",
       [&] {
         store::Node n;
         n.cluster_id = cluster_.id;
         n.ip = "10.0.0.3";
         n.status = "ready";
         ASSERT_TRUE(store_->clusters().UpsertNode(n));
       }},
      {"a node removed",
       [&] { ASSERT_TRUE(store_->clusters().DeleteNode(cluster_.id, "10.0.0.3")); }},
      {"a row written by another process",
       [&] {
         ASSERT_TRUE(
             audit_->execScript("UPDATE nodes SET ssh_user='elsewhere' WHERE ip='10.0.0.1'"));
       }},
  };
  ExpectEachChangeShown(changes, *user);
}

TEST_F(ClusterViewsTest, AKeptReplyFollowsEveryWriteBesideTheNodes) {
  // With the node views unchanged, what stands before and after the nodes
  // still decides whether the last reply's text can be the reply again.
  const cluster::nodeCheckRequirements req = cluster::defaultNodeCheckRequirements();
  ASSERT_NO_FATAL_FAILURE(PutChecked("10.0.0.1", Probe(2048), req));
  (void)Admin();
  auto user = store_->projects().GetUserByUsername("admin");
  ASSERT_TRUE(user);
  std::optional<int64_t> task_id;
  const std::vector<Change> changes = {
      {"the cluster's description (before the nodes)",
       [&] {
         store::Cluster c = cluster_;
         c.description = "renamed";
         ASSERT_TRUE(store_->clusters().SaveCluster(c));
       }},
      {"a task of the cluster started (before the nodes)",
       [&] {
         auto t = store_->tasks().CreateTaskWithProjectAndCluster(cluster_.project_id, cluster_.id,
                                                                  "test", "true", "admin");
         ASSERT_TRUE(t);
         task_id = t->id;
       }},
      {"that task finished (before the nodes)",
       [&] { ASSERT_TRUE(store_->tasks().FinishTask(*task_id, "success", 0)); }},
      {"the cluster's status (after the nodes)",
       [&] {
         ASSERT_TRUE(audit_->execScript("UPDATE clusters SET status='failed' WHERE id=" +
                                        std::to_string(cluster_.id)));
       }},
  };
  ExpectEachChangeShown(changes, *user);

  // Two users reading the same cluster in turn: only the user, after the
  // nodes, tells their replies apart.
  (void)Viewer();
  auto viewer = store_->projects().GetUserByUsername("viewer");
  ASSERT_TRUE(viewer);
  auto now = store_->clusters().GetClusterByID(cluster_.id);
  ASSERT_TRUE(now);
  for (int turn = 0; turn < 2; ++turn) {
    for (const store::User* u : {&*viewer, &*user}) {
      auto r = (u == &*viewer ? Viewer() : Admin()).Get("/api/clusters/" + std::to_string(now->id));
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 200) << r->body;
      auto payload = clusterPayload(api_->store(), api_->runner(), *now, *u);
      ASSERT_TRUE(payload);
      EXPECT_TRUE(r->body == json::Write(*payload) + "\n") << u->username << ":\n" << r->body;
    }
  }
}

}  // namespace
}  // namespace tarsen::api
