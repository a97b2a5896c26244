// Setup, sign-in, users and projects end to end against the real daemon on a
// loopback port with a fresh data directory.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

#include "daemon.hpp"
#include "http_client.hpp"
#include "platform/json.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::HttpClient;
using testing::HttpResponse;

::testing::AssertionResult Secured(const HttpResponse& r) {
  // Both headers must match exactly. Returning an AssertionResult lets a failed expectation print
  // the status and body of the response that lacked them.
  if (r.header("X-Content-Type-Options") == "nosniff" && r.header("X-Frame-Options") == "DENY") {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "security headers missing on " << r.status << " " << r.body;
}

// A body that does not decode gives a default value rather than a failure here, so checks that
// need the raw text print r.body themselves.
json::value Body(const HttpResponse& r) {
  auto v = json::DecodeFirst(r.body);
  return v ? *v : json::value();
}

// Generous waits, not limits under test: on a busy machine a sanitizer build
// takes many seconds to hash a password or to check for leaks at exit.
constexpr auto kStopWait = 120s;

// Googletest makes a new fixture for each test, so each one starts with its own daemon, no users
// and setup still open. Tests can therefore rely on exact user counts and list positions.
class DaemonApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = Daemon::Start();
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when daemon_ is still null.
    if (daemon_ && daemon_->Running()) {
      // A clean exit is part of every test that uses this fixture: a status other than 0 fails it
      // even if all its requests passed.
      auto st = daemon_->Stop(SIGTERM, kStopWait);
      EXPECT_TRUE(st && *st == 0) << daemon_->Stderr();
    }
  }

  // Each client keeps its own cookies, so two clients are two separate sessions, and a new one is
  // anonymous.
  std::unique_ptr<HttpClient> Client() { return std::make_unique<HttpClient>(daemon_->port()); }

  // Sends a request and checks the security headers on the way.
  HttpResponse Call(HttpClient& c, const std::string& method, const std::string& target,
                    const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A transport error is recorded without ending the test, since a function that returns a value
    // cannot use ASSERT. The caller then gets a default response, and its own checks on status or
    // body show where the exchange broke.
    auto r = c.Do({method, target, body, std::move(headers)});
    EXPECT_TRUE(r) << method << " " << target << ": " << r.error().text();
    if (!r) return {};
    EXPECT_TRUE(Secured(*r)) << method << " " << target;
    return *r;
  }

  // Completes the first setup, which also signs this client in through the cookie it receives. It
  // works once per daemon: after that the same request answers 409.
  std::unique_ptr<HttpClient> SignedInAdmin() {
    auto c = Client();
    HttpResponse r =
        Call(*c, "POST", "/api/setup", R"({"username":"root","password":"rootpass1"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return c;
  }

  // Opens a further session for an existing user. A refused sign-in is recorded, but the client is
  // still returned, without a session.
  std::unique_ptr<HttpClient> SignIn(const std::string& user, const std::string& password) {
    auto c = Client();
    HttpResponse r = Call(*c, "POST", "/api/auth/login",
                          json::Write(json::object{{"username", user}, {"password", password}}));
    EXPECT_EQ(r.status, 200) << user << ": " << r.body;
    return c;
  }

  std::unique_ptr<Daemon> daemon_;
};

// The steps depend on their order: rejected attempts must leave setup open, the accepted one must
// close it and sign the client in, and logout must end that session for good.
TEST_F(DaemonApiTest, SetupLoginLogoutAndMe) {
  auto c = Client();
  EXPECT_EQ(Call(*c, "GET", "/api/setup/status").body, "{\"setup_required\":true}\n");
  // Seven characters, one below the minimum; the accepted setup further down uses exactly eight.
  HttpResponse short_pw =
      Call(*c, "POST", "/api/setup", R"({"username":"root","password":"1234567"})");
  EXPECT_EQ(short_pw.status, 400);
  EXPECT_EQ(short_pw.body,
            "{\"error\":\"username is required and password must be at least 8 characters\"}\n");
  // The password is long enough here, so the blank name alone causes the refusal.
  EXPECT_EQ(Call(*c, "POST", "/api/setup", R"({"username":"  ","password":"12345678"})").status,
            400);

  HttpResponse setup =
      Call(*c, "POST", "/api/setup", R"({"username":"root","password":"12345678"})");
  ASSERT_EQ(setup.status, 201) << setup.body;
  std::string cookie = setup.header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("tarsen_clusterd_session=")) << cookie;
  // The prefix has 24 characters, the token 43 and the attributes 32, so the whole header must be
  // 99 long. With the prefix and suffix checks this leaves no room for an additional attribute.
  // The substr(24, 43) below cuts the token out by the same numbers.
  EXPECT_EQ(cookie.size(), std::string("tarsen_clusterd_session=").size() + 43 +
                               std::string("; Path=/; HttpOnly; SameSite=Lax").size())
      << cookie;
  EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Lax")) << cookie;
  json::value user = Body(setup);
  EXPECT_EQ(user.at("username"), "root");
  EXPECT_EQ(user.at("role"), "Admin");
  EXPECT_TRUE(user.at("disabled_at").is_null());
  // Neither the password nor any field with that word in its name may appear in the reply.
  EXPECT_EQ(setup.body.find("password"), std::string::npos);

  EXPECT_EQ(Call(*c, "GET", "/api/setup/status").body, "{\"setup_required\":false}\n");
  // Sent from a new client, so the refusal comes from setup being closed and not from the session
  // of the first one.
  HttpResponse again =
      Call(*Client(), "POST", "/api/setup", R"({"username":"x","password":"12345678"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"setup has already been completed\"}\n");

  HttpResponse me = Call(*c, "GET", "/api/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(Body(me).at("username"), "root");
  EXPECT_EQ(Call(*c, "DELETE", "/api/me").status, 200);  // any method

  HttpResponse out = Call(*c, "POST", "/api/auth/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  // Max-Age=0 tells the client to drop its cookie. That alone would make the next request
  // anonymous, which is why the test puts the old token back by hand: the 401 then proves that the
  // daemon itself ended the session.
  EXPECT_EQ(out.header("Set-Cookie"),
            "tarsen_clusterd_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The old token no longer works even when presented again.
  c->cookies()["tarsen_clusterd_session"] = cookie.substr(24, 43);
  HttpResponse gone = Call(*c, "GET", "/api/me");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, "{\"error\":\"login required\"}\n");
  EXPECT_EQ(Call(*Client(), "POST", "/api/auth/logout").status, 200);  // without a cookie

  // A wrong password, a name in different case and an unknown name get the same status and text,
  // so the reply does not tell whether an account exists. The second body also shows that names
  // are case-sensitive.
  for (const char* body : {R"({"username":"root","password":"wrong-password"})",
                           R"({"username":"Root","password":"12345678"})",
                           R"({"username":"nobody","password":"12345678"})"}) {
    HttpResponse bad = Call(*Client(), "POST", "/api/auth/login", body);
    EXPECT_EQ(bad.status, 401) << body;
    EXPECT_EQ(bad.body, "{\"error\":\"invalid username or password\"}\n") << body;
  }
  auto back = SignIn("root", "12345678");
  EXPECT_EQ(Call(*back, "GET", "/api/me").status, 200);
  EXPECT_EQ(Call(*back, "GET", "/api/auth/login").status, 405);
}

// Checks that testing for an existing administrator and creating one act as a single step. If two
// requests could both find no users, more than one would get 201.
TEST_F(DaemonApiTest, ConcurrentFirstSetupsCreateOneAdministrator) {
  constexpr int kRacers = 8;
  std::vector<std::future<int>> racers;
  std::promise<void> go;
  // The shared future is a starting gate. Each racer captures its own copy by value, as several
  // threads may wait on one shared state through separate copies.
  auto start = go.get_future().share();
  for (int i = 0; i < kRacers; ++i) {
    // The async policy gives every racer its own thread. A deferred one would run inside get()
    // below, one after another, and nothing would race.
    racers.push_back(std::async(std::launch::async, [this, i, start] {
      HttpClient c(daemon_->port());
      start.wait();
      auto r = c.Post("/api/setup",
                      json::Write(json::object{{"username", "admin" + std::to_string(i)},
                                               {"password", "password-" + std::to_string(i)}}));
      // A transport failure becomes -1, which counts as neither 201 nor 409, so it fails the
      // totals below.
      return r ? r->status : -1;
    }));
  }
  // The gate must open before the first get(), or the racers and this thread would wait for each
  // other forever.
  go.set_value();
  std::multiset<int> statuses;
  for (auto& f : racers) statuses.insert(f.get());
  // One winner and seven refusals account for all eight racers.
  EXPECT_EQ(statuses.count(201), 1u);
  EXPECT_EQ(statuses.count(409), static_cast<size_t>(kRacers - 1));
}

TEST_F(DaemonApiTest, RoleGateOrder) {
  auto admin = SignedInAdmin();
  ASSERT_EQ(
      Call(*admin, "POST", "/api/users", R"({"username":"viewer","password":"viewpass1"})").status,
      201);
  // The account was created without a role, which makes it View.
  auto viewer = SignIn("viewer", "viewpass1");
  auto anon = Client();
  // The client pointers borrow from the three owners above, which outlive the table.
  struct Case {
    HttpClient* client;
    std::string method, target;
    int status;
    std::string body;
  };
  // The rows fix the order of the checks. On a gated route the login comes first, so an anonymous
  // PUT to /api/users gets 401, while the open setup route goes straight to 405. The role comes
  // next: a viewer may use /api/config, so a wrong method there gives 405, but /api/users stops at
  // 403. The id is parsed before the method is judged: GET on "abc" gives 400 and on "1" gives
  // 405. A HEAD reply carries no body.
  const Case cases[] = {
      {anon.get(), "PUT", "/api/users", 401, "{\"error\":\"login required\"}\n"},
      {anon.get(), "PUT", "/api/setup", 405, "{\"error\":\"method not allowed\"}\n"},
      {anon.get(), "POST", "/api/config", 401, "{\"error\":\"login required\"}\n"},
      {viewer.get(), "POST", "/api/config", 405, "{\"error\":\"method not allowed\"}\n"},
      {viewer.get(), "GET", "/api/users", 403, "{\"error\":\"Admin role required\"}\n"},
      {viewer.get(), "GET", "/api/projects/default", 403, "{\"error\":\"Admin role required\"}\n"},
      {viewer.get(), "POST", "/api/projects", 403, "{\"error\":\"Admin role required\"}\n"},
      {admin.get(), "GET", "/api/users/abc", 400, "{\"error\":\"invalid user id\"}\n"},
      {admin.get(), "GET", "/api/users/1/", 400, "{\"error\":\"invalid user id\"}\n"},
      {admin.get(), "GET", "/api/users/1", 405, "{\"error\":\"method not allowed\"}\n"},
      {admin.get(), "HEAD", "/api/setup/status", 405, ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call(*c.client, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // The viewer may list projects, although creating one or reading a single one was refused above.
  EXPECT_EQ(Call(*viewer, "GET", "/api/projects").status, 200);
  EXPECT_EQ(Call(*viewer, "GET", "/api/config").status, 200);
}

TEST_F(DaemonApiTest, UsersLifecycle) {
  auto admin = SignedInAdmin();
  // An empty error text means the message is not compared, just the status.
  struct Create {
    std::string body;
    int status;
    std::string error;
  };
  // Three rows succeed, which with root makes the four users expected below, in creation order.
  // Role names are case-sensitive, so "admin" is refused. A name of three spaces is accepted here,
  // unlike in setup, which refuses a blank name.
  const Create creates[] = {
      {R"({"username":"v1","password":"password1"})", 201, ""},
      {R"({"username":"v1","password":"password1"})", 400, ""},  // the store's duplicate text
      {R"({"username":"a2","password":"password1","role":"Admin"})", 201, ""},
      {R"({"username":"x","password":"password1","role":"admin"})", 400,
       "role must be Admin or View"},
      {R"({"username":"","password":"password1"})", 400,
       "username is required and password must be at least 8 characters"},
      {R"({"username":"x","password":"short"})", 400,
       "username is required and password must be at least 8 characters"},
      {R"({"username":"   ","password":"password1"})", 201, ""},
  };
  for (const Create& c : creates) {
    HttpResponse r = Call(*admin, "POST", "/api/users", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Body(r).at("error"), c.error.c_str()) << c.body;
    }
  }
  HttpResponse list = Call(*admin, "GET", "/api/users");
  ASSERT_EQ(list.status, 200);
  json::array users = Body(list).as_array();
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0].at("username"), "root");
  // Position 1 is v1, created without a role.
  EXPECT_EQ(users[1].at("role"), "View");
  EXPECT_EQ(users[3].at("username"), "   ");
  // The ids come from the list instead of being assumed, so the test does not depend on how they
  // are numbered.
  std::string v1_id = std::to_string(users[1].at("id").as_int64());
  std::string a2_id = std::to_string(users[2].at("id").as_int64());
  std::string root_id = std::to_string(users[0].at("id").as_int64());

  // Ids without a user change nothing and answer ok.
  for (const char* method : {"PATCH", "DELETE"}) {
    HttpResponse missing = Call(*admin, method, "/api/users/999", R"({"role":"View"})");
    EXPECT_EQ(missing.status, 200) << method;
    EXPECT_EQ(missing.body, "{\"ok\":true}\n") << method;
  }
  EXPECT_EQ(Body(Call(*admin, "GET", "/api/users")).as_array().size(), 4u);
  // An empty role is an error in an update; it does not fall back to View as a missing one does on
  // creation.
  EXPECT_EQ(Call(*admin, "PATCH", "/api/users/" + v1_id, R"({"role":""})").status, 400);

  auto v1 = SignIn("v1", "password1");
  EXPECT_EQ(Call(*v1, "GET", "/api/users").status, 403);
  // v1 keeps its open session across this change, so the next request shows that the role is
  // looked up afresh and not fixed at sign-in.
  EXPECT_EQ(Call(*admin, "PATCH", "/api/users/" + v1_id, R"({"role":"Admin"})").body,
            "{\"ok\":true}\n");
  EXPECT_EQ(Call(*v1, "GET", "/api/users").status, 200);  // the same session, the new role

  // Disabling ends the user's sessions and its sign-in.
  EXPECT_EQ(Call(*admin, "DELETE", "/api/users/" + v1_id).status, 200);
  EXPECT_EQ(Call(*v1, "GET", "/api/me").status, 401);
  EXPECT_EQ(
      Call(*Client(), "POST", "/api/auth/login", R"({"username":"v1","password":"password1"})")
          .status,
      401);
  HttpResponse after = Call(*admin, "GET", "/api/users");
  // A disabled user stays in the list at the same position, marked by a time instead of null.
  EXPECT_FALSE(Body(after).as_array()[1].at("disabled_at").is_null());

  // The last enabled administrator stays: root and a2 are the admins now.
  EXPECT_EQ(Call(*admin, "PATCH", "/api/users/" + a2_id, R"({"role":"View"})").status, 200);
  HttpResponse demote = Call(*admin, "PATCH", "/api/users/" + root_id, R"({"role":"View"})");
  EXPECT_EQ(demote.status, 409);
  EXPECT_EQ(demote.body, "{\"error\":\"the last enabled administrator cannot be demoted\"}\n");
  HttpResponse disable = Call(*admin, "DELETE", "/api/users/" + root_id);
  EXPECT_EQ(disable.status, 409);
  EXPECT_EQ(disable.body, "{\"error\":\"the last enabled administrator cannot be disabled\"}\n");
  // The refused demotion and disabling left root's session working.
  EXPECT_EQ(Call(*admin, "GET", "/api/me").status, 200);
}

// Writes from another origin are refused before any handler runs; the client
// says Host "127.0.0.1", so that is the daemon's own origin here.
TEST_F(DaemonApiTest, WritesFromAnotherOriginAreRefusedBeforeTheHandler) {
  // An administrator's session passes the login and role checks, so a 403 in the table can come
  // from the request headers alone.
  auto admin = SignedInAdmin();
  using HeaderList = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string method;
    HeaderList headers;
    bool admitted;
  };
  // The first six rows are admitted. An origin must match scheme, host and port, after trimming
  // spaces and ignoring case, so localhost does not stand for 127.0.0.1. Without an Origin,
  // Sec-Fetch-Site decides: "same-origin" and "none" pass, while "cross-site" and "Same-Site" do
  // not. An origin of "null" or one that does not parse is refused and not treated as missing.
  const Case cases[] = {
      {"POST", {}, true},  // scripts and curl send neither header
      {"POST", {{"Origin", "http://127.0.0.1"}}, true},
      {"POST", {{"Origin", " HTTP://127.0.0.1 "}}, true},
      {"POST", {{"Origin", "http://127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST", {{"Sec-Fetch-Site", "none"}}, true},
      {"POST", {{"Origin", "http://127.0.0.1:9999"}}, false},  // another port of the host
      {"POST", {{"Origin", "http://localhost"}}, false},
      {"POST", {{"Origin", "null"}}, false},
      {"POST", {{"Origin", "http://[::1"}}, false},  // not a URL
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", {{"Sec-Fetch-Site", "Same-Site"}}, false},
      {"PUT", {{"Origin", "http://evil.example"}}, false},
  };
  std::set<std::string> want_users = {"root"};
  int n = 0;
  for (const Case& c : cases) {
    // A new name per case keeps a duplicate from causing a 400, and its number matches the label,
    // counted from 1.
    const std::string name = "user" + std::to_string(++n);
    HttpResponse r = Call(
        *admin, c.method, "/api/users",
        json::Write(json::object{{"username", name}, {"password", "password1"}, {"role", "Admin"}}),
        c.headers);
    std::string label = c.method + " case " + std::to_string(n);
    if (c.admitted) {
      // PUT is not a method of the route: admitted, it would get 405.
      EXPECT_EQ(r.status, 201) << label << ": " << r.body;
      // By the end this holds root and user1 to user6.
      want_users.insert(name);
    } else {
      EXPECT_EQ(r.status, 403) << label;
      EXPECT_EQ(r.body, "{\"error\":\"request origin not allowed\"}\n") << label;
      EXPECT_EQ(r.header("Content-Type"), "application/json") << label;
    }
  }
  // Reads are served whatever their origin; the refused writes stored nothing.
  HttpResponse list = Call(*admin, "GET", "/api/users", "", {{"Origin", "http://127.0.0.1:9999"}});
  ASSERT_EQ(list.status, 200);
  // Kept in a named value because the loop and the id lookup below refer into it.
  const json::value listed = Body(list);
  std::set<std::string> users;
  for (const json::value& u : listed.as_array()) {
    users.insert(std::string(u.at("username").as_string()));
  }
  // Comparing whole sets catches both an admitted write that was lost and a refused one that was
  // stored.
  EXPECT_EQ(users, want_users);

  // Refused before the handler: the target exists and the rule still wins.
  const std::string id = std::to_string(listed.as_array()[1].at("id").as_int64());
  EXPECT_EQ(Call(*admin, "DELETE", "/api/users/" + id, "", {{"Origin", "http://localhost"}}).status,
            403);
  EXPECT_EQ(Call(*admin, "POST", "/api/auth/logout", "", {{"Sec-Fetch-Site", "cross-site"}}).status,
            403);
  EXPECT_EQ(Call(*admin, "GET", "/api/me").status, 200);  // logout was refused
  EXPECT_TRUE(Body(Call(*admin, "GET", "/api/users")).as_array()[1].at("disabled_at").is_null());
}

TEST_F(DaemonApiTest, ProjectsLifecycle) {
  auto admin = SignedInAdmin();
  struct Create {
    std::string body;
    int status;
    // Holds the expected uid for a 201 and the expected error text otherwise; empty means that
    // just the status is checked.
    std::string uid_or_error;
  };
  // A given uid wins over the name, and both go through the same kind of clean-up: "My Proj"
  // becomes "my-proj" and "Team A!" becomes "team-a". Of "!!!" nothing usable is left, hence the
  // missing uid. The last row repeats the first one's uid in its final form.
  const Create creates[] = {
      {R"({"uid":"My Proj","name":"Ignored"})", 201, "my-proj"},
      {R"({"name":"Team A!","description":"  d  "})", 201, "team-a"},
      {R"({"uid":"x"})", 400, "project name is required"},
      {R"({"name":"!!!"})", 400, "project uid is required"},
      {R"({"uid":"my-proj","name":"Dup"})", 400, ""},
  };
  for (const Create& c : creates) {
    HttpResponse r = Call(*admin, "POST", "/api/projects", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.uid_or_error.empty()) continue;
    json::value v = Body(r);
    EXPECT_EQ(v.at(c.status == 201 ? "uid" : "error"), c.uid_or_error.c_str()) << c.body;
  }
  HttpResponse team = Call(*admin, "GET", "/api/projects/team-a");
  ASSERT_EQ(team.status, 200);
  // The spaces around the description were trimmed on creation.
  EXPECT_EQ(Body(team).at("description"), "d");
  EXPECT_EQ(Body(team).at("status"), "active");

  // Renaming changes the name but not the uid, so the project keeps its address below.
  HttpResponse patched =
      Call(*admin, "PATCH", "/api/projects/team-a", R"({"name":" Team B ","description":"x"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Body(patched).at("name"), "Team B");
  // The name is trimmed before it is checked, so spaces alone count as empty.
  EXPECT_EQ(Call(*admin, "PATCH", "/api/projects/team-a", R"({"name":"  "})").status, 400);

  EXPECT_EQ(Call(*admin, "POST", "/api/projects/team-a/archive").body, "{\"ok\":true}\n");
  EXPECT_EQ(Body(Call(*admin, "GET", "/api/projects/team-a")).at("status"), "archived");
  EXPECT_EQ(Call(*admin, "POST", "/api/projects/team-a/restore").status, 200);
  // An unknown action is a plain-text 404, whereas a known action with the wrong method is a 405.
  EXPECT_EQ(Call(*admin, "POST", "/api/projects/team-a/other").body, "404 page not found\n");
  EXPECT_EQ(Call(*admin, "GET", "/api/projects/team-a/archive").status, 405);
  EXPECT_EQ(Call(*admin, "POST", "/api/projects/default/archive").body,
            "{\"error\":\"default project cannot be archived\"}\n");
  EXPECT_EQ(Call(*admin, "DELETE", "/api/projects/default").body,
            "{\"error\":\"default project cannot be deleted\"}\n");
  // A missing project is answered differently by each operation: restoring it gives 400, reading
  // it gives 404.
  EXPECT_EQ(Call(*admin, "DELETE", "/api/projects/nope").body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(Call(*admin, "POST", "/api/projects/nope/restore").status, 400);
  EXPECT_EQ(Call(*admin, "GET", "/api/projects/nope").status, 404);
  EXPECT_EQ(Call(*admin, "GET", "/api/projects/").body, "404 page not found\n");
  // A broken percent escape is reported as a bad uid, while a valid one is decoded first:
  // "my%2Dproj" finds my-proj.
  EXPECT_EQ(Call(*admin, "GET", "/api/projects/%zz").body, "{\"error\":\"invalid project uid\"}\n");
  EXPECT_EQ(Call(*admin, "GET", "/api/projects/my%2Dproj").status, 200);

  // Soft delete: hidden from the list unless asked, still readable, restorable,
  // not updatable.
  EXPECT_EQ(Call(*admin, "DELETE", "/api/projects/my-proj").status, 200);
  auto uids = [&](const std::string& target) {
    std::vector<std::string> out;
    // The decoded list needs a name: looping over an array inside a temporary would leave the loop
    // with a dangling reference.
    const json::value listed = Body(Call(*admin, "GET", target));
    for (const auto& p : listed.as_array()) {
      out.emplace_back(p.at("uid").as_string());
    }
    return out;
  };
  std::vector<std::string> visible = uids("/api/projects");
  EXPECT_EQ(visible.front(), "default");
  EXPECT_EQ(std::count(visible.begin(), visible.end(), "my-proj"), 0);
  std::vector<std::string> all = uids("/api/projects?include_deleted=true");
  EXPECT_EQ(std::count(all.begin(), all.end(), "my-proj"), 1);
  HttpResponse deleted = Call(*admin, "GET", "/api/projects/my-proj");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_TRUE(Body(deleted).as_object().contains("deleted_at"));
  // The same project that GET still returns is not found for an update until it is restored.
  EXPECT_EQ(Call(*admin, "PATCH", "/api/projects/my-proj", R"({"name":"n"})").status, 404);
  EXPECT_EQ(Call(*admin, "POST", "/api/projects/my-proj/restore").status, 200);
  // After a restore the field is absent altogether, unlike a user's disabled_at, which is present
  // as null.
  EXPECT_FALSE(
      Body(Call(*admin, "GET", "/api/projects/my-proj")).as_object().contains("deleted_at"));
}

TEST_F(DaemonApiTest, ProjectSelectionHeaderThenQuery) {
  auto admin = SignedInAdmin();
  ASSERT_EQ(Call(*admin, "POST", "/api/projects", R"({"uid":"alpha","name":"Alpha"})").status, 201);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    int status;
  };
  // A header with text in it decides alone: "alpha" hides a bad query value, and "missing" gives
  // 404 although the query names a real project. A header of spaces counts as absent, so the query
  // decides. With neither, the request still succeeds.
  const Case cases[] = {
      {{{"X-Tarsen-Project-Uid", "alpha"}}, "/api/tasks?project_uid=missing", 200},
      {{{"X-Tarsen-Project-Uid", "missing"}}, "/api/tasks?project_uid=alpha", 404},
      {{{"X-Tarsen-Project-Uid", "   "}}, "/api/tasks?project_uid=alpha", 200},
      {{{"X-Tarsen-Project-Uid", "   "}}, "/api/tasks?project_uid=missing", 404},
      {{}, "/api/tasks", 200},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call(*admin, "GET", c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n");
    }
  }
}

// All requests here are anonymous: an unknown API path gives 404 and the redirect is sent without
// a login, while a known protected path asks for one.
TEST_F(DaemonApiTest, UnclaimedPathsRedirectsAndPlaceholderPage) {
  auto anon = Client();
  HttpResponse nf = Call(*anon, "GET", "/api/nothing/here");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.header("Content-Type"), "text/plain; charset=utf-8");
  HttpResponse moved = Call(*anon, "GET", "/api/image-copy-tasks");
  // The client returns the redirect itself instead of following it, so the target can be checked.
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/api/image-copy-tasks/");
  HttpResponse page = Call(*anon, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  HttpResponse unauth = Call(*anon, "GET", "/api/me");
  EXPECT_EQ(unauth.status, 401);
}

TEST_F(DaemonApiTest, BootstrapAdminFromEnvironment) {
  // A fresh daemon with both variables: the administrator exists, even with a
  // short password; with only one of them, setup stays open.
  testing::DaemonOptions with_both;
  // Three characters are below the eight that setup demands, so a successful sign-in shows that
  // this path does not apply that minimum.
  with_both.env = {{"TARSEN_CLUSTERD_ADMIN_USER", "boot"},
                   {"TARSEN_CLUSTERD_ADMIN_PASSWORD", "abc"}};
  auto both = Daemon::Start(with_both);
  ASSERT_TRUE(both) << both.error().text();
  HttpClient c((*both)->port());
  auto login = c.Post("/api/auth/login", R"({"username":"boot","password":"abc"})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  EXPECT_EQ(Body(*login).at("role"), "Admin");

  testing::DaemonOptions with_one;
  // A user name without a password creates nobody, and start-up still succeeds.
  with_one.env = {{"TARSEN_CLUSTERD_ADMIN_USER", "boot"}};
  auto one = Daemon::Start(with_one);
  ASSERT_TRUE(one) << one.error().text();
  HttpClient c2((*one)->port());
  auto status = c2.Get("/api/setup/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, "{\"setup_required\":true}\n");
}

}  // namespace
}  // namespace tarsen
