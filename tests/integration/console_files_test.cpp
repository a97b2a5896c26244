// The console's embedded files as the real daemon serves them: the page for
// every client route, vendor files with their types, ranges, redirects, and
// the plain-text 404 for API paths nobody serves; the gzip form for clients
// that accept it, entity tags and revalidation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon.hpp"
#include "gunzip.hpp"
#include "http_client.hpp"

namespace tarsen {
namespace {

using testing::Daemon;
using testing::Gunzip;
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
    std::vector<std::pair<std::string, std::string>> headers;
    if (!range.empty()) headers.push_back({"Range", range});
    return Send("GET", target, headers);
  }
  HttpResponse Send(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    HttpClient c(daemon_->port());
    testing::HttpRequestSpec spec{method, target, "", headers};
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
      {"/vendor/xterm/xterm.min.js", 200, "text/javascript; charset=utf-8", false, ""},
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
    // Files and the page are revalidated; redirects and the 404 carry no
    // caching headers.
    const bool file = c.status == 200;
    EXPECT_EQ(r.header("Cache-Control"), file ? "no-cache" : "") << c.target;
    EXPECT_EQ(r.header("ETag").empty(), !file) << c.target;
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

TEST_F(ConsoleFilesTest, CompressedFormsGoToClientsThatAcceptThem) {
  struct Case {
    std::string target;
    std::string accept;  // "" = no Accept-Encoding header
    std::string coding;  // the form expected: "br", "gzip" or "" for the plain bytes
  };
  const Case cases[] = {
      {"/", "gzip, deflate, br", "br"},
      {"/clusters/nodes", "gzip", "gzip"},
      {"/vendor/xterm/xterm.min.js", "br;q=1.0, gzip;q=0.8", "br"},
      {"/vendor/xterm/xterm.min.js", "GZIP", "gzip"},
      {"/vendor/xterm/xterm.css", "*", "gzip"},
      {"/vendor/xterm/xterm.css", "x-gzip", "gzip"},
      {"/", "br, deflate", "br"},
      {"/", "BR", "br"},
      {"/", "br;q=0, gzip", "gzip"},
      {"/", "", ""},
      {"/", "identity", ""},
      {"/", "deflate", ""},
      {"/", "gzip;q=0", ""},
      {"/", "gzip;q=0.000, *", ""},
      {"/", "*;q=0", ""},
      // A PNG does not compress: always its own bytes.
      {"/static/images/tarsen-icon.png", "gzip, br", ""},
  };
  for (const Case& c : cases) {
    const std::string plain = Get(c.target).body;
    ASSERT_FALSE(plain.empty()) << c.target;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.accept.empty()) headers.push_back({"Accept-Encoding", c.accept});
    HttpResponse r = Send("GET", c.target, headers);
    const std::string what = c.target + " with '" + c.accept + "'";
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << what;
    EXPECT_EQ(r.header("Content-Encoding"), c.coding) << what;
    if (c.coding == "gzip") {
      EXPECT_LT(r.body.size(), plain.size() / 2) << what;
      EXPECT_TRUE(Gunzip(r.body) == plain) << what << ": not the file's bytes";
    } else if (c.coding == "br") {
      // Smaller than the gzip form; the browser tests decode it.
      EXPECT_LT(r.body.size(), Send("GET", c.target, {{"Accept-Encoding", "gzip"}}).body.size())
          << what;
      EXPECT_TRUE(r.header("ETag").ends_with("-br\"")) << what << ": " << r.header("ETag");
    } else {
      EXPECT_TRUE(r.body == plain) << what << ": not the file's bytes";
    }
    // Caches keep the forms apart, except for a file that has one form.
    const bool one_form = c.target.ends_with(".png");
    EXPECT_EQ(r.header("Vary"), one_form ? "" : "Accept-Encoding") << what;
  }

  // A range counts in the plain bytes, whatever the client accepts.
  const std::string css = Get("/vendor/xterm/xterm.css").body;
  HttpResponse part =
      Send("GET", "/vendor/xterm/xterm.css", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Encoding"), "");
  EXPECT_EQ(part.body, css.substr(0, 10));

  // HEAD names the form a GET would send, without a body.
  HttpResponse head = Send("HEAD", "/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ConsoleFilesTest, EntityTagsRevalidateWithNotModified) {
  const std::vector<std::string> files = {"/", "/vendor/xterm/xterm.min.js",
                                          "/vendor/element-plus/index.css",
                                          "/static/images/tarsen-icon.png"};
  std::vector<std::string> tags;
  for (const std::string& f : files) {
    HttpResponse first = Get(f);
    const std::string tag = first.header("ETag");
    ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << f << ": " << tag;
    EXPECT_EQ(Get(f).header("ETag"), tag) << f << ": the tag is stable";
    tags.push_back(tag);

    struct Case {
      std::string if_none_match;
      int status;
    };
    const Case cases[] = {
        {tag, 304}, {"W/" + tag, 304},  {"\"other\", " + tag, 304},
        {"*", 304}, {"\"other\"", 200}, {tag.substr(0, tag.size() - 1) + "x\"", 200},
    };
    for (const Case& c : cases) {
      HttpResponse r = Send("GET", f, {{"If-None-Match", c.if_none_match}});
      EXPECT_EQ(r.status, c.status) << f << " If-None-Match: " << c.if_none_match;
      EXPECT_EQ(r.header("Cache-Control"), "no-cache") << f;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << f;
      if (c.status == 304) {
        EXPECT_TRUE(r.body.empty()) << f;
        EXPECT_EQ(r.header("ETag"), tag) << f;
      } else {
        EXPECT_TRUE(r.body == first.body) << f << ": not the file's bytes";
      }
    }
  }
  // Each file has its own tag; a client route revalidates the page's.
  for (size_t i = 0; i < tags.size(); ++i) {
    for (size_t j = i + 1; j < tags.size(); ++j) EXPECT_NE(tags[i], tags[j]) << files[i];
  }
  EXPECT_EQ(Send("GET", "/settings/basic", {{"If-None-Match", tags[0]}}).status, 304);

  // The gzip form has a tag of its own, and either tag revalidates either
  // form, since both stand for the same content.
  HttpResponse gz = Send("GET", "/", {{"Accept-Encoding", "gzip"}});
  const std::string gz_tag = gz.header("ETag");
  EXPECT_NE(gz_tag, tags[0]);
  HttpResponse again = Send("GET", "/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gz_tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.header("ETag"), gz_tag);
  EXPECT_EQ(again.header("Vary"), "Accept-Encoding");
  EXPECT_EQ(Send("GET", "/", {{"If-None-Match", gz_tag}}).status, 304);
  EXPECT_EQ(Send("HEAD", "/", {{"If-None-Match", tags[0]}}).status, 304);
  // So does the Brotli form's.
  const std::string br_tag = Send("GET", "/", {{"Accept-Encoding", "br"}}).header("ETag");
  EXPECT_NE(br_tag, gz_tag);
  EXPECT_EQ(Send("GET", "/", {{"Accept-Encoding", "br"}, {"If-None-Match", br_tag}}).status, 304);
  EXPECT_EQ(Send("GET", "/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", br_tag}}).status, 304);
}

// The page's modules, named by a digest of their bytes in its import map, are
// cached for good; the page itself and the files named without a digest are
// revalidated on each load.
TEST_F(ConsoleFilesTest, DigestNamedModulesAreCachedForGood) {
  const std::string page = Get("/").body;
  std::vector<std::string> modules;
  for (const std::string& specifier :
       {std::string("\"vue\": \""), std::string("\"/app/app.js\": \""),
        std::string("\"/app/lib/util.js\": \"")}) {
    const size_t at = page.find(specifier);
    ASSERT_NE(at, std::string::npos) << specifier;
    const size_t from = at + specifier.size();
    modules.push_back(page.substr(from, page.find('"', from) - from));
  }
  for (const std::string& m : modules) {
    HttpResponse r = Get(m);
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8") << m;
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable") << m;
    EXPECT_NE(page.find("<link rel=\"modulepreload\" href=\"" + m + "\">"), std::string::npos) << m;
  }
  for (const std::string f :
       {"/", "/vendor/element-plus/index.css", "/vendor/xterm/xterm.min.js"}) {
    EXPECT_EQ(Get(f).header("Cache-Control"), "no-cache") << f;
  }
  // The address a module is imported by names no file: only the map does.
  EXPECT_EQ(Get("/app/app.js").header("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace tarsen
