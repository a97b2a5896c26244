// POST /api/image-sources/{id}/sync against a scripted registry, for the
// answers a real registry cannot be made to give: Bearer challenges,
// redirects, hostile names, paging links to another host, broken replies.
// The real registry's paging and Basic auth over TLS are in the integration
// suite.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "images/registry_catalog.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/images.hpp"

namespace tarsen::api {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto kStartLimit = 60s;

// One fake_registry.py on host, on a port it takes itself (port 0) and
// names on its first line; killed with the object.
class FakeRegistry {
 public:
  // Starts the script and waits until it names its port, so the registry can be reached once the
  // object exists. The host is part of both file names, so two registries sharing a directory need
  // different hosts.
  FakeRegistry(std::string host, const std::string& dir) : host_(std::move(host)) {
    scenario_ = dir + "/scenario-" + host_ + ".json";
    log_ = dir + "/requests-" + host_ + ".log";
    // The scenario file is written before the fork, so it is there whenever the script first opens
    // it.
    Set(json::object{});
    std::string script = std::string(TARSEN_SOURCE_DIR) + "/tests/api/fake_registry.py";
    int out[2];
    // Close-on-exec keeps the pipe ends out of started programs. Otherwise a second registry could
    // hold this write end open, and the end of the first one's output would never be seen.
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Never outlive the test, even one that aborts.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The copy on descriptor 1 does not inherit close-on-exec, so the script's standard output
      // stays connected to the pipe.
      dup2(out[1], 1);
      // The "0" asks for a free port, which avoids clashes between tests running in parallel. The
      // call returns only if python3 could not be started.
      execlp("python3", "python3", script.c_str(), host_.c_str(), "0", scenario_.c_str(),
             log_.c_str(), static_cast<char*>(nullptr));
      // A plain exit would run the test program's exit handlers and flush its buffered output a
      // second time from the child.
      _exit(127);
    }
    // The parent must drop its write end, or a script that dies early would never cause an end of
    // file and the loop would wait out the whole limit. A failed fork also ends up here and is
    // reported as a missing port.
    close(out[1]);
    // Generous: a loaded machine can take seconds to start python.
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    // The deadline is fixed once and the remaining time is worked out for each byte, so slow
    // output cannot extend the wait.
    for (auto end = std::chrono::steady_clock::now() + kStartLimit;
         line.find('\n') == std::string::npos;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      char c = 0;
      // The time left is tested first because poll takes a negative timeout as waiting forever. A
      // timeout, an error or the end of the output leaves the loop with whatever text has arrived.
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0 ||
          read(out[0], &c, 1) != 1) {
        break;
      }
      line.push_back(c);
    }
    close(out[0]);
    // The number starts after the five characters of "port=", and atoi stops at the line feed:
    // "port=40213" gives 40213. Any other first line leaves the port at 0, which is reported as a
    // failed start.
    if (line.starts_with("port=")) port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
    if (port_ == 0) ADD_FAILURE() << "fake registry on " << host_ << " did not start: " << line;
  }
  ~FakeRegistry() {
    // The pid is still -1 when the pipe or fork failed, and kill with -1 would signal every
    // process the user may signal. Waiting afterwards reaps the child, so no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string url() const { return "http://" + host_ + ":" + std::to_string(port_); }
  // Replaces the whole scenario. The temporary stream is closed at the end of the statement, so
  // the text is on file before the next request can be sent.
  void Set(const json::object& scenario) {
    std::ofstream(scenario_, std::ios::trunc) << json::Write(scenario);
  }
  // The requests so far: path and Authorization header ("" when absent).
  std::vector<std::pair<std::string, std::string>> Requests() const {
    // The log is read afresh on each call and Set does not clear it, so requests from earlier
    // scenarios are included. Counts are therefore meaningful only in tests that allow for those
    // earlier syncs.
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto v = json::DecodeFirst(line);
      // A line that does not decode is skipped and not counted as a request.
      if (!v) continue;
      const auto& o = v->as_object();
      const json::value& auth = o.at("authorization");
      out.emplace_back(std::string(o.at("path").as_string()),
                       auth.is_string() ? std::string(auth.as_string()) : "");
    }
    return out;
  }

 private:
  std::string host_;
  uint16_t port_ = 0;
  std::string scenario_, log_;
  pid_t pid_ = -1;
};

// One scripted answer; headers is a list of name and value pairs, so the same header can be sent
// more than once.
json::object route(int status, const std::string& body, json::array headers = {}) {
  return json::object{{"status", status}, {"body", body}, {"headers", std::move(headers)}};
}
// The header list for a single Link to the next page. The target is used as given, so it can be a
// path or a full URL.
json::array linkNext(const std::string& target) {
  return json::array{json::array{"Link", "<" + target + ">; rel=\"next\""}};
}

class ImageSourceSyncTest : public ApiServerTest {
 protected:
  // The base class must run first, because the registry keeps its files in the directory that
  // belongs to it.
  void SetUp() override {
    ApiServerTest::SetUp();
    registry_ = std::make_unique<FakeRegistry>("127.0.0.1", dir_.path());
  }

  // Sets the complete scenario, so routes from an earlier call are gone. The keys are request
  // paths including any query string. The require_auth member is left out when empty, which leaves
  // the registry open to requests without credentials.
  void Routes(json::object routes, std::string require_auth = "") {
    json::object s{{"routes", std::move(routes)}};
    if (!require_auth.empty()) s["require_auth"] = require_auth;
    registry_->Set(s);
  }

  // Fills in a name and the scripted registry's address when the body lacks them. The added slash
  // means that ordinary syncs also depend on the URL being trimmed, since the expected request
  // paths have no double slash. Returns 0 after a failed create.
  int64_t CreateSource(json::object body) {
    if (!body.contains("name")) body["name"] = "src";
    if (!body.contains("registry_url")) body["registry_url"] = registry_->url() + "/";
    auto r = Admin().Post("/api/image-sources", json::Write(body));
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().text());
    if (!r || r->status != 201) return 0;
    return json::DecodeFirst(r->body)->as_object().at("id").as_int64();
  }

  // Checks only that an answer arrived; the status is left to the caller, because many tests want
  // a 502.
  testing::HttpResponse Sync(int64_t id) {
    auto r = Admin().Post("/api/image-sources/" + std::to_string(id) + "/sync", "");
    EXPECT_TRUE(r.has_value());
    return r ? *r : testing::HttpResponse{};
  }

  static std::string ErrorOf(const testing::HttpResponse& r) {
    auto v = json::DecodeFirst(r.body);
    if (!v || !v->is_object() || !v->as_object().contains("error")) return "<no error> " + r.body;
    return std::string(v->as_object().at("error").as_string());
  }

  // Reads the stored catalog through the API as "repository:tag" texts, in the order the route
  // gives, so tests can compare whole lists.
  std::vector<std::string> Items(int64_t id) {
    std::vector<std::string> out;
    auto r = Admin().Get("/api/image-sources/" + std::to_string(id) + "/images");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return out;
    json::value list = *json::DecodeFirst(r->body);
    for (const auto& v : list.as_array()) {
      const auto& o = v.as_object();
      out.push_back(std::string(o.at("repository").as_string()) + ":" +
                    std::string(o.at("tag").as_string()));
    }
    return out;
  }

  // There is no GET for a single source, so the view is picked out of the list by id.
  json::object View(int64_t id) {
    auto r = Admin().Get("/api/image-sources");
    EXPECT_TRUE(r && r->status == 200);
    json::value list = *json::DecodeFirst(r->body);
    for (const auto& v : list.as_array()) {
      if (v.as_object().at("id").as_int64() == id) return v.as_object();
    }
    ADD_FAILURE() << "source " << id << " not listed";
    return {};
  }

  // A good catalog of two repositories, synced once.
  int64_t SourceWithCatalog() {
    // This sets the registry's routes, so a test must set its own routes after calling the
    // function, not before.
    Routes({{"/v2/_catalog", route(200, R"({"repositories":["lib/a","lib/b"]})")},
            {"/v2/lib/a/tags/list", route(200, R"({"name":"lib/a","tags":["1"]})")},
            {"/v2/lib/b/tags/list", route(200, R"({"name":"lib/b","tags":["2"]})")}});
    int64_t id = CreateSource({});
    auto r = Sync(id);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(Items(id), ElementsAre("lib/a:1", "lib/b:2"));
    return id;
  }

  std::unique_ptr<FakeRegistry> registry_;
};

TEST_F(ImageSourceSyncTest, FollowsPagesOfCatalogAndTagsWithBasicAuth) {
  // The paged request has its own route key, because the query string is part of it. The "%2F"
  // must come back exactly as the registry sent it.
  std::string next_catalog = "/v2/_catalog?last=lib%2Fb&n=2";
  Routes({{"/v2/_catalog",
           route(200, R"({"repositories":["lib/a","lib/b"]})", linkNext(next_catalog))},
          {next_catalog, route(200, R"({"repositories":["lib/c"]})")},
          // An absolute next link on the registry's own origin is followed too.
          {"/v2/lib/a/tags/list", route(200, R"({"name":"lib/a","tags":["1","2"]})",
                                        linkNext(registry_->url() + "/v2/lib/a/tags/list?last=2"))},
          {"/v2/lib/a/tags/list?last=2", route(200, R"({"name":"lib/a","tags":["3"]})")},
          {"/v2/lib/b/tags/list", route(200, R"({"name":"lib/b","tags":null})")},
          {"/v2/lib/c/tags/list", route(200, R"({"name":"lib/c","tags":["latest"]})")}},
         "Basic " + base64::EncodeStd("robot:s3cret"));
  int64_t id =
      CreateSource({{"auth_type", "basic"}, {"username", "robot"}, {"password", "s3cret"}});

  auto r = Sync(id);
  ASSERT_EQ(r.status, 200) << r.body;
  // Three tags of lib/a, none of lib/b and one of lib/c make 4.
  EXPECT_EQ(*json::DecodeFirst(r.body), (json::object{{"count", 4}, {"ok", true}}));
  EXPECT_THAT(Items(id), ElementsAre("lib/a:1", "lib/a:2", "lib/a:3", "lib/c:latest"))
      << "a null tag list gives no items";
  auto requests = registry_->Requests();
  // Two catalog pages, two tag pages for lib/a and one each for lib/b and lib/c make 6. A separate
  // probe before the catalog, or a first try without credentials, would raise the count.
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& [path, auth] : requests) {
    EXPECT_EQ(auth, "Basic " + base64::EncodeStd("robot:s3cret")) << path;
  }
  json::object view = View(id);
  EXPECT_TRUE(view.at("last_sync_at").is_string());
  EXPECT_EQ(view.at("last_sync_error"), "");
}

TEST_F(ImageSourceSyncTest, BearerTokenAnswersTheChallenge) {
  Routes({{"/v2/_catalog", route(200, R"({"repositories":["app"]})")},
          {"/v2/app/tags/list", route(200, R"({"name":"app","tags":["v1"]})")}},
         "Bearer good-token");
  // The source starts with a token the registry does not accept, so the first sync must fail and
  // report the registry's own message.
  int64_t id = CreateSource({{"auth_type", "bearer"}, {"bearer_token", "stale-token"}});
  auto refused = Sync(id);
  EXPECT_EQ(refused.status, 502);
  // The registry's 401 reaches the client as a 502, so it cannot be mistaken for a login problem
  // with this server. The text names the URL, the status and the body.
  EXPECT_EQ(ErrorOf(refused),
            "registry " + registry_->url() +
                "/v2/_catalog returned 401 Unauthorized: "
                R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})");

  auto patched = Admin().Do({"PATCH",
                             "/api/image-sources/" + std::to_string(id),
                             json::Write(json::object{{"name", "src"},
                                                      {"registry_url", registry_->url()},
                                                      {"auth_type", "bearer"},
                                                      {"bearer_token", "good-token"}}),
                             {}});
  ASSERT_TRUE(patched && patched->status == 200) << (patched ? patched->body : "");
  auto ok = Sync(id);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(Items(id), ElementsAre("app:v1"));
  // Only the last entry is checked, since the log still holds the refused request with the stale
  // token.
  EXPECT_EQ(registry_->Requests().back().second, "Bearer good-token");
}

TEST_F(ImageSourceSyncTest, FailedTagListingKeepsTheOldCatalogAndRecordsTheError) {
  int64_t id = SourceWithCatalog();
  // Kept for the check that a failed sync does not move the time of the last good one.
  std::string synced_at(View(id).at("last_sync_at").as_string());

  // lib/a now offers tag 9 and is listed before lib/x fails. If tags were stored as they arrive,
  // lib/a:9 would show up in the catalog; a sync has to take effect as a whole or not at all.
  Routes({{"/v2/_catalog", route(200, R"({"repositories":["lib/a","lib/x"]})")},
          {"/v2/lib/a/tags/list", route(200, R"({"name":"lib/a","tags":["9"]})")},
          {"/v2/lib/x/tags/list", route(404, "  {\"errors\":[{\"code\":\"NAME_UNKNOWN\"}]}\n")}});
  auto r = Sync(id);
  EXPECT_EQ(r.status, 502);
  std::string want = "registry " + registry_->url() +
                     "/v2/lib/x/tags/list returned 404 Not Found: "
                     R"({"errors":[{"code":"NAME_UNKNOWN"}]})";
  // The spaces and the line feed around the registry's body are trimmed before it goes into the
  // error.
  EXPECT_EQ(ErrorOf(r), want);
  EXPECT_THAT(Items(id), ElementsAre("lib/a:1", "lib/b:2"));
  json::object view = View(id);
  EXPECT_EQ(view.at("last_sync_error"), json::value(want));
  EXPECT_EQ(view.at("last_sync_at"), json::value(synced_at));

  // An empty catalog is a valid answer: it empties the stored one and clears
  // the error.
  Routes({{"/v2/_catalog", route(200, R"({"repositories":[]})")}});
  auto empty = Sync(id);
  EXPECT_EQ(empty.status, 200);
  // Zero repositories count as success, unlike a reply without the "repositories" key, which the
  // next test expects to fail.
  EXPECT_EQ(*json::DecodeFirst(empty.body), (json::object{{"count", 0}, {"ok", true}}));
  EXPECT_THAT(Items(id), IsEmpty());
  EXPECT_EQ(View(id).at("last_sync_error"), "");
}

TEST_F(ImageSourceSyncTest, BrokenOrHostileRepliesFailTheSyncAndKeepTheCatalog) {
  FakeRegistry other("127.0.0.2", dir_.path());
  // Well above the 1024 bytes of a body that an error may quote.
  std::string html = "<html><body>" + std::string(3000, 'x') + "</body></html>";
  struct Case {
    std::string what;
    json::object routes;
    std::string want;  // a part of the error text
  };
  const std::string tags = "/v2/lib/a/tags/list";
  const Case cases[] = {
      {"no repositories key",
       {{"/v2/_catalog", route(200, R"({"repos":["a"]})")}},
       R"(holds no "repositories" array)"},
      {"repositories null",
       {{"/v2/_catalog", route(200, R"({"repositories":null})")}},
       R"(holds no "repositories" array)"},
      {"repositories not an array",
       {{"/v2/_catalog", route(200, R"({"repositories":"lib/a"})")}},
       R"("repositories" is string, not an array)"},
      {"a name that is not a string",
       {{"/v2/_catalog", route(200, R"({"repositories":["lib/a",7]})")}},
       R"("repositories" holds number, not a string)"},
      {"not JSON",
       {{"/v2/_catalog", route(200, "<html>oops</html>")}},
       "decode " + registry_->url() + "/v2/_catalog: invalid character"},
      {"a name with a line feed",
       {{"/v2/_catalog", route(200, R"({"repositories":["lib/a","evil\nX-Injected: 1"]})")}},
       R"(invalid repository name "evil\nX-Injected: 1")"},
      {"a name with a carriage return",
       {{"/v2/_catalog", route(200, R"({"repositories":["evil\r"]})")}},
       R"(invalid repository name "evil\r")"},
      {"a tag with a control character",
       {{"/v2/_catalog", route(200, R"({"repositories":["lib/a"]})")},
        {tags, route(200, R"({"tags":["ok","b\u0007d"]})")}},
       R"(returned an invalid tag "b\u0007d")"},
      {"tags not an array",
       {{"/v2/_catalog", route(200, R"({"repositories":["lib/a"]})")},
        {tags, route(200, R"({"tags":{"x":1}})")}},
       R"("tags" is object, not an array)"},
      {"next page on another host",
       {{"/v2/_catalog",
         route(200, R"({"repositories":["lib/a"]})", linkNext(other.url() + "/v2/_catalog?n=1"))}},
       "sent a next page on another host: " + other.url() + "/v2/_catalog?n=1"},
      {"next page on another port",
       {{"/v2/_catalog",
         route(200, R"({"repositories":["lib/a"]})", linkNext("http://127.0.0.1:1/v2/_catalog"))}},
       "sent a next page on another host"},
      {"next page that loops",
       {{"/v2/_catalog", route(200, R"({"repositories":["lib/a"]})", linkNext("/v2/_catalog"))}},
       "pages do not end"},
      {"401 with a long HTML body",
       {{"/v2/_catalog", route(401, html)}},
       "/v2/_catalog returned 401 Unauthorized: " + html.substr(0, 1024)},
  };
  // The good catalog is made once and must survive all the cases, so each failed sync is checked
  // against the same two items.
  int64_t id = SourceWithCatalog();
  for (const Case& c : cases) {
    Routes(c.routes);
    auto r = Sync(id);
    EXPECT_EQ(r.status, 502) << c.what;
    std::string err = ErrorOf(r);
    EXPECT_THAT(err, HasSubstr(c.want)) << c.what;
    if (c.what == "401 with a long HTML body") {
      // The first 1024 characters were found by the check above; failing to find 1025 shows that
      // the quote stops exactly there.
      EXPECT_THAT(err, Not(HasSubstr(html.substr(0, 1025)))) << "at most 1024 body bytes";
    }
    std::string stored(View(id).at("last_sync_error").as_string());
    EXPECT_EQ(stored, err) << c.what;
    // A line break in the stored error would let a registry's reply split the text over several
    // lines wherever it is shown.
    EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos) << c.what;
    EXPECT_THAT(Items(id), ElementsAre("lib/a:1", "lib/b:2")) << c.what;
  }
  EXPECT_THAT(other.Requests(), IsEmpty()) << "no page is fetched from another host";
}

TEST_F(ImageSourceSyncTest, RedirectToAnotherHostDropsAuthorization) {
  FakeRegistry other("127.0.0.2", dir_.path());
  // The second registry serves the real catalog, so the sync can succeed only by following the
  // redirect.
  other.Set(json::object{
      {"routes", json::object{{"/v2/_catalog", route(200, R"({"repositories":["app"]})")}}}});
  Routes({{"/v2/_catalog",
           route(307, "", json::array{json::array{"Location", other.url() + "/v2/_catalog"}})},
          // A redirect on the same origin keeps the credentials.
          {"/v2/app/tags/list",
           route(301, "", json::array{json::array{"Location", "/mirror/app/tags"}})},
          {"/mirror/app/tags", route(200, R"({"tags":["v1"]})")}});
  int64_t id = CreateSource({{"auth_type", "bearer"}, {"bearer_token", "tok"}});
  auto r = Sync(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Items(id), ElementsAre("app:v1"));
  auto there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  // The bearer token belongs to the configured registry, and a redirect to another host must not
  // pass it on.
  EXPECT_EQ(there[0].second, "") << "Authorization went to another host";
  auto here = registry_->Requests();
  // The catalog request answered by 307, the tag request answered by 301 and the mirror path make
  // 3. The tag request coming back here shows that the redirect does not change the base address
  // for later calls, and the token is still sent.
  ASSERT_EQ(here.size(), 3u);
  for (const auto& [path, auth] : here) EXPECT_EQ(auth, "Bearer tok") << path;
}

TEST_F(ImageSourceSyncTest, UnsafeCredentialsAndURLsAreRefusedBeforeAnyRequest) {
  Routes({{"/v2/_catalog", route(200, R"({"repositories":[]})")}});
  struct Case {
    json::object body;
    std::string want;
  };
  // Host and port without the scheme, so the cases can put another scheme, user info or nothing in
  // front of them.
  std::string hostport = registry_->url().substr(std::string("http://").size());
  // The NUL case passes the length 6 explicitly, because a plain literal would end at "tok" and
  // hold no NUL. The last address has no scheme at all and so is not a usable URL.
  const Case cases[] = {
      {{{"auth_type", "basic"}, {"username", "u"}, {"password", "pw\r\nX-Injected: 1"}},
       "registry credentials must not contain CR, LF or NUL"},
      {{{"auth_type", "basic"}, {"username", "u\nX-Injected: 1"}, {"password", "pw"}},
       "registry credentials must not contain CR, LF or NUL"},
      {{{"auth_type", "bearer"}, {"bearer_token", std::string("tok\0en", 6)}},
       "registry credentials must not contain CR, LF or NUL"},
      {{{"registry_url", "ftp://" + hostport}}, R"(unsupported protocol scheme "ftp")"},
      {{{"registry_url", "http://user:pw@" + hostport}}, "must not carry user info"},
      {{{"registry_url", hostport}}, "malformed URL"},
  };
  // Names are unique in the store, so each case gets its own number.
  int n = 0;
  for (const Case& c : cases) {
    json::object body = c.body;
    body["name"] = "src" + std::to_string(n++);
    int64_t id = 0;
    if (body.contains("registry_url")) {
      // The routes refuse these URLs now; a row an older daemon stored with
      // one is still refused by the sync.
      store::ImageSource row;
      row.name = std::string(body.at("name").as_string());
      row.registry_url = std::string(body.at("registry_url").as_string());
      row.provider = "custom";
      row.auth_type = "none";
      // Saving through the store skips the route's checks, which is the only way here to get such
      // an address to the sync. The credential cases do pass the create route, so for them the
      // sync is what refuses.
      auto saved = store_->images().SaveImageSource(row);
      ASSERT_TRUE(saved) << saved.error().text();
      id = saved->id;
    } else {
      id = CreateSource(body);
    }
    auto r = Sync(id);
    EXPECT_EQ(r.status, 502) << json::Write(c.body);
    EXPECT_THAT(ErrorOf(r), HasSubstr(c.want)) << json::Write(c.body);
  }
  // The count covers all the cases together: each was refused before anything was sent.
  EXPECT_THAT(registry_->Requests(), IsEmpty());
}

TEST_F(ImageSourceSyncTest, HugeReplyIsRefusedNotTruncated) {
  // 65 MiB of names: more than a reply may hold.
  std::string chunk = "\"" + std::string(1022, 'n') + "\",";
  json::object routes{
      {"/v2/_catalog",
       json::object{{"status", 200}, {"body", chunk}, {"repeat", (65 << 20) / 1024}}}};
  // Each chunk is 1025 bytes and is repeated 66560 times, which makes 68224000 bytes against a
  // limit of 67108864. The text is not a valid JSON document either, so cutting it off and
  // decoding the rest would give a different error from the one expected below.
  Routes(routes);
  int64_t id = CreateSource({});
  auto r = Sync(id);
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(ErrorOf(r), HasSubstr("reply exceeds 67108864 bytes"));
}

// A server that accepts connections and never answers: the call ends at its
// own time limit (the handler's limit is 30 s; the read takes any).
TEST(RegistryCatalogTest, SilentServerEndsAtTheRequestLimit) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections up to the backlog without any call to accept, so the client
  // connects, sends its request and then waits for an answer that never comes.
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof a;
  // Port 0 let the system choose, so the real port has to be read back before the URL can be
  // built.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  images::RegistryAccess access;
  access.registry_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  access.request_limit = 700ms;
  auto start = std::chrono::steady_clock::now();
  auto got = images::readRegistryCatalog(access);
  auto took = std::chrono::steady_clock::now() - start;
  // Closed before the assertions, since a failed ASSERT returns from the test at once and would
  // leave the socket open.
  close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().text(), HasSubstr("Get \"" + access.registry_url + "/v2/_catalog\": "));
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_THAT(got.error().text(), HasSubstr("imed out"));
  // The lower bound leaves some slack below 700 ms but still rules out an immediate failure such
  // as a refused connection. The upper bound allows for a slow machine and stays well under 30 s.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 15s);
}

// Each Link form the reader accepts, and near misses it must not follow, on
// the catalog and on a tag list. {next}, {prev}, {abs} and {rel} stand for
// the listing's next page (absolute path), its previous page, the next page
// as a full URL, and the next page relative to the listing.
TEST(RegistryCatalogTest, NextLinkForms) {
  testing::TempDir dir;
  FakeRegistry reg("127.0.0.1", dir.path());
  struct Case {
    std::vector<std::string> links;  // one Link header each
    bool followed;
  };
  // The relation name is matched as a whole word in a space-separated list, ignoring case: "prev
  // next" counts and "nextpage" does not. A link followed by others in one header, and a link in a
  // header of its own, must both be found. The title cases make sure that only rel decides.
  const Case cases[] = {
      {{R"(<{next}>; rel="next")"}, true},
      {{R"(<{next}>; rel=next)"}, true},
      {{R"(<{next}>;rel="next")"}, true},
      {{R"(  <{next}>  ;  rel="next"  )"}, true},
      {{R"(< {next} >; rel="next")"}, true},
      {{R"(<{next}>; REL="Next")"}, true},
      {{R"(<{next}>; title="page two"; rel="next")"}, true},
      {{R"(<{next}>; rel="prev next")"}, true},
      {{R"(<{next}>; rel="next last")"}, true},
      {{R"(<{prev}>; rel="prev", <{next}>; rel="next")"}, true},
      {{R"(<{next}>; rel="next", <{prev}>; rel="prev")"}, true},
      {{R"(<{prev}>; rel=prev, <{next}>; rel=next)"}, true},
      {{R"(<{prev}>; rel="prev")", R"(<{next}>; rel="next")"}, true},
      {{R"(<{abs}>; rel="next")"}, true},
      {{R"(<{rel}>; rel="next")"}, true},
      {{R"(<{prev}>; rel="prev")"}, false},
      {{R"(<{next}>; rel="nextpage")"}, false},
      {{R"(<{next}>; title="next")"}, false},
      {{R"(<{next}>; rel="")"}, false},
  };
  // The followed list is what the reader returns when it takes the next page, and alone is what it
  // returns when it stops after the first.
  struct Listing {
    std::string path, relative;  // the first page, and {rel}
    std::vector<std::string> followed, alone;
  };
  const Listing listings[] = {
      {"/v2/_catalog", "_catalog?p=2", {"a:1", "b:1"}, {"a:1"}},
      {"/v2/a/tags/list", "list?p=2", {"a:1", "a:2"}, {"a:1"}},
  };
  for (const Listing& l : listings) {
    for (const Case& c : cases) {
      json::array headers;
      std::string shown;
      for (std::string link : c.links) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"{next}", l.path + "?p=2"},
                                {"{prev}", l.path + "?p=0"},
                                {"{abs}", reg.url() + l.path + "?p=2"},
                                {"{rel}", l.relative}}) {
          // Replaces each occurrence of the placeholder. The loop ends because no replacement text
          // contains the placeholder it stands for.
          for (size_t at; (at = link.find(from)) != std::string::npos;)
            link.replace(at, from.size(), to);
        }
        headers.push_back(json::array{"Link", link});
        shown += link + " | ";
      }
      // Both listings and all the link forms share the checks below, so the trace names the
      // combination that failed.
      SCOPED_TRACE(l.path + ": " + shown);
      // Only the listing under test gets the links and the other stays a single page, so a wrong
      // result points to one place.
      const bool on_catalog = l.path == "/v2/_catalog";
      json::array catalog_links = on_catalog ? headers : json::array{};
      json::array tag_links = on_catalog ? json::array{} : headers;
      // The previous pages hold names found nowhere else: following one by mistake would bring in
      // z:1 from the catalog or a:0 from the tags, so a wrong link differs visibly from no link at
      // all.
      reg.Set(json::object{
          {"routes",
           json::object{{"/v2/_catalog", route(200, R"({"repositories":["a"]})", catalog_links)},
                        {"/v2/_catalog?p=0", route(200, R"({"repositories":["z"]})")},
                        {"/v2/_catalog?p=2", route(200, R"({"repositories":["b"]})")},
                        {"/v2/a/tags/list", route(200, R"({"tags":["1"]})", tag_links)},
                        {"/v2/a/tags/list?p=0", route(200, R"({"tags":["0"]})")},
                        {"/v2/a/tags/list?p=2", route(200, R"({"tags":["2"]})")},
                        {"/v2/b/tags/list", route(200, R"({"tags":["1"]})")},
                        {"/v2/z/tags/list", route(200, R"({"tags":["1"]})")}}}});
      images::RegistryAccess access;
      access.registry_url = reg.url();
      auto got = images::readRegistryCatalog(access);
      // A link that is not a next link is no error: the reading succeeds and simply ends with the
      // current page.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      std::vector<std::string> items;
      for (const images::RegistryTag& t : *got) items.push_back(t.repository + ":" + t.tag);
      // For the catalog, following the link adds repository b, giving a:1 and b:1; for the tag
      // list it adds tag 2, giving a:1 and a:2. Comparing the whole list also catches duplicates
      // and a changed order.
      EXPECT_EQ(items, c.followed ? l.followed : l.alone);
    }
  }
}

}  // namespace
}  // namespace tarsen::api
