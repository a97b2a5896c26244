#include "api/model_configs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/server.hpp"
#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/settings.hpp"

namespace tarsen::api {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class ModelConfigsTest : public ApiServerTest {
 protected:
  testing::HttpResponse Send(testing::HttpClient& c, std::string method, std::string target,
                             std::string body = "") {
    auto r = c.Do({std::move(method),
                   std::move(target),
                   std::move(body),
                   {{"Content-Type", "application/json"}}});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : testing::HttpResponse{};
  }
  json::value Body(const testing::HttpResponse& r) {
    auto v = json::DecodeFirst(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::value();
  }
  std::string ErrorOf(const testing::HttpResponse& r) {
    json::value v = Body(r);
    if (!v.is_object() || !v.get_object().contains("error")) return "<no error: " + r.body + ">";
    return std::string(v.get_object().at("error").get_string());
  }
  json::value Create(const std::string& body) {
    testing::HttpResponse r = Send(Admin(), "POST", "/api/model-configs", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r);
  }
  json::value Replace(const std::string& uid, const std::string& body) {
    testing::HttpResponse r = Send(Admin(), "PUT", "/api/model-configs/" + uid, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r);
  }
  std::vector<std::string> ListedUIDs(testing::HttpClient& c) {
    std::vector<std::string> out;
    const json::value list = Body(Send(c, "GET", "/api/model-configs"));
    for (const auto& m : list.get_array()) out.emplace_back(m.at("uid").get_string());
    return out;
  }
};

TEST_F(ModelConfigsTest, MetaListsTheThreeProtocols) {
  testing::HttpResponse meta = Send(Viewer(), "GET", "/api/model-configs/meta");
  ASSERT_EQ(meta.status, 200);
  EXPECT_EQ(meta.body,
            R"({"protocols":[{"id":"openai-chatcompletions","label":"OpenAI Chat Completions"},)"
            R"({"id":"openai-responses","label":"OpenAI Responses"},)"
            R"({"id":"anthropic-messages","label":"Anthropic Messages"}]})"
            "\n");
  EXPECT_EQ(Send(*Anonymous(), "POST", "/api/model-configs/meta").status, 401);
  EXPECT_EQ(Send(Viewer(), "POST", "/api/model-configs/meta").status, 405);
}

TEST_F(ModelConfigsTest, CreateSealsTheKeyAndNeverShowsIt) {
  json::value made = Create(
      R"({"name":" Main ","protocol":"openai-chatcompletions","base_url":" https://llm.example/v1 ",)"
      R"("model":" gpt ","api_key":"sk-secret-1","headers":{"X-B":"2","X-A":"1"}})");
  EXPECT_THAT(std::string(made.at("uid").get_string()), MatchesRegex("mc-[0-9]{19}"));
  EXPECT_EQ(made.at("name"), "Main");
  EXPECT_EQ(made.at("base_url"), "https://llm.example/v1");
  EXPECT_EQ(made.at("model"), "gpt");
  EXPECT_EQ(made.at("has_api_key"), true);
  EXPECT_EQ(made.at("api_key_masked"), "********");
  EXPECT_EQ(made.at("headers_json"), R"({"X-A":"1","X-B":"2"})");
  EXPECT_EQ(made.at("is_default"), false);
  // The view's keys in sorted order, and nothing more.
  std::vector<std::string> keys;
  for (const auto& kv : made.get_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("api_key_masked", "base_url", "created_at",
                                           "has_api_key", "headers_json", "id", "is_default",
                                           "model", "name", "protocol", "uid", "updated_at"));

  const std::string uid(made.at("uid").get_string());
  auto stored = store_->settings().GetModelConfigByUID(uid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(stored->api_key_encrypted, ::testing::StartsWith("v1:"));
  EXPECT_THAT(stored->api_key_encrypted, ::testing::Not(HasSubstr("sk-secret-1")));
  EXPECT_EQ(api_->decryptSecret(stored->api_key_encrypted).value(), "sk-secret-1");
  EXPECT_THAT(Send(Admin(), "GET", "/api/model-configs").body,
              ::testing::Not(HasSubstr("sk-secret")));

  testing::HttpResponse dup = Send(Admin(), "POST", "/api/model-configs",
                                   R"({"uid":")" + uid +
                                       R"(","name":"n","protocol":"anthropic-messages",)"
                                       R"("base_url":"http://x"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_THAT(ErrorOf(dup), HasSubstr("UNIQUE constraint failed"));
}

TEST_F(ModelConfigsTest, ReplaceKeepsOrClearsKeyHeadersAndDefault) {
  const std::string base = R"("name":"A","protocol":"anthropic-messages","base_url":"http://a")";
  json::value a = Create(R"({"uid":" cfg-a ",)" + base +
                         R"(,"api_key":"k1","headers_json":"{\"X-T\":\"t\"}","is_default":true})");
  ASSERT_EQ(a.at("uid"), "cfg-a");
  EXPECT_EQ(a.at("is_default"), true);

  // No api_key, no headers, no is_default: key and headers kept, default cleared.
  json::value kept = Replace("cfg-a", "{" + base + R"(,"uid":"renamed"})");
  EXPECT_EQ(kept.at("uid"), "cfg-a");
  EXPECT_EQ(kept.at("has_api_key"), true);
  EXPECT_EQ(kept.at("headers_json"), R"({"X-T":"t"})");
  EXPECT_EQ(kept.at("is_default"), false);
  EXPECT_EQ(Replace("cfg-a", "{" + base + R"(,"api_key":null})").at("has_api_key"), true);

  json::value cleared = Replace("cfg-a", "{" + base + R"(,"api_key":"  ","headers":{}})");
  EXPECT_EQ(cleared.at("has_api_key"), false);
  EXPECT_EQ(cleared.at("api_key_masked"), "");
  EXPECT_EQ(cleared.at("headers_json"), "{}");
  EXPECT_EQ(store_->settings().GetModelConfigByUID("cfg-a")->api_key_encrypted, "");

  // headers_json wins over headers and is stored unvalidated.
  json::value raw =
      Replace("cfg-a", "{" + base + R"(,"headers_json":"not json","headers":{"X":"y"}})");
  EXPECT_EQ(raw.at("headers_json"), "not json");

  // Only one default; the default lists first even when older.
  Create(R"({"uid":"cfg-b","name":"B","protocol":"openai-responses","base_url":"http://b",)"
         R"("is_default":true})");
  Replace("cfg-a", "{" + base + R"(,"is_default":true})");
  Create(R"({"uid":"cfg-c","name":"C","protocol":"openai-responses","base_url":"http://c"})");
  EXPECT_THAT(ListedUIDs(Admin()), ::testing::ElementsAre("cfg-a", "cfg-c", "cfg-b"));
  EXPECT_EQ(Send(Admin(), "POST", "/api/model-configs/cfg-b/default").body, "{\"ok\":true}\n");
  EXPECT_FALSE(store_->settings().GetModelConfigByUID("cfg-a")->is_default);
  EXPECT_EQ(ListedUIDs(Admin()).front(), "cfg-b");

  Replace("cfg-a", "{" + base + R"(,"api_key":"k2"})");
  EXPECT_EQ(Send(Admin(), "DELETE", "/api/model-configs/cfg-a/api-key").body, "{\"ok\":true}\n");
  EXPECT_EQ(store_->settings().GetModelConfigByUID("cfg-a")->api_key_encrypted, "");
  EXPECT_EQ(Send(Admin(), "DELETE", "/api/model-configs/cfg-a").body, "{\"ok\":true}\n");
  EXPECT_EQ(Send(Admin(), "DELETE", "/api/model-configs/cfg-a").status, 404);
}

TEST_F(ModelConfigsTest, ViewUsersReadTheListWithHeaderValuesMasked) {
  Create(R"({"uid":"h1","name":"H","protocol":"openai-chatcompletions","base_url":"http://h",)"
         R"("headers":{"X-Org":"org-secret","X-Tenant":"t-1"},"api_key":"k"})");
  Create(R"({"uid":"h2","name":"H2","protocol":"openai-chatcompletions","base_url":"http://h",)"
         R"("headers_json":"token=hunter2"})");
  Create(R"({"uid":"h3","name":"H3","protocol":"openai-chatcompletions","base_url":"http://h"})");
  auto headersOf = [&](testing::HttpClient& c) {
    std::map<std::string, std::string> out;
    const json::value list = Body(Send(c, "GET", "/api/model-configs"));
    for (const auto& m : list.get_array()) {
      out[std::string(m.at("uid").get_string())] = m.at("headers_json").get_string();
    }
    return out;
  };
  auto viewer = headersOf(Viewer());
  EXPECT_EQ(viewer["h1"], R"({"X-Org":"******","X-Tenant":"******"})");
  EXPECT_EQ(viewer["h2"], "******");
  EXPECT_EQ(viewer["h3"], "{}");
  auto admin = headersOf(Admin());
  EXPECT_EQ(admin["h1"], R"({"X-Org":"org-secret","X-Tenant":"t-1"})");
  EXPECT_EQ(admin["h2"], "token=hunter2");

  // Every other route is for administrators.
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/model-configs"},
                                                        {"PUT", "/api/model-configs/h1"},
                                                        {"DELETE", "/api/model-configs/h1"},
                                                        {"POST", "/api/model-configs/h1/default"},
                                                        {"DELETE", "/api/model-configs/h1/api-key"},
                                                        {"GET", "/api/model-configs/h1"},
                                                        {"POST", "/api/model-configs/test"},
                                                        {"GET", "/api/model-configs/"}}) {
    testing::HttpResponse r = Send(Viewer(), method, target, "{}");
    EXPECT_EQ(r.status, 403) << method << " " << target;
    EXPECT_EQ(ErrorOf(r), "Admin role required") << method << " " << target;
    EXPECT_EQ(Send(*Anonymous(), method, target, "{}").status, 401) << method << " " << target;
  }
}

TEST_F(ModelConfigsTest, RefusalsAndPaths) {
  Create(R"({"uid":"meta","name":"M","protocol":"openai-responses","base_url":"http://m"})");
  Create(R"({"uid":"a b","name":"S","protocol":"openai-responses","base_url":"http://s"})");
  const std::string ok = R"("name":"n","protocol":"openai-responses","base_url":"http://x")";
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // "" for the plain-text 404
  };
  const Case cases[] = {
      {"POST", "/api/model-configs", R"({"protocol":"openai-responses","base_url":"http://x"})",
       400, "name, protocol and base_url are required"},
      {"POST", "/api/model-configs", R"({"name":"n","protocol":"  ","base_url":"http://x"})", 400,
       "name, protocol and base_url are required"},
      {"POST", "/api/model-configs", R"({"name":"n","protocol":"OpenAI-Responses","base_url":"x"})",
       400, "unsupported model protocol"},
      {"POST", "/api/model-configs", R"({"name":"n","protocol":"grpc","base_url":"x"})", 400,
       "unsupported model protocol"},
      {"POST", "/api/model-configs",
       R"({"name":"n","protocol":"openai-responses ","base_url":"x"})", 400,
       "unsupported model protocol"},
      {"PUT", "/api/model-configs/a%20b",
       R"({"name":"n","protocol":" openai-responses","base_url":"x"})", 400,
       "unsupported model protocol"},
      {"POST", "/api/model-configs", "{" + ok + R"(,"api_key":5})", 400, "invalid json"},
      {"POST", "/api/model-configs", "{" + ok + R"(,"headers":{"X":1}})", 400, "invalid json"},
      {"POST", "/api/model-configs", "{" + ok + R"(,"headers":"X: 1"})", 400, "invalid json"},
      {"POST", "/api/model-configs", "{" + ok + R"(,"is_default":"yes"})", 400, "invalid json"},
      {"POST", "/api/model-configs", "{" + ok + R"(,"headers_json":{}})", 400, "invalid json"},
      {"POST", "/api/model-configs", "nope", 400, "invalid json"},
      {"PATCH", "/api/model-configs", "{}", 405, "method not allowed"},
      {"GET", "/api/model-configs/", "", 404, ""},
      {"GET", "/api/model-configs//default", "", 404, ""},
      {"PUT", "/api/model-configs/%zz", "{}", 400, "invalid model config uid"},
      {"PUT", "/api/model-configs/missing", "{" + ok + "}", 404, "not found"},
      {"PUT", "/api/model-configs/a%20b", "{" + ok + R"(,"protocol":"x"})", 400,
       "unsupported model protocol"},
      {"GET", "/api/model-configs/a%20b", "", 405, "method not allowed"},
      {"POST", "/api/model-configs/missing/default", "", 404, "not found"},
      {"DELETE", "/api/model-configs/missing/api-key", "", 404, "not found"},
      {"DELETE", "/api/model-configs/meta/default", "", 405, "method not allowed"},
      {"POST", "/api/model-configs/meta/api-key", "", 405, "method not allowed"},
      {"GET", "/api/model-configs/meta/default", "", 405, "method not allowed"},
      {"POST", "/api/model-configs/meta/other", "", 404, ""},
      {"POST", "/api/model-configs/meta/default/extra", "", 200, "<no error: {\"ok\":true}\n>"},
      // The exact route owns these paths: a configuration named "meta" is
      // reached only through its actions.
      {"PUT", "/api/model-configs/meta", "{" + ok + "}", 405, "method not allowed"},
      {"DELETE", "/api/model-configs/meta", "", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Send(Admin(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    } else {
      EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.target << " " << c.body;
    }
  }
  EXPECT_THAT(ListedUIDs(Admin()), ::testing::Contains("meta"));
  EXPECT_EQ(Send(Admin(), "PUT", "/api/model-configs/a%20b", "{" + ok + "}").status, 200);
}

// A login in the base URL would be shown to every reader of the list: create
// and replace refuse it and store nothing; an "@" after the host is no login.
TEST_F(ModelConfigsTest, BaseURLWithALoginIsRefusedAndNothingStored) {
  Create(R"({"uid":"kept","name":"K","protocol":"openai-responses","base_url":"http://kept"})");
  const std::string refused[] = {"http://u:pw-Zq7@host/", "https://u@host/v1",
                                 "http://:pw-Zq7@host", "http://u:pw-Zq7@bad host/"};
  for (const std::string& url : refused) {
    const std::string body = json::Write(
        json::object{{"name", "n"}, {"protocol", "openai-responses"}, {"base_url", url}});
    for (const auto& [method, target] :
         {std::pair<std::string, std::string>{"POST", "/api/model-configs"},
          {"PUT", "/api/model-configs/kept"}}) {
      testing::HttpResponse r = Send(Admin(), method, target, body);
      EXPECT_EQ(r.status, 400) << method << " " << url;
      EXPECT_EQ(ErrorOf(r), "base_url must not carry user info") << method << " " << url;
    }
  }
  const testing::HttpResponse list = Send(Viewer(), "GET", "/api/model-configs");
  EXPECT_EQ(ListedUIDs(Admin()), std::vector<std::string>{"kept"});
  EXPECT_THAT(list.body, HasSubstr(R"("base_url":"http://kept")"));
  EXPECT_THAT(list.body, ::testing::Not(HasSubstr("pw-Zq7")));
  EXPECT_EQ(
      Replace("kept", R"({"name":"K","protocol":"openai-responses","base_url":"http://h/a@b"})")
          .at("base_url")
          .get_string(),
      "http://h/a@b");
}

}  // namespace
}  // namespace tarsen::api
