// Image repository records through the in-process server: the router, create
// and its target and option rules, the view, change, manual advance, and the
// refusals that come before anything reaches a host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "api/image_repositories.hpp"
#include "api/server.hpp"
#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A distinctive value, so that a test can search a whole reply for it and compare it with what a
// stored secret opens to.
constexpr char kMaintenancePassword[] = "maint-pw-123";

// Valid JSON that is not an object becomes an empty object; text that is not JSON at all throws.
// Looking up a missing key with [] in the result inserts a null, so size and contains checks have
// to come before such lookups.
boost::json::object parse(const std::string& body) {
  boost::json::value v = boost::json::parse(body);
  return v.is_object() ? v.as_object() : boost::json::object{};
}

// Starts each test with one ready cluster that has a maintenance node. Requests go through the
// server with a session, while the store is read and written directly, both to check what was
// saved and to put a record into a status that no request would give it quickly.
class ImageRepositoryRecordsTest : public ApiServerTest {
 protected:
  void SetUp() override {
    ApiServerTest::SetUp();
    cluster_ = SaveCluster("c1", "ready", "node-a");
  }

  // An empty maintenance_host leaves the cluster without a maintenance node. The login is ops on
  // port 2222 with sudo, which differs from the default port 22 and from the logins the tests
  // send, so a reply tells which login was taken. Returns 0 after recording a failure if the save
  // is refused.
  int64_t SaveCluster(const std::string& name, const std::string& status,
                      const std::string& maintenance_host) {
    store::Cluster c;
    c.name = name;
    c.status = status;
    if (!maintenance_host.empty()) {
      fellwick::MaintenanceNode m;
      m.host = maintenance_host;
      m.ssh = {.user = "ops",
               .port = 2222,
               .password = kMaintenancePassword,
               .sudo = true,
               .auth_type = "password"};
      m.access_mode = "offline";
      m.installer_dir = "/srv/installer";
      c.maintenance_json = json::Write(fellwick::toJSON(m));
    }
    auto saved = store_->clusters().SaveCluster(c);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->id : 0;
  }

  // Fills in the fixture's cluster only when the body names none, so a case can still send 0 or an
  // unknown id.
  Result<testing::HttpResponse> Create(boost::json::object body) {
    if (!body.contains("cluster_id")) body["cluster_id"] = cluster_;
    return Admin().Post("/api/image-service/repositories", json::Write(body));
  }
  // A status other than 201 is recorded as a failure but does not stop the test; the body is
  // parsed all the same.
  boost::json::object CreateOK(boost::json::object body) {
    auto r = Create(std::move(body));
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().text());
    return r ? parse(r->body) : boost::json::object{};
  }
  Result<testing::HttpResponse> Patch(int64_t id, const std::string& body) {
    return Admin().Do({"PATCH",
                       "/api/image-service/repositories/" + std::to_string(id),
                       body,
                       {{"Content-Type", "application/json"}}});
  }
  // Requests that name no project work in project 1, so that is the one counted. A listing that
  // fails also gives 0.
  size_t Count() {
    auto list = store_->imageRepositories().ListImageRepositories(1);
    return list ? list->size() : 0;
  }

  // Set by SetUp; 0, which is no valid cluster id, until then or if the save failed.
  int64_t cluster_ = 0;
};

TEST_F(ImageRepositoryRecordsTest, CreateOnTheMaintenanceHostFillsTheRecordAndShowsNoSecret) {
  auto v = CreateOK({{"use_maintenance_host", true},
                     {"host", "10.9.9.9"},
                     {"ssh", {{"ssh_user", "ignored"}, {"password", "ignored-pw"}}}});
  // The number of fields is fixed on purpose: a field added to the view must be added here too.
  // This check has to stay ahead of the lookups below, because a lookup of a missing key would add
  // it and change the count.
  EXPECT_EQ(v.size(), 30u) << json::Write(v);
  EXPECT_EQ(v["name"].as_string(), "Harbor node-a");
  EXPECT_EQ(v["status"].as_string(), "draft");
  EXPECT_EQ(v["cluster_name"].as_string(), "c1");
  EXPECT_EQ(v["deploy_host"].as_string(), "node-a");
  EXPECT_EQ(v["maintenance_host"].as_string(), "node-a");
  EXPECT_EQ(v["installer_dir"].as_string(), "/srv/installer");
  EXPECT_EQ(v["ssh_user"].as_string(), "ops");
  EXPECT_EQ(v["ssh_port"].as_int64(), 2222);
  EXPECT_EQ(v["sudo"].as_bool(), true);
  EXPECT_EQ(v["ssh_password_set"].as_bool(), true);
  EXPECT_EQ(v["has_admin_password"].as_bool(), true);  // the default one
  // With no listen_host given, the deployment host is used.
  EXPECT_EQ(v["listen_host"].as_string(), "node-a");
  EXPECT_EQ(v["listen_port"].as_int64(), 8090);
  EXPECT_EQ(v["mount_dir"].as_string(), "/data");
  // Both solvane paths derive from the mount directory: "/data" gives "/data/solvane" and, below
  // it, "/data/solvane/data".
  EXPECT_EQ(v["data_volume"].as_string(), "/data/solvane/data");
  EXPECT_EQ(v["solvane_dir"].as_string(), "/data/solvane");
  EXPECT_EQ(v["service_command"].as_string(), "cd /data/solvane && docker-compose ps");
  EXPECT_EQ(v["installed"].as_bool(), false);
  EXPECT_EQ(v["locked"].as_bool(), false);
  EXPECT_TRUE(v["installed_at"].is_null());
  // Compared as text, so the order of the keys is part of the expectation, and any extra key, such
  // as a password, would fail it.
  EXPECT_EQ(v["config_json"].as_string(),
            R"({"data_volume":"/data/solvane/data","deploy_host":"node-a","listen_host":"node-a",)"
            R"("listen_port":8090,"maintenance_host":"node-a","source_cluster":"c1",)"
            R"("source_cluster_status":"ready"})");
  // The whole reply is searched rather than single fields, so a secret inside config_json or under
  // a new key is found as well. The three are the maintenance password, the ignored one from the
  // body and the default administrator password.
  const std::string text = json::Write(v);
  for (const char* secret : {kMaintenancePassword, "ignored-pw", "xQr7@vbnp"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  // The stored passwords are sealed, and open to the maintenance login's.
  auto rec = store_->imageRepositories().GetImageRepository(1, v["id"].as_int64());
  ASSERT_TRUE(rec);
  EXPECT_NE(rec->ssh_password_encrypted, kMaintenancePassword);
  EXPECT_EQ(api_->decryptSecret(rec->ssh_password_encrypted).value_or(""), kMaintenancePassword);
  EXPECT_EQ(api_->decryptSecret(rec->admin_pass_encrypted).value_or(""), "xQr7@vbnp");

  auto list = Admin().Get("/api/image-service/repositories");
  ASSERT_TRUE(list && list->status == 200);
  EXPECT_EQ(boost::json::parse(list->body).as_array().size(), 1u);
}

// The host is compared with the maintenance host without regard to letter case, and a match keeps
// the maintenance login even if the body brings a password. Any other host uses the login of the
// body only if that holds a credential: "someone" without a password is replaced by ops on 2222,
// while "deploy" with one is kept and gets the default port 22.
TEST_F(ImageRepositoryRecordsTest, TargetHostDecidesWhichLoginIsStored) {
  struct Case {
    const char* what;
    boost::json::object body;
    std::string user;
    int64_t port;
    bool sudo;
    std::string deploy;
  };
  const Case cases[] = {
      {"maintenance host in other letter case keeps the maintenance login",
       {{"host", "NODE-A"}, {"ssh", {{"ssh_user", "other"}, {"password", "x"}}}},
       "ops",
       2222,
       true,
       "NODE-A"},
      {"another host without a credential takes the maintenance login",
       {{"host", "10.0.0.9"}, {"ssh", {{"ssh_user", "someone"}, {"auth_type", ""}}}},
       "ops",
       2222,
       true,
       "10.0.0.9"},
      {"another host with a password uses that login",
       {{"host", "10.0.0.10"},
        {"ssh", {{"ssh_user", "deploy"}, {"password", "dpw"}, {"sudo", true}}}},
       "deploy",
       22,
       true,
       "10.0.0.10"},
  };
  for (const Case& c : cases) {
    auto v = CreateOK(c.body);
    EXPECT_EQ(v["ssh_user"].as_string(), c.user) << c.what;
    EXPECT_EQ(v["ssh_port"].as_int64(), c.port) << c.what;
    EXPECT_EQ(v["sudo"].as_bool(), c.sudo) << c.what;
    // The host is stored as it was typed, "NODE-A" and not "node-a", and the default name is built
    // from that form.
    EXPECT_EQ(v["deploy_host"].as_string(), c.deploy) << c.what;
    EXPECT_EQ(v["name"].as_string(), "Harbor " + c.deploy) << c.what;
  }
}

// Each row breaks one rule and leaves the rest valid, so the text names the rule that refused it.
// Paths with ".." are refused rather than resolved: "/data/../etc" must not turn into "/etc". For
// the same reason "/dev/../etc/passwd" is refused although it starts with /dev/. A value of the
// wrong type, such as a port sent as "22", already fails while the body is decoded.
TEST_F(ImageRepositoryRecordsTest, RefusedRequestsAnswer400AndStoreNothing) {
  // One cluster that has a maintenance node but is not ready, and one that is ready but has no
  // node, so that each of the two checks is met alone.
  const int64_t not_ready = SaveCluster("c2", "registered", "node-b");
  const int64_t no_maintenance = SaveCluster("c3", "ready", "");
  struct Case {
    boost::json::object body;
    std::string error;
  };
  const Case cases[] = {
      {{{"cluster_id", 0}, {"use_maintenance_host", true}}, "cluster_id is required"},
      {{{"cluster_id", 999}, {"use_maintenance_host", true}}, "not found"},
      {{{"cluster_id", not_ready}, {"use_maintenance_host", true}},
       "cluster c2 must be prepared before installing image service"},
      {{{"cluster_id", no_maintenance}, {"use_maintenance_host", true}},
       "maintenance node is not configured"},
      {{{"host", " "}}, "deployment host is required"},
      {{{"host", "10.0.0.9;reboot"}}, "deployment host must be an IP address or a DNS host name"},
      {{{"host", "10.0.0.9"}, {"ssh", {{"ssh_user", "ops"}, {"password", "p"}}}},
       "sudo must be enabled for non-root ssh user"},
      {{{"host", "10.0.0.9"}, {"ssh", {{"ssh_user", "a b"}, {"password", "p"}, {"sudo", true}}}},
       "ssh user must be"},
      {{{"use_maintenance_host", true}, {"mount_dir", "data"}},
       "mount_dir must be an absolute path"},
      {{{"use_maintenance_host", true}, {"mount_dir", "/data/../etc"}},
       "mount_dir must not contain .. segments"},
      {{{"use_maintenance_host", true}, {"data_volume", "/v/../../etc"}},
       "data_volume must not contain .. segments"},
      {{{"use_maintenance_host", true}, {"listen_host", "10.0.0.5:abc"}}, "listen_host is invalid"},
      {{{"use_maintenance_host", true}, {"listen_host", "[::1"}}, "listen_host is invalid"},
      {{{"use_maintenance_host", true}, {"device", "sdb"}}, "device must start with /dev/"},
      {{{"use_maintenance_host", true}, {"device", "/dev/../etc/passwd"}},
       "device path is invalid"},
      {{{"use_maintenance_host", true}, {"device", "/dev/sd b"}}, "device path is invalid"},
      {{{"use_maintenance_host", true}, {"device", "/dev/sdb$(reboot)"}}, "device path is invalid"},
      {{{"use_maintenance_host", true}, {"listen_port", 70000}}, "listen_port is invalid"},
      {{{"use_maintenance_host", true}, {"listen_port", -1}}, "listen_port is invalid"},
      {{{"use_maintenance_host", "yes"}}, "invalid json: "},
      {{{"use_maintenance_host", true}, {"ssh", {{"ssh_port", "22"}}}}, "invalid json: "},
  };
  for (const Case& c : cases) {
    auto r = Create(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << json::Write(c.body) << " " << r->body;
    EXPECT_THAT(r->body, HasSubstr(c.error)) << json::Write(c.body);
  }
  // Counted after the whole table: not one of the refused requests may have left a record behind.
  EXPECT_EQ(Count(), 0u);
  // Sent without Create, which writes its body from an object and so cannot produce broken JSON.
  auto bad = Admin().Post("/api/image-service/repositories", "{");
  EXPECT_EQ(bad->status, 400);
  EXPECT_THAT(bad->body, HasSubstr("invalid json: "));
}

// Repeated slashes, "." segments, outer spaces and a trailing slash are removed before anything is
// derived. The root stays "/" and gives "/solvane", not "//solvane". An explicit data_volume
// replaces only the volume: with "/vol//x/" the solvane directory still follows the default mount
// directory.
TEST_F(ImageRepositoryRecordsTest, PathsAreCleanedAndDerivedPathsFollowTheMountDirectory) {
  struct Case {
    std::string mount, volume;
    std::string want_mount, want_volume, want_solvane;
  };
  const Case cases[] = {
      {"/", "", "/", "/solvane/data", "/solvane"},
      {" /srv//reg/./ ", "", "/srv/reg", "/srv/reg/solvane/data", "/srv/reg/solvane"},
      {"", "/vol//x/", "/data", "/vol/x", "/data/solvane"},
  };
  for (const Case& c : cases) {
    auto v = CreateOK({{"use_maintenance_host", true},
                       {"name", "r " + c.mount + c.volume},
                       {"mount_dir", c.mount},
                       {"data_volume", c.volume}});
    EXPECT_EQ(v["mount_dir"].as_string(), c.want_mount) << c.mount;
    EXPECT_EQ(v["data_volume"].as_string(), c.want_volume) << c.mount;
    EXPECT_EQ(v["solvane_dir"].as_string(), c.want_solvane) << c.mount;
  }
}

// The record is created with values that differ from the defaults, such as ports 9000 and 2200, so
// that a kept value and a default cannot be mistaken for each other.
TEST_F(ImageRepositoryRecordsTest, ChangeKeepsWhatItDoesNotNameAndRefusesBusyRecords) {
  auto v = CreateOK({{"name", "reg"},
                     {"host", "10.0.0.9"},
                     {"admin_pass", "first-admin"},
                     {"listen_port", 9000},
                     {"ssh",
                      {{"ssh_user", "deploy"},
                       {"ssh_port", 2200},
                       {"password", "dpw"},
                       {"sudo", true},
                       {"sudo_password", "spw"}}}});
  const int64_t id = v["id"].as_int64();

  // No ssh object, no cluster, no name, no password: all kept. Fields the
  // body leaves out that are not kept take their defaults.
  auto r = Patch(id, R"({"device":"/dev/vdb"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto p = parse(r->body);
  EXPECT_EQ(p["name"].as_string(), "reg");
  EXPECT_EQ(p["cluster_id"].as_int64(), cluster_);
  EXPECT_EQ(p["deploy_host"].as_string(), "10.0.0.9");
  EXPECT_EQ(p["ssh_user"].as_string(), "deploy");
  EXPECT_EQ(p["ssh_port"].as_int64(), 2200);
  EXPECT_EQ(p["sudo"].as_bool(), true);
  EXPECT_EQ(p["device"].as_string(), "/dev/vdb");
  // The port was 9000: listen_port is not among the kept fields, so a change that leaves it out
  // sets it back to 8090.
  EXPECT_EQ(p["listen_port"].as_int64(), 8090);
  // The view shows only whether a password is set, so the kept values are opened from the stored
  // record.
  auto rec = store_->imageRepositories().GetImageRepository(1, id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(api_->decryptSecret(rec->ssh_password_encrypted).value_or(""), "dpw");
  EXPECT_EQ(api_->decryptSecret(rec->sudo_password_encrypted).value_or(""), "spw");
  EXPECT_EQ(api_->decryptSecret(rec->admin_pass_encrypted).value_or(""), "first-admin");

  // A new password replaces the stored one; an ssh object without passwords
  // keeps the stored ones.
  r = Patch(id, R"({"admin_pass":"second","ssh":{"ssh_user":"deploy","sudo":true}})");
  ASSERT_EQ(r->status, 200) << r->body;
  rec = store_->imageRepositories().GetImageRepository(1, id);
  EXPECT_EQ(api_->decryptSecret(rec->admin_pass_encrypted).value_or(""), "second");
  EXPECT_EQ(api_->decryptSecret(rec->ssh_password_encrypted).value_or(""), "dpw");
  // An ssh object replaces the login as a whole apart from the passwords: it names no port here,
  // so 2200 gives way to the default 22.
  EXPECT_EQ(parse(r->body)["ssh_port"].as_int64(), 22);

  // The status is written straight to the store. "Installed" with a capital must block a change
  // just as the lower-case form does.
  for (const char* status : {"installing", "Installed"}) {
    ASSERT_TRUE(
        store_->imageRepositories().UpdateImageRepositoryStatus(1, id, status, std::nullopt));
    r = Patch(id, R"({"name":"other"})");
    EXPECT_EQ(r->status, 409) << status;
  }
  // r still holds the reply of the last round, the one for the installed record.
  EXPECT_THAT(r->body, HasSubstr("installed image repository cannot be modified"));
  // The name is unchanged, so neither refused request wrote anything.
  EXPECT_EQ(store_->imageRepositories().GetImageRepository(1, id)->name, "reg");
}

// A new record is a draft and cannot be advanced; only a failed install can be moved to installed
// by hand.
TEST_F(ImageRepositoryRecordsTest, ManualAdvanceOnlyFromAFailedInstall) {
  const int64_t id = CreateOK({{"use_maintenance_host", true}})["id"].as_int64();
  const std::string path =
      "/api/image-service/repositories/" + std::to_string(id) + "/advance-status";
  auto r = Admin().Post(path, "");
  EXPECT_EQ(r->status, 409);
  EXPECT_THAT(r->body, HasSubstr("image repository status cannot be advanced manually"));
  EXPECT_EQ(Admin().Get(path)->status, 405);
  // Without a session the wrong method answers 401, while the signed-in request above gets 405.
  // The router test below shows paths where the method is checked before the session.
  EXPECT_EQ(Anonymous()->Get(path)->status, 401);  // the session comes first
  EXPECT_EQ(Viewer().Post(path, "")->status, 403);

  // Spaces and capitals in the stored status must not matter: it is trimmed and compared without
  // letter case.
  ASSERT_TRUE(store_->imageRepositories().UpdateImageRepositoryStatus(1, id, " Install_Failed ",
                                                                      std::nullopt));
  // The body is not JSON and the request still succeeds, since this route takes no input from it.
  r = Admin().Post(path, "ignored");
  ASSERT_EQ(r->status, 200) << r->body;
  auto v = parse(r->body);
  EXPECT_EQ(v["status"].as_string(), "installed");
  EXPECT_EQ(v["installed"].as_bool(), true);
  EXPECT_EQ(v["locked"].as_bool(), true);
  // The time is null for a new record, so advancing by hand has to set it as a finished install
  // would.
  EXPECT_TRUE(v["installed_at"].is_string());
}

// The client has no session, which shows the order of the checks: a wrong method, a malformed id
// or an unknown path is answered first, and only a request that matches a route gets 401. No row
// depends on a record existing, since 12 is never looked up for this client.
TEST_F(ImageRepositoryRecordsTest, RouterAndMethodRules) {
  auto anon = Anonymous();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"DELETE", "/api/image-service/repositories", 405, "method not allowed"},
      {"GET", "/api/image-service/repositories/", 405, "method not allowed"},
      {"GET", "/api/image-service/repositories/abc", 400, "invalid repository id"},
      {"GET", "/api/image-service/repositories/12/other", 404, "404 page not found"},
      {"GET", "/api/image-service/repositories/12/terminal/ws/x", 404, "404 page not found"},
      {"PUT", "/api/image-service/repositories/12", 405, "method not allowed"},
      {"GET", "/api/image-service/repositories/12", 401, "login required"},
      {"GET", "/api/image-service/repositories", 401, "login required"},
  };
  for (const Case& c : cases) {
    auto r = anon->Do({c.method, c.path, "", {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_THAT(r->body, HasSubstr(c.body)) << c.method << " " << c.path;
    EXPECT_TRUE(HasSecurityHeaders(*r));
  }
  // With a session the same path gets as far as the store, and the missing record answers 404.
  EXPECT_EQ(Admin().Get("/api/image-service/repositories/12")->status, 404);
  // The viewer's role may not create, and the reply is 403 for that rather than 400 for the empty
  // body.
  EXPECT_EQ(Viewer().Post("/api/image-service/repositories", "{}")->status, 403);
}

// The order of this test follows the life of a record: draft, installing, installed. Each stage
// writes the status into the store directly, so no install runs.
TEST_F(ImageRepositoryRecordsTest, OperationsRefusedByStatusBeforeReachingAHost) {
  // A host nobody answers on: any attempt to reach it would fail differently.
  const int64_t id =
      CreateOK({{"use_maintenance_host", true}, {"device", "/dev/sdb"}})["id"].as_int64();
  const std::string base = "/api/image-service/repositories/" + std::to_string(id);
  struct Case {
    std::string op, body;
    std::string error;
  };
  // A draft has nothing installed to look at, so both operations answer 409 from the status alone.
  const Case not_installed[] = {
      {"/services", "", "image repository must be installed before viewing services"},
      {"/images", "", "image repository must be installed before viewing images"},
  };
  for (const Case& c : not_installed) {
    auto r = Admin().Post(base + c.op, c.body);
    EXPECT_EQ(r->status, 409) << c.op;
    EXPECT_THAT(r->body, HasSubstr(c.error)) << c.op;
  }
  // A plain GET without an upgrade is enough here, because the status is checked first; a POST to
  // the same path gets 405.
  auto term = Admin().Get(base + "/terminal/ws");
  EXPECT_EQ(term->status, 409);
  EXPECT_THAT(term->body, HasSubstr("image repository must be installed before opening terminal"));
  EXPECT_EQ(Admin().Post(base + "/terminal/ws", "")->status, 405);

  // The confirmation must equal "format " plus the device of the record, character for character.
  // A trailing space or other letter case is refused, and a missing confirmation counts as a wrong
  // one. These answer 400, as faults of the request, where the refusals by status answer 409.
  const Case confirmations[] = {
      {"/install", R"({"format":true,"confirmation":"format /dev/sdb "})",
       "confirmation must be: format /dev/sdb"},
      {"/install", R"({"format":true,"confirmation":"FORMAT /dev/sdb"})",
       "confirmation must be: format /dev/sdb"},
      {"/install", R"({"format":true})", "confirmation must be: format /dev/sdb"},
      {"/install", R"({"format":"yes"})", "invalid json: "},
  };
  for (const Case& c : confirmations) {
    auto r = Admin().Post(base + c.op, c.body);
    EXPECT_EQ(r->status, 400) << c.body;
    EXPECT_THAT(r->body, HasSubstr(c.error)) << c.body;
  }
  // A refused install must not have moved the record to installing.
  EXPECT_EQ(store_->imageRepositories().GetImageRepository(1, id)->status, "draft");

  // Upper case again, to show that the comparison ignores it.
  ASSERT_TRUE(
      store_->imageRepositories().UpdateImageRepositoryStatus(1, id, "INSTALLING", std::nullopt));
  // The body asks for no format, so no confirmation is due and only the status can refuse it.
  auto again = Admin().Post(base + "/install", "{}");
  EXPECT_EQ(again->status, 409);
  EXPECT_THAT(again->body, HasSubstr("image repository is already installing"));
  // The terminal needs an installed repository, so a running install is refused like a draft.
  EXPECT_EQ(Admin().Get(base + "/terminal/ws")->status, 409);
  ASSERT_TRUE(
      store_->imageRepositories().UpdateImageRepositoryStatus(1, id, "installed", std::nullopt));
  auto installed = Admin().Post(base + "/install", "{}");
  EXPECT_EQ(installed->status, 409);
  EXPECT_THAT(installed->body,
              HasSubstr("installed image repository cannot be modified or installed again"));
  // Listing disks serves the choice of a device before an install, and is closed once the
  // repository is installed.
  EXPECT_THAT(Admin().Post(base + "/disks", "")->body,
              HasSubstr("installed image repository cannot be modified"));
}

// The record outlives its cluster. The reply must stay 200 with an empty cluster_name instead of
// failing on the lookup of the deleted cluster.
TEST_F(ImageRepositoryRecordsTest, RepositoryOfADeletedClusterStillLists) {
  const int64_t id = CreateOK({{"use_maintenance_host", true}})["id"].as_int64();
  ASSERT_TRUE(store_->clusters().DeleteCluster(cluster_));
  auto r = Admin().Get("/api/image-service/repositories/" + std::to_string(id));
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(parse(r->body)["cluster_name"].as_string(), "");
}

}  // namespace
}  // namespace tarsen::api

namespace tarsen::api {
namespace {

// This route applies the same target and option rules as creating a record, then starts a task
// without saving a repository. The confirmation is compared exactly here too: two spaces between
// "format" and the device are refused.
TEST_F(ImageRepositoryRecordsTest, OneShotInstallChecksItsOptionsAndStoresOnlyTheTask) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string c = std::to_string(cluster_);
  const Case cases[] = {
      {R"({"use_maintenance_host":true,"format":true})",
       "device is required when format is enabled"},
      {R"({"use_maintenance_host":true,"format":true,"device":"/dev/vdb","confirmation":"format  /dev/vdb"})",
       "confirmation must be: format /dev/vdb"},
      {R"({"use_maintenance_host":true,"mount_dir":"srv"})", "mount_dir must be an absolute path"},
      {R"({"use_maintenance_host":true,"confirmation":7})", "invalid json: "},
      {R"({"cluster_id":0,"use_maintenance_host":true})", "cluster_id is required"},
  };
  for (const Case& k : cases) {
    std::string body = k.body;
    // Inserted right after the opening brace, so {"format":true} becomes
    // {"cluster_id":1,"format":true} for cluster 1. The bodies are raw text because the id is
    // known only at run time; the row that sends cluster_id 0 keeps its own.
    if (body.find("cluster_id") == std::string::npos) body.insert(1, "\"cluster_id\":" + c + ",");
    auto r = Admin().Post("/api/image-service/install", body);
    EXPECT_EQ(r->status, 400) << body << r->body;
    EXPECT_THAT(r->body, HasSubstr(k.error)) << body;
  }
  // The options are checked before a task is created, so the refused requests leave none in the
  // project.
  EXPECT_EQ(store_->tasks().ListTasksInProject(1, 10)->size(), 0u);
  EXPECT_EQ(Admin().Get("/api/image-service/install")->status, 405);

  // Format confirmed exactly: the task starts (its steps fail here, where
  // node-a does not exist) and no repository is written.
  auto r = Admin().Post("/api/image-service/install",
                        R"({"cluster_id":)" + c +
                            R"(,"use_maintenance_host":true,"format":true,"device":"/dev/vdb",)"
                            R"("confirmation":"format /dev/vdb","admin_pass":"one-shot-pw"})");
  // 202 says that the task was accepted, not that it succeeded; its steps run after the reply.
  ASSERT_EQ(r->status, 202) << r->body;
  EXPECT_THAT(r->body, HasSubstr(R"("type":"install-image-service")"));
  EXPECT_THAT(r->body, Not(HasSubstr("one-shot-pw")));
  // The task runs in the background. Counting before it has ended could miss a record that it
  // writes late.
  runner_->WaitIdle();
  EXPECT_EQ(Count(), 0u);
}

}  // namespace
}  // namespace tarsen::api

namespace tarsen::api {
namespace {

// A step that cannot start must still answer with the usual result object, so a client reads
// exit_code and stderr in the same place as for a step that ran and failed.
TEST_F(ImageRepositoryRecordsTest, RunsThatCannotStartAnswer500WithTheWholeReply) {
  const int64_t id = CreateOK({{"use_maintenance_host", true}})["id"].as_int64();
  // Both operations are refused with 409 unless the record is installed, and would not reach the
  // step.
  ASSERT_TRUE(
      store_->imageRepositories().UpdateImageRepositoryStatus(1, id, "installed", std::nullopt));
  const std::string base = "/api/image-service/repositories/" + std::to_string(id);
  // No ssh client on the search path: the step cannot start.
  testing::ScopedEnv no_path("PATH", "/nonexistent");
  for (const char* op : {"/services", "/images"}) {
    auto r = Admin().Post(base + op, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << op;
    auto v = parse(r->body);
    // Rules out the short error reply, whose only key is "error". It comes before the lookups,
    // which would add keys and change the size.
    EXPECT_FALSE(v.contains("error") && v.size() == 1) << r->body;
    EXPECT_EQ(v["repository_id"].as_int64(), id) << op;
    // No process ran, so there is no real exit code, and -1 stands in its place.
    EXPECT_EQ(v["exit_code"].as_int64(), -1) << op;
    EXPECT_TRUE(v.contains("duration_ms")) << op;
    // The default administrator password belongs to this record and must not leak through the
    // output of a failed run.
    EXPECT_THAT(r->body, Not(HasSubstr("xQr7@vbnp"))) << op;
    if (std::string(op) == "/images") {
      // The list is present and empty rather than null or left out, so a client can go through it
      // without a special case.
      EXPECT_TRUE(v["images"].as_array().empty());
      EXPECT_THAT(std::string(v["stderr"].as_string()), HasSubstr("executable file not found"))
          << r->body;
    }
  }
}

}  // namespace
}  // namespace tarsen::api
