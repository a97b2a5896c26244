/*
 * Exercises ssh login handling and the maintenance node settings of a cluster, first as plain
 * functions and then against a server with a real store. Raw settings are normalised, then
 * validated, then shown without passwords or turned into node rows and login targets. The
 * validation tests normalise first because defaults such as user root and port 22 are filled in by
 * that step. The tests on NodeSelectionTest share one saved cluster and seal passwords through the
 * server itself, so that api_->secrets() can open them again.
 */
#include "api/maintenance.hpp"
#include "cluster/maintenance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/server.hpp"
#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/settings.hpp"
#include "support/recording_writer.hpp"

namespace tarsen::api {
namespace {

using fellwick::MaintenanceNode;
using fellwick::SSHOptions;
using ::testing::ElementsAre;

// The auth type is trimmed and lowercased, and public_key becomes private_key. A blank type is
// inferred: a password wins over a key path, a key path alone gives private_key, and neither gives
// key. The secret that the chosen type does not use is then cleared.
TEST(SSHOptionsTest, NormalisesAuthTypesAndClearsTheOtherSecret) {
  struct Case {
    const char* what;
    SSHOptions in;
    std::string auth, password, key;
  };
  // "  PUBLIC_KEY " with password "pw" ends as private_key with no password, even though no key
  // path was given. "Token" is merely lowercased and keeps both secrets; refusing it is left to
  // validateSSHOptions.
  const Case cases[] = {
      {"public_key in capitals",
       {.password = "pw", .auth_type = "  PUBLIC_KEY "},
       "private_key",
       "",
       ""},
      {"inferred, both given",
       {.password = " pw ", .private_key_path = "/k", .auth_type = ""},
       "password",
       "pw",
       ""},
      {"inferred, key only", {.private_key_path = " /k "}, "private_key", "", "/k"},
      {"inferred, neither", {}, "key", "", ""},
      {"key keeps key, drops password", {.password = "pw", .auth_type = "key"}, "key", "", ""},
      {"unknown word clears nothing",
       {.password = "pw", .private_key_path = "/k", .auth_type = "Token"},
       "token",
       "pw",
       "/k"},
  };
  for (const Case& c : cases) {
    SSHOptions got = cluster::normalizeSSHOptions(c.in);
    EXPECT_EQ(got.auth_type, c.auth) << c.what;
    EXPECT_EQ(got.password, c.password) << c.what;
    EXPECT_EQ(got.private_key_path, c.key) << c.what;
  }
  // A blank user and port 0 count as not given and take the defaults.
  SSHOptions defaults =
      cluster::normalizeSSHOptions({.user = "  ", .port = 0, .sudo_password = " s "});
  EXPECT_EQ(defaults.user, "root");
  EXPECT_EQ(defaults.port, 22);
  EXPECT_EQ(defaults.sudo_password, "s");
  // Port -1 is not treated as unset: it passes through unchanged so that validation can refuse it
  // instead of hiding it behind 22.
  EXPECT_EQ(cluster::normalizeSSHOptions({.port = -1}).port, -1);
}

// Input goes through normalisation before validation, so a case that names no user is judged as
// root and needs no sudo.
TEST(SSHOptionsTest, ValidationMessages) {
  struct Case {
    SSHOptions in;
    std::string want;  // empty: valid
  };
  // The malformed user names set sudo, so the login name rule is what refuses them and not the
  // sudo rule. A leading dash matters because ssh would read such a name as an option. "Root"
  // passes without sudo, so case does not matter there, and a password of blanks is trimmed to
  // nothing and counts as missing.
  const Case cases[] = {
      {{.port = 65535}, ""},
      {{.port = 65536}, "ssh port is invalid"},
      {{.port = -1}, "ssh port is invalid"},
      {{.user = "Root"}, ""},
      {{.user = "deploy"}, "sudo must be enabled for non-root ssh user"},
      {{.user = "deploy", .sudo = true}, ""},
      {{.password = "   ", .auth_type = "password"}, "ssh password is required for password auth"},
      {{.auth_type = "token"}, "ssh auth_type must be password or private_key"},
      {{.user = "a b", .sudo = true}, "ssh user must be a login name"},
      {{.user = "-oProxyCommand=x", .sudo = true}, "ssh user must be a login name"},
      {{.user = "x;reboot", .sudo = true}, "ssh user must be a login name"},
      {{.user = "ops.team_1-a", .sudo = true}, ""},
  };
  for (const Case& c : cases) {
    Status st = cluster::validateSSHOptions(cluster::normalizeSSHOptions(c.in));
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a valid status.
      EXPECT_TRUE(st.has_value()) << c.in.user << ": " << st.error().message;
    } else {
      // Must be an ASSERT: the lines below read error(), which exists only on a failed status.
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_THAT(st.error().message, ::testing::StartsWith(c.want));
      EXPECT_EQ(st.error().kind, ErrorKind::invalid);
    }
  }
}

// Blank strings count as unset. A port, the sudo flag or an auth type is each enough by itself to
// count as a login being given.
TEST(SSHOptionsTest, HasSSHOptionsIgnoresASudoPasswordAlone) {
  EXPECT_FALSE(cluster::hasSSHOptions({.sudo_password = "s"}));
  EXPECT_FALSE(cluster::hasSSHOptions({.user = " ", .password = " "}));
  EXPECT_TRUE(cluster::hasSSHOptions({.port = 2222}));
  EXPECT_TRUE(cluster::hasSSHOptions({.sudo = true}));
  EXPECT_TRUE(cluster::hasSSHOptions({.auth_type = "key"}));
}

TEST(HostTest, OnlyAddressesAndHostNames) {
  for (const char* ok :
       {"127.0.0.2", "10.0.0.1", "::1", "fe80::1", "node-1", "m1.example.com", "A1.Example.COM"}) {
    EXPECT_TRUE(cluster::validHost(ok)) << ok;
  }
  // Empty labels and labels that start or end with a hyphen are refused, as is anything with shell
  // or path characters. An IPv6 address is taken bare, so "::1" passes but "[::1]" does not.
  for (const char* bad : {"", "-oProxyCommand=x", "host name", "a;b", "a..b", "-a.b", "a-.b",
                          "$(id)", "a/b", "user@host", "[::1]"}) {
    EXPECT_FALSE(cluster::validHost(bad)) << bad;
  }
  // A DNS label may have at most 63 bytes. The whole name is only 66 bytes long, so it is the
  // 64-byte label that fails.
  EXPECT_FALSE(cluster::validHost(std::string(64, 'a') + ".b"));
}

TEST(MaintenanceTest, NormalisationFillsTheFallbackChain) {
  MaintenanceNode only_resource = cluster::normalizeMaintenance(
      {.host = " 10.0.0.1 ", .access_mode = " OFFLINE ", .resource_url = " http://r "}, "dflt-i",
      "dflt-r", "");
  EXPECT_EQ(only_resource.host, "10.0.0.1");
  EXPECT_EQ(only_resource.access_mode, "offline");
  EXPECT_EQ(only_resource.installer_url, "http://r");
  EXPECT_EQ(only_resource.resource_url, "http://r");
  EXPECT_EQ(only_resource.resources_url, "dflt-r");
  EXPECT_EQ(only_resource.kube_resources_base_url, "dflt-r");
  EXPECT_EQ(only_resource.installer_dir, "/opt/tarsen/installer");
  EXPECT_EQ(only_resource.fellwick_dir, "/opt/tarsen/installer/fellwick");
  EXPECT_EQ(only_resource.ssh.user, "root");

  // The fallback also works the other way, from installer_url to resource_url. It does not reach
  // kube_resources_base_url, which drops to the built-in address when both defaults are empty.
  MaintenanceNode only_installer = cluster::normalizeMaintenance(
      {.installer_url = "http://i", .installer_dir = "/srv/inst//"}, "x", "", "");
  EXPECT_EQ(only_installer.access_mode, "online");
  EXPECT_EQ(only_installer.resource_url, "http://i");
  EXPECT_EQ(only_installer.kube_resources_base_url, store::kBuiltinResourcesBaseURL);
  // installer_dir is kept as typed, trailing slashes included, while the path derived from it is
  // joined cleanly: "/srv/inst//" gives "/srv/inst/fellwick".
  EXPECT_EQ(only_installer.installer_dir, "/srv/inst//");
  EXPECT_EQ(only_installer.fellwick_dir, "/srv/inst/fellwick");

  // An explicit base beats the resources default "r".
  EXPECT_EQ(cluster::normalizeMaintenance({}, "i", "r", "base").kube_resources_base_url, "base");
  EXPECT_EQ(cluster::normalizeMaintenance({}, "i", "", "").installer_url, "i");
}

TEST(MaintenanceTest, ValidationMessages) {
  auto check = [](MaintenanceNode m) {
    return cluster::validateMaintenance(cluster::normalizeMaintenance(std::move(m), "", "", ""));
  };
  EXPECT_EQ(check({.host = "  "}).error().message, "maintenance host is required");
  EXPECT_EQ(check({.host = "a b"}).error().message,
            "maintenance host must be an IP address or a DNS host name");
  EXPECT_EQ(check({.host = "h", .access_mode = "air-gapped"}).error().message,
            "maintenance access_mode must be online or offline");
  // Normalisation fills an empty base with the built-in address, so the check for a missing one
  // can be reached only by blanking the field afterwards and validating directly.
  MaintenanceNode no_base = cluster::normalizeMaintenance({.host = "h"}, "", "", "");
  no_base.kube_resources_base_url = " ";
  EXPECT_EQ(cluster::validateMaintenance(no_base).error().message,
            "kube_resources_base_url is required for online maintenance node");
  EXPECT_EQ(check({.host = "h", .ssh = {.user = "ops"}}).error().message,
            "sudo must be enabled for non-root ssh user");
  EXPECT_TRUE(check({.host = "h", .access_mode = "offline"}).has_value());
}

// Makes an unsaved cluster with nothing but its settings text, which is enough for the functions
// that parse maintenance_json.
store::Cluster withSettings(std::string text) {
  store::Cluster c;
  c.maintenance_json = std::move(text);
  return c;
}

TEST(MaintenanceTest, ViewNeverCarriesPasswords) {
  store::Cluster c =
      withSettings(R"({"host":"10.0.0.5","ssh":{"ssh_user":"ops","password":"hunter2","sudo":true,)"
                   R"("sudo_password":"v1:sealed"},"installer_dir":"/opt/x/"})");
  json::value view = cluster::safeMaintenanceMap(c);
  const std::string text = json::Write(view);
  // The whole text is compared, so any added field, a password included, fails the test. auth_type
  // still reads "password" because it is inferred from the stored password, which is itself left
  // out.
  EXPECT_EQ(text, R"({"access_mode":"online","fellwick_dir":"/opt/x/fellwick","host":"10.0.0.5",)"
                  R"("installer_dir":"/opt/x/","installer_url":"","kube_resources_base_url":")" +
                      std::string(store::kBuiltinResourcesBaseURL) +
                      R"(","resource_url":"","resources_url":"","ssh":{"auth_type":"password",)"
                      R"("private_key_path":"","ssh_port":22,"ssh_user":"ops","sudo":true}})");
  // Settings that are blank, malformed, not an object or without a host all give an empty view,
  // not an error. maintenanceFromCluster, by contrast, fails on such input.
  for (const char* empty : {"", "  ", "{}", R"({"host":"  "})", "not json", "[1]"}) {
    EXPECT_EQ(json::Write(cluster::safeMaintenanceMap(withSettings(empty))), "{}") << empty;
  }
}

TEST(MaintenanceTest, RowsAndRoles) {
  MaintenanceNode m{.host = "10.0.0.1",
                    .ssh = {.port = 2222, .password = "pw", .private_key_path = "", .sudo = true}};
  // The row gets normalised values, hence root and the inferred auth type. The password in m is
  // not sealed into it: both encrypted fields stay empty.
  store::Node row = cluster::maintenanceNode(7, m, "pending");
  EXPECT_EQ(row.cluster_id, 7);
  EXPECT_THAT(*row.roles, ElementsAre("maintenance"));
  EXPECT_EQ(row.ssh_user, "root");
  EXPECT_EQ(row.ssh_port, 2222);
  EXPECT_EQ(row.auth_type, "password");
  EXPECT_TRUE(row.is_maintenance && row.sudo);
  EXPECT_EQ(row.status, "pending");
  EXPECT_TRUE(row.ssh_password_encrypted.empty() && row.sudo_password_encrypted.empty());

  store::Node worker{.ip = "10.0.0.1",
                     .roles = std::vector<std::string>{"worker"},
                     .ssh_user = "ops",
                     .ssh_port = 22,
                     .ssh_private_key_path = "/k"};
  // The row's IP equals the maintenance host, so the role is added and the maintenance login is
  // laid over the row: port 2222 replaces 22 and the empty key path replaces "/k".
  store::Node joined = cluster::withMaintenanceRole(worker, m);
  EXPECT_THAT(*joined.roles, ElementsAre("maintenance", "worker"));
  EXPECT_EQ(joined.ssh_user, "ops");  // the maintenance login names no user
  EXPECT_EQ(joined.ssh_port, 2222);
  EXPECT_EQ(joined.ssh_private_key_path, "");
  EXPECT_TRUE(joined.is_maintenance);
  // With another IP the row is not marked as maintenance.
  worker.ip = "10.0.0.2";
  EXPECT_FALSE(cluster::withMaintenanceRole(worker, m).is_maintenance);

  // Either mark, the role or the flag, makes a maintenance node. onlyMaintenanceNode needs a role
  // list of just "maintenance", so the flag without roles does not qualify.
  store::Node both{.roles = std::vector<std::string>{"maintenance", "worker"}};
  store::Node only{.roles = std::vector<std::string>{"maintenance"}};
  store::Node flagged{.is_maintenance = true};
  EXPECT_TRUE(cluster::isMaintenanceNode(both) && cluster::isMaintenanceNode(flagged));
  EXPECT_FALSE(cluster::onlyMaintenanceNode(both) || cluster::onlyMaintenanceNode(flagged));
  EXPECT_TRUE(cluster::onlyMaintenanceNode(only));
  // One survivor of three means the row with both roles is dropped as well. selectNodes differs:
  // it keeps such a mixed row.
  EXPECT_TRUE(cluster::withoutMaintenanceNodes({both, worker, only}).size() == 1);

  testing::RecordingWriter refused;
  worker.ip = "10.0.0.2";
  both.ip = "10.0.0.3";
  EXPECT_TRUE(rejectMaintenanceSelection(refused, {worker, both, flagged}, "node init"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"maintenance node 10.0.0.3 does not require node init\"}\n");
  testing::RecordingWriter untouched;
  // On false the writer is left untouched, so the caller can still send its own response.
  EXPECT_FALSE(rejectMaintenanceSelection(untouched, {worker}, "environment check"));
  EXPECT_EQ(untouched.status, 0);
  EXPECT_TRUE(untouched.body.empty());
}

// ---- Server methods over a real store ----

class NodeSelectionTest : public ApiServerTest {
 protected:
  // The base set-up has to run first, since store_ is used right after it. A failed ASSERT here
  // makes gtest skip the test body.
  void SetUp() override {
    ApiServerTest::SetUp();
    store::Cluster c;
    c.name = "c1";
    auto saved = store_->clusters().SaveCluster(c);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    // Keeps the copy returned by the save, because AddNode needs its id.
    cluster_ = *saved;
  }
  // Overwrites the node's cluster_id. A failed ASSERT leaves only this helper, so callers wrap it
  // in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void AddNode(store::Node n) {
    n.cluster_id = cluster_.id;
    ASSERT_TRUE(store_->clusters().UpsertNode(n).has_value());
  }
  // Sealing the same text twice gives different results, so sealed values have to be opened before
  // they are compared.
  std::string Seal(std::string_view plain) { return api_->encryptSecret(plain).value(); }
  store::Cluster cluster_;
};

TEST_F(NodeSelectionTest, SelectNodesCleansIPsAndFiltersStatuses) {
  ASSERT_NO_FATAL_FAILURE(AddNode(
      {.ip = "10.0.0.1", .roles = std::vector<std::string>{"maintenance"}, .status = "ready"}));
  ASSERT_NO_FATAL_FAILURE(AddNode({.ip = "10.0.0.2",
                                   .roles = std::vector<std::string>{"maintenance", "worker"},
                                   .status = "ready"}));
  ASSERT_NO_FATAL_FAILURE(AddNode(
      {.ip = "10.0.0.3", .roles = std::vector<std::string>{"worker"}, .status = "Pending"}));
  ASSERT_NO_FATAL_FAILURE(
      AddNode({.ip = "10.0.0.4", .roles = std::vector<std::string>{"worker"}, .status = "failed"}));

  auto ips = [](const std::vector<store::Node>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.ip);
    return out;
  };
  auto all = cluster::selectNodes(api_->store(), cluster_.id, {}, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(ips(*all), ElementsAre("10.0.0.2", "10.0.0.3", "10.0.0.4"));
  // Blank names are discarded, and the list left empty again means all nodes. Statuses match
  // regardless of case, so "Pending" is found, and the failed node is dropped without an error.
  auto pending = cluster::selectNodes(api_->store(), cluster_.id, {" ", ""}, {"pending", "ready"});
  EXPECT_THAT(ips(pending.value()), ElementsAre("10.0.0.2", "10.0.0.3"));

  auto named =
      cluster::selectNodes(api_->store(), cluster_.id, {"10.0.0.3", " 10.0.0.3", ""}, {"pending"});
  EXPECT_THAT(ips(named.value()), ElementsAre("10.0.0.3"));
  // Named maintenance nodes stay; the callers refuse them.
  EXPECT_THAT(ips(cluster::selectNodes(api_->store(), cluster_.id, {"10.0.0.1"}, {}).value()),
              ElementsAre("10.0.0.1"));
  // A node asked for by name must exist and have an allowed status; otherwise the whole selection
  // fails instead of skipping it.
  EXPECT_EQ(cluster::selectNodes(api_->store(), cluster_.id, {"10.9.9.9"}, {}).error().message,
            "node 10.9.9.9 not found");
  EXPECT_EQ(
      cluster::selectNodes(api_->store(), cluster_.id, {"10.0.0.3"}, {"ready"}).error().message,
      "node 10.0.0.3 status Pending is not allowed");
}

TEST_F(NodeSelectionTest, TargetsAndOptionsOpenSealedPasswords) {
  // The empty user and port 0 stand for root and 22, which lets this row count as the same login
  // as the second one, where both are spelled out.
  store::Node first{.ip = "10.0.0.2",
                    .roles = std::vector<std::string>{"master", "etcd"},
                    .ssh_user = "",
                    .ssh_port = 0,
                    .auth_type = "password",
                    .ssh_password_encrypted = Seal("pw 1"),
                    .sudo_password_encrypted = Seal("sudo 1")};
  store::Node second{.ip = "10.0.0.3",
                     .roles = std::vector<std::string>{"worker"},
                     .ssh_user = "root",
                     .ssh_port = 22,
                     .auth_type = "password",
                     .ssh_password_encrypted = Seal("pw 1"),
                     .sudo_password_encrypted = Seal("sudo 1"),
                     .xpu_mode = "nvidia",
                     .xpu_type = "A100"};
  store::Node maint{
      .ip = "10.0.0.1", .roles = std::vector<std::string>{"maintenance"}, .is_maintenance = true};
  MaintenanceNode m{.host = "10.0.0.1", .ssh = {.user = "ops", .password = "mpw", .sudo = true}};

  // Targets come back in the order of the rows. The maintenance row holds no login of its own and
  // takes it from m; the others have their sealed passwords opened.
  auto targets = cluster::nodeTargetsFromStore(api_->secrets(), {maint, first, second}, m);
  ASSERT_TRUE(targets.has_value()) << targets.error().message;
  EXPECT_EQ((*targets)[0].ssh.password, "mpw");
  EXPECT_EQ((*targets)[0].ssh.user, "ops");
  EXPECT_EQ((*targets)[1].ssh.user, "root");
  EXPECT_EQ((*targets)[1].ssh.port, 22);
  EXPECT_EQ((*targets)[1].ssh.password, "pw 1");
  EXPECT_EQ((*targets)[1].ssh.sudo_password, "sudo 1");
  EXPECT_EQ((*targets)[2].xpu_mode, "nvidia");
  EXPECT_EQ(cluster::nodeTargetsFromStore(api_->secrets(), {maint}, std::nullopt).error().message,
            "maintenance node is not configured");

  // Unlike the targets above, a terminal target leaves the sudo password empty although the row
  // has one sealed.
  auto terminal = cluster::terminalTargetFromNode(api_->secrets(), second, m);
  ASSERT_TRUE(terminal.has_value());
  EXPECT_EQ(terminal->ssh.password, "pw 1");
  EXPECT_EQ(terminal->ssh.sudo_password, "");

  auto options = cluster::nodeOptionsFromStore(api_->secrets(), {first, second});
  ASSERT_TRUE(options.has_value());
  EXPECT_THAT(options->masters, ElementsAre("10.0.0.2"));
  EXPECT_THAT(options->etcds, ElementsAre("10.0.0.2"));
  EXPECT_THAT(options->workers, ElementsAre("10.0.0.3"));
  EXPECT_EQ(options->xpu_mode, "nvidia");
  EXPECT_EQ(options->xpu_type, "A100");
  EXPECT_EQ(options->ssh.password, "pw 1");

  // Separately sealed equal passwords are one login; a different one is not,
  // nor is one that cannot be opened.
  EXPECT_NE(first.ssh_password_encrypted, second.ssh_password_encrypted);
  EXPECT_TRUE(cluster::sameNodeSSH(api_->secrets(), {first, second}));
  store::Node other = second;
  other.ssh_password_encrypted = Seal("pw 2");
  EXPECT_FALSE(cluster::sameNodeSSH(api_->secrets(), {first, other}));
  // A password that cannot be opened makes sameNodeSSH answer false, whereas nodeTargetsFromStore
  // reports an error for the same row.
  other.ssh_password_encrypted = "v1:garbage";
  EXPECT_FALSE(cluster::sameNodeSSH(api_->secrets(), {first, other}));
  EXPECT_FALSE(cluster::nodeTargetsFromStore(api_->secrets(), {other}, m).has_value());
}

TEST_F(NodeSelectionTest, MaintenanceFromClusterOpensSealedAndClearPasswords) {
  store::Cluster c;
  // One password is sealed and the other is clear text; the clear one is passed on as it stands. A
  // value marked "v1:" that cannot be opened is an error and is not taken as clear text.
  c.maintenance_json = R"({"host":" 10.0.0.1 ","ssh":{"password":")" + Seal("sealed pw") +
                       R"(","sudo_password":"clear sudo"}})";
  auto m = cluster::maintenanceFromCluster(api_->secrets(), c);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->host, "10.0.0.1");
  EXPECT_EQ(m->ssh.password, "sealed pw");
  EXPECT_EQ(m->ssh.sudo_password, "clear sudo");
  EXPECT_EQ(m->ssh.auth_type, "password");

  for (const char* none : {"", "{}", R"({"host":" "})"}) {
    EXPECT_EQ(cluster::maintenanceFromCluster(api_->secrets(), withSettings(none)).error().message,
              "maintenance node is not configured")
        << none;
  }
  EXPECT_FALSE(cluster::maintenanceFromCluster(api_->secrets(), withSettings("{bad")).has_value());
  EXPECT_FALSE(cluster::maintenanceFromCluster(
                   api_->secrets(), withSettings(R"({"host":"h","ssh":{"password":"v1:xx"}})"))
                   .has_value());
}

TEST_F(NodeSelectionTest, SSHTestRouteRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The port given as the string "22" fails while the body is decoded, so it is reported as
  // invalid json like the truncated body, and not as a bad port.
  const Case cases[] = {
      {R"({"host":"  ","ssh":{}})", 400, "ssh host is required"},
      {R"({"host":"-oProxyCommand=id","ssh":{}})", 400,
       "ssh host must be an IP address or a DNS host name"},
      {R"({"host":"10.0.0.1","ssh":{"ssh_port":70000}})", 400, "ssh port is invalid"},
      {R"({"host":"10.0.0.1","ssh":{"ssh_user":"ops"}})", 400,
       "sudo must be enabled for non-root ssh user"},
      {R"({"host":"10.0.0.1","ssh":{"ssh_port":"22"}})", 400, "invalid json: "},
      {R"({"host":)", 400, "invalid json: "},
  };
  for (const Case& c : cases) {
    auto resp = Admin().Post("/api/ssh/test", c.body);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.status) << c.body;
    // Matched as a substring because the parser's own detail follows "invalid json: ".
    EXPECT_THAT(resp->body, ::testing::HasSubstr(c.error)) << c.body;
  }
  EXPECT_EQ(Admin().Get("/api/ssh/test")->status, 405);
  // "{}" names no host, so a 403 or 401 instead of a 400 shows that access is decided before the
  // body is checked.
  EXPECT_EQ(Viewer().Post("/api/ssh/test", "{}")->status, 403);
  EXPECT_EQ(Anonymous()->Post("/api/ssh/test", "{}")->status, 401);
  // This body would pass the checks above, as root on port 22, so the 404 comes from the unknown
  // project uid in the header.
  auto other_project =
      Admin().Do({"POST",
                  "/api/ssh/test",
                  R"({"host":"10.0.0.1"})",
                  {{"Content-Type", "application/json"}, {"X-Tarsen-Project-Uid", "nope"}}});
  EXPECT_EQ(other_project->status, 404);
}

}  // namespace
}  // namespace tarsen::api
