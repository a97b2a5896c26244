// The frame's helpers: path and text functions, project selection, request
// decoding, the secret wrappers and the session cookie rules.
#include <filesystem>
#include <thread>

#include "api/server.hpp"
#include "server_fixture.hpp"
#include "store/projects.hpp"

namespace tarsen::api {
namespace {

// Letters are lowercased, each run of other characters becomes one hyphen, and hyphens at either
// end are dropped: "  Ab  Cd  " gives "ab-cd". Only ASCII letters and digits survive, and a run is
// counted across bytes, so the three bytes of the one character between x and y leave a single
// hyphen. Text with nothing to keep gives an empty slug, which a caller has to expect.
TEST(FrameTextTest, SlugUID) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Project_1", "my-project-1"},
      {"--A--", "a"},
      {"  Ab  Cd  ", "ab-cd"},
      {"a__b", "a-b"},
      {"Team A!", "team-a"},
      {"\xe4\xb8\xad\xe6\x96\x87", ""},
      {"x\xe4\xb8\xady", "x-y"},
      {"", ""},
      {"!!!", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slugUID(in), want) << in;
}

// The base loses its outer spaces first and its trailing slashes after that, so the slash of the
// path is the only one at the joint. An empty base leaves the path as it is. The default helpers
// replace only the exact empty string and zero: a blank " " and -1 are values and stay.
TEST(FrameTextTest, JoinURLPathAndDefaults) {
  EXPECT_EQ(joinURLPath("  https://r.example/base///  ", "/v2/_catalog"),
            "https://r.example/base/v2/_catalog");
  EXPECT_EQ(joinURLPath("", "/x"), "/x");
  EXPECT_EQ(defaultString("", "fb"), "fb");
  EXPECT_EQ(defaultString(" ", "fb"), " ");
  EXPECT_EQ(defaultInt(0, 7), 7);
  EXPECT_EQ(defaultInt(-1, 7), -1);
}

// The id is the text between the prefix and the next slash, so "/api/image-sources/7/sync" gives
// 7. A sign is accepted and the value is not checked for being positive: -3 is a valid result
// here, and refusing it is left to the caller.
TEST(FrameTextTest, ParsePathID) {
  struct Case {
    std::string path, prefix;
    int64_t want;
    std::string err;
  };
  const Case cases[] = {
      {"/api/images/42", "/api/images/", 42, ""},
      {"/api/images/42/", "/api/images/", 42, ""},
      {"/api/image-sources/7/sync", "/api/image-sources/", 7, ""},
      {"/api/images/-3", "/api/images/", -3, ""},
      {"/api/images/+3", "/api/images/", 3, ""},
      {"/api/images/9223372036854775807", "/api/images/", 9223372036854775807, ""},
      {"/api/images/", "/api/images/", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"/api/images/x1", "/api/images/", 0, "strconv.ParseInt: parsing \"x1\": invalid syntax"},
      {"/api/images/ 1", "/api/images/", 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"/api/images/9223372036854775808", "/api/images/", 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = parsePathID(c.path, c.prefix);
    // An empty err marks a row that must parse; the other rows compare the whole error text,
    // because replies may carry it.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().text(), c.err) << c.path;
    }
  }
  // The table reaches the upper limit and one past it; this is the lower limit, whose digits alone
  // would overflow a positive int64_t.
  EXPECT_EQ(*parseInt64("-9223372036854775808"), INT64_MIN);
}

// Splitting leaves escapes alone and decoding is a separate step per segment. In that order
// "a%2Fb" stays one segment and becomes "a/b" only afterwards; decoding first would turn it into
// two. A trailing slash yields a last, empty segment, so the result holds at least one element
// even for the bare prefix.
TEST(FrameTextTest, SplitPathAndTrimSpace) {
  EXPECT_EQ(splitPath("/api/clusters/a%2Fb/nodes/", "/api/clusters/"),
            (std::vector<std::string>{"a%2Fb", "nodes", ""}));
  EXPECT_EQ(splitPath("/api/projects/", "/api/projects/"), (std::vector<std::string>{""}));
  EXPECT_EQ(*decodeSegment("a%2Fb"), "a/b");
  EXPECT_FALSE(decodeSegment("%zz"));
  EXPECT_EQ(TrimUnicodeSpace(" \t\n x y \r\v\f"), "x y");
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0"
                             "x"
                             "\xe3\x80\x80"),
            "x");  // NBSP, ideographic space
  EXPECT_EQ(TrimUnicodeSpace("\xe4\xb8\xad"), "\xe4\xb8\xad");
}

// Header changes are lost and writes report success, so a handler can run against this writer
// unchanged. decodeValue still returns false for a bad body, although the error reply it writes
// goes nowhere.
TEST(FrameReplyTest, NilWriterDiscardsEverything) {
  NilWriter w;
  w.Header().Set("A", "1");
  EXPECT_FALSE(w.Header().Has("A"));
  w.WriteHeader(500);
  EXPECT_TRUE(w.Write("x"));
  Request r;
  r.body = "not json";
  EXPECT_FALSE(decodeValue(w, r));
}

class FrameServerTest : public ApiServerTest {};

// The header wins over the query, and the query over the default project. A value that is blank
// after trimming counts as absent, but one that names an unknown project is an error and does not
// fall through: "missing" with project_uid=alpha gives "not found". A deleted project is not
// found, while an archived one still resolves.
TEST_F(FrameServerTest, ProjectFromRequestHeaderThenQueryThenDefault) {
  ASSERT_TRUE(store_->projects().CreateProject("alpha", "Alpha", ""));
  ASSERT_TRUE(store_->projects().CreateProject("beta", "Beta", ""));
  ASSERT_TRUE(store_->projects().CreateProject("gone", "Gone", ""));
  ASSERT_TRUE(store_->projects().DeleteProject("gone"));
  ASSERT_TRUE(store_->projects().CreateProject("old", "Old", ""));
  ASSERT_TRUE(store_->projects().ArchiveProject("old"));
  struct Case {
    std::string header;
    std::string query;
    std::string want;  // uid, or the error text
  };
  const Case cases[] = {
      {"alpha", "project_uid=beta", "alpha"},
      {"  ", "project_uid=beta", "beta"},
      {"", "project_uid=%20beta%20", "beta"},
      {"", "", "default"},
      {"", "project_uid=", "default"},
      {"gone", "", "not found"},
      {"missing", "project_uid=alpha", "not found"},
      {"old", "", "old"},
  };
  for (const Case& c : cases) {
    Request r;
    // An empty case leaves the header out altogether; the "  " case sends it with a blank value.
    // Both must reach the query.
    if (!c.header.empty()) r.headers.Add("X-Tarsen-Project-Uid", c.header);
    r.raw_query = c.query;
    auto p = api_->projectFromRequest(r);
    EXPECT_EQ(p ? p->uid : p.error().text(), c.want) << c.header << "|" << c.query;
  }
}

// A blank secret is stored as an empty string, without the "v1:" prefix, and a blank stored value
// opens to an empty string, so "no password" survives the round trip.
TEST_F(FrameServerTest, SecretsAreSealedWithOneSharedBox) {
  auto sealed = api_->encryptSecret("s3cret");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(sealed->starts_with("v1:"));
  EXPECT_EQ(*api_->decryptSecret(*sealed), "s3cret");
  EXPECT_EQ(*api_->encryptSecret("   "), "");
  EXPECT_EQ(*api_->decryptSecret(" "), "");
  // Many first uses at once end with one box: every value opens with it.
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const security::SecretBox>> boxes(8);
  for (int i = 0; i < 8; ++i) {
    // Each thread writes only its own slot, so the vector needs no lock; the slots are read after
    // the joins.
    threads.emplace_back([&, i] { boxes[i] = *api_->ensureSecret(); });
  }
  for (auto& t : threads) t.join();
  // Comparing pointers shows that the threads share one object, not merely boxes with equal keys.
  for (const auto& b : boxes) EXPECT_EQ(b.get(), boxes[0].get());
}

TEST_F(FrameServerTest, SecretBoxIsCreatedOnFirstUseWhenStartUpCouldNotLoadIt) {
  // A data directory that cannot be created at start-up...
  std::string blocked = dir_.path() + "/blocked";
  // A plain file where the parent directory should be makes creating data_dir fail, whatever
  // rights the test runs with.
  dir_.write("blocked", "a file, not a directory");
  config::Config cfg = cfg_;
  cfg.data_dir = blocked + "/data";
  // Construction succeeds even though the box cannot be loaded; the failure shows up at the first
  // use of a secret.
  Server late(*store_, runner_.get(), fellwick::Client{}, cfg);
  auto failed = late.encryptSecret("x");
  ASSERT_FALSE(failed);
  // ...and can be later: the next use tries again.
  std::filesystem::remove(blocked);
  auto sealed = late.encryptSecret("x");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(*late.decryptSecret(*sealed), "x");
  EXPECT_EQ(testing::readFile(cfg.data_dir + "/secret.key").size(), 44u);
}

TEST_F(FrameServerTest, BadBodiesGetInvalidJSON) {
  Admin();
  auto anon = Anonymous();
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"", "{\"error\":\"invalid json: EOF\"}\n"},
      {"{\"username\":", "{\"error\":\"invalid json: unexpected EOF\"}\n"},
      {"nope",
       "{\"error\":\"invalid json: invalid character 'n' looking for beginning of value\"}\n"},
      {"{\"username\":5}",
       "{\"error\":\"invalid json: json: cannot unmarshal number into field "
       "loginRequest.username of type string\"}\n"},
      {"[]",
       "{\"error\":\"invalid json: json: cannot unmarshal array into value of type "
       "loginRequest\"}\n"},
      {std::string(17 << 20, ' '), "{\"error\":\"invalid json: http: request body too large\"}\n"},
  };
  // The last body is 17 << 20 = 17825792 spaces. Leading white space is legal JSON, so only the
  // size limit can explain its error text.
  for (const Case& c : cases) {
    auto r = anon->Post("/api/auth/login", c.body);
    ASSERT_TRUE(r) << r.error().text();
    // The label is cut to 20 characters to keep that large body out of the test output.
    EXPECT_EQ(r->status, 400) << c.body.substr(0, 20);
    EXPECT_EQ(r->body, c.want) << c.body.substr(0, 20);
    EXPECT_TRUE(HasSecurityHeaders(*r));
  }
  // Trailing data after the first value is not read.
  auto ok =
      anon->Post("/api/auth/login", R"({"username":"admin","password":"admin-password"} junk)");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

TEST_F(FrameServerTest, JSONRepliesAreEscapedAndValidUTF8) {
  testing::HttpClient& admin = Admin();
  auto r = admin.Post("/api/users",
                      "{\"username\":\"<b>&\xff\",\"password\":\"password-1\",\"role\":\"View\"}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_NE(r->body.find("\"username\":\"\\u003cb\\u003e\\u0026\xef\xbf\xbd\""), std::string::npos)
      << r->body;
  EXPECT_TRUE(r->body.ends_with("}\n"));
}

}  // namespace
}  // namespace tarsen::api
