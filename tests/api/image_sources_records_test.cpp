// The image source records (views, secrets, change rules, routing) and the
// project's image and build records, through the in-process server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/server.hpp"
#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/images.hpp"
#include "store/projects.hpp"

namespace tarsen::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the image source, image and image build routes over HTTP and compares the replies with
// the rows in the store behind them. The helpers send a request, decode the reply and hand back
// plain JSON objects, so a test can create a record, change it and read it both ways. A reply that
// is not JSON becomes a marked string here, which makes a later comparison fail with the raw body
// in its message. Fixture helpers check the status of the calls that must succeed; the error
// tables check status and text themselves.
json::value Body(const testing::HttpResponse& r) {
  auto v = json::DecodeFirst(r.body);
  return v ? *v : json::value("<not json> " + r.body);
}

// Returns a marked text when there is no "error" member, so a mismatch shows the body that came
// instead. A non-string error member would throw from as_string.
std::string ErrorOf(const testing::HttpResponse& r) {
  json::value v = Body(r);
  if (!v.is_object() || !v.as_object().contains("error")) return "<no error> " + r.body;
  return std::string(v.as_object().at("error").as_string());
}

class ImageRecordsTest : public ApiServerTest {
 protected:
  // Sends one request as the given client. The project header is added only when a project is
  // named; without it the server falls back to the default project, which the later tests rely on.
  testing::HttpResponse Call(testing::HttpClient& c, const std::string& method,
                             const std::string& path, const std::string& body = "",
                             const std::string& project = "") {
    testing::HttpRequestSpec spec{method, path, body, {{"Content-Type", "application/json"}}};
    if (!project.empty()) spec.headers.emplace_back("X-Tarsen-Project-Uid", project);
    auto r = c.Do(spec);
    EXPECT_TRUE(r.has_value()) << method << " " << path;
    // A transport failure is already recorded above. The empty response lets the caller run on and
    // fail on its status check instead of reading a missing value.
    return r ? *r : testing::HttpResponse{};
  }

  // Creates a source as admin and returns the view from the reply. After a failed create the
  // object has no "id", so the usual .at("id") on the result throws and ends the test there.
  json::object CreateSource(const json::object& body) {
    auto r = Call(Admin(), "POST", "/api/image-sources", json::Write(body));
    EXPECT_EQ(r.status, 201) << r.body;
    json::value v = Body(r);
    return v.is_object() ? v.as_object() : json::object{};
  }

  // Replaces the source's fields with the body and returns the new view. The body must hold the
  // full record, because plain fields left out are cleared and only the secrets have a keep rule.
  json::object Patch(int64_t id, const json::object& body) {
    auto r = Call(Admin(), "PATCH", "/api/image-sources/" + std::to_string(id), json::Write(body));
    EXPECT_EQ(r.status, 200) << r.body;
    json::value v = Body(r);
    return v.is_object() ? v.as_object() : json::object{};
  }

  // Reads the row straight from the store. This is how the tests see the sealed secrets, since the
  // HTTP view shows only a mask and a flag for them.
  store::ImageSource Stored(int64_t id) {
    auto s = store_->images().GetImageSource(id);
    EXPECT_TRUE(s.has_value());
    return s ? *s : store::ImageSource{};
  }

  // Builds a catalog row with only the repository and tag set; the other fields keep their
  // defaults, such as the empty digest checked in the catalog test.
  static store::ImageCatalogItem Item(std::string repo, std::string tag) {
    store::ImageCatalogItem i;
    i.repository = std::move(repo);
    i.tag = std::move(tag);
    return i;
  }
};

TEST_F(ImageRecordsTest, SourceViewMasksSecretsAndNormalisesFields) {
  json::object view = CreateSource({{"name", " hub "},
                                    {"provider", " AWS "},
                                    {"registry_url", " https://r.example.com/// "},
                                    {"auth_type", " Basic "},
                                    {"username", " robot "},
                                    {"password", "pa55"},
                                    {"bearer_token", "tok-123"},
                                    {"tls_skip_verify", true}});
  // The full key list is compared, not just the expected members, so a new field that exposed a
  // sealed or plain secret would fail here. The order is part of the check as well.
  std::vector<std::string> keys;
  for (const auto& kv : view) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("auth_type", "bearer_token_masked", "created_at",
                                "has_bearer_token", "has_password", "id", "last_sync_at",
                                "last_sync_error", "name", "password_masked", "provider",
                                "registry_url", "tls_skip_verify", "updated_at", "username"));
  EXPECT_EQ(view.at("name"), "hub");
  EXPECT_EQ(view.at("provider"), "aws");
  // Surrounding spaces and all three trailing slashes are gone, so a path can be appended without
  // a double slash.
  EXPECT_EQ(view.at("registry_url"), "https://r.example.com");
  EXPECT_EQ(view.at("auth_type"), "basic");
  EXPECT_EQ(view.at("username"), "robot");
  EXPECT_EQ(view.at("tls_skip_verify"), true);
  EXPECT_EQ(view.at("has_password"), true);
  // The mask has a fixed length: the four-character password and the seven-character token give
  // the same eight stars.
  EXPECT_EQ(view.at("password_masked"), "********");
  EXPECT_EQ(view.at("has_bearer_token"), true);
  EXPECT_EQ(view.at("bearer_token_masked"), "********");
  EXPECT_TRUE(view.at("last_sync_at").is_null());
  EXPECT_EQ(view.at("last_sync_error"), "");

  store::ImageSource row = Stored(view.at("id").as_int64());
  EXPECT_FALSE(row.password_encrypted.empty());
  // Being non-empty is not enough, as a plain copy would pass that; the stored text must not
  // contain the secret either.
  EXPECT_THAT(row.password_encrypted, Not(HasSubstr("pa55")));
  EXPECT_THAT(row.bearer_token_encrypted, Not(HasSubstr("tok-123")));
  // Opening the sealed value again proves that the secret survives the round trip and was not
  // merely masked or hashed before storage.
  auto opened = api_->decryptSecret(row.password_encrypted);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, "pa55");

  // The list is a second way out for secrets and is open to viewers, so its raw body is searched
  // rather than single fields.
  auto list = Call(Viewer(), "GET", "/api/image-sources");
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, Not(HasSubstr("pa55")));
  EXPECT_THAT(list.body, Not(HasSubstr("tok-123")));

  struct Case {
    std::string in, want;
  };
  // Known providers are trimmed and lowercased, while an unknown or blank one becomes "custom"
  // instead of an error: "quay" is stored as "custom".
  const Case providers[] = {
      {"Harbor", "harbor"}, {"quay", "custom"}, {"", "custom"}, {" tencent", "tencent"}};
  // Source names are unique in the store, so each row needs its own name: p0, p1 and so on.
  int n = 0;
  for (const Case& c : providers) {
    json::object v = CreateSource(
        {{"name", "p" + std::to_string(n++)}, {"provider", c.in}, {"registry_url", "http://r"}});
    EXPECT_EQ(v.at("provider"), json::value(c.want)) << c.in;
    EXPECT_EQ(v.at("auth_type"), "none") << "blank auth type";
  }
}

TEST_F(ImageRecordsTest, PatchKeepsOrReplacesEachSecretAndLeavesTheCatalog) {
  json::object base{{"name", "hub"},          {"registry_url", "http://r"}, {"auth_type", "basic"},
                    {"username", "robot"},    {"password", "pw"},           {"bearer_token", "tok"},
                    {"tls_skip_verify", true}};
  int64_t id = CreateSource(base).at("id").as_int64();
  // The catalog is filled through the store, so no registry has to answer. The snapshot below is
  // taken afterwards and therefore includes the sync fields this call leaves.
  ASSERT_TRUE(store_->images().ReplaceImageCatalog(id, {Item("lib/a", "1")}, ""));
  store::ImageSource before = Stored(id);

  // Without the secret keys both sealed values stay as they are.
  json::object keep = base;
  keep.erase("password");
  keep.erase("bearer_token");
  keep["name"] = "hub2";
  json::object v = Patch(id, keep);
  EXPECT_EQ(v.at("name"), "hub2");
  EXPECT_EQ(v.at("has_password"), true);
  EXPECT_EQ(v.at("has_bearer_token"), true);
  store::ImageSource kept = Stored(id);
  // The sealed text itself is compared, not just the has_password flag, so opening and sealing the
  // same password again would show as a change if it gave new text.
  EXPECT_EQ(kept.password_encrypted, before.password_encrypted);
  EXPECT_EQ(kept.bearer_token_encrypted, before.bearer_token_encrypted);
  EXPECT_EQ(kept.last_sync_at, before.last_sync_at) << "a change keeps the sync fields";
  EXPECT_EQ(store_->images().ListImageCatalog(id)->size(), 1u);

  // A present "" clears that secret only; a null keeps it.
  json::object clear = keep;
  clear["password"] = "";
  clear["bearer_token"] = nullptr;
  v = Patch(id, clear);
  // The same request tests both rules: the empty password is removed while the null token stays,
  // so one secret's rule cannot leak into the other's.
  EXPECT_EQ(v.at("has_password"), false);
  EXPECT_EQ(v.at("password_masked"), "");
  EXPECT_EQ(v.at("has_bearer_token"), true);

  // Omitted plain fields are cleared; auth none drops both secrets.
  v = Patch(id, {{"name", "hub2"}, {"registry_url", "http://r"}, {"bearer_token", "new"}});
  EXPECT_EQ(v.at("username"), "");
  EXPECT_EQ(v.at("tls_skip_verify"), false);
  EXPECT_EQ(v.at("auth_type"), "none");
  // The request did carry a new token, but it left out auth_type, which then defaults to none.
  // That choice wins over the token sent along with it.
  EXPECT_EQ(v.at("has_bearer_token"), false);
  EXPECT_TRUE(Stored(id).bearer_token_encrypted.empty());
}

TEST_F(ImageRecordsTest, SourceRequestErrors) {
  // This row exists only to hold the name that the duplicate POST and PATCH cases below collide
  // with.
  CreateSource({{"name", "taken"}, {"registry_url", "http://r"}});
  int64_t id = CreateSource({{"name", "other"}, {"registry_url", "http://r"}}).at("id").as_int64();
  std::string one = "/api/image-sources/" + std::to_string(id);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The registry_url " / " counts as missing because trimming and slash removal leave nothing. A
  // wrong type, such as a numeric name, is reported as invalid JSON, not as a missing field. Ids
  // must be whole numbers, so both "x1" and "1.5" are refused before any lookup.
  const Case cases[] = {
      {"POST", "/api/image-sources", "{", 400, "invalid json"},
      {"POST", "/api/image-sources", R"({"name":1})", 400, "invalid json"},
      {"POST", "/api/image-sources", R"({"name":" ","registry_url":"http://r"})", 400,
       "name and registry_url are required"},
      {"POST", "/api/image-sources", R"({"name":"a","registry_url":" / "})", 400,
       "name and registry_url are required"},
      {"POST", "/api/image-sources",
       R"({"name":"a","registry_url":"http://r","auth_type":"token"})", 400,
       "auth_type must be none, basic or bearer"},
      {"POST", "/api/image-sources", R"({"name":"taken","registry_url":"http://r"})", 400,
       "UNIQUE constraint failed"},
      {"PATCH", one, R"({"name":"taken","registry_url":"http://r"})", 400,
       "UNIQUE constraint failed"},
      {"PATCH", one, "[", 400, "invalid json"},
      {"PATCH", "/api/image-sources/99999", R"({"name":"x","registry_url":"http://r"})", 404,
       "not found"},
      {"DELETE", "/api/image-sources/99999", "", 404, "not found"},
      {"POST", "/api/image-sources/99999/sync", "", 404, "not found"},
      {"DELETE", "/api/image-sources/x1", "", 400, "invalid image source id"},
      {"GET", "/api/image-sources/1.5/images", "", 400, "invalid image source id"},
      {"PUT", "/api/image-sources", "", 405, "method not allowed"},
      {"GET", one, "", 405, "method not allowed"},
      {"GET", one + "/sync", "", 405, "method not allowed"},
      {"POST", one + "/images", "", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    auto r = Call(Admin(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    // A substring match is used because SQLite adds the table and column to its constraint
    // message.
    EXPECT_THAT(ErrorOf(r), HasSubstr(c.error)) << c.method << " " << c.path << " " << c.body;
  }
  // Unknown sub-paths answer the plain-text 404.
  for (const std::string& path : std::vector<std::string>{"/api/image-sources/", one + "/",
                                                          one + "/tags", one + "//images"}) {
    // An admin asks here, so the 404 comes from routing and not from a missing role. The doubled
    // slash in the last path is not folded into a valid route.
    auto r = Call(Admin(), "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_THAT(r.body, HasSubstr("404 page not found")) << path;
    EXPECT_TRUE(HasSecurityHeaders(r)) << path;
  }
}

TEST_F(ImageRecordsTest, SourceRolesComeBeforeOrAfterTheMethodAsEachRouteSays) {
  int64_t id = CreateSource({{"name", "hub"}, {"registry_url", "http://r"}}).at("id").as_int64();
  std::string one = "/api/image-sources/" + std::to_string(id);
  // The client must stay alive while the table holds the raw pointer taken from it.
  auto anon = Anonymous();
  struct Case {
    testing::HttpClient* who;
    std::string method, path;
    int status;
  };
  // Login comes first for anonymous callers, even on an unknown path. After that the routes
  // differ: a viewer's PUT on the collection gets 405, since the method is checked before the
  // role, while a viewer's GET on the sync route gets 403, since there the role comes first.
  const Case cases[] = {
      {anon.get(), "GET", "/api/image-sources", 401},
      {anon.get(), "GET", one + "/images", 401},
      {anon.get(), "GET", "/api/image-sources/", 401},
      {&Viewer(), "GET", "/api/image-sources", 200},
      {&Viewer(), "POST", "/api/image-sources", 403},
      {&Viewer(), "PUT", "/api/image-sources", 405},
      {&Viewer(), "PATCH", one, 403},
      {&Viewer(), "DELETE", one, 403},
      {&Viewer(), "GET", one, 405},
      {&Viewer(), "GET", one + "/images", 200},
      {&Viewer(), "GET", one + "/sync", 403},
      {&Viewer(), "POST", one + "/sync", 403},
  };
  for (const Case& c : cases) {
    // The body "{}" lacks the required fields, so a viewer's POST would answer 400 if the body
    // were checked before the role.
    auto r = Call(*c.who, c.method, c.path, "{}");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(ImageRecordsTest, DeletingASourceDeletesItsCatalog) {
  int64_t id = CreateSource({{"name", "hub"}, {"registry_url", "http://r"}}).at("id").as_int64();
  // The items go in with lib/b first, so the order seen below comes from the listing and not from
  // insertion.
  ASSERT_TRUE(
      store_->images().ReplaceImageCatalog(id, {Item("lib/b", "2"), Item("lib/a", "1")}, ""));
  auto items = Call(Viewer(), "GET", "/api/image-sources/" + std::to_string(id) + "/images");
  ASSERT_EQ(items.status, 200);
  json::array list = Body(items).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].as_object().at("repository"), "lib/a") << "ordered by repository";
  EXPECT_EQ(list[0].as_object().at("digest"), "");

  auto del = Call(Admin(), "DELETE", "/api/image-sources/" + std::to_string(id));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(Body(del), (json::object{{"ok", true}}));
  auto after = Call(Admin(), "GET", "/api/image-sources/" + std::to_string(id) + "/images");
  // The images route of a deleted source answers 200 with an empty list, not 404. The store is
  // read as well, to show that the rows are gone and not just hidden by the route.
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(Body(after), json::array{});
  EXPECT_TRUE(store_->images().ListImageCatalog(id)->empty());
  EXPECT_EQ(Body(Call(Admin(), "GET", "/api/image-sources")), json::array{});
}

TEST_F(ImageRecordsTest, ImageRecordsNameFillAndFullReplacement) {
  auto created = Call(Admin(), "POST", "/api/images",
                      R"({"repository":" 10.0.0.7:8090/library/app ","tag":"1.0","source_id":4,)"
                      R"("description":" d ","digest":"sha256:x"})");
  ASSERT_EQ(created.status, 201) << created.body;
  json::object rec = Body(created).as_object();
  // With no name given, the record is named repository, colon, tag, using the trimmed repository.
  // The colons already inside the repository play no part.
  EXPECT_EQ(rec.at("name"), "10.0.0.7:8090/library/app:1.0");
  EXPECT_EQ(rec.at("repository"), "10.0.0.7:8090/library/app");
  EXPECT_EQ(rec.at("description"), "d");
  // This test creates no image source, so the id is stored without checking that such a source
  // exists.
  EXPECT_EQ(rec.at("source_id"), 4);
  auto def = store_->projects().DefaultProject();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(rec.at("project_id"), def->id);
  int64_t id = rec.at("id").as_int64();

  auto nginx = Call(Admin(), "POST", "/api/images", R"({"repository":"nginx"})");
  EXPECT_EQ(Body(nginx).as_object().at("name"), "nginx:") << "a blank tag keeps the colon";

  // A change replaces every field: what the body leaves out is cleared.
  auto patched = Call(Admin(), "PATCH", "/api/images/" + std::to_string(id) + "/ignored",
                      R"({"name":"app","repository":"lib/app"})");
  // The request path ended in "/ignored": the id is taken from the first segment and the rest has
  // no effect.
  ASSERT_EQ(patched.status, 200) << patched.body;
  json::object p = Body(patched).as_object();
  EXPECT_EQ(p.at("name"), "app");
  EXPECT_EQ(p.at("tag"), "");
  EXPECT_EQ(p.at("digest"), "");
  EXPECT_EQ(p.at("description"), "");
  // An unset source id is left out of the JSON altogether, unlike the text fields, which stay
  // present as empty strings.
  EXPECT_FALSE(p.contains("source_id"));

  auto list = Call(Viewer(), "GET", "/api/images");
  EXPECT_EQ(list.status, 200);
  ASSERT_EQ(Body(list).as_array().size(), 2u);
  // The nginx record was created later, so this one leads the list only because the PATCH renewed
  // its update time.
  EXPECT_EQ(Body(list).as_array()[0].as_object().at("id"), id) << "newest update first";

  struct Case {
    testing::HttpClient* who;
    std::string method, path, body;
    int status;
    std::string error;
  };
  std::string one = "/api/images/" + std::to_string(id);
  // On a single record the role is checked before the method: the same GET gives an admin 405 and
  // a viewer 403. A body with a name but no repository is refused, since the name is filled from
  // the repository and never the other way round.
  const Case cases[] = {
      {&Admin(), "POST", "/api/images", R"({"name":"only"})", 400,
       "name and repository are required"},
      {&Admin(), "POST", "/api/images", R"({"repository":"r","source_id":"4"})", 400,
       "invalid json"},
      {&Admin(), "POST", "/api/images", "nope", 400, "invalid json"},
      {&Admin(), "PATCH", "/api/images/abc", R"({"repository":"r"})", 400, "invalid image id"},
      {&Admin(), "GET", one, "", 405, "method not allowed"},
      {&Viewer(), "GET", one, "", 403, "Admin role required"},
      {&Viewer(), "POST", "/api/images", R"({"repository":"r"})", 403, "Admin role required"},
      {&Admin(), "PUT", "/api/images", "", 405, "method not allowed"},
      {&Admin(), "DELETE", "/api/images/99999", "", 404, "not found"},
  };
  for (const Case& c : cases) {
    auto r = Call(*c.who, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    // The texts are compared in full here, as none of these cases carries a database message with
    // extra detail.
    EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.path << " " << c.body;
  }
  auto gone = Call(Admin(), "DELETE", one);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(Body(gone), (json::object{{"ok", true}}));
}

TEST_F(ImageRecordsTest, RecordsBelongToTheRequestsProject) {
  // The second project must exist, because an unknown project uid is an error of its own and would
  // hide the ownership check.
  ASSERT_TRUE(store_->projects().CreateProject("p2", "Project two", "").has_value());
  auto img = Call(Admin(), "POST", "/api/images", R"({"repository":"lib/a","tag":"1"})");
  auto build = Call(Admin(), "POST", "/api/image-builds", R"({"name":"b"})");
  ASSERT_EQ(img.status, 201);
  ASSERT_EQ(build.status, 201);
  std::string img_path = "/api/images/" + std::to_string(Body(img).as_object().at("id").as_int64());
  std::string build_path =
      "/api/image-builds/" + std::to_string(Body(build).as_object().at("id").as_int64());

  // Both records were created without the header and so belong to the default project; p2 must not
  // see them.
  EXPECT_EQ(Body(Call(Admin(), "GET", "/api/images", "", "p2")), json::array{});
  EXPECT_EQ(Body(Call(Admin(), "GET", "/api/image-builds", "", "p2")), json::array{});
  auto p1 = Call(Admin(), "PATCH", img_path, R"({"repository":"stolen"})", "p2");
  // A record of another project looks the same as a missing one, but the status depends on the
  // method: PATCH answers 400 and DELETE 404, both without saying that the record exists
  // elsewhere.
  EXPECT_EQ(p1.status, 400);
  EXPECT_EQ(ErrorOf(p1), "not found");
  auto p2 = Call(Admin(), "PATCH", build_path, R"({"name":"stolen"})", "p2");
  EXPECT_EQ(p2.status, 400);
  EXPECT_EQ(ErrorOf(p2), "not found");
  EXPECT_EQ(Call(Admin(), "DELETE", img_path, "", "p2").status, 404);
  EXPECT_EQ(Call(Admin(), "DELETE", build_path, "", "p2").status, 404);
  EXPECT_EQ(Call(Admin(), "GET", "/api/images", "", "no-such-project").status, 404);
  // The body "{}" would be a 400 for its missing fields, so the 404 shows that the project is
  // resolved first.
  EXPECT_EQ(Call(Admin(), "PATCH", img_path, "{}", "no-such-project").status, 404);
  // The stored records are untouched.
  EXPECT_EQ(Body(Call(Admin(), "GET", "/api/images")).as_array()[0].as_object().at("repository"),
            "lib/a");

  // A record written without a project lands in the default project.
  store::ImageRecord orphan;
  orphan.name = orphan.repository = "copied";
  // This goes past the HTTP layer, which would have set the project from the request, so the
  // default has to come from the store.
  auto saved = store_->images().SaveImage(orphan);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->project_id, store_->projects().DefaultProject()->id);
}

TEST_F(ImageRecordsTest, BuildDefaultsAndExactFields) {
  auto created = Call(Admin(), "POST", "/api/image-builds",
                      R"({"id":77,"project_id":99,"name":"  b1  ","context_json":"  "})");
  ASSERT_EQ(created.status, 201) << created.body;
  json::object b = Body(created).as_object();
  // The name is trimmed, a missing status becomes "draft" and a blank context becomes an empty
  // JSON object.
  EXPECT_EQ(b.at("name"), "b1");
  EXPECT_EQ(b.at("status"), "draft");
  EXPECT_EQ(b.at("context_json"), "{}");
  // The id and project_id in the body are accepted but have no effect, so a client cannot choose a
  // row or move a build into another project.
  EXPECT_NE(b.at("id"), 77);
  EXPECT_EQ(b.at("project_id"), store_->projects().DefaultProject()->id);
  int64_t id = b.at("id").as_int64();

  // The trailing "/x" is ignored, as for images. Apart from the name, the text fields are stored
  // exactly as sent: spaces and line feeds matter in a Dockerfile or log, and the context is not
  // checked to be JSON.
  auto patched = Call(Admin(), "PATCH", "/api/image-builds/" + std::to_string(id) + "/x",
                      R"({"name":"b1","source_image":" base:1 ","dockerfile":"FROM x\n",)"
                      R"("context_json":"not json","status":" Running ","log":"l\n"})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  json::object p = Body(patched).as_object();
  EXPECT_EQ(p.at("id"), id);
  EXPECT_EQ(p.at("source_image"), " base:1 ");
  EXPECT_EQ(p.at("dockerfile"), "FROM x\n");
  EXPECT_EQ(p.at("context_json"), "not json");
  EXPECT_EQ(p.at("status"), " Running ");
  EXPECT_EQ(p.at("log"), "l\n");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  std::string one = "/api/image-builds/" + std::to_string(id);
  // The created_at field must decode as a time even in a create request, so "yesterday" spoils the
  // whole body. A missing build gives 400 on PATCH but 404 on DELETE.
  const Case cases[] = {
      {"POST", "/api/image-builds", R"({"name":"  "})", 400, "name is required"},
      {"POST", "/api/image-builds", R"({"name":"b","created_at":"yesterday"})", 400,
       "invalid json"},
      {"PATCH", one, R"({"name":"b","status":5})", 400, "invalid json"},
      {"PATCH", "/api/image-builds/-", R"({"name":"b"})", 400, "invalid image build id"},
      {"PATCH", "/api/image-builds/99999", R"({"name":"b"})", 400, "not found"},
      {"GET", one, "", 405, "method not allowed"},
      {"DELETE", "/api/image-builds/99999", "", 404, "not found"},
  };
  for (const Case& c : cases) {
    auto r = Call(Admin(), c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(Call(Viewer(), "GET", "/api/image-builds").status, 200);
  // The refused delete must leave the build in place, or the admin's delete after it could not
  // answer 200.
  EXPECT_EQ(Call(Viewer(), "DELETE", one).status, 403);
  EXPECT_EQ(Call(Admin(), "DELETE", one).status, 200);
  // An empty list also shows that none of the refused POST requests above left a row behind.
  EXPECT_EQ(Body(Call(Admin(), "GET", "/api/image-builds")), json::array{});
}

}  // namespace
}  // namespace tarsen::api
