// Where the cluster resource router sends each path, and what it decodes on
// the way; then the same router through the real server, where the order of
// its checks shows.
#include <gtest/gtest.h>

#include <string>

#include "api/clusters.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"

namespace tarsen::api {
namespace {

// Table-driven tests feed raw paths to matchClusterResource and compare the returned match:
// handler name and pointer, method and decoded parts on success, status and text on refusal. No
// server runs for these two tests. The later tests seed clusters straight into the store through a
// fixture, then send HTTP requests as admin, viewer or anonymous client, so the answers also
// depend on session, role, project and stored rows. The seeding has to come first, because the ids
// it returns go into the request paths.
TEST(ClusterRouterTest, EachPathReachesItsHandlerWithWhatItDecoded) {
  struct Case {
    std::string path;
    std::string handler;  // "" for a refusal
    // Empty for the plain cluster route, where the router names no single method. The server test
    // below shows the result: that route looks up the cluster before it refuses a PUT with 405.
    std::string method;
    // A part the route does not carry is expected to be empty, so a value leaking from one field
    // into another fails the case.
    std::string key, ip, component;
  };
  // Neighbouring rows pin down overlapping shapes. Text after init, advance-status or activate is
  // ignored, while nodes/test, nodes/check and nodes/init match exactly and with case, so "Check"
  // becomes a node IP. An IP may span slashes: "a/b" and "a%2Fb" both give "a/b" before /cleanup.
  // The IP is not checked for form, and even an empty one reaches the delete handler. Decoding
  // runs twice: "100%2525" becomes "100%25", then "100%".
  const Case cases[] = {
      {"/api/clusters/7", "handleClusterByKey", "", "7", "", ""},
      {"/api/clusters/my%20cluster", "handleClusterByKey", "", "my cluster", "", ""},
      // Decoded twice: a client that escapes a "%" once more reaches the name.
      {"/api/clusters/100%2525", "handleClusterByKey", "", "100%", "", ""},
      {"/api/clusters/7/init", "handleClusterInitByKey", "POST", "7", "", ""},
      {"/api/clusters/7/init/anything/else", "handleClusterInitByKey", "POST", "7", "", ""},
      {"/api/clusters/7/advance-status", "handleClusterAdvanceStatusByKey", "POST", "7", "", ""},
      {"/api/clusters/7/advance-status/x", "handleClusterAdvanceStatusByKey", "POST", "7", "", ""},
      {"/api/clusters/7/components/monitor/activate", "handleClusterComponentByKey", "POST", "7",
       "", "monitor"},
      {"/api/clusters/7/components/monitor/activate/extra", "handleClusterComponentByKey", "POST",
       "7", "", "monitor"},
      {"/api/clusters/7/components/device%2520plugin/activate", "handleClusterComponentByKey",
       "POST", "7", "", "device plugin"},
      {"/api/clusters/7/nodes", "handleClusterNodesByKey", "POST", "7", "", ""},
      {"/api/clusters/7/nodes/test", "handleClusterNodeSSHTestByKey", "POST", "7", "", ""},
      {"/api/clusters/7/nodes/check", "handleClusterNodeCheckByKey", "POST", "7", "", ""},
      {"/api/clusters/7/nodes/init", "handleClusterNodeInitByKey", "POST", "7", "", ""},
      {"/api/clusters/7/nodes/10.0.0.5", "handleClusterNodeDeleteByKey", "DELETE", "7", "10.0.0.5",
       ""},
      {"/api/clusters/7/nodes/10.0.0.5/cleanup", "handleClusterNodeCleanupByKey", "POST", "7",
       "10.0.0.5", ""},
      {"/api/clusters/7/nodes/a/b/cleanup", "handleClusterNodeCleanupByKey", "POST", "7", "a/b",
       ""},
      {"/api/clusters/7/nodes/a%2Fb/cleanup", "handleClusterNodeCleanupByKey", "POST", "7", "a/b",
       ""},
      {"/api/clusters/7/nodes/10.0.0.5/storage", "handleClusterNodeStorageRepairByKey", "POST", "7",
       "10.0.0.5", ""},
      {"/api/clusters/7/nodes/10.0.0.5/terminal/ws", "handleClusterNodeTerminalWSByKey", "GET", "7",
       "10.0.0.5", ""},
      {"/api/clusters/7/nodes/10.0.0.5/terminal", "handleClusterNodeTerminalByKey", "POST", "7",
       "10.0.0.5", ""},
      // Too short for the terminal session: the last part names the one-shot form's IP.
      {"/api/clusters/7/nodes/terminal/ws", "handleClusterNodeDeleteByKey", "DELETE", "7",
       "terminal/ws", ""},
      {"/api/clusters/7/nodes/fe80::1%2525eth0", "handleClusterNodeDeleteByKey", "DELETE", "7",
       "fe80::1%eth0", ""},
      {"/api/clusters/7/nodes/x/y/z", "handleClusterNodeDeleteByKey", "DELETE", "7", "x/y/z", ""},
      {"/api/clusters/7/nodes/", "handleClusterNodeDeleteByKey", "DELETE", "7", "", ""},
      {"/api/clusters/7/nodes/Check", "handleClusterNodeDeleteByKey", "DELETE", "7", "Check", ""},
      // Too short for cleanup: the last part is the IP.
      {"/api/clusters/7/nodes/cleanup", "handleClusterNodeDeleteByKey", "DELETE", "7", "cleanup",
       ""},
  };
  for (const Case& c : cases) {
    ClusterRouteMatch m = matchClusterResource(c.path);
    // EXPECT rather than ASSERT, so one run reports each path that goes wrong instead of stopping
    // at the first.
    EXPECT_EQ(m.handler_name, c.handler) << c.path << ": " << m.error_text;
    // The name is only a label beside the pointer; a rule could carry the right name and still
    // have nothing to call.
    EXPECT_NE(m.handler, nullptr) << c.path;
    EXPECT_EQ(m.method, c.method) << c.path;
    EXPECT_EQ(m.key, c.key) << c.path;
    EXPECT_EQ(m.node_ip, c.ip) << c.path;
    EXPECT_EQ(m.component, c.component) << c.path;
  }
}

// A path that fits no rule gives 404 with empty text; a part that cannot be decoded gives 400 with
// text naming that part. The null handler is what marks both as refusals.
TEST(ClusterRouterTest, RefusalsArePlainNotFoundOrNameTheBadPart) {
  struct Case {
    std::string path;
    int status;
    std::string text;  // for 400
  };
  // Several rows decode once and fail on the second pass: "fe80::1%25eth0" becomes "fe80::1%eth0",
  // where "%et" is not a hex escape. The same address written with "%2525" is accepted in the
  // table above.
  const Case cases[] = {
      {"/api/clusters/", 404, ""},
      {"/api/clusters//init", 404, ""},
      {"/api/clusters/7/", 404, ""},
      {"/api/clusters/7/other", 404, ""},
      {"/api/clusters/7/Init", 404, ""},
      {"/api/clusters/7/components", 404, ""},
      {"/api/clusters/7/components/monitor", 404, ""},
      {"/api/clusters/7/components/monitor/enable", 404, ""},
      {"/api/clusters/%zz", 400, "invalid cluster id"},
      {"/api/clusters/%zz/nodes", 400, "invalid cluster id"},
      // The key is read before any rule; a parameter only once its rule's
      // shape fits.
      {"/api/clusters/%zz/other", 400, "invalid cluster id"},
      {"/api/clusters/7/components/mon%zz", 404, ""},
      {"/api/clusters/7/components/mon%zz/enable", 404, ""},
      // The first decode leaves "%zz", which the second one refuses.
      {"/api/clusters/%25zz", 400, "invalid cluster id"},
      {"/api/clusters/100%", 400, "invalid cluster id"},
      {"/api/clusters/7/nodes/10.0.0.%zz", 400, "invalid node ip"},
      {"/api/clusters/7/nodes/%25zz/cleanup", 400, "invalid node ip"},
      {"/api/clusters/7/nodes/fe80::1%25eth0", 400, "invalid node ip"},
      {"/api/clusters/7/nodes/a/%zz/terminal/ws", 400, "invalid node ip"},
      {"/api/clusters/7/components/mon%zz/activate", 400, "invalid component name"},
      {"/api/clusters/7/components/%25zz/activate", 400, "invalid component name"},
  };
  for (const Case& c : cases) {
    ClusterRouteMatch m = matchClusterResource(c.path);
    EXPECT_EQ(m.handler, nullptr) << c.path << " went to " << m.handler_name;
    EXPECT_EQ(m.error_status, c.status) << c.path;
    EXPECT_EQ(m.error_text, c.text) << c.path;
  }
}

class ClusterRouterServerTest : public ApiServerTest {
 protected:
  // Returns the new id, or 0 after recording a failure. ASSERT cannot be used here because it
  // returns void from the enclosing function.
  int64_t AddCluster(const std::string& name) {
    store::Cluster c;
    c.name = name;
    c.status = "prepared";
    auto saved = store_->clusters().SaveCluster(c);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->id : 0;
  }
};

TEST_F(ClusterRouterServerTest, ChecksComeInTheirOrder) {
  const std::string id = std::to_string(AddCluster("alpha"));
  // References are kept because the table stores the addresses of these clients.
  testing::HttpClient& admin = Admin();
  testing::HttpClient& viewer = Viewer();
  struct Case {
    testing::HttpClient* client;  // nullptr: no session
    std::string method, path;
    int status;
    std::string body;
  };
  const std::string plain = "404 page not found\n";
  // Many rows break two rules at once, and the answer tells which check ran first. A viewer's
  // DELETE on a missing cluster gives 404, so the lookup precedes the role; a viewer's POST to
  // missing/init gives 403, so there the role precedes the lookup. An empty body stands for the
  // plain-text 404.
  const Case cases[] = {
      // The session comes before anything the path says.
      {nullptr, "GET", "/api/clusters/%zz", 401, R"({"error":"login required"})"},
      {nullptr, "GET", "/api/clusters/" + id + "/other", 401, R"({"error":"login required"})"},
      {&viewer, "GET", "/api/clusters/%zz", 400, R"({"error":"invalid cluster id"})"},
      {&viewer, "GET", "/api/clusters/" + id + "/other", 404, ""},
      {&viewer, "GET", "/api/clusters/" + id + "/", 404, ""},
      // Readers' route: the cluster before the method, the method before the role.
      {&viewer, "PUT", "/api/clusters/missing", 404, R"({"error":"not found"})"},
      {&viewer, "PUT", "/api/clusters/" + id, 405, R"({"error":"method not allowed"})"},
      {&viewer, "DELETE", "/api/clusters/missing", 404, R"({"error":"not found"})"},
      {&viewer, "DELETE", "/api/clusters/" + id, 403, R"({"error":"Admin role required"})"},
      // Writers' routes: role, then method, then the cluster.
      {&viewer, "POST", "/api/clusters/missing/init", 403, R"({"error":"Admin role required"})"},
      {&admin, "GET", "/api/clusters/missing/init", 405, R"({"error":"method not allowed"})"},
      {&admin, "POST", "/api/clusters/missing/init", 404, R"({"error":"not found"})"},
      {&admin, "GET", "/api/clusters/missing/advance-status", 405,
       R"({"error":"method not allowed"})"},
      {&viewer, "DELETE", "/api/clusters/missing/nodes/10.0.0.5", 403,
       R"({"error":"Admin role required"})"},
      {&admin, "POST", "/api/clusters/missing/nodes/10.0.0.5", 405,
       R"({"error":"method not allowed"})"},
      {&admin, "DELETE", "/api/clusters/missing/nodes/10.0.0.5", 404, R"({"error":"not found"})"},
      {&admin, "POST", "/api/clusters/" + id + "/nodes/10.0.0.%zz/cleanup", 400,
       R"({"error":"invalid node ip"})"},
      {&admin, "POST", "/api/clusters/missing/components/monitor/activate", 404,
       R"({"error":"not found"})"},
      // A project that does not exist comes before the cluster.
      {&viewer, "GET", "/api/clusters/" + id + "?project_uid=nope", 404,
       R"({"error":"not found"})"},
  };
  for (const Case& c : cases) {
    // Declared outside the if so that the anonymous client outlives the request made through the
    // raw pointer.
    std::unique_ptr<testing::HttpClient> anon;
    testing::HttpClient* client = c.client;
    if (client == nullptr) {
      anon = Anonymous();
      client = anon.get();
    }
    auto r = client->Do({c.method, c.path, "", {}});
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
    // The plain text already ends in a newline; the JSON bodies in the table do not, so one is
    // added.
    EXPECT_EQ(r->body, c.body.empty() ? plain : c.body + "\n") << c.method << " " << c.path;
    EXPECT_TRUE(HasSecurityHeaders(*r)) << c.path;
  }
}

TEST_F(ClusterRouterServerTest, KeysResolveByIdThenByNameInTheProject) {
  // If this id is 1, the next cluster is named "1" under a different id. Key "1" must then return
  // alpha, and the second cluster is reached only by its own id.
  const int64_t first = AddCluster("alpha");
  // A name of digits that is also another cluster's id reaches that cluster.
  const int64_t digits = AddCluster(std::to_string(first));
  // Digits that are expected to match no id, so the lookup has to fall through to the name.
  const int64_t named = AddCluster("99999");
  testing::HttpClient& viewer = Viewer();
  // Folds each outcome into one string: the name on 200, the status code otherwise, "error" if no
  // response came. That lets a miss be compared with "404".
  auto nameOf = [&](const std::string& key) -> std::string {
    auto r = viewer.Get("/api/clusters/" + key);
    if (!r || r->status != 200) return r ? std::to_string(r->status) : "error";
    auto v = json::DecodeFirst(r->body);
    return std::string(v->at("name").as_string());
  };
  EXPECT_EQ(nameOf(std::to_string(first)), "alpha");
  EXPECT_EQ(nameOf(std::to_string(digits)), std::to_string(first));
  EXPECT_EQ(nameOf("99999"), "99999");
  EXPECT_EQ(nameOf(std::to_string(named)), "99999");
  EXPECT_EQ(nameOf("alpha"), "alpha");
  // Names match with case.
  EXPECT_EQ(nameOf("ALPHA"), "404");
  // "al%2570ha" becomes "al%70ha", then "alpha".
  EXPECT_EQ(nameOf("al%2570ha"), "alpha");  // decoded twice
  // An overlong key, like the control character below, decodes well and so is a plain miss, not a
  // 400.
  EXPECT_EQ(nameOf(std::string(300, 'a')), "404");
  EXPECT_EQ(nameOf("al%01pha"), "404");
  EXPECT_EQ(nameOf(".."), "404");

  // The single-cluster routes own these two paths; such clusters are reached by id.
  for (const std::string name : {"init", "current"}) {
    const int64_t id = AddCluster(name);
    EXPECT_EQ(nameOf(std::to_string(id)), name);
    // GET /api/clusters/current shows the project's newest cluster whatever
    // its name, so only init tells that the key was not taken as a name.
    if (name == "init") {
      auto r = viewer.Get("/api/clusters/" + name);
      ASSERT_TRUE(r);
      // Only the absence of the new cluster's id is checked, not the status.
      EXPECT_EQ(r->body.find("\"id\":" + std::to_string(id)), std::string::npos) << r->body;
    }
  }

  // Another project sees none of them.
  auto created = Admin().Post("/api/projects", R"({"name":"Other"})");
  // The message guards against a null response, since it is built when either half of the
  // condition fails.
  ASSERT_TRUE(created && created->status == 201) << (created ? created->body : "");
  auto r = viewer.Get("/api/clusters/alpha?project_uid=other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404) << r->body;
}

}  // namespace
}  // namespace tarsen::api
