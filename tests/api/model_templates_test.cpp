/*
 * Tests the model template routes and the planner catalog over HTTP against the fixture's server.
 * Requests go through Send(), which picks the project by header, and replies are read by Body() or
 * ErrorOf(); Create() adds a template and returns the id that later paths are built from. The
 * tests cover how templates join the built-in catalog, how projects are kept apart, which refusal
 * wins when several apply, and how quantizations live and die with their template. Several replies
 * are compared byte for byte, including the closing newline.
 */
#include "api/model_templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"
#include "server_fixture.hpp"

namespace tarsen::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has to equal the uid in the body that MakeOtherProject() posts; requests naming it before that
// call would address a project that does not exist.
constexpr std::string_view kOtherProject = "team-b";

class ModelTemplatesTest : public ApiServerTest {
 protected:
  // Without a project the header is left out, and the server falls back to a project of its own
  // choice. A transport failure is recorded but does not stop the test: the caller gets a default
  // response and its own checks go on. The error text is evaluated only when the check fails, so
  // reading r.error() there is valid.
  testing::HttpResponse Send(testing::HttpClient& c, std::string method, std::string target,
                             std::string body = "", std::string_view project = "") {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (!project.empty()) headers.emplace_back("X-Tarsen-Project-Uid", std::string(project));
    auto r = c.Do({std::move(method), std::move(target), std::move(body), headers});
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : testing::HttpResponse{};
  }
  json::value Body(const testing::HttpResponse& r) {
    auto v = json::DecodeFirst(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v ? *v : json::value();
  }
  // A body without an error field comes back as a marker holding the whole body, so a failed
  // comparison shows what the server really sent.
  std::string ErrorOf(const testing::HttpResponse& r) {
    json::value v = Body(r);
    if (!v.is_object() || !v.get_object().contains("error")) return "<no error: " + r.body + ">";
    return std::string(v.get_object().at("error").get_string());
  }
  // Returns 0 after a refused creation. The failure is recorded without ending the test, so paths
  // built from the id then point at template 0.
  int64_t Create(std::string body, std::string_view project = "") {
    testing::HttpResponse r = Send(Admin(), "POST", "/api/model-templates", body, project);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? Body(r).at("id").to_number<int64_t>() : 0;
  }
  // ASSERT_EQ leaves just this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void MakeOtherProject() {
    testing::HttpResponse r =
        Send(Admin(), "POST", "/api/projects", R"({"uid":"team-b","name":"Team B"})");
    ASSERT_EQ(r.status, 201) << r.body;
  }
};

// The expected catalog without its final newline. Keys stand in alphabetical order at each level
// and there is no white space, because the reply is compared as text: a reordered key or a number
// written differently breaks the tests even if the JSON means the same. It holds four GPUs and
// three models, and the defaults name the first of each.
const std::string kBuiltinCatalog =
    R"({"defaults":{"concurrency":8,"context_tokens":32768,"gpu":"NVIDIA H100","kv_dtype":"fp16",)"
    R"("model":"Qwen2.5-32B-Instruct","quantization":"bf16","reserve_ratio":0.15},)"
    R"("gpus":[{"bandwidth_gbps":3350,"compute_capability":"9.0","memory_gb":80,)"
    R"("name":"NVIDIA H100","quantization_support":["fp16","bf16","int8","fp8"],)"
    R"("series":"Hopper","tflops_fp16":989,"tflops_int8":1979,"vendor":"NVIDIA"},)"
    R"({"bandwidth_gbps":2039,"compute_capability":"8.0","memory_gb":80,"name":"NVIDIA A100",)"
    R"("quantization_support":["fp16","bf16","int8"],"series":"Ampere","tflops_fp16":312,)"
    R"("tflops_int8":624,"vendor":"NVIDIA"},)"
    R"({"bandwidth_gbps":864,"compute_capability":"8.9","memory_gb":48,"name":"NVIDIA L40S",)"
    R"("quantization_support":["fp16","bf16","int8","fp8"],"series":"Ada","tflops_fp16":362,)"
    R"("tflops_int8":733,"vendor":"NVIDIA"},)"
    R"({"bandwidth_gbps":1600,"compute_capability":"NPU","memory_gb":64,"name":"Ascend 910B",)"
    R"("quantization_support":["fp16","bf16","int8"],"series":"Ascend","tflops_fp16":320,)"
    R"("tflops_int8":640,"vendor":"Huawei"}],)"
    R"("models":[{"context_tokens":32768,"hidden_size":5120,"kv_heads":8,"layers":64,)"
    R"("name":"Qwen2.5-32B-Instruct","parameters_b":32,"precision":"bf16","provider":"Alibaba"},)"
    R"({"context_tokens":32768,"hidden_size":8192,"kv_heads":8,"layers":80,)"
    R"("name":"Qwen2.5-72B-Instruct","parameters_b":72,"precision":"bf16","provider":"Alibaba"},)"
    R"({"context_tokens":131072,"hidden_size":8192,"kv_heads":8,"layers":80,)"
    R"("name":"Llama-3.1-70B-Instruct","parameters_b":70,"precision":"bf16","provider":"Meta"}]})";

TEST_F(ModelTemplatesTest, EmptyProjectAndTheBuiltInCatalog) {
  EXPECT_EQ(Send(Viewer(), "GET", "/api/model-templates").body, "[]\n");
  testing::HttpResponse catalog = Send(Viewer(), "GET", "/api/planner/catalog");
  ASSERT_EQ(catalog.status, 200);
  EXPECT_EQ(catalog.body, kBuiltinCatalog + "\n");

  EXPECT_EQ(Send(*Anonymous(), "GET", "/api/planner/catalog").status, 401);
  EXPECT_EQ(Send(*Anonymous(), "POST", "/api/model-templates", "{}").status, 401);
  EXPECT_EQ(Send(Admin(), "POST", "/api/planner/catalog").status, 405);
  EXPECT_EQ(Send(Admin(), "PUT", "/api/model-templates", "{}").status, 405);
  // An unknown project is answered with 404 even for the catalog, whose built-in part does not
  // depend on the project.
  testing::HttpResponse gone = Send(Admin(), "GET", "/api/planner/catalog", "", "no-such");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(ErrorOf(gone), "not found");
  EXPECT_EQ(Send(Admin(), "GET", "/api/model-templates", "", "no-such").status, 404);
}

TEST_F(ModelTemplatesTest, TemplatesJoinTheCatalogNewestFirst) {
  // The spaces around the name are there to be trimmed. Family and description are stored with the
  // template but must not show up in its catalog entry below.
  Create(R"({"name":" Tiny-7.5B ","provider":"Lab","parameters_b":7.5,"precision":"fp16",)"
         R"("context_tokens":8192,"hidden_size":4096,"layers":32,"kv_heads":4,"family":"F",)"
         R"("description":"not in the catalog"})");
  Create(R"({"name":"Qwen2.5-32B-Instruct","parameters_b":32})");  // same name as a built-in

  testing::HttpResponse list = Send(Viewer(), "GET", "/api/model-templates");
  const json::value templates = Body(list);
  ASSERT_EQ(templates.get_array().size(), 2u);
  EXPECT_EQ(templates.get_array()[0].at("name"), "Qwen2.5-32B-Instruct");
  EXPECT_EQ(templates.get_array()[1].at("name"), "Tiny-7.5B");
  // A template without quantizations leaves the key out; it does not send an empty list.
  EXPECT_FALSE(templates.get_array()[1].get_object().contains("quantizations"));

  const json::value catalog = Body(Send(Viewer(), "GET", "/api/planner/catalog"));
  const json::array& models = catalog.at("models").get_array();
  // Three built-in models plus two templates make five. The built-in ones come first, so the
  // templates sit at index 3 and 4, the newer one at 3.
  ASSERT_EQ(models.size(), 5u);
  // The template neither replaces the built-in model of the same name nor borrows its values:
  // fields that were not sent appear as 0 or an empty string.
  EXPECT_EQ(json::Write(models[3]),
            R"({"context_tokens":0,"hidden_size":0,"kv_heads":0,"layers":0,)"
            R"("name":"Qwen2.5-32B-Instruct","parameters_b":32,"precision":"","provider":""})");
  EXPECT_EQ(json::Write(models[4]),
            R"({"context_tokens":8192,"hidden_size":4096,"kv_heads":4,"layers":32,)"
            R"("name":"Tiny-7.5B","parameters_b":7.5,"precision":"fp16","provider":"Lab"})");

  // Another project sees none of them.
  ASSERT_NO_FATAL_FAILURE(MakeOtherProject());
  EXPECT_EQ(Send(Admin(), "GET", "/api/model-templates", "", kOtherProject).body, "[]\n");
  EXPECT_EQ(Send(Admin(), "GET", "/api/planner/catalog", "", kOtherProject).body,
            kBuiltinCatalog + "\n");
}

TEST_F(ModelTemplatesTest, NamesAreUniquePerProjectAndPatchReplacesTheWholeRecord) {
  // The body also carries an id, a project, quantizations and a creation time. Creation accepts
  // such fields without an error; the check on project_id further down shows that the sent project
  // is not used.
  int64_t id = Create(R"({"name":"M","provider":"P","parameters_b":1.5,"layers":4,)"
                      R"("repository_url":"https://hub/m","id":777,"project_id":999,)"
                      R"("quantizations":[{"name":"q"}],"created_at":"2020-01-01T00:00:00Z"})");
  // The name is trimmed before it is stored, so " M " collides with "M". The refusal comes from
  // the database constraint and reaches the client as a 400 with the database's text.
  testing::HttpResponse dup = Send(Admin(), "POST", "/api/model-templates", R"({"name":" M "})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_THAT(ErrorOf(dup), HasSubstr("UNIQUE constraint failed"));
  ASSERT_NO_FATAL_FAILURE(MakeOtherProject());
  int64_t other = Create(R"({"name":"M"})", kOtherProject);

  // Only the name is sent, so the fields set at creation fall back to their empty values:
  // parameters_b goes from 1.5 to 0 and layers from 4 to 0. A client has to send the full record
  // to keep them.
  testing::HttpResponse patched =
      Send(Admin(), "PATCH", "/api/model-templates/" + std::to_string(id), R"({"name":"M2"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  json::value t = Body(patched);
  EXPECT_EQ(t.at("name"), "M2");
  EXPECT_EQ(t.at("provider"), "");
  EXPECT_EQ(t.at("parameters_b"), 0);
  EXPECT_EQ(t.at("layers"), 0);
  EXPECT_EQ(t.at("repository_url"), "");
  EXPECT_EQ(t.at("id"), id);
  EXPECT_NE(t.at("project_id"), 999);

  // A template of another project is out of reach and stays as it was.
  testing::HttpResponse foreign = Send(
      Admin(), "PATCH", "/api/model-templates/" + std::to_string(other), R"({"name":"hijacked"})");
  // For a template that cannot be reached, PATCH answers 400 and DELETE answers 404. Clients see
  // both codes, so the difference is pinned here.
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(ErrorOf(foreign), "not found");
  EXPECT_EQ(Body(Send(Admin(), "GET", "/api/model-templates", "", kOtherProject))
                .get_array()[0]
                .at("name"),
            "M");
  EXPECT_EQ(Send(Admin(), "DELETE", "/api/model-templates/" + std::to_string(other)).status, 404);
}

TEST_F(ModelTemplatesTest, RefusalsInTheirOrder) {
  int64_t id = Create(R"({"name":"base"})");
  const std::string one = "/api/model-templates/" + std::to_string(id);
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // "" for the plain-text 404
  };
  // A value of the wrong type counts as invalid json even in well-formed text: "7" for a number,
  // 1.5 for a whole number. The id with twenty nines is beyond the 64-bit maximum of
  // 9223372036854775807 and is refused like "abc". The template is looked up before the
  // quantization id is parsed: an empty id gives 400 under the existing template but 404 under
  // 424242. The id is parsed before the method is judged, so GET on "x" gives 400 and GET on 1
  // gives 405.
  const Case cases[] = {
      {"POST", "/api/model-templates", R"({"name":"   "})", 400, "name is required"},
      {"POST", "/api/model-templates", R"({})", 400, "name is required"},
      {"POST", "/api/model-templates", R"({"name":"x","parameters_b":"7"})", 400, "invalid json"},
      {"POST", "/api/model-templates", R"({"name":"x","layers":1.5})", 400, "invalid json"},
      {"POST", "/api/model-templates", R"({"name":"x","quantizations":{}})", 400, "invalid json"},
      {"POST", "/api/model-templates", R"({"name":7})", 400, "invalid json"},
      {"POST", "/api/model-templates", "[]", 400, "invalid json"},
      {"PATCH", one, "{", 400, "invalid json"},
      {"GET", one, "", 405, "method not allowed"},
      {"PUT", one, "{}", 405, "method not allowed"},
      {"GET", "/api/model-templates/", "", 404, ""},
      {"GET", "/api/model-templates/abc", "", 400, "invalid model template id"},
      {"GET", "/api/model-templates/99999999999999999999", "", 400, "invalid model template id"},
      {"GET", one + "/other", "", 404, ""},
      {"GET", "/api/model-templates/424242/quantizations", "", 404, "not found"},
      {"GET", one + "/quantizations/", "", 400, "invalid quantization id"},
      {"GET", "/api/model-templates/424242/quantizations/", "", 404, "not found"},
      {"GET", one + "/quantizations/x", "", 400, "invalid quantization id"},
      {"GET", one + "/quantizations/1", "", 405, "method not allowed"},
      {"DELETE", one + "/quantizations/1", "", 404, "not found"},
      {"PATCH", one + "/quantizations/1", R"({"name":"q"})", 400, "not found"},
      {"POST", one + "/quantizations", R"({"name":"q","bits":"4"})", 400, "invalid json"},
      {"POST", one + "/quantizations", R"({"name":""})", 400, "name is required"},
      {"PUT", one + "/quantizations", "{}", 405, "method not allowed"},
  };
  // The cases share one template and none of them may change it or add a quantization, since later
  // rows rely on it being there and on quantization 1 being absent.
  for (const Case& c : cases) {
    testing::HttpResponse r = Send(Admin(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    } else {
      EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.target << " " << c.body;
    }
  }

  // A View user reads lists only; every single-template route is for
  // administrators, even one that has no read.
  EXPECT_EQ(Send(Viewer(), "GET", one + "/quantizations").status, 200);
  // The role is tested before the rest: a viewer gets 403 where an administrator would get 405 for
  // GET on a template or 400 for the quantization id "x".
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/model-templates"},
                                                        {"GET", one},
                                                        {"PATCH", one},
                                                        {"DELETE", one},
                                                        {"POST", one + "/quantizations"},
                                                        {"GET", one + "/quantizations/1"},
                                                        {"PATCH", one + "/quantizations/x"}}) {
    testing::HttpResponse r = Send(Viewer(), method, target, R"({"name":"v"})");
    EXPECT_EQ(r.status, 403) << method << " " << target;
    EXPECT_EQ(ErrorOf(r), "Admin role required") << method << " " << target;
  }
}

TEST_F(ModelTemplatesTest, QuantizationsByBitsThenNameAndGoneWithTheirTemplate) {
  int64_t id = Create(R"({"name":"base"})");
  const std::string q = "/api/model-templates/" + std::to_string(id) + "/quantizations";
  // Posted in an order that differs from the expected one, so insertion order cannot pass for
  // sorting: the two 4-bit entries come first, by name, then the 8-bit one.
  for (const char* body : {R"({"name":"int8","bits":8,"method":"gptq"})",
                           R"({"name":"b-int4","bits":4})", R"({"name":"a-int4","bits":4})"}) {
    EXPECT_EQ(Send(Admin(), "POST", q, body).status, 201) << body;
  }
  testing::HttpResponse dup = Send(Admin(), "POST", q, R"({"name":"int8","bits":8})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_THAT(ErrorOf(dup), HasSubstr("UNIQUE constraint failed"));

  const json::value listed = Body(Send(Viewer(), "GET", q));
  std::vector<std::string> names;
  for (const auto& e : listed.get_array()) names.emplace_back(e.at("name").get_string());
  EXPECT_THAT(names, ::testing::ElementsAre("a-int4", "b-int4", "int8"));
  // Index 2 is int8, the entry created with a method, which the PATCH below must clear.
  const int64_t qid = listed.get_array()[2].at("id").to_number<int64_t>();

  testing::HttpResponse patched =
      Send(Admin(), "PATCH", q + "/" + std::to_string(qid), R"({"name":"int8-awq","bits":8})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Body(patched).at("method"), "");  // unsent fields are cleared
  EXPECT_EQ(Body(patched).at("template_id"), id);

  // The template carries its quantizations; deleting it takes them along.
  const json::value templates = Body(Send(Admin(), "GET", "/api/model-templates"));
  // Still three, since the PATCH renamed an entry and the duplicate was refused.
  EXPECT_EQ(templates.get_array()[0].at("quantizations").get_array().size(), 3u);
  EXPECT_EQ(Send(Admin(), "DELETE", q + "/" + std::to_string(qid)).body, "{\"ok\":true}\n");
  // A repeated delete is reported as missing, not as another success.
  EXPECT_EQ(Send(Admin(), "DELETE", q + "/" + std::to_string(qid)).status, 404);
  EXPECT_EQ(Send(Admin(), "DELETE", "/api/model-templates/" + std::to_string(id)).body,
            "{\"ok\":true}\n");
  // Once the template is gone its quantization list is a 404, not an empty list.
  testing::HttpResponse after = Send(Admin(), "GET", q);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(ErrorOf(after), "not found");
  EXPECT_EQ(Send(Admin(), "GET", "/api/model-templates").body, "[]\n");
}

}  // namespace
}  // namespace tarsen::api
