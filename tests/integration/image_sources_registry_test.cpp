// Catalog sync end to end: the real daemon reads real Debian docker-registry
// instances on 127.0.0.1, one over plain HTTP with more repositories than the
// registry serves on one page, one behind TLS (self-signed) with htpasswd
// Basic auth. The registries are seeded once per suite by registry_rig.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon.hpp"
#include "http_client.hpp"
#include "platform/json.hpp"
#include "registry_rig.hpp"
#include "temp_dir.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kAdmin[] = "root";
constexpr char kAdminPassword[] = "rootpass1";
constexpr int kRepositories = 150;  // more than the registry's page of 100

bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string RepoName(int i) { return fmt::format("team/app-{:03}", i); }

class ImageSourcesRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!RunShell("command -v docker-registry skopeo htpasswd openssl >/dev/null")) return;
    dir_ = new testing::TempDir();
    plain_ = new testing::RegistryRig(dir_->path() + "/plain", false);
    secure_ = new testing::RegistryRig(dir_->path() + "/secure", true);
    if (!plain_->ok() || !secure_->ok()) return;
    // skopeo pushes the image under a few names; the registry's own mount API
    // gives it the rest, which keeps seeding to seconds.
    std::vector<std::string> pushed, mounted;
    for (int i = 0; i < kRepositories; ++i)
      (i < 4 ? pushed : mounted).push_back(RepoName(i) + ":v1");
    mounted.push_back(RepoName(0) + ":v2");
    // A manifest put right after its blob mount is now and then refused (400)
    // by a registry still settling the mount; every step may be repeated.
    for (int attempt = 0; attempt < 4 && !seeded_; ++attempt) {
      seeded_ = plain_->Push(pushed) && plain_->Mount(RepoName(0), mounted) &&
                secure_->Push({"private/base:1.0"}) && secure_->Push({"private/base:1.1"});
      if (!seeded_) std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete secure_;
    delete dir_;
    plain_ = secure_ = nullptr;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (plain_ == nullptr) GTEST_SKIP() << "docker-registry, skopeo or htpasswd missing";
    ASSERT_TRUE(plain_->ok() && secure_->ok())
        << "the registries did not start: " << plain_->error() << secure_->error();
    ASSERT_TRUE(seeded_) << "seeding the registries failed: " << plain_->error()
                         << secure_->error();
    testing::DaemonOptions o;
    o.env["TARSEN_CLUSTERD_ADMIN_USER"] = kAdmin;
    o.env["TARSEN_CLUSTERD_ADMIN_PASSWORD"] = kAdminPassword;
    auto d = testing::Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    client_ = std::make_unique<testing::HttpClient>(daemon_->port());
    client_->set_timeout(120s);
    auto login = client_->Post(
        "/api/auth/login",
        fmt::format(R"({{"username":"{}","password":"{}"}})", kAdmin, kAdminPassword));
    ASSERT_TRUE(login && login->status == 200);
  }

  int64_t CreateSource(json::object body) {
    auto r = client_->Post("/api/image-sources", json::Write(body));
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().text());
    if (!r || r->status != 201) return 0;
    return json::DecodeFirst(r->body)->as_object().at("id").as_int64();
  }

  testing::HttpResponse Sync(int64_t id) {
    auto r = client_->Post(fmt::format("/api/image-sources/{}/sync", id), "");
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : testing::HttpResponse{};
  }

  std::vector<std::string> Items(int64_t id) {
    std::vector<std::string> out;
    auto r = client_->Get(fmt::format("/api/image-sources/{}/images", id));
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return out;
    json::value list = *json::DecodeFirst(r->body);
    for (const auto& v : list.as_array()) {
      out.push_back(std::string(v.as_object().at("repository").as_string()) + ":" +
                    std::string(v.as_object().at("tag").as_string()));
    }
    return out;
  }

  static std::string ErrorOf(const testing::HttpResponse& r) {
    auto v = json::DecodeFirst(r.body);
    if (!v || !v->is_object() || !v->as_object().contains("error")) return "<no error> " + r.body;
    return std::string(v->as_object().at("error").as_string());
  }

  static testing::TempDir* dir_;
  static testing::RegistryRig* plain_;
  static testing::RegistryRig* secure_;
  static bool seeded_;
  std::unique_ptr<testing::Daemon> daemon_;
  std::unique_ptr<testing::HttpClient> client_;
};

testing::TempDir* ImageSourcesRegistryTest::dir_ = nullptr;
testing::RegistryRig* ImageSourcesRegistryTest::plain_ = nullptr;
testing::RegistryRig* ImageSourcesRegistryTest::secure_ = nullptr;
bool ImageSourcesRegistryTest::seeded_ = false;

TEST_F(ImageSourcesRegistryTest, ReadsEveryPageOfARealRegistry) {
  // The registry itself cuts its catalog at 100 and points at the next page.
  testing::HttpClient direct(plain_->port());
  auto first = direct.Get("/v2/_catalog");
  ASSERT_TRUE(first && first->status == 200);
  EXPECT_EQ(json::DecodeFirst(first->body)->as_object().at("repositories").as_array().size(), 100u);
  EXPECT_THAT(first->header("Link"), HasSubstr("rel=\"next\""));

  int64_t id = CreateSource({{"name", "plain"}, {"registry_url", plain_->url() + "/"}});
  auto r = Sync(id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*json::DecodeFirst(r.body), (json::object{{"count", kRepositories + 1}, {"ok", true}}));
  std::vector<std::string> items = Items(id);
  ASSERT_EQ(items.size(), static_cast<size_t>(kRepositories + 1));
  EXPECT_EQ(items.front(), RepoName(0) + ":v1");
  EXPECT_EQ(items[1], RepoName(0) + ":v2");
  EXPECT_EQ(items.back(), RepoName(kRepositories - 1) + ":v1") << "the second page is read too";

  // A later sync replaces the catalog with what the registry holds then.
  ASSERT_TRUE(plain_->Push({"zz/late:1"}));
  auto again = Sync(id);
  ASSERT_EQ(again.status, 200) << again.body;
  items = Items(id);
  EXPECT_EQ(items.size(), static_cast<size_t>(kRepositories + 2));
  EXPECT_EQ(items.back(), "zz/late:1");
}

TEST_F(ImageSourcesRegistryTest, TlsRegistryWithBasicAuth) {
  json::object base{{"name", "secure"},         {"registry_url", secure_->url()},
                    {"auth_type", "basic"},     {"username", "robot"},
                    {"password", "robot-pass"}, {"tls_skip_verify", true}};
  int64_t good = CreateSource(base);
  auto ok = Sync(good);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Items(good), (std::vector<std::string>{"private/base:1.0", "private/base:1.1"}));

  // The certificate is checked unless the source says to skip it.
  json::object verify = base;
  verify["name"] = "verify";
  verify["tls_skip_verify"] = false;
  auto refused = Sync(CreateSource(verify));
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(ErrorOf(refused), HasSubstr("Get \"" + secure_->url() + "/v2/_catalog\": "));
  EXPECT_THAT(ErrorOf(refused), HasSubstr("certificate"));

  json::object wrong = base;
  wrong["name"] = "wrong";
  wrong["password"] = "not-the-password";
  int64_t wrong_id = CreateSource(wrong);
  auto denied = Sync(wrong_id);
  EXPECT_EQ(denied.status, 502);
  EXPECT_THAT(ErrorOf(denied),
              HasSubstr("registry " + secure_->url() + "/v2/_catalog returned 401 Unauthorized: "));
  EXPECT_THAT(ErrorOf(denied), HasSubstr("UNAUTHORIZED"));
  EXPECT_TRUE(Items(wrong_id).empty());
  // The stored error is shown on the source.
  auto list = client_->Get("/api/image-sources");
  ASSERT_TRUE(list && list->status == 200);
  EXPECT_THAT(list->body, HasSubstr("401 Unauthorized"));
  EXPECT_THAT(list->body, ::testing::Not(HasSubstr("robot-pass")));
}

}  // namespace
}  // namespace tarsen
