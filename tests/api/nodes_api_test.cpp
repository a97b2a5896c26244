// The node routes in the test process: additions refused with their texts and
// nothing stored, duplicate IPs merging their roles, live rows never
// overwritten, refused check starts putting the statuses back, a check whose
// task fails storing the failure report, the init gates, removal keeping the
// roles a node still holds, and the terminal's refusals. Tasks started here
// reach no host (port 1 of the loopback address), so they fail fast; the real
// probe, installer and terminals run in the integration tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "runner/runner.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"

namespace tarsen::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Looked for in the reply and in the stored rows, so it has to be a text that would not turn up
// there by chance.
constexpr char kSecret[] = "node-Secret-4711";

// Puts clusters and nodes straight into the store, so a test can begin in any status without
// running the tasks that lead there. Requests then go through the HTTP server, and results are
// read back from the same store.
class NodesApiTest : public ApiServerTest {
 protected:
  store::Cluster AddCluster(const std::string& name, const std::string& status) {
    store::Cluster c;
    c.name = name;
    c.status = status;
    c.maintenance_json =
        R"({"host":"127.0.0.1","access_mode":"offline","ssh":{"ssh_port":1,"password":"m"}})";
    auto saved = store_->clusters().SaveCluster(c);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? *saved : c;
  }

  // Writes the row without the checks of the API, so combinations that a request could not create
  // are possible. The fatal check leaves only this helper, and callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void AddNode(int64_t cluster, const std::string& ip, const std::vector<std::string>& roles,
               const std::string& status, int port = 22) {
    store::Node n;
    n.cluster_id = cluster;
    n.ip = ip;
    n.roles = roles;
    n.ssh_user = "root";
    n.ssh_port = port;
    n.auth_type = "private_key";
    n.ssh_private_key_path = "/root/.ssh/id_rsa";
    n.status = status;
    ASSERT_TRUE(store_->clusters().UpsertNode(n));
  }

  std::vector<store::Node> Nodes(int64_t cluster) {
    auto n = store_->clusters().ListNodes(cluster);
    EXPECT_TRUE(n);
    return n ? *n : std::vector<store::Node>{};
  }

  // Any failed lookup reads as "gone", whether the row is missing or could not be read.
  std::string NodeStatus(int64_t cluster, const std::string& ip) {
    auto n = store_->clusters().GetNode(cluster, ip);
    return n ? n->status : "gone";
  }

  testing::HttpResponse Send(const std::string& method, const std::string& path,
                             const std::string& body) {
    auto r = Admin().Do({method, path, body, {{"Content-Type", "application/json"}}});
    EXPECT_TRUE(r) << method << " " << path;
    return r ? *r : testing::HttpResponse{};
  }

  // Starts a task that polls for a file every 50 ms, which keeps the runner busy for as long as
  // the test needs. The file does not exist yet, so the task cannot end before Release() is
  // called.
  void OccupyRunner() {
    flag_ = dir_.path() + "/release";
    runner::Step wait;
    wait.name = "wait";
    wait.args = {"sh", "-c", "while [ ! -e '" + flag_ + "' ]; do sleep 0.05; done"};
    auto t = runner_->StartForProjectCluster("slow", 0, std::nullopt, "test", {wait});
    ASSERT_TRUE(t) << t.error().text();
  }
  // The file name has to match the one in flag_. Waiting for the runner afterwards makes sure that
  // the next start is not refused because the old task is still winding down.
  void Release() {
    dir_.write("release", "");
    runner_->WaitIdle();
  }

  // Runs SQL on the store's database file through a connection of its own,
  // as an operator's tool would.
  void ExecOnFile(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(cfg_.database.sqlite_path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied and the connection closed before the assertion, because a failed
    // assertion returns at once and would skip the cleanup.
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
  // The first column of the first row of `sql`, read from the file the same way.
  std::string ExecOnFileScalar(const std::string& sql) {
    sqlite3* db = nullptr;
    // Stays in place if the file cannot be opened, the SQL does not compile or no row is found, so
    // each of these shows up as a plain mismatch in the caller's comparison. A NULL column gives
    // "<null>".
    std::string out = "<no row>";
    if (sqlite3_open(cfg_.database.sqlite_path.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied
        // into out first.
        const unsigned char* t = sqlite3_column_text(st, 0);
        out = t ? reinterpret_cast<const char*>(t) : "<null>";
      }
      sqlite3_finalize(st);
    }
    // Closing comes after the statement is finalized, since SQLite refuses to close a connection
    // with open statements.
    sqlite3_close(db);
    return out;
  }

  std::string flag_;
};

// The exact error body, closing newline included: Error("x") is {"error":"x"} and a line break.
// Going through json::Quote escapes quotes in the message in the JSON manner.
std::string Error(const std::string& text) { return "{\"error\":" + json::Quote(text) + "}\n"; }

TEST_F(NodesApiTest, AdditionRefusesBadRequestsAndStoresNothing) {
  // This cluster is one step short of accepting nodes. It stays in the test so that the end can
  // show that neither cluster gained a row.
  store::Cluster prepared = AddCluster("early", "prepared");
  // The cluster gate comes before the body is read.
  testing::HttpResponse early = Send("POST", "/api/clusters/early/nodes", "not json");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, Error("cluster must be inited or ready before adding nodes"));

  store::Cluster c = AddCluster("alpha", "inited");
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) {
    many += (i ? ",\"10.1." : "\"10.1.") + std::to_string(i / 250) + "." + std::to_string(i % 250) +
            "\"";
  }
  many += "]";
  // A complete login shared by most cases, so that the fault each of them is about is the one
  // reported and not a missing password.
  const std::string ssh = R"("ssh":{"ssh_user":"root","password":"pw"})";
  struct Case {
    std::string body;
    std::string error;
  };
  // Each body is meant to break one rule while the rest is acceptable. Two addresses in one string
  // are a single bad name, not a list; two masters are an even number; 70000 is above the highest
  // port, 65535.
  const std::vector<Case> cases = {
      {"", "invalid json: "},
      {R"({)" + ssh + "}", "at least one node role list is required"},
      {R"({"masters":["10.0.0.2,10.0.0.3"],"etcds":["10.0.0.2"],)" + ssh + "}",
       "node ip \"10.0.0.2,10.0.0.3\" must be an IP address or a DNS host name"},
      {R"({"masters":["-oProxyCommand=id"],"etcds":["10.0.0.2"],)" + ssh + "}",
       "node ip \"-oProxyCommand=id\" must be an IP address or a DNS host name"},
      {R"({"masters":["10.0.0.2"],"etcds":["10.0.0.2"],"workers":[" "],)" + ssh + "}",
       "node ip \" \" must be an IP address or a DNS host name"},
      {R"({"masters":["10.0.0.2"],"etcds":["10.0.0.2"],"workers":["a b"],)" + ssh + "}",
       "must be an IP address or a DNS host name"},
      // A line separator inside a name is shown escaped, not as a raw break.
      {R"({"masters":["10.0.0.2"],"etcds":["10.0.0.2"],"workers":["a\u2028b"],)" + ssh + "}",
       "node ip \"a\\u2028b\" must be an IP address or a DNS host name"},
      {R"({"masters":["10.0.0.2"],"etcds":["10.0.0.2"],"workers":)" + many + "," + ssh + "}",
       "a node request may name at most 256 ips"},
      {R"({"masters":["10.0.0.2","10.0.0.3"],"etcds":["10.0.0.2"],)" + ssh + "}",
       "master node count must be odd"},
      {R"({"masters":["10.0.0.2"],)" + ssh + "}", "at least one etcd node is required"},
      {R"({"masters":["10.0.0.2"],"etcds":["10.0.0.2"],"workers":["10.0.0.3"],)"
       R"("xpu_mode":"quantum",)" +
           ssh + "}",
       "AI Card mode \"quantum\" is not configured"},
      {R"({"masters":["10.0.0.2"],"etcds":["10.0.0.2"],"ssh":{"ssh_user":"-x","password":"p"}})",
       "ssh user must be a login name"},
      {R"({"masters":["10.0.0.2"],"etcds":["10.0.0.2"],"ssh":{"ssh_port":70000,"password":"p"}})",
       "ssh port is invalid"},
      {R"({"masters":["10.0.0.2"],"etcds":["10.0.0.2"],"ssh":{"auth_type":"password"}})",
       "ssh password is required for password auth"},
  };
  for (const Case& k : cases) {
    testing::HttpResponse r = Send("POST", "/api/clusters/alpha/nodes", k.body);
    EXPECT_EQ(r.status, 400) << k.body.substr(0, 200);
    // The error is matched as it looks inside JSON, without the opening quote and cut to the
    // length of the plain text. Escapes take up part of that length: the card mode message has 40
    // characters but 42 once its two quotes are escaped, so the match ends at "configur".
    EXPECT_THAT(r.body, HasSubstr(json::Quote(k.error).substr(1, k.error.size())))
        << k.body.substr(0, 200);
  }
  EXPECT_TRUE(Nodes(c.id).empty());
  EXPECT_TRUE(Nodes(prepared.id).empty());
}

TEST_F(NodesApiTest, AdditionMergesDuplicateIPsSealsPasswordsAndRecognisesTheMaintenanceHost) {
  store::Cluster c = AddCluster("alpha", "ready");
  const std::string body =
      R"({"masters":["10.0.0.2"],"etcds":[" 10.0.0.2 "],"workers":["10.0.0.2","10.0.0.3",)"
      R"("10.0.0.3","127.0.0.1"],"ssh":{"ssh_user":"ops","password":")" +
      std::string(kSecret) + R"(","sudo":true}})";
  testing::HttpResponse r = Send("POST", "/api/clusters/alpha/nodes", body);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_THAT(r.body, Not(HasSubstr(kSecret)));
  auto reply = json::DecodeFirst(r.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("status").as_string(), "prepared");
  ASSERT_EQ(reply->at("nodes").as_array().size(), 3u);
  // The nodes in the reply carry id 0, so a client cannot use the reply to learn the ids of the
  // stored rows.
  for (const json::value& n : reply->at("nodes").as_array()) EXPECT_EQ(n.at("id").as_int64(), 0);

  std::vector<store::Node> rows = Nodes(c.id);
  ASSERT_EQ(rows.size(), 3u);
  for (const store::Node& n : rows) {
    EXPECT_EQ(n.status, "prepared") << n.ip;
    // The stored password must differ from the plain one and must not be empty either, since an
    // empty field would pass the first check alone.
    EXPECT_THAT(n.ssh_password_encrypted, Not(HasSubstr(kSecret)));
    EXPECT_FALSE(n.ssh_password_encrypted.empty());
    if (n.ip == "10.0.0.2") {
      EXPECT_THAT(*n.roles, UnorderedElementsAre("master", "etcd", "worker"));
      EXPECT_EQ(n.ssh_user, "ops");
      EXPECT_FALSE(n.is_maintenance);
    } else if (n.ip == "10.0.0.3") {
      EXPECT_THAT(*n.roles, UnorderedElementsAre("worker"));
    } else {
      EXPECT_EQ(n.ip, "127.0.0.1");
      // The address alone marks the row: the request lists it as a worker, and the maintenance
      // role is added to the one asked for.
      EXPECT_TRUE(n.is_maintenance);
      EXPECT_THAT(*n.roles, UnorderedElementsAre("maintenance", "worker"));
      EXPECT_EQ(n.ssh_port, 1);  // the maintenance login, not the request's
    }
  }
}

TEST_F(NodesApiTest, ReAddingNeverOverwritesALiveNode) {
  store::Cluster c = AddCluster("alpha", "ready");
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.2", {"master", "etcd"}, "ready"));
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.3", {"worker"}, "check_failed"));
  const std::string ssh = R"("ssh":{"ssh_user":"ops","password":"pw","sudo":true})";
  for (const std::string live : {"checking", "initing", "ready", "active"}) {
    ASSERT_TRUE(store_->clusters().UpdateNodeStatus(c.id, "10.0.0.2", live));
    // The node that could be updated is listed first. An addition that wrote rows while it was
    // still checking would have changed it before meeting the live one.
    testing::HttpResponse r = Send("POST", "/api/clusters/alpha/nodes",
                                   R"({"workers":["10.0.0.3","10.0.0.2"],)" + ssh + "}");
    EXPECT_EQ(r.status, 409) << live;
    EXPECT_EQ(r.body, Error("node 10.0.0.2 is " + live));
    // Nothing was written, not even the row that could have been updated.
    EXPECT_EQ(NodeStatus(c.id, "10.0.0.3"), "check_failed");
    // The request says "ops", so "root" from AddNode() shows that the live row kept its login.
    EXPECT_EQ(store_->clusters().GetNode(c.id, "10.0.0.2")->ssh_user, "root");
  }
  // A row that is not live takes the new login and roles.
  testing::HttpResponse r =
      Send("POST", "/api/clusters/alpha/nodes", R"({"workers":["10.0.0.3"],)" + ssh + "}");
  ASSERT_EQ(r.status, 201) << r.body;
  auto fixed = store_->clusters().GetNode(c.id, "10.0.0.3");
  ASSERT_TRUE(fixed);
  // The earlier check_failed is dropped: after an addition the node starts again at prepared.
  EXPECT_EQ(fixed->status, "prepared");
  EXPECT_EQ(fixed->ssh_user, "ops");
  EXPECT_EQ(fixed->check_report_json, "{}");
}

TEST_F(NodesApiTest, AdditionOverANodeListThatCannotBeReadIsRefusedAndWritesNothing) {
  store::Cluster c = AddCluster("alpha", "ready");
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.2", {"master", "etcd"}, "ready"));
  // A row the store cannot read back, written into the database file as a
  // damaged or hand-edited file would hold it: the node list fails.
  ASSERT_NO_FATAL_FAILURE(
      ExecOnFile("UPDATE nodes SET checked_at='yesterday', ssh_user='kept' WHERE ip='10.0.0.2'"));
  Result<std::vector<store::Node>> read = store_->clusters().ListNodes(c.id);
  // A precondition of the test: if the store could read the row after all, the requests below
  // would not exercise the failing list.
  ASSERT_FALSE(read) << "the damaged row was read";
  const std::string ssh = R"("ssh":{"ssh_user":"ops","password":"pw","sudo":true})";
  // With no list the role counts are checked as for an empty cluster, so
  // each request names a master and an etcd node of its own.
  for (const std::string ip : {"10.0.0.2", "10.0.0.3"}) {
    // The two rounds cover the row that exists and a new address. Without the failing list the
    // first would be a conflict with a live node and the second an ordinary addition.
    const std::string body =
        R"({"masters":[")" + ip + R"("],"etcds":[")" + ip + R"("],)" + ssh + "}";
    testing::HttpResponse r = Send("POST", "/api/clusters/alpha/nodes", body);
    EXPECT_EQ(r.status, 500) << ip << ": " << r.body;
    // The reply has to carry the store's own error text, so an operator can see which read failed.
    EXPECT_EQ(r.body, Error(read.error().text())) << ip;
  }
  // Read with plain SQL, as the store cannot return this row. An addition would have left
  // "prepared ops"; "ready kept" shows that both columns are untouched.
  EXPECT_EQ(ExecOnFileScalar("SELECT status || ' ' || ssh_user FROM nodes WHERE ip='10.0.0.2'"),
            "ready kept");
  EXPECT_EQ(ExecOnFileScalar("SELECT COUNT(*) FROM nodes"), "1");
}

TEST_F(NodesApiTest, CheckPutsStatusesBackOnARefusedStartAndFailsEveryNodeOfAFailedTask) {
  store::Cluster c = AddCluster("alpha", "inited");
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.2", {"master", "etcd"}, "prepared"));
  // The two nodes start in different statuses, so putting back one fixed status for both would be
  // noticed after the refused start.
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.3", {"worker"}, "init_failed"));
  // The maintenance host added as a node, as an addition leaves it.
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "127.0.0.1", {"maintenance", "worker"}, "prepared"));

  const std::string path = "/api/clusters/alpha/nodes/check";
  // Named outright, the maintenance node is an error; in a request without ips it is passed over
  // silently, as the later part shows.
  EXPECT_EQ(Send("POST", path, R"({"ips":["127.0.0.1"]})").body,
            Error("maintenance node 127.0.0.1 does not require environment check"));
  EXPECT_EQ(Send("POST", path, R"({"ips":["10.0.0.9"]})").status, 400);
  EXPECT_THAT(Send("POST", path, R"({"ips":["10.0.0.2;id"]})").body,
              HasSubstr("must be an IP address"));

  // From here until Release() no other task can start, which forces the check down the path where
  // statuses have to be restored.
  ASSERT_NO_FATAL_FAILURE(OccupyRunner());
  testing::HttpResponse busy = Send("POST", path, "{}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, Error("another task is running"));
  EXPECT_EQ(NodeStatus(c.id, "10.0.0.2"), "prepared");
  EXPECT_EQ(NodeStatus(c.id, "10.0.0.3"), "init_failed");
  Release();

  testing::HttpResponse r = Send("POST", path, "{}");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json::DecodeFirst(r.body)->at("type").as_string(), "check-nodes");
  // Read before WaitIdle(), because the end of the task moves the node on to check_failed.
  EXPECT_EQ(NodeStatus(c.id, "10.0.0.2"), "checking");
  EXPECT_EQ(NodeStatus(c.id, "127.0.0.1"), "prepared");  // left out without ips
  // The report is written when the task ends, so the rows are not read before the runner is idle.
  runner_->WaitIdle();
  for (const std::string ip : {"10.0.0.2", "10.0.0.3"}) {
    auto n = store_->clusters().GetNode(c.id, ip);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, "check_failed") << ip;
    auto report = json::DecodeFirst(n->check_report_json);
    ASSERT_TRUE(report) << n->check_report_json;
    // A node that could not be probed still gets a report, with one blocking risk that stands for
    // the failed check itself. That holds for both nodes, not just the first one the task tried.
    EXPECT_EQ(report->at("risks").at(0).at("code").as_string(), "node_check_failed");
    EXPECT_EQ(report->at("risks").at(0).at("message").as_string(),
              "node check output did not contain JSON probe result");
    EXPECT_EQ(report->at("blocking_risk_count").as_int64(), 1);
    EXPECT_TRUE(n->checked_at.has_value());
  }
  // The maintenance node took no part in the check, so the failed task must not mark it.
  EXPECT_EQ(NodeStatus(c.id, "127.0.0.1"), "prepared");
}

TEST_F(NodesApiTest, InitGatesComeBeforeAnyWrite) {
  AddCluster("early", "prepared");
  EXPECT_EQ(Send("POST", "/api/clusters/early/nodes/init", "{}").body,
            Error("cluster must be inited or ready before initializing nodes"));
  store::Cluster c = AddCluster("alpha", "inited");
  ASSERT_NO_FATAL_FAILURE(
      AddNode(c.id, "10.0.0.2", {"master", "etcd"}, "checked"));  // checked, but no report
  // Used twice below: its status is refused without force and let through with it.
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.3", {"worker"}, "init_failed"));
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.4", {"worker"}, "prepared"));
  const std::string path = "/api/clusters/alpha/nodes/init";
  struct Case {
    std::string body;
    int status;
    std::string body_text;
  };
  const std::vector<Case> cases = {
      {R"({"ips":["10.0.0.4"]})", 400, Error("node 10.0.0.4 status prepared is not allowed")},
      {R"({"ips":["10.0.0.3"]})", 400, Error("node 10.0.0.3 status init_failed is not allowed")},
      {R"({"ips":["10.0.0.3"],"force":true})", 409,
       Error("node 10.0.0.3 must pass environment check before init")},
      {"{}", 409, Error("node 10.0.0.2 must pass environment check before init")},
      {R"({"ips":[""]})", 400, Error("node ip \"\" must be an IP address or a DNS host name")},
  };
  for (const Case& k : cases) {
    testing::HttpResponse r = Send("POST", path, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.body_text) << k.body;
  }
  // A refused init must not leave a node in a status that belongs to a running one.
  EXPECT_EQ(NodeStatus(c.id, "10.0.0.2"), "checked");
  EXPECT_EQ(NodeStatus(c.id, "10.0.0.3"), "init_failed");
}

TEST_F(NodesApiTest, RemovalKeepsTheRolesANodeStillHolds) {
  store::Cluster c = AddCluster("alpha", "ready");
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.2", {"master", "etcd", "worker"}, "ready"));
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.3", {"worker"}, "ready"));
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "127.0.0.1", {"maintenance"}, "active"));
  const std::string base = "/api/clusters/alpha/nodes/";
  struct Case {
    std::string ip;
    std::string body;
    int status;
    std::string body_text;
  };
  const std::vector<Case> refused = {
      {"10.0.0.3", R"({"confirmation":"remove 10.0.0.3 "})", 400,
       Error("confirmation must be: remove 10.0.0.3")},
      {"10.0.0.3", R"({"confirmation":"remove 10.0.0.3","force":true})", 400,
       Error("confirmation must be: force remove 10.0.0.3")},
      {"127.0.0.1", R"({"confirmation":"force remove 127.0.0.1","force":true})", 409,
       Error("maintenance node cannot be deleted")},
      {"10.0.0.3", R"({"confirmation":"force remove 10.0.0.3","force":true,"roles":["master"]})",
       400, Error("node 10.0.0.3 has no role master")},
      // Without force the remaining role counts must stay valid.
      {"10.0.0.2", R"({"confirmation":"remove 10.0.0.2"})", 400,
       Error("at least one master node is required")},
  };
  for (const Case& k : refused) {
    testing::HttpResponse r = Send("DELETE", base + k.ip, k.body);
    EXPECT_EQ(r.status, k.status) << k.body;
    EXPECT_EQ(r.body, k.body_text) << k.body;
  }
  // Three rows were added, and none of the refusals may have removed one.
  ASSERT_EQ(Nodes(c.id).size(), 3u);

  // Dropping one role keeps the row with the others.
  testing::HttpResponse some =
      Send("DELETE", base + "10.0.0.2",
           R"({"confirmation":"force remove 10.0.0.2","force":true,"roles":["worker"]})");
  ASSERT_EQ(some.status, 200) << some.body;
  // With force the reply repeats the cluster, the address and the forced flag; it does not list
  // the roles that were dropped.
  EXPECT_EQ(some.body, R"({"cluster_id":)" + std::to_string(c.id) +
                           R"(,"forced":true,"ip":"10.0.0.2"})" + "\n");
  EXPECT_THAT(*store_->clusters().GetNode(c.id, "10.0.0.2")->roles,
              UnorderedElementsAre("master", "etcd"));

  // An IP that is not a node is forgiven with force.
  EXPECT_EQ(
      Send("DELETE", base + "10.0.0.9", R"({"confirmation":"force remove 10.0.0.9","force":true})")
          .status,
      200);
  // The cluster stays ready while a ready node holds a cluster role, and
  // falls back to inited once none does.
  ASSERT_EQ(
      Send("DELETE", base + "10.0.0.2", R"({"confirmation":"force remove 10.0.0.2","force":true})")
          .status,
      200);
  EXPECT_EQ(NodeStatus(c.id, "10.0.0.2"), "gone");
  EXPECT_EQ(store_->clusters().GetClusterByID(c.id)->status, "ready");
  ASSERT_EQ(
      Send("DELETE", base + "10.0.0.3", R"({"confirmation":"force remove 10.0.0.3","force":true})")
          .status,
      200);
  // The maintenance node is still there and active, but its role does not count as a cluster role.
  EXPECT_EQ(store_->clusters().GetClusterByID(c.id)->status, "inited");
}

TEST_F(NodesApiTest, TerminalRefusesBadCommandsBeforeReachingTheNode) {
  store::Cluster c = AddCluster("alpha", "ready");
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.2", {"master"}, "ready"));
  const std::string path = "/api/clusters/alpha/nodes/10.0.0.2/terminal";
  struct Case {
    std::string body;
    int status;
    std::string body_text;
  };
  // One more x is added in the case below, which makes 4001 besides the spaces around it.
  const std::string at_limit(4000, 'x');
  const std::vector<Case> cases = {
      {R"({"command":"  \n "})", 400, Error("terminal command is required")},
      {R"({"command":" )" + at_limit + R"(x "})", 400, Error("terminal command is too long")},
      {R"({"command":"ls\u0000rm"})", 400, Error("terminal command must not contain NUL")},
      {R"({"command":"ls","timeout":"abc"})", 400, ""},
  };
  for (const Case& k : cases) {
    testing::HttpResponse r = Send("POST", path, k.body);
    EXPECT_EQ(r.status, k.status) << k.body.substr(0, 80);
    if (!k.body_text.empty()) {
      EXPECT_EQ(r.body, k.body_text);
    }
  }
  testing::HttpResponse missing =
      Send("POST", "/api/clusters/alpha/nodes/10.0.0.9/terminal", R"({"command":"ls"})");
  EXPECT_EQ(missing.status, 404);
  // Sent without the headers of an upgrade. The 404 shows that the unknown node is reported before
  // the missing handshake.
  auto ws = Admin().Do({"GET", "/api/clusters/alpha/nodes/10.0.0.9/terminal/ws", "", {}});
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->status, 404);
}

TEST_F(NodesApiTest, CleanupAndRepairAdmitOnlyReworkableNodesAndCandidateDevices) {
  store::Cluster c = AddCluster("alpha", "ready");
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.2", {"master", "etcd"}, "ready"));
  // A failed init is the state in which cleanup and repair are open; the ready node above is past
  // that point.
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.3", {"worker"}, "init_failed"));
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "127.0.0.1", {"maintenance"}, "active"));
  const std::string base = "/api/clusters/alpha/nodes/";
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string body_text;
  };
  // The 409 rows with "not json" would give 400 if the body were parsed first. The last row passes
  // the status test, so there the same body is what gets refused.
  const std::vector<Case> cases = {
      {"10.0.0.9/cleanup", "", 404, Error("node 10.0.0.9 not found")},
      {"10.0.0.9/storage", "{}", 404, Error("node 10.0.0.9 not found")},
      {"127.0.0.1/cleanup", "", 409, Error("maintenance node does not require cleanup")},
      // The status tests come before the body is read.
      {"127.0.0.1/storage", "not json", 409,
       Error("maintenance node does not require storage repair")},
      {"10.0.0.2/cleanup", "", 409, Error("node 10.0.0.2 cannot be repaired after init")},
      {"10.0.0.2/storage", "not json", 409, Error("node 10.0.0.2 cannot be repaired after init")},
      {"10.0.0.3/storage", "not json", 400, ""},
  };
  for (const Case& k : cases) {
    testing::HttpResponse r = Send("POST", base + k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path;
    if (!k.body_text.empty()) {
      EXPECT_EQ(r.body, k.body_text) << k.path;
    }
  }
  // A node never checked has no candidate disk to offer.
  testing::HttpResponse repair =
      Send("POST", base + "10.0.0.3/storage", R"({"devices":["/dev/vdb"]})");
  // The device is refused with 400 before a task is started, so the node keeps its status.
  EXPECT_EQ(repair.status, 400) << repair.body;
  EXPECT_EQ(NodeStatus(c.id, "10.0.0.3"), "init_failed");

  // Cleanup of an init_failed node is accepted; its failed task (the
  // maintenance node is unreachable here) leaves the status as it was.
  testing::HttpResponse cleanup = Send("POST", base + "10.0.0.3/cleanup", "");
  ASSERT_EQ(cleanup.status, 202) << cleanup.body;
  EXPECT_EQ(json::DecodeFirst(cleanup.body)->at("type").as_string(), "cleanup-node-env");
  // The 202 says only that the task was accepted. The status is checked after the task has ended,
  // when its failure could have changed it.
  runner_->WaitIdle();
  EXPECT_EQ(NodeStatus(c.id, "10.0.0.3"), "init_failed");
}

TEST_F(NodesApiTest, TerminalSessionRefusesAForeignOriginBeforeTheUpgrade) {
  store::Cluster c = AddCluster("alpha", "ready");
  ASSERT_NO_FATAL_FAILURE(AddNode(c.id, "10.0.0.2", {"master"}, "ready"));
  // The request carries a full set of WebSocket upgrade headers and comes from an administrator
  // for a known node, so the foreign Origin is the one thing left to refuse.
  auto r = Admin().Do({"GET",
                       "/api/clusters/alpha/nodes/10.0.0.2/terminal/ws",
                       "",
                       {{"Upgrade", "websocket"},
                        {"Connection", "Upgrade"},
                        {"Sec-WebSocket-Version", "13"},
                        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                        {"Origin", "http://evil.example"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403) << r->body;
  // A viewer is refused as well, here without an Origin or upgrade headers, so the role alone is
  // the reason for this 403.
  auto viewer = Viewer().Do({"GET", "/api/clusters/alpha/nodes/10.0.0.2/terminal/ws", "", {}});
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->status, 403);
}

}  // namespace
}  // namespace tarsen::api
