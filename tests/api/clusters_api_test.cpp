// The cluster lifecycle routes in the test process: bodies and keys refused
// with their texts and nothing stored, removal confirmations, the gates and
// stored options of cluster init, the manual advance, the role sync, and
// refused task starts that put back what the request wrote. The tasks these
// routes start here reach no host (port 1 of the loopback address), so they
// fail fast; the real preparation runs in the integration tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/clusters.hpp"
#include "api/server.hpp"
#include "cluster/cluster_status.hpp"
#include "cluster/maintenance.hpp"
#include "platform/json.hpp"
#include "runner/runner.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sends requests to the fixture's server and compares both the replies and the rows left in the
// store. A route that starts work answers while the task may still be running; WaitIdle lets the
// task's completion write its result, and StatusOf then reads it. Clusters come either from the
// registration route or from AddCluster, which puts them straight into the status a test needs.
// The runner refuses a second task while one is running, so OccupyRunner provokes that refusal and
// Release has to follow it. The constant below is part of both passwords, so one search for it
// finds either of them in a reply or a row.
constexpr char kSecret[] = "pw-Secret-4711";

// The extra text is placed just before the closing brace, so it has to begin with a comma to keep
// the JSON valid.
std::string Maintenance(const std::string& extra = "") {
  return std::string(R"({"host":"127.0.0.1","access_mode":"offline","ssh":{"ssh_port":1,)") +
         R"("password":")" + kSecret + R"(","sudo_password":"sudo-)" + kSecret + R"("})" + extra +
         "}";
}

// The name goes in unescaped, so it must hold no quote or backslash. The description and tags are
// deliberately untidy: " d " should come back as "d", and " a", "b", "a", "" as "a" and "b".
std::string CreateBody(const std::string& name) {
  return R"({"name":")" + name + R"(","description":" d ","tags":[" a","b","a",""],)" +
         R"("maintenance":)" + Maintenance() + "}";
}

class ClustersApiTest : public ApiServerTest {
 protected:
  // A cluster written straight to the store, with a usable maintenance node.
  store::Cluster AddCluster(const std::string& name, const std::string& status) {
    // No route is involved, so no preparation runs and no node rows are written; tests that need
    // nodes add them themselves.
    store::Cluster c;
    c.name = name;
    c.status = status;
    c.maintenance_json = Maintenance();
    auto saved = store_->clusters().SaveCluster(c);
    EXPECT_TRUE(saved) << saved.error().text();
    // If the save failed, the unsaved cluster is returned, so the test goes on with its failure
    // already recorded.
    return saved ? *saved : c;
  }

  // A lookup that fails for whatever reason reads as "gone", which lets removal be compared like a
  // status.
  std::string StatusOf(int64_t id) {
    auto c = store_->clusters().GetClusterByID(id);
    return c ? c->status : "gone";
  }

  // Waits until the runner has finished the task, its completion included.
  void WaitIdle() { runner_->WaitIdle(); }

  // Keeps the runner busy until Release.
  void OccupyRunner() {
    // The step's shell loop looks for this file every 0.05 seconds and ends when it exists.
    // Release writes the same name in the same directory.
    std::string flag = dir_.path() + "/release";
    runner::Step wait;
    wait.name = "wait";
    wait.args = {"sh", "-c", "while [ ! -e '" + flag + "' ]; do sleep 0.05; done"};
    // The task is tied to no cluster, so a refusal seen while it runs comes from the occupied
    // runner and not from the cluster under test.
    auto t = runner_->StartForProjectCluster("slow", 0, std::nullopt, "test", {wait});
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(t) << t.error().text();
    release_ = flag;
  }
  // Waits after writing the file, since the runner stays busy until the loop has noticed it. The
  // file is left in place, so a second OccupyRunner in the same test would not block.
  void Release() {
    dir_.write("release", "");
    WaitIdle();
  }

  // Only a request that got no reply is a failure here. An HTTP error status is returned for the
  // caller to check, and a missing reply becomes an empty response.
  testing::HttpResponse Send(testing::HttpClient& c, const std::string& method,
                             const std::string& path, const std::string& body) {
    auto r = c.Do({method, path, body, {{"Content-Type", "application/json"}}});
    EXPECT_TRUE(r) << method << " " << path;
    return r ? *r : testing::HttpResponse{};
  }

  std::string release_;
};

TEST_F(ClustersApiTest, RegistrationRefusesBadBodiesAndStoresNothing) {
  struct Case {
    std::string body;
    int status;
    // Compared as a prefix because the decoder adds its own detail after "invalid json: ".
    std::string error;  // prefix of the error text
  };
  // The first rows do not decode: a port given as "22" is not turned into a number. The later rows
  // decode, and each breaks one rule with the fields checked before it in order; "o ps", for
  // instance, comes with sudo and a password so that the login name is what is refused. A host
  // starting with "-" matters because ssh would take it for an option.
  const Case cases[] = {
      {"", 400, "invalid json: EOF"},
      {"[1]", 400, "invalid json: "},
      {R"({"name":5})", 400, "invalid json: "},
      {R"({"name":"a","tags":"x"})", 400, "invalid json: "},
      {R"({"name":"a","maintenance":{"ssh":{"ssh_port":"22"}}})", 400, "invalid json: "},
      {R"({"name":"a","maintenance":[]})", 400, "invalid json: "},
      {R"({"name":" \t ","maintenance":{"host":"10.0.0.1"}})", 400, "cluster name is required"},
      {R"({"name":"a"})", 400, "maintenance host is required"},
      {R"({"name":"a","maintenance":{"host":"a;reboot"}})", 400,
       "maintenance host must be an IP address or a DNS host name"},
      {R"({"name":"a","maintenance":{"host":"-oProxyCommand=x"}})", 400,
       "maintenance host must be an IP address or a DNS host name"},
      {R"({"name":"a","maintenance":{"host":"10.0.0.1","access_mode":"usb"}})", 400,
       "maintenance access_mode must be online or offline"},
      {R"({"name":"a","maintenance":{"host":"10.0.0.1","access_mode":"offline",)"
       R"("ssh":{"ssh_port":70000}}})",
       400, "ssh port is invalid"},
      {R"({"name":"a","maintenance":{"host":"10.0.0.1","access_mode":"offline",)"
       R"("ssh":{"auth_type":"password"}}})",
       400, "ssh password is required for password auth"},
      {R"({"name":"a","maintenance":{"host":"10.0.0.1","access_mode":"offline",)"
       R"("ssh":{"ssh_user":"ops","password":"x"}}})",
       400, "sudo must be enabled for non-root ssh user"},
      {R"({"name":"a","maintenance":{"host":"10.0.0.1","access_mode":"offline",)"
       R"("ssh":{"ssh_user":"o ps","sudo":true,"password":"x"}}})",
       400, "ssh user must be a login name"},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Send(Admin(), "POST", "/api/clusters", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    auto v = json::DecodeFirst(r.body);
    ASSERT_TRUE(v && v->is_object()) << r.body;
    EXPECT_THAT(std::string(v->at("error").as_string()), StartsWith(c.error)) << c.body;
  }
  // The body is valid, so the refusal can only be about the role. Reading stays open to the
  // viewer, and an empty list is written as [] and not null.
  EXPECT_EQ(Send(Viewer(), "POST", "/api/clusters", CreateBody("v")).body,
            "{\"error\":\"Admin role required\"}\n");
  EXPECT_EQ(Send(Viewer(), "GET", "/api/clusters", "").body, "[]\n");
  // Looks in the store itself, so that a row written before a refusal would be found even if the
  // list route did not show it.
  auto stored = store_->clusters().ListClustersInProject(store_->projects().DefaultProject()->id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

TEST_F(ClustersApiTest, RegistrationStartsThePreparationAndSealsThePasswords) {
  // The name is sent with spaces around it; the reply and the later duplicate check both use
  // "alpha".
  testing::HttpResponse r = Send(Admin(), "POST", "/api/clusters", CreateBody(" alpha "));
  ASSERT_EQ(r.status, 202) << r.body;
  // The sudo password contains the same text, so this covers both passwords.
  EXPECT_THAT(r.body, Not(HasSubstr(kSecret)));
  auto v = json::DecodeFirst(r.body);
  ASSERT_TRUE(v);
  const json::object& task = v->at("task").as_object();
  const json::object& cluster = v->at("cluster").as_object();
  EXPECT_EQ(task.at("type").as_string(), "prepare-cluster");
  // The reply describes the task as it was when it started, so "running" holds even if the task
  // has failed by now.
  EXPECT_EQ(task.at("status").as_string(), "running");
  EXPECT_EQ(task.at("started_by").as_string(), "admin");
  const int64_t id = cluster.at("id").as_int64();
  EXPECT_EQ(task.at("cluster_id").as_int64(), id);
  EXPECT_EQ(cluster.at("name").as_string(), "alpha");
  EXPECT_EQ(cluster.at("status").as_string(), "preparing");
  EXPECT_EQ(cluster.at("description").as_string(), "d");
  EXPECT_EQ(json::Write(cluster.at("tags")), R"(["a","b"])");
  EXPECT_EQ(cluster.at("maintenance").at("host").as_string(), "127.0.0.1");
  EXPECT_EQ(cluster.at("maintenance").at("ssh").at("auth_type").as_string(), "password");
  // The body names no nodes; the single one here is the maintenance host, entered by the
  // registration.
  EXPECT_EQ(cluster.at("nodes").as_array().size(), 1u);
  EXPECT_EQ(cluster.at("nodes").at(0).at("status").as_string(), "preparing");
  EXPECT_EQ(cluster.at("user").at("username").as_string(), "admin");
  EXPECT_EQ(cluster.at("available_components").as_array().size(), 9u);

  // The stored settings hold only sealed passwords, which open to the typed ones.
  auto row = store_->clusters().GetClusterByID(id);
  ASSERT_TRUE(row);
  EXPECT_THAT(row->maintenance_json, Not(HasSubstr(kSecret)));
  // The "v1:" prefix marks the sealed form of a password.
  EXPECT_THAT(row->maintenance_json, HasSubstr("\"password\":\"v1:"));
  // Sealing has to be reversible, since the tasks need the typed passwords to log in. The server's
  // own secrets open them here.
  auto opened = cluster::maintenanceFromCluster(api_->secrets(), *row);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->ssh.password, kSecret);
  EXPECT_EQ(opened->ssh.sudo_password, std::string("sudo-") + kSecret);

  // Same name again: refused before anything is written.
  testing::HttpResponse again = Send(Admin(), "POST", "/api/clusters", CreateBody("alpha"));
  // The first task may still be running at this point, yet the reply has to name the duplicate and
  // not the busy runner.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"cluster name already exists in project\"}\n");

  // Nothing listens on port 1: the preparation fails and says so.
  WaitIdle();
  EXPECT_EQ(StatusOf(id), "prepare_failed");
  auto m = store_->clusters().GetNode(id, "127.0.0.1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, "error");
  // The node row holds no copy of the password, which stays in the cluster's maintenance settings.
  EXPECT_TRUE(m->ssh_password_encrypted.empty());
  testing::HttpResponse list = Send(Viewer(), "GET", "/api/clusters", "");
  auto all = json::DecodeFirst(list.body);
  ASSERT_TRUE(all && all->is_array()) << list.body;
  // One entry also shows that the refused duplicate left no row behind.
  ASSERT_EQ(all->as_array().size(), 1u);
  EXPECT_EQ(all->at(0).at("status").as_string(), "prepare_failed");
  EXPECT_EQ(all->at(0).at("latest_task").at("status").as_string(), "failed");
  EXPECT_THAT(list.body, Not(HasSubstr(kSecret)));
}

TEST_F(ClustersApiTest, RefusedRegistrationLeavesTheNameFree) {
  // The runner has to be busy before the request, so that the registration fails at starting its
  // task and not at checking its body.
  ASSERT_NO_FATAL_FAILURE(OccupyRunner());
  testing::HttpResponse r = Send(Admin(), "POST", "/api/clusters", CreateBody("alpha"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"another task is running\"}\n");
  auto gone =
      store_->clusters().GetClusterInProject(store_->projects().DefaultProject()->id, "alpha");
  ASSERT_FALSE(gone);
  // Asks for the not-found error in particular, so that some other store failure cannot pass for
  // an absent cluster.
  EXPECT_TRUE(store::IsNotFound(gone.error()));
  Release();
  testing::HttpResponse again = Send(Admin(), "POST", "/api/clusters", CreateBody("alpha"));
  EXPECT_EQ(again.status, 202) << again.body;
  // Lets the new task finish before the fixture is taken down.
  WaitIdle();
}

TEST_F(ClustersApiTest, ACompletionNeverTouchesALaterClusterOfTheSameName) {
  // The upload waits for a file, so the preparation is still running when
  // its cluster is removed and the name taken again.
  const std::string flag = dir_.file("go");
  // The script is replaced in the store before the request, because the preparation it starts
  // takes the text from there.
  ASSERT_TRUE(store_->settings().UpdateSystemScriptContent(
      "upload-installer-to-maintenance", "while [ ! -e '" + flag + "' ]; do sleep 0.05; done"));
  testing::HttpResponse r = Send(Admin(), "POST", "/api/clusters", CreateBody("alpha"));
  ASSERT_EQ(r.status, 202) << r.body;
  // The id is kept because the name will soon belong to another cluster.
  const int64_t old_id = json::DecodeFirst(r.body)->at("cluster").at("id").as_int64();
  // The forced removal answers 200 although the cluster's own preparation still holds the runner;
  // it starts no task that would be refused.
  EXPECT_EQ(Send(Admin(), "DELETE", "/api/clusters/alpha",
                 R"({"confirmation":"force remove alpha","force":true})")
                .status,
            200);
  store::Cluster again;
  again.name = "alpha";
  again.status = "registered";
  // Created in the store and not by the route, which would be refused while the old preparation is
  // running.
  auto fresh = store_->clusters().CreateCluster(again);
  ASSERT_TRUE(fresh) << fresh.error().text();
  // The rest of the test depends on this: with a reused id, the old completion could not be told
  // from one meant for the new cluster.
  ASSERT_NE(fresh->id, old_id);
  // The old task may end only now, when its own row is gone and the name is taken again.
  dir_.write("go", "");
  WaitIdle();
  EXPECT_EQ(StatusOf(old_id), "gone");
  // A completion that found its cluster by name would have put a preparation status here.
  EXPECT_EQ(StatusOf(fresh->id), "registered");
  auto nodes = store_->clusters().ListNodes(fresh->id);
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());
  // The old id must not get its node rows back either, as they would belong to no cluster.
  auto old_nodes = store_->clusters().ListNodes(old_id);
  ASSERT_TRUE(old_nodes);
  EXPECT_TRUE(old_nodes->empty());
}

TEST_F(ClustersApiTest, RemovalNeedsTheExactConfirmation) {
  store::Cluster c = AddCluster("alpha", "ready");
  const std::string path = "/api/clusters/" + std::to_string(c.id);
  struct Case {
    std::string body;
    std::string error;
  };
  // The phrase is compared exactly: a trailing space, a capital "R" or a name in capitals is
  // refused. The force flag decides which phrase is expected, so "remove alpha" with force and
  // "force remove alpha" without it both fail.
  const Case cases[] = {
      {"", "invalid json: EOF"},
      {R"({"confirmation":"remove alpha "})", "confirmation must be: remove alpha"},
      {R"({"confirmation":"Remove alpha"})", "confirmation must be: remove alpha"},
      {R"({"confirmation":"remove ALPHA"})", "confirmation must be: remove alpha"},
      {R"({"confirmation":"remove alpha","force":true})",
       "confirmation must be: force remove alpha"},
      {R"({"confirmation":"force remove alpha"})", "confirmation must be: remove alpha"},
      {R"({"confirmation":true})", "invalid json: "},
  };
  for (const Case& k : cases) {
    testing::HttpResponse r = Send(Admin(), "DELETE", path, k.body);
    EXPECT_EQ(r.status, 400) << k.body;
    // The expected text has no closing quote, so "invalid json: " can match whatever detail
    // follows it.
    EXPECT_THAT(r.body, StartsWith("{\"error\":\"" + k.error)) << k.body;
  }
  EXPECT_EQ(StatusOf(c.id), "ready");

  // A task of the cluster, to show that the forced removal keeps it listed.
  ASSERT_TRUE(
      store_->tasks().CreateTaskWithProjectAndCluster(0, c.id, "check-nodes", "x", "admin"));
  // With force the row is removed within the request and the reply is 200. The ordinary removal
  // answers 202 and leaves the work to a task.
  testing::HttpResponse forced =
      Send(Admin(), "DELETE", path, R"({"confirmation":"force remove alpha","force":true})");
  EXPECT_EQ(forced.status, 200);
  EXPECT_EQ(forced.body,
            "{\"cluster_id\":" + std::to_string(c.id) + ",\"forced\":true,\"name\":\"alpha\"}\n");
  EXPECT_EQ(StatusOf(c.id), "gone");
  auto tasks = store_->tasks().ListTasksInProject(store_->projects().DefaultProject()->id, 100);
  ASSERT_TRUE(tasks);
  // The one entry is the task created above, which outlives its cluster and is listed under the
  // default project though it was created with project 0. It also shows that the forced removal
  // added no task.
  EXPECT_EQ(tasks->size(), 1u);
}

TEST_F(ClustersApiTest, RemovalRunsTheDestroyAndAFailureIsRecorded) {
  // Without a maintenance node there is no host to run the removal on, so the request is refused
  // before a task is started.
  store::Cluster bare;
  bare.name = "bare";
  ASSERT_TRUE(store_->clusters().SaveCluster(bare));
  EXPECT_EQ(Send(Admin(), "DELETE", "/api/clusters/bare", R"({"confirmation":"remove bare"})").body,
            "{\"error\":\"maintenance node is not configured\"}\n");

  store::Cluster c = AddCluster("alpha", "install_failed");
  testing::HttpResponse r =
      Send(Admin(), "DELETE", "/api/clusters/alpha", R"({"confirmation":"remove alpha"})");
  ASSERT_EQ(r.status, 202) << r.body;
  auto task = json::DecodeFirst(r.body);
  EXPECT_EQ(task->at("type").as_string(), "remove-cluster");
  EXPECT_THAT(r.body, Not(HasSubstr(kSecret)));
  WaitIdle();
  // The row survives a failed removal and records it. From "destroy_failed" the manual advance can
  // move it on to "destroyed".
  EXPECT_EQ(StatusOf(c.id), "destroy_failed");
}

TEST_F(ClustersApiTest, InitStoresOnlyClusterWideOptionsBehindItsGates) {
  store::Cluster c = AddCluster("alpha", "prepared");
  const std::string path = "/api/clusters/alpha/init";
  // Both bodies fail to decode, and the status check below shows that neither moved the cluster
  // out of "prepared".
  EXPECT_THAT(Send(Admin(), "POST", path, "").body, HasSubstr("invalid json: EOF"));
  EXPECT_THAT(Send(Admin(), "POST", path, R"({"max_pods":"many"})").body,
              HasSubstr("invalid json: "));
  EXPECT_EQ(StatusOf(c.id), "prepared");

  // Mixes options of the whole cluster (service_cidr, max_pods) with those of single nodes
  // (addresses, card mode, ssh login). Only the first kind may reach the stored config.
  const std::string body =
      R"({"masters":["10.0.0.2"],"workers":["10.0.0.3"],"xpu_mode":"nvidia",)"
      R"("service_cidr":"10.68.0.0/16","max_pods":110,"ssh":{"ssh_user":"ops",)"
      R"("password":"node-)" +
      std::string(kSecret) + R"("}})";
  ASSERT_NO_FATAL_FAILURE(OccupyRunner());
  testing::HttpResponse busy = Send(Admin(), "POST", path, body);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"another task is running\"}\n");
  // A refused start puts back the status and options as they were read.
  auto kept = store_->clusters().GetClusterByID(c.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "prepared");
  // "{}" is what the row held before the request; options left behind here would look like those
  // of an init that had started.
  EXPECT_EQ(kept->config_json, "{}");
  Release();

  testing::HttpResponse r = Send(Admin(), "POST", path, body);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(json::DecodeFirst(r.body)->at("type").as_string(), "init-cluster");
  auto row = store_->clusters().GetClusterByID(c.id);
  ASSERT_TRUE(row);
  // The full structure is stored with the node options emptied: lists are null, strings are empty
  // and the ssh port is 0. Just the service range and the 110 pods remain, so neither the ssh user
  // nor the password gets into the row. Comparing the whole text would also show a field added
  // later.
  EXPECT_EQ(row->config_json,
            R"({"masters":null,"etcds":null,"workers":null,"service_cidr":"10.68.0.0/16",)"
            R"("cluster_cidr":"","port_range":"","max_pods":110,"ntp_server":"",)"
            R"("external_eip":"","dns_domain":"","xpu_mode":"","xpu_type":"",)"
            R"("kubelet_root_data":"","containerd_root_data":"",)"
            R"("ssh":{"ssh_user":"","ssh_port":0,"sudo":false}})");
  WaitIdle();
  EXPECT_EQ(StatusOf(c.id), "init_failed");

  // From init_failed it may run again; from inited it may not.
  AddCluster("beta", "inited");
  EXPECT_EQ(Send(Admin(), "POST", "/api/clusters/beta/init", "{}").body,
            "{\"error\":\"cluster must be prepared before init\"}\n");
  // A ready cluster whose nodes are only prepared may be initialised again ...
  store::Cluster gamma = AddCluster("gamma", "ready");
  // The cluster itself is "ready", so the state of this worker decides whether init may run again.
  store::Node worker;
  worker.cluster_id = gamma.id;
  worker.ip = "10.0.0.3";
  worker.roles = std::vector<std::string>{"worker"};
  worker.status = "prepared";
  ASSERT_TRUE(store_->clusters().UpsertNode(worker));
  store::Node maintenance;
  maintenance.cluster_id = gamma.id;
  maintenance.ip = "127.0.0.1";
  maintenance.roles = std::vector<std::string>{"maintenance"};
  maintenance.is_maintenance = true;
  // An "active" maintenance node must not count as an initialised node, or the init below would be
  // locked.
  maintenance.status = "active";
  ASSERT_TRUE(store_->clusters().UpsertNode(maintenance));
  EXPECT_EQ(Send(Admin(), "POST", "/api/clusters/gamma/init", "{}").status, 202);
  // The failing init writes its status when it completes. Without this wait, that could overwrite
  // the "ready" set next, and the following refusal would come from a different check.
  WaitIdle();
  // ... until a worker is ready.
  ASSERT_TRUE(store_->clusters().UpdateClusterStatus(gamma.id, "ready"));
  // The cluster is back at "ready" as in the accepted request, so this node's move from "prepared"
  // to "ready" is what locks the config.
  ASSERT_TRUE(store_->clusters().UpdateNodeStatus(gamma.id, "10.0.0.3", "ready"));
  EXPECT_EQ(Send(Admin(), "POST", "/api/clusters/gamma/init", "{}").body,
            "{\"error\":\"cluster init config is locked after node init\"}\n");

  store::Cluster bare;
  bare.name = "bare";
  // Set to "prepared" to pass the status gate, so that the missing maintenance node is what gets
  // reported.
  bare.status = "prepared";
  ASSERT_TRUE(store_->clusters().SaveCluster(bare));
  EXPECT_EQ(Send(Admin(), "POST", "/api/clusters/bare/init", "{}").body,
            "{\"error\":\"maintenance node is not configured\"}\n");
}

TEST_F(ClustersApiTest, ManualAdvanceMovesFailedStatusesOn) {
  struct Case {
    std::string from;
    int status;
    std::string to;
  };
  // Each failed status moves to the one its step would have reached, such as "install_failed" to
  // "ready". " INIT_failed" shows that spaces and capitals are ignored. A status that has not
  // failed gives 409 and stays as it was.
  const Case cases[] = {
      {" INIT_failed", 200, "inited"},  {"destroy_failed", 200, "destroyed"},
      {"install_failed", 200, "ready"}, {"prepare_failed", 200, "prepared"},
      {"ready", 409, "ready"},          {"preparing", 409, "preparing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter gives the clusters the names c1 to c6, as names must differ within a project; c1
    // is used again after the loop.
    store::Cluster row = AddCluster("c" + std::to_string(++n), c.from);
    testing::HttpResponse r =
        Send(Admin(), "POST", "/api/clusters/" + std::to_string(row.id) + "/advance-status", "");
    EXPECT_EQ(r.status, c.status) << c.from << ": " << r.body;
    EXPECT_EQ(StatusOf(row.id), c.to) << c.from;
    if (c.status == 200) {
      auto v = json::DecodeFirst(r.body);
      ASSERT_TRUE(v) << r.body;
      EXPECT_EQ(v->at("status").as_string(), c.to);
      EXPECT_EQ(v->at("id").as_int64(), row.id);
      // The raw maintenance settings hold the login data, so they must stay out of the reply.
      EXPECT_FALSE(v->as_object().contains("maintenance_json"));
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"cluster status cannot be advanced manually\"}\n");
    }
    // Only the way to "prepared" marks the maintenance node usable.
    auto m = store_->clusters().GetNode(row.id, "127.0.0.1");
    // AddCluster writes no node rows, so a node found here was made by the advance itself.
    if (c.to == "prepared") {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->status, "active");
      EXPECT_TRUE(m->is_maintenance);
    } else {
      EXPECT_FALSE(m) << c.from;
    }
  }
  // The cluster c1 is "inited" by now and would give an admin 409; the viewer gets 403 because of
  // the role.
  EXPECT_EQ(Send(Viewer(), "POST", "/api/clusters/c1/advance-status", "").status, 403);
}

TEST_F(ClustersApiTest, RoleSyncFollowsTheNodesOnlyFromItsStatuses) {
  store::Cluster inited = AddCluster("inited", "inited");
  store::Cluster prepared = AddCluster("prepared", "prepared");
  // Both clusters get the same ready master, so a different outcome can come only from their own
  // statuses.
  for (const store::Cluster& c : {inited, prepared}) {
    store::Node n;
    n.cluster_id = c.id;
    n.ip = "10.0.0.2";
    n.roles = std::vector<std::string>{"master"};
    n.status = "ready";
    ASSERT_TRUE(store_->clusters().UpsertNode(n));
    cluster::syncClusterRoleStatus(api_->store(), c);
  }
  // A ready master lifts "inited" to "ready", while "prepared" is not a status the sync starts
  // from.
  EXPECT_EQ(StatusOf(inited.id), "ready");
  EXPECT_EQ(StatusOf(prepared.id), "prepared");
  // Read again because the local copy still says "inited", and the sync is handed the cluster as
  // the caller knows it.
  const store::Cluster ready = *store_->clusters().GetClusterByID(inited.id);
  ASSERT_TRUE(store_->clusters().UpdateNodeStatus(inited.id, "10.0.0.2", "init_failed"));
  cluster::syncClusterRoleStatus(api_->store(), ready);
  // The sync also works backwards: with its only master at "init_failed", a ready cluster returns
  // to "inited".
  EXPECT_EQ(StatusOf(inited.id), "inited");
  // A cluster removed meanwhile is not brought back.
  ASSERT_TRUE(store_->clusters().DeleteCluster(inited.id));
  // The copy passed in is now out of date. Saving it whole could create the row again, so the
  // status may be written only where the cluster still exists.
  cluster::syncClusterRoleStatus(api_->store(), ready);
  EXPECT_EQ(StatusOf(inited.id), "gone");
}

TEST_F(ClustersApiTest, PayloadOfAClusterThatNeverRanATask) {
  AddCluster("alpha", "prepared");
  testing::HttpResponse r = Send(Viewer(), "GET", "/api/clusters/alpha", "");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = json::DecodeFirst(r.body);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& kv : v->as_object()) keys.emplace_back(kv.key());
  // Compares the names in the order of the reply, so a new, missing or misplaced key shows up
  // here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"available_components", "busy", "cluster", "components",
                                      "description", "id", "latest_task", "maintenance", "name",
                                      "nodes", "status", "stored_components", "tags", "user"}));
  // The key is present with a null value when no task exists; it is not left out.
  EXPECT_TRUE(v->at("latest_task").is_null());
  EXPECT_EQ(v->at("busy").as_bool(), false);
  EXPECT_EQ(v->at("user").at("role").as_string(), "View");
  EXPECT_THAT(r.body, Not(HasSubstr(kSecret)));
  // The nested cluster object is checked separately, since it could carry the raw settings even
  // when the outer keys are right.
  EXPECT_FALSE(v->at("cluster").as_object().contains("maintenance_json"));
}

}  // namespace
}  // namespace tarsen::api
