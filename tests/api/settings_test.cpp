/*
 * Drives the endpoints for system defaults, dictionary configs and system scripts over HTTP, and
 * pins down their status codes, error texts and stored values. Send performs a request, Body
 * parses the reply, ErrorOf pulls out its error text, and DefaultsBody builds a system defaults
 * payload. Each fixture test has its own store, so order matters only within a test, where later
 * steps read rows that earlier ones wrote. Refusals sit in tables run by one loop, and two of the
 * tables are followed by a read showing that nothing was stored. The time zone test calls its
 * function directly and needs no server.
 */
#include "api/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"
#include "platform/text_bounds.hpp"
#include "server_fixture.hpp"
#include "store/seeds.hpp"
#include "store/settings.hpp"

namespace tarsen::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A body that does not parse is recorded as a non-fatal failure and gives a default value, so
// callers that need a particular shape must check it, as ErrorOf does.
json::value Body(const testing::HttpResponse& r) {
  auto v = json::DecodeFirst(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::value();
}

// Without an "error" member the result is a placeholder holding the whole body, so a failed
// comparison prints what the server really sent.
std::string ErrorOf(const testing::HttpResponse& r) {
  json::value v = Body(r);
  if (!v.is_object() || !v.get_object().contains("error")) return "<no error: " + r.body + ">";
  return std::string(v.get_object().at("error").get_string());
}

// The JSON content type goes out with GET and DELETE too. A transport failure is recorded here and
// yields a default response, so the calling test carries on to its own status check.
testing::HttpResponse Send(testing::HttpClient& c, std::string method, std::string target,
                           std::string body = "") {
  auto r = c.Do({std::move(method),
                 std::move(target),
                 std::move(body),
                 {{"Content-Type", "application/json"}}});
  // The streamed text is evaluated only when the check fails, so error() is not touched on a
  // successful result.
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r ? *r : testing::HttpResponse{};
}

// Goes through the JSON writer, so values are escaped properly and reach the field checks. Bodies
// meant to fail while being decoded are written by hand in the tables instead.
std::string DefaultsBody(std::string_view language, std::string_view theme, std::string_view tz,
                         std::string_view url) {
  return json::Write(json::object{{"language", language},
                                  {"theme", theme},
                                  {"timezone", tz},
                                  {"kube_resources_base_url", url}});
}

using SettingsTest = ApiServerTest;

TEST(TimeZoneTest, NamesThatAFileLookupWouldFollowAreRefusedFirst) {
  EXPECT_TRUE(loadTimeZone("UTC").has_value());
  EXPECT_TRUE(loadTimeZone("Asia/Shanghai").has_value());
  EXPECT_TRUE(loadTimeZone("Etc/GMT+5").has_value());
  EXPECT_TRUE(loadTimeZone("America/Port-au-Prince").has_value());
  // A well-formed name with no matching zone gets its own message, which tells a failed lookup
  // apart from the refusals by shape below.
  EXPECT_EQ(loadTimeZone("Mars/Olympus").error().message, "unknown time zone Mars/Olympus");
  // Each of these names a readable zone file, or a path out of the zone
  // directory, when pasted after /usr/share/zoneinfo/.
  for (const std::string& bad : std::vector<std::string>{
           "/usr/share/zoneinfo/UTC", "Europe/../Europe/Paris", "../../../../etc/passwd", "..",
           "Europe//Paris", "Europe/Paris/", std::string("UTC\0x", 5), "Europe/Paris ", "UTC\n",
           "Europe\\Paris", "Europe/Paris;id", std::string(200, 'A')}) {
    // The entry built with length 5 keeps its embedded NUL: a C-string file call would stop after
    // "UTC" and find a real zone. The 200-letter name has only plain letters, so it is its length
    // that gets it refused.
    Status st = loadTimeZone(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().message, "invalid time zone name") << bad;
  }
}

// An unsupported method answers 405 even without a session, while PUT, which is supported, gets as
// far as the session check (401) and then the role check (403).
TEST_F(SettingsTest, SystemDefaultsMethodComesBeforeTheSession) {
  auto anon = Anonymous();
  testing::HttpResponse got = Send(*anon, "GET", "/api/system/defaults");
  EXPECT_EQ(got.status, 200);
  // Compares exact bytes, so member order and the closing newline are part of the contract. The
  // timestamp changes from run to run and is copied from the reply itself, which means only its
  // place and its being a string are checked.
  EXPECT_EQ(got.body, R"({"language":"en","theme":"light","timezone":"browser",)"
                      R"("kube_resources_base_url":")" +
                          std::string(store::kBuiltinResourcesBaseURL) + R"(","updated_at":")" +
                          std::string(Body(got).at("updated_at").get_string()) + "\"}\n");
  EXPECT_EQ(Send(*anon, "POST", "/api/system/defaults", "{}").status, 405);
  EXPECT_EQ(Send(*anon, "PATCH", "/api/system/defaults", "{}").status, 405);
  // PATCH is refused for the administrator as well; unlike dictionary configs and system scripts,
  // the defaults are replaced by PUT alone.
  EXPECT_EQ(Send(Admin(), "PATCH", "/api/system/defaults", "{}").status, 405);
  EXPECT_EQ(Send(*anon, "PUT", "/api/system/defaults", "{}").status, 401);
  testing::HttpResponse viewer = Send(Viewer(), "PUT", "/api/system/defaults", "{}");
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(ErrorOf(viewer), "Admin role required");
}

// Fields are checked in the order language, theme, timezone, URL, and the first bad one decides
// the reply.
TEST_F(SettingsTest, SystemDefaultsValidationInOrderAndStoredAsSent) {
  struct Case {
    std::string body;
    std::string error;  // prefix
  };
  const std::string url = "https://mirror.example.org/resources";
  const Case cases[] = {
      {DefaultsBody("EN", "light", "UTC", url), "language must be one of en, zh, fr"},
      {DefaultsBody(" en", "light", "UTC", url), "language must be one of en, zh, fr"},
      {DefaultsBody("de", "Dark", "x", ""), "language must be one of en, zh, fr"},
      {DefaultsBody("fr", "Dark", "UTC", url), "theme must be light or dark"},
      {DefaultsBody("zh", "dark", "  ", url), "timezone is required"},
      {DefaultsBody("zh", "dark", "Mars/Olympus", url), "invalid timezone: unknown time zone"},
      {DefaultsBody("zh", "dark", "../../etc/passwd", url),
       "invalid timezone: invalid time zone name"},
      {DefaultsBody("zh", "dark", " UTC", url), "invalid timezone: "},
      {DefaultsBody("zh", "dark", "UTC", " "), "kube_resources_base_url is required"},
      {DefaultsBody("zh", "dark", "UTC", "resources"),
       "kube_resources_base_url must be a valid absolute URL"},
      {DefaultsBody("zh", "dark", "UTC", "http://"),
       "kube_resources_base_url must be a valid absolute URL"},
      {DefaultsBody("zh", "dark", "UTC", "https://exa mple.com/r"),
       "kube_resources_base_url must be a valid absolute URL"},
      {R"({"language":1})",
       "invalid json: json: cannot unmarshal number into field SystemDefaults.language of type "
       "string"},
      {R"({"timezone":["UTC"]})", "invalid json: json: cannot unmarshal array"},
      {"[]", "invalid json: json: cannot unmarshal array into value of type SystemDefaults"},
      {"", "invalid json: EOF"},
      {R"({"language":)", "invalid json: unexpected EOF"},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Send(Admin(), "PUT", "/api/system/defaults", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // A prefix match lets a row leave out the variable end of a message, such as the zone name
    // after "unknown time zone".
    EXPECT_THAT(ErrorOf(r), StartsWith(c.error)) << c.body;
  }
  // Several refused rows carried a valid "fr" or "zh", so a language still at "en" shows that no
  // row was saved in part.
  EXPECT_EQ(Body(Send(Admin(), "GET", "/api/system/defaults")).at("language"), "en");

  // "browser" needs no zone lookup; the URL keeps its spaces.
  testing::HttpResponse ok =
      Send(Admin(), "PUT", "/api/system/defaults",
           DefaultsBody("fr", "dark", "browser", "  " + url + " ") + "trailing data");
  // The text after the closing brace is ignored: only the first JSON value in the body is decoded.
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok).at("kube_resources_base_url"), json::value("  " + url + " "));
  // Read through a new client without a session, which shows that the values were stored and that
  // reading them needs no sign-in.
  json::value read = Body(Send(*Anonymous(), "GET", "/api/system/defaults"));
  EXPECT_EQ(read.at("language"), "fr");
  EXPECT_EQ(read.at("theme"), "dark");
  EXPECT_EQ(read.at("timezone"), "browser");
  EXPECT_EQ(read.at("kube_resources_base_url"), json::value("  " + url + " "));
  // A named zone has to pass the lookup that "browser" skipped, so this covers the accepting side
  // of that check.
  EXPECT_EQ(Send(Admin(), "PUT", "/api/system/defaults",
                 DefaultsBody("zh", "light", "Asia/Shanghai", url))
                .status,
            200);
}

TEST_F(SettingsTest, DictionaryListCreateAndReplace) {
  auto anon = Anonymous();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // DELETE is not supported here, yet without a session it answers 401; the 405 appears only for
    // the signed-in administrator below. That is the reverse of the order used by the system
    // defaults.
    EXPECT_EQ(Send(*anon, method, "/api/dictionary-configs", "{}").status, 401) << method;
    EXPECT_EQ(Send(*anon, method, "/api/dictionary-configs/x", "{}").status, 401) << method;
  }
  EXPECT_EQ(Send(Admin(), "DELETE", "/api/dictionary-configs").status, 405);
  EXPECT_EQ(Send(Admin(), "DELETE", "/api/dictionary-configs/ai_card_catalog").status, 405);

  // Mixes fields the server takes with fields it must not take: the padded key is trimmed to
  // "zz_custom", the empty name falls back to that key, and the client's id is ignored.
  testing::HttpResponse created =
      Send(Admin(), "POST", "/api/dictionary-configs",
           R"({"key":" zz_custom ","name":"","value_json":"[1,2]","system":true,)"
           R"("default_value_json":"[0]","id":99,"updated_at":"x"})");
  ASSERT_EQ(created.status, 201) << created.body;
  json::value c = Body(created);
  EXPECT_EQ(c.at("key"), "zz_custom");
  EXPECT_EQ(c.at("name"), "zz_custom");
  EXPECT_EQ(c.at("system"), true);
  EXPECT_NE(c.at("id"), 99);

  // POST of an existing key updates name and value only, and still answers 201.
  testing::HttpResponse again =
      Send(Admin(), "POST", "/api/dictionary-configs",
           R"({"key":"zz_custom","name":"Custom","value_json":"{}","system":false,)"
           R"("default_value_json":"[9]"})");
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(Body(again).at("name"), "Custom");
  EXPECT_EQ(Body(again).at("value_json"), "{}");
  EXPECT_EQ(Body(again).at("system"), true);
  // "[0]" comes from the first POST, so default_value_json is taken when the row is created and
  // left alone by the second POST, which sent "[9]".
  EXPECT_EQ(Body(again).at("default_value_json"), "[0]");

  // Ordered by key; readable by a View user.
  testing::HttpResponse list = Send(Viewer(), "GET", "/api/dictionary-configs");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> keys;
  // The parsed value needs a name of its own: get_array() refers into it, and a temporary would be
  // gone before the loop body ran.
  const json::value listed = Body(list);
  for (const auto& d : listed.get_array()) keys.emplace_back(d.at("key").get_string());
  // The match is exact, so the two keys that were not created here are already in a new store.
  // Another built-in dictionary would have to be added to this list.
  EXPECT_THAT(keys,
              ::testing::ElementsAre("ai_card_catalog", "node_check_requirements", "zz_custom"));

  // The key comes from the path: trimmed of slashes, percent-decoded, inner
  // slashes kept; PUT and PATCH alike.
  testing::HttpResponse put = Send(Admin(), "PUT", "/api/dictionary-configs//team%2Fa/b//",
                                   R"({"key":"ignored","value_json":"true"})");
  // PUT creates the row when the key is new, and answers 200 rather than the 201 of POST.
  ASSERT_EQ(put.status, 200) << put.body;
  // Traced: "//team%2Fa/b//" loses its outer slashes to become "team%2Fa/b", which decodes to
  // "team/a/b". The key in the body has no say.
  EXPECT_EQ(Body(put).at("key"), "team/a/b");
  EXPECT_EQ(Body(put).at("system"), false);
  testing::HttpResponse patch =
      Send(Admin(), "PATCH", "/api/dictionary-configs/team%2Fa%2Fb", R"({"value_json":"false"})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  // A third spelling of the same key, now with plain slashes, finds the value that PATCH wrote
  // through "team%2Fa%2Fb".
  EXPECT_EQ(Body(Send(Viewer(), "GET", "/api/dictionary-configs/team/a/b")).at("value_json"),
            "false");
}

TEST_F(SettingsTest, DictionaryRefusals) {
  const std::string key = std::string(store::kAICardCatalogKey);
  // The whole reply is kept as text, so the later comparison notices a change in any returned
  // field, not just in the value.
  const std::string before = Send(Admin(), "GET", "/api/dictionary-configs/" + key).body;
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // Two key errors are kept apart. A path that is empty after trimming slashes, or has a broken
  // percent escape, is "invalid"; "%20%20" decodes properly to two spaces and is then "required",
  // because nothing but blanks is left. Lookups are case-sensitive, hence the 404 for the
  // upper-case key. value_json is a string that contains JSON, so an object sent in its place
  // fails in decoding, while "{not json" decodes and fails the later syntax check.
  const Case cases[] = {
      {"GET", "/api/dictionary-configs/", "", 400, "invalid dictionary key"},
      {"GET", "/api/dictionary-configs///", "", 400, "invalid dictionary key"},
      {"GET", "/api/dictionary-configs/%zz", "", 400, "invalid dictionary key"},
      {"PUT", "/api/dictionary-configs/%", "{}", 400, "invalid dictionary key"},
      {"GET", "/api/dictionary-configs/missing", "", 404, "not found"},
      {"GET", "/api/dictionary-configs/AI_CARD_CATALOG", "", 404, "not found"},
      {"PUT", "/api/dictionary-configs/%20%20", "{}", 400, "dictionary key is required"},
      {"PUT", "/api/dictionary-configs/" + key, R"({"value_json":"{not json"})", 400,
       "value_json must be valid JSON"},
      {"PATCH", "/api/dictionary-configs/" + key, R"({"value_json":" "})", 400,
       "value_json must be valid JSON"},
      {"PUT", "/api/dictionary-configs/" + key, R"({"value_json":{"cards":[]}})", 400,
       "invalid json: json: cannot unmarshal object into field DictionaryConfig.value_json of "
       "type string"},
      {"PUT", "/api/dictionary-configs/" + key, R"({"system":"yes"})", 400,
       "invalid json: json: cannot unmarshal string into field DictionaryConfig.system"},
      {"PUT", "/api/dictionary-configs/" + key, R"({"id":"1"})", 400, "invalid json: "},
      {"POST", "/api/dictionary-configs", R"({"key":"  ","value_json":"{}"})", 400,
       "dictionary key is required"},
      {"POST", "/api/dictionary-configs", R"({"key":"k","value_json":"nope"})", 400,
       "value_json must be valid JSON"},
      {"POST", "/api/dictionary-configs", "not json", 400, "invalid json: invalid character"},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Send(Admin(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_THAT(ErrorOf(r), StartsWith(c.error)) << c.method << " " << c.target << " " << c.body;
  }
  // A failed save leaves the row alone, and `system` false does not clear the flag.
  EXPECT_EQ(Send(Admin(), "GET", "/api/dictionary-configs/" + key).body, before);
  testing::HttpResponse keep =
      Send(Admin(), "PUT", "/api/dictionary-configs/" + key,
           R"({"value_json":"{\"cards\":[]}","system":false,"default_value_json":"x"})");
  ASSERT_EQ(keep.status, 200) << keep.body;
  EXPECT_EQ(Body(keep).at("system"), true);
  // The "x" sent as default_value_json is not valid JSON, yet the request succeeds: on an existing
  // row that field is neither checked nor stored.
  EXPECT_NE(Body(keep).at("default_value_json"), "x");

  for (const char* method : {"POST", "PUT", "PATCH"}) {
    // POST addresses the collection and takes its key from the body; PUT and PATCH address one
    // entry through the path.
    std::string target = std::string(method) == "POST" ? "/api/dictionary-configs"
                                                       : "/api/dictionary-configs/" + key;
    testing::HttpResponse r = Send(Viewer(), method, target, R"({"key":"v","value_json":"{}"})");
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(ErrorOf(r), "Admin role required");
  }
  // The View role is barred from writing only; reading the same entry still works.
  EXPECT_EQ(Send(Viewer(), "GET", "/api/dictionary-configs/" + key).status, 200);
}

TEST_F(SettingsTest, SystemScriptsReadAndContentUpdate) {
  EXPECT_EQ(Send(*Anonymous(), "GET", "/api/system-scripts").status, 401);
  EXPECT_EQ(Send(*Anonymous(), "PUT", "/api/system-scripts/test-node-ssh", "{}").status, 401);
  // Scripts can be read and edited but not added through the API, so POST on the collection is
  // refused even for the administrator.
  EXPECT_EQ(Send(Admin(), "POST", "/api/system-scripts", "{}").status, 405);

  testing::HttpResponse list = Send(Viewer(), "GET", "/api/system-scripts");
  ASSERT_EQ(list.status, 200);
  const json::value listed = Body(list);
  const json::array& scripts = listed.get_array();
  // An exact count: adding or removing a built-in script means changing this number too.
  ASSERT_EQ(scripts.size(), 14u);
  // Starts at 1 so that each entry has a predecessor to compare with. The strict comparison
  // demands ascending ids and also rules out duplicates.
  for (size_t i = 1; i < scripts.size(); ++i) {
    EXPECT_LT(scripts[i - 1].at("id").to_number<int64_t>(),
              scripts[i].at("id").to_number<int64_t>());
  }

  testing::HttpResponse one = Send(Viewer(), "GET", "/api/system-scripts/test-node-ssh");
  ASSERT_EQ(one.status, 200);
  // Copied into a string of its own, because the parsed reply is a temporary; the reset at the end
  // of the test sends this text back.
  const std::string original(Body(one).at("default_content").get_string());

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // A missing content field is treated like a blank one, so "{}" and "  \n " give the same error.
  // As with dictionaries, "%20" is a readable key that turns out blank, while an empty path or the
  // escape "%g1" is an invalid key.
  const Case cases[] = {
      {"PUT", "/api/system-scripts/test-node-ssh", R"({"content":"  \n "})", 400,
       "script content is required"},
      {"PUT", "/api/system-scripts/test-node-ssh", R"({})", 400, "script content is required"},
      {"PATCH", "/api/system-scripts/no-such-script", R"({"content":"echo"})", 404, "not found"},
      {"PUT", "/api/system-scripts/%20", R"({"content":"echo"})", 400, "script key is required"},
      {"PUT", "/api/system-scripts/test-node-ssh", R"({"content":42})", 400,
       "invalid json: json: cannot unmarshal number into field "
       "systemScriptContentRequest.content of type string"},
      {"GET", "/api/system-scripts/", "", 400, "invalid system script key"},
      {"GET", "/api/system-scripts/%g1", "", 400, "invalid system script key"},
      {"GET", "/api/system-scripts/no-such-script", "", 404, "not found"},
      {"DELETE", "/api/system-scripts/test-node-ssh", "", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Send(Admin(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_THAT(ErrorOf(r), StartsWith(c.error)) << c.method << " " << c.target;
  }
  // The content is acceptable in itself, so it is the role that causes the refusal.
  EXPECT_EQ(Send(Viewer(), "PUT", "/api/system-scripts/test-node-ssh", R"({"content":"x"})").status,
            403);

  // Content is stored as sent; sending default_content back resets it.
  testing::HttpResponse edited = Send(Admin(), "PATCH", "/api/system-scripts/test-node-ssh/",
                                      R"({"content":"  echo edited  "})");
  // The path ended in a slash, which is trimmed, so the edit lands on test-node-ssh itself.
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(Body(edited).at("content"), "  echo edited  ");
  // An edit must leave default_content as it was, or there would be nothing to reset to.
  EXPECT_EQ(Body(edited).at("default_content"), json::value(original));
  // The JSON writer escapes any quotes and line breaks in the script, which pasting it into a
  // literal would not.
  testing::HttpResponse reset = Send(Admin(), "PUT", "/api/system-scripts/test-node-ssh",
                                     json::Write(json::object{{"content", original}}));
  ASSERT_EQ(reset.status, 200);
  EXPECT_EQ(Body(Send(Viewer(), "GET", "/api/system-scripts/test-node-ssh")).at("content"),
            json::value(original));
}

// Keys and names up to the shared bound are stored whole, never cut; one
// byte more is refused before anything is stored.
TEST_F(SettingsTest, LongKeysAndNamesSurviveWholeUpToTheBound) {
  // Exactly as long as the bound, the longest length still accepted. The message expected further
  // down spells the bound out as 255, so a change to kMaxNameBytes must be made there as well.
  const std::string key(kMaxNameBytes, 'k');
  const std::string name(kMaxNameBytes, 'n');
  testing::HttpResponse created =
      Send(Admin(), "POST", "/api/dictionary-configs",
           json::Write(json::object{{"key", key}, {"name", name}, {"value_json", "[]"}}));
  ASSERT_EQ(created.status, 201);
  json::value read = Body(Send(Viewer(), "GET", "/api/dictionary-configs/" + key));
  // Comparing lengths is enough to notice a cut: a shortened key or name would come back with
  // fewer bytes.
  EXPECT_EQ(read.at("key").get_string().size(), key.size());
  EXPECT_EQ(read.at("name").get_string().size(), name.size());

  // One more "k" makes the key 256 bytes, while name and value stay valid, so only the key's
  // length can be the cause.
  testing::HttpResponse over =
      Send(Admin(), "POST", "/api/dictionary-configs",
           json::Write(json::object{{"key", key + "k"}, {"name", "n"}, {"value_json", "[]"}}));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"dictionary key must be at most 255 bytes\"}\n");
  // A read with the overlong key is an ordinary miss, not a length error, and shows that the
  // refused row was not stored.
  EXPECT_EQ(Send(Viewer(), "GET", "/api/dictionary-configs/" + key + "k").status, 404);
}

}  // namespace
}  // namespace tarsen::api
