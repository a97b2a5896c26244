// The console's embedded files as the real daemon serves them: the page for
// every client route, vendor files with their types, ranges, redirects, and
// the plain-text 404 for API paths nobody serves.
#include <gtest/gtest.h>

#include <string>

#include "daemon.hpp"
#include "http_client.hpp"

namespace tarsen {
namespace {

using testing::Daemon;
using testing::HttpClient;
using testing::HttpResponse;

class ConsoleFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = Daemon::Start();
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d).release();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  HttpResponse Get(const std::string& target, const std::string& range = "") {
    HttpClient c(daemon_->port());
    testing::HttpRequestSpec spec{"GET", target, "", {}};
    if (!range.empty()) spec.headers.push_back({"Range", range});
    auto r = c.Do(spec);
    EXPECT_TRUE(r) << target << ": " << r.error().text();
    return r ? *r : HttpResponse{};
  }
  static Daemon* daemon_;
};
Daemon* ConsoleFilesTest::daemon_ = nullptr;

TEST_F(ConsoleFilesTest, EveryPathOutsideTheApiGetsAFileOrThePage) {
  const std::string page = Get("/").body;
  ASSERT_NE(page.find("<title>TARSen-ClusterD</title>"), std::string::npos);
  ASSERT_NE(page.find("<div id=\"app\"></div>"), std::string::npos);

  struct Case {
    std::string target;
    int status;
    std::string type;  // "" = not checked
    bool is_page;
    std::string location;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", true, ""},
      {"/clusters/nodes", 200, "text/html; charset=utf-8", true, ""},
      {"/clusters/", 200, "text/html; charset=utf-8", true, ""},
      {"/nowhere", 200, "text/html; charset=utf-8", true, ""},
      {"/api", 200, "text/html; charset=utf-8", true, ""},
      {"/static/images/", 200, "text/html; charset=utf-8", true, ""},
      {"/vendor/", 200, "text/html; charset=utf-8", true, ""},
      {"/vendor/%2e%2e/etc/passwd", 200, "text/html; charset=utf-8", true, ""},
      {"/vendor/xterm/xterm.css", 200, "text/css; charset=utf-8", false, ""},
      {"/vendor/vue/vue.global.prod.js", 200, "text/javascript; charset=utf-8", false, ""},
      {"/static/images/tarsen-icon.png", 200, "image/png", false, ""},
      {"/vendor", 301, "", false, "/vendor/"},
      {"/index.html", 301, "", false, "/"},
      {"/api/nothing-here", 404, "text/plain; charset=utf-8", false, ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    }
    if (c.is_page) {
      EXPECT_EQ(r.body, page) << c.target;
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.header("Location"), c.location) << c.target;
    }
    EXPECT_TRUE(r.header("Cache-Control").empty()) << c.target;
  }
  EXPECT_EQ(Get("/api/nothing-here").body, "404 page not found\n");
}

TEST_F(ConsoleFilesTest, RangesOfAFile) {
  const std::string whole = Get("/vendor/xterm/xterm.css").body;
  ASSERT_GT(whole.size(), 100u);
  const std::string size = std::to_string(whole.size());

  HttpResponse head = Get("/vendor/xterm/xterm.css", "bytes=0-9");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, whole.substr(0, 10));
  EXPECT_EQ(head.header("Content-Range"), "bytes 0-9/" + size);

  HttpResponse tail = Get("/vendor/xterm/xterm.css", "bytes=-5");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, whole.substr(whole.size() - 5));

  HttpResponse past = Get("/vendor/xterm/xterm.css", "bytes=" + size + "-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("Content-Range"), "bytes */" + size);
}

}  // namespace
}  // namespace tarsen
