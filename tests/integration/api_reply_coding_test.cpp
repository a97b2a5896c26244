// The API's JSON replies on the wire, from the real daemon: gzip for clients
// that accept it, entity tags that let an unchanged poll end in a 304, and
// replies that keep their own form (small ones, errors, writes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon.hpp"
#include "gunzip.hpp"
#include "http_client.hpp"

namespace tarsen {
namespace {

using testing::Daemon;
using testing::DaemonOptions;
using testing::Gunzip;
using testing::HttpClient;
using testing::HttpResponse;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One daemon and one logged-in client serve the whole suite: the set-up starts the daemon with an
// administrator account given through its environment, then logs in with that same account. The
// tests send their requests through Get and Send, which report a failed exchange and still hand
// back a response to read. Since the daemon's data is shared, a project written by one test stays
// visible to the others. The tests therefore compare replies fetched within the same test, or look
// for a single name in a list, instead of expecting fixed contents.
constexpr char kAdmin[] = "admin";
constexpr char kPassword[] = "admin-password-1";

class ApiReplyCodingTest : public ::testing::Test {
 protected:
  // The order matters: the client needs the port of a running daemon, and the tests need the
  // client's login. Both objects are held by raw static pointers because they outlive each single
  // test, so TearDownTestSuite has to delete them.
  static void SetUpTestSuite() {
    DaemonOptions o;
    o.env["TARSEN_CLUSTERD_ADMIN_USER"] = kAdmin;
    o.env["TARSEN_CLUSTERD_ADMIN_PASSWORD"] = kPassword;
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d).release();
    client_ = new HttpClient(daemon_->port());
    auto login = client_->Post("/api/auth/login", std::string(R"({"username":")") + kAdmin +
                                                      R"(","password":")" + kPassword + R"("})");
    ASSERT_TRUE(login && login->status == 200);
  }
  // Runs in the reverse order of the set-up, the client before the daemon it talks to. Deleting a
  // null pointer does nothing, so this also works when the set-up stopped half way.
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    delete daemon_;
    daemon_ = nullptr;
  }
  // A failed exchange is recorded without ending the test, and the caller gets a default response,
  // so it can read fields without a check of its own. The message after EXPECT_TRUE is evaluated
  // only on failure, which is why r.error() may stand there.
  HttpResponse Send(const std::string& method, const std::string& target, const Fields& headers,
                    const std::string& body = "") {
    auto r = client_->Do({method, target, body, headers});
    EXPECT_TRUE(r) << target << ": " << r.error().text();
    return r ? *r : HttpResponse{};
  }
  HttpResponse Get(const std::string& target, const Fields& headers = {}) {
    return Send("GET", target, headers);
  }
  static Daemon* daemon_;
  static HttpClient* client_;
};
Daemon* ApiReplyCodingTest::daemon_ = nullptr;
HttpClient* ApiReplyCodingTest::client_ = nullptr;

// The seeded system scripts make a list of several kilobytes; /api/me is a
// few dozen bytes.
constexpr char kLargeList[] = "/api/system-scripts";
constexpr char kSmallReply[] = "/api/me";

TEST_F(ApiReplyCodingTest, LargeRepliesGoGzippedToClientsThatAcceptIt) {
  const HttpResponse plain = Get(kLargeList);
  ASSERT_EQ(plain.status, 200);
  // Keeps the size comparison below meaningful: with at least 4096 plain bytes, the gzip form has
  // to stay under a limit of 1365 bytes or more.
  ASSERT_GE(plain.body.size(), 4096u);
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");

  struct Case {
    std::string accept;
    bool gzip;
  };
  // The refusals differ in kind: "gzip;q=0" names gzip but rules it out, and "br" accepts a coding
  // that the reply is not expected to use, so both get the plain form. "*" covers gzip without
  // naming it.
  const Case cases[] = {
      {"gzip, deflate, br, zstd", true},
      {"gzip;q=0.5", true},
      {"*", true},
      {"identity", false},
      {"gzip;q=0", false},
      {"br", false},
  };
  for (const Case& c : cases) {
    HttpResponse r = Get(kLargeList, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.accept;
    // The length counts the bytes as sent, so for gzip it is the compressed size; the client
    // leaves the body compressed, as the Gunzip call below relies on.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << c.accept;
    // Expected on plain replies too: a cache has to know that the form depends on the request
    // header, whichever form it stored first.
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.accept;
    if (c.gzip) {
      EXPECT_EQ(r.header("Content-Encoding"), "gzip") << c.accept;
      EXPECT_LT(r.body.size(), plain.body.size() / 3) << c.accept;
      // Compared inside EXPECT_TRUE, so that a mismatch does not print kilobytes of list into the
      // test log.
      EXPECT_TRUE(Gunzip(r.body) == plain.body) << c.accept << ": not the reply's bytes";
    } else {
      EXPECT_EQ(r.header("Content-Encoding"), "") << c.accept;
      EXPECT_TRUE(r.body == plain.body) << c.accept << ": not the reply's bytes";
    }
  }

  // Below the size where gzip pays, one form for everyone.
  HttpResponse small = Get(kSmallReply, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.header("Content-Encoding"), "");
  // No Vary here, since the form of this reply does not depend on Accept-Encoding.
  EXPECT_EQ(small.header("Vary"), "");
  EXPECT_EQ(small.body, Get(kSmallReply).body);
}

TEST_F(ApiReplyCodingTest, UnchangedRepliesRevalidateWithNotModified) {
  // The empty string stands for sending no Accept-Encoding at all. With the two targets this makes
  // four combinations, each with its own first reply and tag.
  for (const std::string accept : {"", "gzip"}) {
    Fields fields;
    if (!accept.empty()) fields.push_back({"Accept-Encoding", accept});
    for (const std::string target : {kLargeList, kSmallReply}) {
      const std::string what = target + " with '" + accept + "'";
      HttpResponse first = Get(target, fields);
      const std::string tag = first.header("ETag");
      // More than two characters means that the quotes enclose something; a bare pair of quotes
      // has size 2 and fails. The conditional headers below are built from this tag, so the test
      // stops here if it is malformed.
      ASSERT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << what << ": " << tag;
      EXPECT_EQ(Get(target, fields).header("ETag"), tag) << what << ": the tag is stable";

      struct Case {
        std::string if_none_match;
        int status;
      };
      // For a tag "abc" the headers sent are "abc", W/"abc" and "other", "abc", which must all
      // match, since If-None-Match compares weakly and takes a list. A foreign tag alone gets the
      // full reply.
      const Case cases[] = {
          {tag, 304}, {"W/" + tag, 304}, {"\"other\", " + tag, 304}, {"\"other\"", 200}};
      for (const Case& c : cases) {
        Fields with = fields;
        with.push_back({"If-None-Match", c.if_none_match});
        HttpResponse r = Get(target, with);
        EXPECT_EQ(r.status, c.status) << what << " If-None-Match: " << c.if_none_match;
        EXPECT_EQ(r.header("ETag"), tag) << what;
        if (c.status == 304) {
          EXPECT_TRUE(r.body.empty()) << what;
          EXPECT_EQ(r.header("Content-Type"), "") << what;
        } else {
          EXPECT_TRUE(r.body == first.body) << what << ": not the reply's bytes";
        }
      }
    }
  }
  // The plain and the gzip form are told apart, and either revalidates.
  const std::string plain_tag = Get(kLargeList).header("ETag");
  const std::string gzip_tag = Get(kLargeList, {{"Accept-Encoding", "gzip"}}).header("ETag");
  EXPECT_NE(plain_tag, gzip_tag);
  // This request sends no Accept-Encoding, so its own form would be the plain one, yet the tag of
  // the gzip form is accepted.
  EXPECT_EQ(Get(kLargeList, {{"If-None-Match", gzip_tag}}).status, 304);
}

TEST_F(ApiReplyCodingTest, AChangedListGetsANewTagAndItsNewBody) {
  HttpResponse before = Get("/api/projects");
  ASSERT_EQ(before.status, 200);
  // Taken before the project is created; the same tag sent afterwards must no longer match.
  const std::string tag = before.header("ETag");
  ASSERT_FALSE(tag.empty());
  HttpResponse created =
      Send("POST", "/api/projects", {{"Content-Type", "application/json"}}, R"({"name":"Tagged"})");
  ASSERT_EQ(created.status, 201) << created.body;
  HttpResponse after = Get("/api/projects", {{"If-None-Match", tag}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.header("ETag"), tag);
  EXPECT_NE(after.body.find("\"Tagged\""), std::string::npos) << after.body;
}

TEST_F(ApiReplyCodingTest, ErrorsAndWritesCarryNoTag) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/tasks/999999", "", 404},
      {"GET", "/api/projects/nope", "", 404},
      {"POST", "/api/projects", R"({"name":"Written"})", 201},
      {"PUT", "/api/tasks", "", 405},
  };
  for (const Case& c : cases) {
    // "*" matches any existing representation, so a conditional check applied to these requests
    // would show up as a wrong status, such as a 304 in place of the 404.
    HttpResponse r = Send(c.method, c.target,
                          {{"Content-Type", "application/json"}, {"If-None-Match", "*"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.header("ETag"), "") << c.method << " " << c.target;
    EXPECT_FALSE(r.body.empty()) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace tarsen
