// The rules every route applies to the text a request brings, against the
// real daemon: identifiers, names, keys and tags end at 255 bytes and
// descriptions at 4096, with one answer form on every route; image source
// URLs, image references, listen hosts, paths and protocols are refused
// when they are not what they claim to be. Nothing refused is stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "daemon.hpp"
#include "http_client.hpp"
#include "platform/json.hpp"
#include "store/clusters.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace tarsen {
namespace {

using testing::Daemon;
using ::testing::HasSubstr;
using testing::HttpClient;
using testing::HttpResponse;
using ::testing::Not;

constexpr size_t kName = 255;
constexpr size_t kDescription = 4096;
// Values that reach a command or a file name on a host.
constexpr size_t kPath = 1024;
constexpr size_t kLoginPassword = 1023;
constexpr size_t kSecret = 4096;
// Over-long values are made of this letter only, so that a listing holding
// a run of kName + 1 of them shows a refused value was stored.
constexpr char kOverChar = 'z';

class RequestFieldRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A cluster that is ready, with a maintenance node, for the routes that
    // act on one; written before the daemon first opens the database.
    {
      config::DatabaseConfig db{"sqlite", DbPath(), DbPath()};
      auto s = store::OpenDatabase(db);
      ASSERT_TRUE(s) << s.error().text();
      store::Cluster c;
      c.project_id = (*s)->projects().DefaultProject()->id;
      c.name = "ready";
      c.status = "ready";
      c.maintenance_json =
          R"({"host":"127.0.0.9","ssh":{"ssh_user":"root","ssh_port":22,"password":"",)"
          R"("auth_type":"password"},"access_mode":"offline"})";
      auto saved = (*s)->clusters().SaveCluster(c);
      ASSERT_TRUE(saved) << saved.error().text();
      cluster_id_ = saved->id;
      ASSERT_TRUE((*s)->Close());
    }
    testing::DaemonOptions o;
    o.data_dir = data_.path();
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    client_ = std::make_unique<HttpClient>(daemon_->port());
    auto setup = client_->Post("/api/setup", R"({"username":"admin","password":"password1"})");
    ASSERT_TRUE(setup && setup->status == 201) << (setup ? setup->body : setup.error().text());
  }

  std::string DbPath() const { return data_.path() + "/" + std::string(config::kDefaultDBFile); }

  HttpResponse Send(const std::string& method, const std::string& path, const std::string& body) {
    auto r = client_->Do({method, path, body, {{"Content-Type", "application/json"}}});
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().text());
    return r ? *r : HttpResponse{};
  }

  // Every listing a refused value could have reached.
  std::string Listings() {
    std::string all;
    for (const char* path : {"/api/clusters", "/api/model-templates", "/api/dictionary-configs",
                             "/api/model-configs", "/api/image-sources", "/api/images",
                             "/api/image-builds", "/api/image-service/repositories",
                             "/api/planner/catalog", "/api/projects", "/api/users", "/api/tasks"}) {
      HttpResponse r = Send("GET", path, "");
      EXPECT_EQ(r.status, 200) << path << " " << r.body.substr(0, 200);
      all += r.body;
    }
    return all;
  }

  testing::TempDir data_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<HttpClient> client_;
  int64_t cluster_id_ = 0;
};

std::string Body(const json::object& o) { return json::Write(o); }

// One field of one route: the body (or path) carrying `v` in that field, and
// the answer's name for the field.
struct FieldCase {
  std::string method;
  std::function<std::string(const std::string&)> path;
  std::function<std::string(const std::string&)> body;
  std::string what;
  size_t limit = kName;
  bool is_path = false;  // the value is a path: "/" and components within their own bound
};

// A path of `bytes` bytes: "/" and components of up to 255 `c`.
std::string PathOf(size_t bytes, char c) {
  std::string p;
  while (p.size() < bytes) {
    p += '/';
    p += std::string(std::min<size_t>(kName, bytes - p.size()), c);
  }
  return p;
}

TEST_F(RequestFieldRulesTest, EveryNameKeyTagAndDescriptionIsBoundedWithOneAnswer) {
  const std::string cid = std::to_string(cluster_id_);
  auto fixed = [](std::string p) { return [p](const std::string&) { return p; }; };
  auto body = [](std::function<json::object(const std::string&)> make) {
    return [make](const std::string& v) { return Body(make(v)); };
  };
  int n = 0;
  auto uniq = [&n] { return "u" + std::to_string(++n); };
  const json::object chat{{"protocol", "openai-chatcompletions"}, {"base_url", "http://m"}};
  auto model_config = [&](std::string key) {
    return body([=, &uniq](const std::string& v) {
      json::object o = chat;
      o["uid"] = uniq();
      o["name"] = "n";
      o[key] = v;
      return o;
    });
  };
  auto named = [&](std::string key, json::object base) {
    return body([=, &uniq](const std::string& v) {
      json::object o = base;
      if (!o.contains("name")) o["name"] = uniq();
      o[key] = v;
      return o;
    });
  };
  const json::object image_source{{"registry_url", "http://r.example"}};
  const json::object image{{"repository", "library/app"}};
  const json::object repo{{"cluster_id", cluster_id_}, {"use_maintenance_host", true}};
  const json::object repo_on_host{
      {"cluster_id", cluster_id_}, {"use_maintenance_host", false}, {"host", "10.0.0.8"}};
  auto node_login = [&](std::string key) {
    return body([=](const std::string& v) {
      return json::object{{"workers", json::array{"10.0.0.7"}}, {"ssh", {{key, v}}}};
    });
  };
  auto repo_login = [&](std::string key) {
    return body([=, &uniq](const std::string& v) {
      json::object o = repo_on_host;
      o["name"] = uniq();
      json::object login{{"ssh_user", "ops"}, {"sudo", true}, {"password", "pw"}};
      login[key] = v;
      o["ssh"] = std::move(login);
      return o;
    });
  };
  auto copy = [](std::string key) {
    return [key](const std::string& v) {
      return Body(json::object{{"source_image", "a/b:1"}, {"target_repository_id", 1}, {key, v}});
    };
  };
  int64_t template_id = 0;
  {
    HttpResponse t = Send("POST", "/api/model-templates", R"({"name":"base"})");
    ASSERT_EQ(t.status, 201) << t.body;
    template_id = json::DecodeFirst(t.body)->as_object().at("id").as_int64();
  }
  const std::string quantizations =
      "/api/model-templates/" + std::to_string(template_id) + "/quantizations";

  const std::vector<FieldCase> cases = {
      {"POST", fixed("/api/projects"), named("name", {}), "project name"},
      {"POST", fixed("/api/users"), body([](const std::string& v) {
         return json::object{{"username", v}, {"password", "password1"}};
       }),
       "username"},
      {"POST", fixed("/api/clusters"), named("name", {}), "cluster name"},
      {"POST", fixed("/api/clusters"), named("description", {}), "cluster description",
       kDescription},
      {"POST", fixed("/api/clusters"), body([&](const std::string& v) {
         return json::object{{"name", uniq()}, {"tags", json::array{"ok", json::value(v)}}};
       }),
       "tag"},
      {"POST", fixed("/api/clusters/ready/nodes"), body([](const std::string& v) {
         return json::object{{"workers", json::array{"10.0.0.7"}}, {"xpu_type", v}};
       }),
       "xpu_type"},
      {"POST", fixed("/api/clusters/ready/components/monitor/activate"), named("variant", {}),
       "variant"},
      {"POST", fixed("/api/dictionary-configs"), body([](const std::string& v) {
         return json::object{{"key", v}, {"name", "n"}, {"value_json", "{}"}};
       }),
       "dictionary key"},
      {"POST", fixed("/api/dictionary-configs"), body([&](const std::string& v) {
         return json::object{{"key", uniq()}, {"name", v}, {"value_json", "{}"}};
       }),
       "dictionary name"},
      {"PUT", [](const std::string& v) { return "/api/dictionary-configs/" + v; },
       body([](const std::string&) {
         return json::object{{"name", "n"}, {"value_json", "{}"}};
       }),
       "dictionary key"},
      {"POST", fixed("/api/model-configs"), model_config("uid"), "model config uid"},
      {"POST", fixed("/api/model-configs"), model_config("name"), "model config name"},
      {"POST", fixed("/api/model-configs"), model_config("model"), "model"},
      {"POST", fixed("/api/model-templates"), named("name", {}), "model template name"},
      {"POST", fixed("/api/model-templates"), named("family", {}), "family"},
      {"POST", fixed("/api/model-templates"), named("description", {}),
       "model template description", kDescription},
      {"POST", fixed(quantizations), named("name", {}), "quantization name"},
      {"POST", fixed(quantizations), named("method", {}), "method"},
      {"POST", fixed(quantizations), named("description", {}), "quantization description",
       kDescription},
      {"POST", fixed("/api/image-sources"), named("name", image_source), "image source name"},
      {"POST", fixed("/api/image-sources"), named("username", image_source),
       "image source username"},
      {"POST", fixed("/api/images"), named("name", image), "image name"},
      {"POST", fixed("/api/images"), named("repository", {}), "repository", 1024},
      {"POST", fixed("/api/images"), named("tag", image), "tag", 128},
      {"POST", fixed("/api/images"), named("digest", image), "digest"},
      {"POST", fixed("/api/images"), named("description", image), "image description",
       kDescription},
      {"POST", fixed("/api/image-builds"), named("name", {}), "image build name"},
      {"POST", fixed("/api/image-builds"), named("target_image", {}), "target_image", 1024},
      {"POST", fixed("/api/image-service/repositories"), named("name", repo),
       "image repository name"},
      {"POST", fixed("/api/image-service/repositories"), named("listen_host", repo), "listen_host"},
      {"POST", fixed("/api/images/copy"), copy("source_username"), "source_username"},
      {"POST", fixed("/api/images/copy"), copy("source_password"), "source_password", kSecret},
      {"POST", fixed("/api/images/copy"), copy("source_token"), "source_token", kSecret},
      {"POST", fixed("/api/image-service/repositories"), named("mount_dir", repo), "mount_dir",
       kPath, true},
      {"POST", fixed("/api/image-service/repositories"), named("data_volume", repo), "data_volume",
       kPath, true},
      {"POST", fixed("/api/image-service/repositories"), named("admin_pass", repo), "admin_pass",
       kSecret},
      {"POST", fixed("/api/image-service/repositories"), repo_login("password"), "password",
       kLoginPassword},
      {"POST", fixed("/api/image-service/repositories"), repo_login("sudo_password"),
       "sudo_password", kLoginPassword},
      {"POST", fixed("/api/clusters/ready/nodes"), node_login("password"), "password",
       kLoginPassword},
      {"POST", fixed("/api/clusters/ready/nodes"), node_login("sudo_password"), "sudo_password",
       kLoginPassword},
      {"POST", fixed("/api/clusters/ready/components/monitor/activate"),
       named("db_influx_token", {}), "db_influx_token", kSecret},
      {"POST", fixed("/api/clusters/ready/components/pintor/activate"), named("db_data", {}),
       "db_data", kPath, true},
      // Last: an init at the limit may start and move the cluster on.
      {"POST", fixed("/api/clusters"), body([&](const std::string& v) {
         return json::object{
             {"name", uniq()},
             {"maintenance",
              {{"host", "127.0.0.9"}, {"installer_dir", v}, {"ssh", {{"password", "pw"}}}}}};
       }),
       "installer_dir", kPath, true},
      {"POST", fixed("/api/clusters"), body([&](const std::string& v) {
         return json::object{{"name", uniq()},
                             {"maintenance",
                              {{"host", "127.0.0.9"},
                               {"ssh", {{"auth_type", "private_key"}, {"private_key_path", v}}}}}};
       }),
       "private_key_path", kPath, true},
      {"POST", fixed("/api/clusters"), body([&](const std::string& v) {
         return json::object{{"name", uniq()},
                             {"maintenance", {{"host", "127.0.0.9"}, {"ssh", {{"password", v}}}}}};
       }),
       "password", kLoginPassword},
      {"POST", fixed("/api/clusters"), body([&](const std::string& v) {
         return json::object{
             {"name", uniq()},
             {"maintenance",
              {{"host", "127.0.0.9"}, {"fellwick_dir", v}, {"ssh", {{"password", "pw"}}}}}};
       }),
       "fellwick_dir", kPath, true},
      {"POST", fixed("/api/clusters/ready/nodes"), node_login("private_key_path"),
       "private_key_path", kPath, true},
      {"POST", fixed("/api/clusters/ready/init"), named("kubelet_root_data", {}),
       "kubelet_root_data", kPath, true},
      {"POST", fixed("/api/clusters/ready/init"), named("dns_domain", {}), "dns_domain"},
      {"POST", fixed("/api/clusters/ready/init"), named("ntp_server", {}), "ntp_server"},
  };
  for (const FieldCase& c : cases) {
    const std::string over =
        c.is_path ? PathOf(c.limit + 1, kOverChar) : std::string(c.limit + 1, kOverChar);
    HttpResponse r = Send(c.method, c.path(over), c.body(over));
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path("") << " " << c.what;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.what + " must be at most " + std::to_string(c.limit) +
                          " bytes\"}\n")
        << c.method << " " << c.path("") << " " << c.what;
    // The limit itself is no reason to refuse (the route may still refuse
    // for its own reasons, such as a busy runner).
    const std::string at = c.is_path ? PathOf(c.limit, 'a') : std::string(c.limit, 'a');
    HttpResponse ok = Send(c.method, c.path(at), c.body(at));
    EXPECT_THAT(ok.body, Not(HasSubstr("must be at most")))
        << c.method << " " << c.path("") << " " << c.what;
    EXPECT_THAT(ok.body, Not(HasSubstr("must have path components")))
        << c.method << " " << c.path("") << " " << c.what;
    // One component past a file name's bound, within the path's own.
    if (c.is_path) {
      const std::string wide = "/srv/" + std::string(kName + 1, kOverChar);
      HttpResponse refused = Send(c.method, c.path(wide), c.body(wide));
      EXPECT_EQ(refused.status, 400) << c.what;
      EXPECT_EQ(refused.body,
                "{\"error\":\"" + c.what + " must have path components of at most 255 bytes\"}\n")
          << c.method << " " << c.path("") << " " << c.what;
    }
  }
  EXPECT_THAT(Listings(), Not(HasSubstr(std::string(kName + 1, kOverChar))));
}

// 15 MiB in one field, under the daemon's body limit: refused like any value
// over the bound, and no later listing carries it.
TEST_F(RequestFieldRulesTest, AHugeFieldIsRefusedOnEveryRouteFamily) {
  const std::string huge(size_t{15} << 20, kOverChar);
  struct Case {
    std::string path;
    json::object body;
    std::string error;
  };
  const Case cases[] = {
      {"/api/clusters", {{"name", huge}}, "cluster name must be at most 255 bytes"},
      {"/api/model-templates", {{"name", huge}}, "model template name must be at most 255 bytes"},
      {"/api/dictionary-configs",
       {{"key", huge}, {"name", "n"}, {"value_json", "{}"}},
       "dictionary key must be at most 255 bytes"},
      {"/api/images",
       {{"name", "n"}, {"repository", huge}},
       "repository must be at most 1024 bytes"},
      {"/api/model-configs",
       {{"name", huge}, {"protocol", "openai-responses"}, {"base_url", "http://m"}},
       "model config name must be at most 255 bytes"},
      {"/api/image-sources",
       {{"name", "s"}, {"registry_url", "http://r"}, {"username", huge}},
       "image source username must be at most 255 bytes"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Send("POST", c.path, Body(c.body));
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.path;
  }
  const std::string listings = Listings();
  EXPECT_LT(listings.size(), size_t{1} << 20);
  EXPECT_THAT(listings, Not(HasSubstr(std::string(kName + 1, kOverChar))));
}

TEST_F(RequestFieldRulesTest, ValuesThatAreNotWhatTheyClaimAreRefusedAndNotStored) {
  struct Case {
    std::string method, path;
    json::object body;
    std::string error;
  };
  const json::object repo{{"cluster_id", cluster_id_}, {"use_maintenance_host", true}};
  auto with = [](json::object o, std::string_view key, json::value v) {
    o[key] = std::move(v);
    return o;
  };
  const Case cases[] = {
      // Registry URLs: user information would be shown to every reader.
      {"POST",
       "/api/image-sources",
       {{"name", "s1"}, {"registry_url", "http://u:pw@registry.example"}},
       "registry_url must not carry user info; set the username instead"},
      {"POST",
       "/api/image-sources",
       {{"name", "s2"}, {"registry_url", "https://u@registry.example:5000/v"}},
       "registry_url must not carry user info; set the username instead"},
      {"POST",
       "/api/image-sources",
       {{"name", "s3"}, {"registry_url", "ftp://registry.example"}},
       "registry_url must be an http or https URL"},
      {"POST",
       "/api/image-sources",
       {{"name", "s4"}, {"registry_url", "registry.example:5000"}},
       "registry_url must be an http or https URL"},
      {"POST",
       "/api/image-sources",
       {{"name", "s5"}, {"registry_url", "file:///etc/passwd"}},
       "registry_url must be an http or https URL"},
      // Image references.
      {"POST",
       "/api/images",
       {{"repository", "library/app\nX-Injected: 1"}},
       "repository, tag and digest must not contain blanks or control characters"},
      {"POST",
       "/api/images",
       {{"repository", "library/app"}, {"tag", "1\r0"}},
       "repository, tag and digest must not contain blanks or control characters"},
      {"POST",
       "/api/images",
       {{"repository", "library/app"}, {"digest", "sha256:a b"}},
       "repository, tag and digest must not contain blanks or control characters"},
      // Install options of image repositories.
      {"POST", "/api/image-service/repositories", with(repo, "listen_host", "10.0.0.5:abc"),
       "listen_host is invalid"},
      {"POST", "/api/image-service/repositories", with(repo, "mount_dir", "/data/../etc"),
       "mount_dir must not contain .. segments"},
      {"POST", "/api/image-service/install", with(repo, "mount_dir", "/srv/.."),
       "mount_dir must not contain .. segments"},
      // Protocol ids are exact.
      {"POST",
       "/api/model-configs",
       {{"name", "m"}, {"protocol", "openai-responses "}, {"base_url", "http://m"}},
       "unsupported model protocol"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Send(c.method, c.path, Body(c.body));
    EXPECT_EQ(r.status, 400) << c.path << " " << Body(c.body);
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.path << " " << Body(c.body);
  }
  const std::string listings = Listings();
  for (const char* stored : {"pw@", "u@registry", "ftp:", "file:", "X-Injected", "10.0.0.5:abc",
                             "/data/../etc", "openai-responses "}) {
    EXPECT_THAT(listings, Not(HasSubstr(stored)));
  }

  // A change of a stored source is held to the same rules.
  HttpResponse made =
      Send("POST", "/api/image-sources", R"({"name":"hub","registry_url":"http://r.example"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string one =
      "/api/image-sources/" +
      std::to_string(json::DecodeFirst(made.body)->as_object().at("id").as_int64());
  HttpResponse changed =
      Send("PATCH", one, R"({"name":"hub","registry_url":"http://admin:secret@r.example"})");
  EXPECT_EQ(changed.status, 400);
  EXPECT_EQ(changed.body,
            "{\"error\":\"registry_url must not carry user info; set the username instead\"}\n");
  EXPECT_THAT(Send("GET", "/api/image-sources", "").body, Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace tarsen
