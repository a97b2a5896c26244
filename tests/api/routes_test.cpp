// The route table: every pattern reaches its handler, and each handler that is
// built applies its route's role rule and method list in the stated order.
#include <map>
#include <set>

#include "api/server.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {
namespace {

// What a method asks of its caller: open answers without a login, session refuses only the
// anonymous client with 401, and admin also refuses the viewer with 403.
enum class Gate { open, session, admin };

struct Expected {
  std::string_view pattern;
  std::string_view handler;
};

// The table as it must be: 29 exact patterns, 15 subtrees and "/".
constexpr Expected kTable[] = {
    {"/api/setup/status", "handleSetupStatus"},
    {"/api/setup", "handleSetup"},
    {"/api/auth/login", "handleLogin"},
    {"/api/auth/logout", "handleLogout"},
    {"/api/me", "handleMe"},
    {"/api/config", "handleConfig"},
    {"/api/users", "handleUsers"},
    {"/api/users/", "handleUser"},
    {"/api/projects", "handleProjects"},
    {"/api/projects/", "handleProject"},
    {"/api/system/defaults", "handleSystemDefaults"},
    {"/api/dictionary-configs", "handleDictionaryConfigs"},
    {"/api/dictionary-configs/", "handleDictionaryConfig"},
    {"/api/system-scripts", "handleSystemScripts"},
    {"/api/system-scripts/", "handleSystemScript"},
    {"/api/model-configs/meta", "handleModelConfigsMeta"},
    {"/api/model-configs/test", "handleModelConfigTest"},
    {"/api/model-configs", "handleModelConfigs"},
    {"/api/model-configs/", "handleModelConfig"},
    {"/api/ssh/test", "handleSSHTest"},
    {"/api/image-sources", "handleImageSources"},
    {"/api/image-sources/", "handleImageSource"},
    {"/api/images/copy", "handleImageCopy"},
    {"/api/image-copy-tasks/", "handleImageCopyTask"},
    {"/api/images", "handleImages"},
    {"/api/images/", "handleImage"},
    {"/api/image-builds", "handleImageBuilds"},
    {"/api/image-builds/", "handleImageBuild"},
    {"/api/image-service/repositories", "handleImageServiceRepositories"},
    {"/api/image-service/repositories/", "handleImageServiceRepository"},
    {"/api/image-service/disks", "handleImageServiceDisks"},
    {"/api/image-service/install", "handleImageServiceInstall"},
    {"/api/model-templates", "handleModelTemplates"},
    {"/api/model-templates/", "handleModelTemplate"},
    {"/api/planner/catalog", "handlePlannerCatalog"},
    {"/api/clusters", "handleClusters"},
    {"/api/clusters/init", "handleClusterInit"},
    {"/api/clusters/current", "handleCurrentCluster"},
    {"/api/clusters/", "handleClusterResource"},
    {"/api/nodes", "handleNodes"},
    {"/api/nodes/", "handleNode"},
    {"/api/components/", "handleComponent"},
    {"/api/tasks", "handleTasks"},
    {"/api/tasks/", "handleTask"},
    {"/", "handleConsole"},
};

// One request path per route with its listed methods and their gates, and a
// method the route does not list ("" where any method is served or where the
// order for unlisted methods is the handler's own). `method_first`: an
// unlisted method is refused before any session check.
struct Probe {
  // The table pattern this probe counts for. Several probes may share one, as the two for
  // "/api/projects/" do, to reach different rules below the same subtree.
  std::string_view pattern;
  std::string_view path;
  // Must not be empty: the gate of the first entry also decides what an anonymous client gets for
  // the unlisted method.
  std::vector<std::pair<std::string_view, Gate>> methods;
  std::string_view unlisted;
  bool method_first = false;
};

const std::vector<Probe>& Probes() {
  using enum Gate;
  // Ids such as 999999 name nothing in the store. The gate checks still expect 401 and 403 on
  // them, so a handler that looked up the id first and answered 404 would fail its probe.
  static const std::vector<Probe> probes = {
      {"/api/setup/status", "/api/setup/status", {{"GET", open}}, "POST", true},
      {"/api/setup", "/api/setup", {{"POST", open}}, "GET", true},
      {"/api/auth/login", "/api/auth/login", {{"POST", open}}, "GET", true},
      {"/api/auth/logout", "/api/auth/logout", {{"POST", open}}, "GET", true},
      {"/api/me", "/api/me", {{"GET", session}, {"POST", session}, {"DELETE", session}}, ""},
      {"/api/config", "/api/config", {{"GET", session}}, "POST"},
      {"/api/users", "/api/users", {{"GET", admin}, {"POST", admin}}, "PUT"},
      {"/api/users/", "/api/users/999999", {{"PATCH", admin}, {"DELETE", admin}}, "GET"},
      {"/api/projects", "/api/projects", {{"GET", session}, {"POST", admin}}, "PUT"},
      {"/api/projects/",
       "/api/projects/default",
       {{"GET", admin}, {"PATCH", admin}, {"DELETE", admin}},
       "PUT"},
      {"/api/projects/", "/api/projects/default/archive", {{"POST", admin}}, "GET"},
      {"/api/system/defaults",
       "/api/system/defaults",
       {{"GET", open}, {"PUT", admin}},
       "POST",
       true},
      {"/api/dictionary-configs",
       "/api/dictionary-configs",
       {{"GET", session}, {"POST", admin}},
       "PUT"},
      {"/api/dictionary-configs/",
       "/api/dictionary-configs/no-such-key",
       {{"GET", session}, {"PUT", admin}, {"PATCH", admin}},
       "DELETE"},
      {"/api/system-scripts", "/api/system-scripts", {{"GET", session}}, "POST"},
      {"/api/system-scripts/",
       "/api/system-scripts/no-such-script",
       {{"GET", session}, {"PUT", admin}, {"PATCH", admin}},
       "DELETE"},
      {"/api/model-configs/meta", "/api/model-configs/meta", {{"GET", session}}, "POST"},
      {"/api/model-configs/test", "/api/model-configs/test", {{"POST", admin}}, "GET"},
      {"/api/model-configs", "/api/model-configs", {{"GET", session}, {"POST", admin}}, "PUT"},
      {"/api/model-configs/",
       "/api/model-configs/no-such-uid",
       {{"PUT", admin}, {"DELETE", admin}},
       "GET"},
      {"/api/ssh/test", "/api/ssh/test", {{"POST", admin}}, "GET"},
      {"/api/image-sources", "/api/image-sources", {{"GET", session}, {"POST", admin}}, "PUT"},
      {"/api/image-sources/", "/api/image-sources/999999/images", {{"GET", session}}, "POST"},
      {"/api/images/copy", "/api/images/copy", {{"POST", admin}}, "GET"},
      {"/api/image-copy-tasks/", "/api/image-copy-tasks/999999", {{"DELETE", admin}}, "GET"},
      {"/api/images", "/api/images", {{"GET", session}, {"POST", admin}}, "PUT"},
      {"/api/images/", "/api/images/999999", {{"PATCH", admin}, {"DELETE", admin}}, "GET"},
      {"/api/image-builds", "/api/image-builds", {{"GET", session}, {"POST", admin}}, "PUT"},
      {"/api/image-builds/",
       "/api/image-builds/999999",
       {{"PATCH", admin}, {"DELETE", admin}},
       "GET"},
      {"/api/image-service/repositories",
       "/api/image-service/repositories",
       {{"GET", session}, {"POST", admin}},
       "PUT",
       true},
      {"/api/image-service/repositories/",
       "/api/image-service/repositories/999999",
       {{"GET", session}, {"PATCH", admin}},
       ""},
      {"/api/image-service/disks", "/api/image-service/disks", {{"POST", admin}}, "GET"},
      {"/api/image-service/install", "/api/image-service/install", {{"POST", admin}}, "GET"},
      {"/api/model-templates", "/api/model-templates", {{"GET", session}, {"POST", admin}}, "PUT"},
      // The quantization routes read the template before the method and the
      // role; the single-template path shows the gate on its own.
      {"/api/model-templates/",
       "/api/model-templates/999999",
       {{"PATCH", admin}, {"DELETE", admin}},
       "GET"},
      {"/api/planner/catalog", "/api/planner/catalog", {{"GET", session}}, "POST"},
      {"/api/clusters", "/api/clusters", {{"GET", session}, {"POST", admin}}, "PUT"},
      {"/api/clusters/init", "/api/clusters/init", {{"POST", admin}}, "GET"},
      {"/api/clusters/current",
       "/api/clusters/current",
       {{"GET", session}, {"DELETE", admin}},
       "POST"},
      // A cluster key is resolved before the method and role are looked at,
      // so this probe names a cluster the test creates.
      {"/api/clusters/", "/api/clusters/probe", {{"GET", session}, {"DELETE", admin}}, "PUT"},
      {"/api/nodes", "/api/nodes", {{"POST", admin}}, "GET"},
      {"/api/nodes/", "/api/nodes/10.0.0.9", {{"DELETE", admin}}, "GET"},
      {"/api/components/", "/api/components/monitor/activate", {{"POST", admin}}, "GET"},
      {"/api/tasks", "/api/tasks", {{"GET", session}}, "POST"},
      {"/api/tasks/", "/api/tasks/999999/logs", {{"GET", session}, {"POST", session}}, ""},
  };
  return probes;
}

// The status alone is not enough, since a handler may answer 404 itself for an id it cannot find.
// Only the exact text with its newline marks a path that no handler took.
bool IsPlainNotFound(const testing::HttpResponse& r) {
  return r.status == 404 && r.body == "404 page not found\n";
}

// Handlers are compared by the name in their route and not by address; the pointer is only checked
// for being set. Both sides are maps, so the order of the routes does not matter here.
TEST(RouteTableTest, EveryPatternReachesItsHandler) {
  const std::vector<Route>& routes = routeTable();
  std::map<std::string_view, std::string_view> got;
  for (const Route& r : routes) {
    // emplace keeps the first entry and reports false for a repeated pattern. Without this check
    // the second route would vanish from the map and the comparison below could still pass.
    EXPECT_TRUE(got.emplace(r.pattern, r.name).second) << "pattern twice: " << r.pattern;
    EXPECT_NE(r.handler, nullptr) << r.pattern;
  }
  std::map<std::string_view, std::string_view> want;
  int exact = 0, subtree = 0;
  for (const Expected& e : kTable) {
    want.emplace(e.pattern, e.handler);
    // "/" also ends with a slash and would count as a sixteenth subtree, so it is left out of both
    // counts. "/api/users" adds to exact, "/api/users/" to subtree.
    if (e.pattern != "/") (e.pattern.ends_with('/') ? subtree : exact)++;
  }
  // These counts guard the expected table itself: a row removed there and in the routes alike
  // would leave the two maps equal. A new route needs its row in the table, its count here and a
  // probe.
  EXPECT_EQ(exact, 29);
  EXPECT_EQ(subtree, 15);
  EXPECT_EQ(got, want);
}

class RouteGateTest : public ApiServerTest {};

TEST_F(RouteGateTest, BuiltHandlersApplyTheirRoleRuleAndMethodList) {
  testing::HttpClient& admin = Admin();
  testing::HttpClient& viewer = Viewer();
  store::Cluster probe;
  probe.name = "probe";
  // The name has to match the last part of the "/api/clusters/probe" path in the probe list.
  ASSERT_TRUE(store_->clusters().SaveCluster(probe));
  // The copy task routes read their task before the role and the method.
  auto copy_task = store_->tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "copy-image",
                                                                   "copy", "admin");
  ASSERT_TRUE(copy_task);
  std::set<std::string_view> covered;
  for (const Probe& p : Probes()) {
    covered.insert(p.pattern);
    std::string path(p.path);
    // The id is known only once the task exists, so the path from the probe list is replaced here.
    // With 999999 the handler would find no task and never get to the gates under test.
    if (p.pattern == "/api/image-copy-tasks/") {
      path = "/api/image-copy-tasks/" + std::to_string(copy_task->id);
    }
    // Every route is built: a handler that falls back to the mux's plain-text
    // 404 has lost its route.
    std::string detect = p.unlisted.empty() ? "GET" : std::string(p.unlisted);
    // The admin sends only the unlisted method, or GET where none is given, and never a listed
    // POST, PUT, PATCH or DELETE. So this pass does not change the data that later probes rely on.
    // The reply is kept for the 405 checks at the end of the loop.
    auto d = admin.Do({detect, path, "", {}});
    ASSERT_TRUE(d) << path << ": " << d.error().text();
    EXPECT_TRUE(HasSecurityHeaders(*d)) << path;
    if (IsPlainNotFound(*d)) {
      ADD_FAILURE() << p.pattern << " answers the plain 404 at " << detect << " " << path;
      // A lost route would fail each check below as well, so one failure is recorded and the loop
      // goes on to the other routes.
      continue;
    }
    for (const auto& [method, gate] : p.methods) {
      std::string m(method);
      auto anon = Anonymous()->Do({m, path, "", {}});
      ASSERT_TRUE(anon) << m << " " << path;
      EXPECT_TRUE(HasSecurityHeaders(*anon)) << m << " " << path;
      // The requests have empty bodies, so an open route may well refuse the input. Only the
      // answers that would show a gate or a missing method are ruled out.
      if (gate == Gate::open) {
        EXPECT_NE(anon->status, 401) << m << " " << path << ": " << anon->body;
        EXPECT_NE(anon->status, 405) << m << " " << path << ": " << anon->body;
        continue;
      }
      // Gates belong to methods and not to routes: "/api/system/defaults" serves GET to anyone,
      // yet an anonymous PUT there must end here with 401.
      EXPECT_EQ(anon->status, 401) << m << " " << path << ": " << anon->body;
      EXPECT_EQ(anon->body, "{\"error\":\"login required\"}\n") << m << " " << path;
      auto view = viewer.Do({m, path, "", {}});
      ASSERT_TRUE(view) << m << " " << path;
      // The viewer has a valid session, so 403 and not 401 shows that the role was checked. It
      // must come before the empty body or an unknown id is complained about.
      if (gate == Gate::admin) {
        EXPECT_EQ(view->status, 403) << m << " " << path << ": " << view->body;
        EXPECT_EQ(view->body, "{\"error\":\"Admin role required\"}\n") << m << " " << path;
      } else {
        // The outcome itself is left open, since an id like 999999 may rightly give 404. It only
        // matters that the viewer got past the session, role and method checks.
        EXPECT_NE(view->status, 401) << m << " " << path;
        EXPECT_NE(view->status, 403) << m << " " << path;
        EXPECT_NE(view->status, 405) << m << " " << path;
      }
    }
    if (p.unlisted.empty()) continue;
    std::string m(p.unlisted);
    auto anon = Anonymous()->Do({m, path, "", {}});
    ASSERT_TRUE(anon);
    // An anonymous client meets the session check first unless the route looks at the method
    // before it. POST on "/api/config" gives 401, while PUT on "/api/image-service/repositories"
    // gives 405 although its GET needs a session, because that probe sets method_first.
    bool gated = !p.method_first && p.methods.front().second != Gate::open;
    EXPECT_EQ(anon->status, gated ? 401 : 405) << m << " " << path << ": " << anon->body;
    // The admin passes both the session and the role check, so 405 is due whichever order the
    // handler uses.
    EXPECT_EQ(d->status, 405) << detect << " " << path << ": " << d->body;
    EXPECT_EQ(d->body, "{\"error\":\"method not allowed\"}\n") << path;
    EXPECT_EQ(d->header("Allow"), "") << path;
  }
  // This makes the probe list complete: a table row without a probe fails here instead of going
  // untested. "/" is exempt because the next test requests it.
  for (const Expected& e : kTable) {
    if (e.pattern != "/") {
      EXPECT_TRUE(covered.contains(e.pattern)) << "no probe for " << e.pattern;
    }
  }
}

TEST_F(RouteGateTest, UnclaimedPathsAndSubtreeRoots) {
  auto anon = Anonymous();
  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  // "/" would otherwise catch every path, so the first two cases show that unknown API paths get a
  // 404 and not the console page. The redirects concern the two subtrees that have no exact twin:
  // "/api/users" is a route of its own, "/api/components" is not. The query must survive behind
  // the added slash.
  const Case cases[] = {
      {"/api/no-such-route", 404, ""},
      {"/api/", 404, ""},
      {"/api/image-copy-tasks", 301, "/api/image-copy-tasks/"},
      {"/api/components", 301, "/api/components/"},
      {"/api/components?a=b", 301, "/api/components/?a=b"},
  };
  for (const Case& c : cases) {
    // The client has to hand back the 301 itself; if it followed redirects, the status and
    // Location checks below would see the target's reply.
    auto r = anon->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_TRUE(HasSecurityHeaders(*r)) << c.path;
    if (c.status == 404) {
      EXPECT_TRUE(IsPlainNotFound(*r)) << c.path << ": " << r->status << " " << r->body;
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << c.path;
    }
    if (c.status == 301) {
      EXPECT_EQ(r->status, 301) << c.path;
      EXPECT_EQ(r->header("Location"), c.location) << c.path;
    }
  }
  auto page = anon->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(HasSecurityHeaders(*page));
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  // No row claims this path, so it falls to "/". It must answer 200 without a login, so that an
  // address inside the console can be opened directly.
  auto deep = anon->Get("/clusters/7");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 200);
}

}  // namespace
}  // namespace tarsen::api
