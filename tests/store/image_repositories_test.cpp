/*
 * Covers the image repository store and the helpers that rebuild a repository record from an old
 * task's command text. Saving trims and fills in defaults; without an id it inserts, and with one
 * it updates, but only inside the record's own project. The legacy helpers need no database: they
 * pick values out of shell lines and maintenance JSON, answer with an empty string, 0 or false
 * when nothing usable is there, and feed legacyImageRepositoryFromTask, which gives no record when
 * it finds no host.
 */
#include "store/image_repositories.hpp"
#include "store/clusters.hpp"
#include "store_fixture.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

namespace tarsen::store::testing {
namespace {

class ImageRepositoriesTest : public StoreTest {
 protected:
  // Leaves the id unset, so saving the result inserts a new row. Project 0 becomes the default
  // project on save.
  ImageRepository repo(const std::string& name, int64_t project = 0) {
    ImageRepository r;
    r.project_id = project;
    r.cluster_id = 1;
    r.name = name;
    r.deploy_host = "10.0.0.8";
    return r;
  }
};

TEST_F(ImageRepositoriesTest, SaveAppliesDefaults) {
  ImageRepository r = repo("  harbor  ");
  r.admin_pass_encrypted = "sealed";
  ASSERT_OK_AND_ASSIGN(ImageRepository saved, store_->imageRepositories().SaveImageRepository(r));
  EXPECT_EQ(saved.project_id, defaultProjectID());
  EXPECT_EQ(saved.name, "harbor");
  EXPECT_EQ(saved.status, "draft");
  EXPECT_EQ(saved.ssh_user, "root");
  EXPECT_EQ(saved.ssh_port, 22);
  EXPECT_EQ(saved.auth_type, "password");
  EXPECT_EQ(saved.listen_port, 8090);
  EXPECT_EQ(saved.mount_dir, "/data");
  EXPECT_EQ(saved.config_json, "{}");
  EXPECT_FALSE(saved.use_maintenance_host);
  auto json = toJSON(saved).as_object();
  // admin_pass_encrypted has a value here, so its absence from the JSON is not just a blank field
  // being left out.
  for (const char* secret :
       {"admin_pass_encrypted", "ssh_password_encrypted", "sudo_password_encrypted"}) {
    EXPECT_FALSE(json.contains(secret)) << secret;
  }
  EXPECT_FALSE(json.contains("installed_at"));
}

TEST_F(ImageRepositoriesTest, UpdatesStayInTheirProject) {
  ASSERT_OK_AND_ASSIGN(ImageRepository saved,
                       store_->imageRepositories().SaveImageRepository(repo("h", 5)));
  // Keeps the saved id but claims project 6. The update looks for id and project together, finds
  // no row and leaves the one in project 5 as it was.
  ImageRepository foreign = saved;
  foreign.project_id = 6;
  foreign.deploy_host = "evil";
  EXPECT_NOT_FOUND(store_->imageRepositories().SaveImageRepository(foreign));
  ASSERT_OK_AND_ASSIGN(ImageRepository still,
                       store_->imageRepositories().GetImageRepository(5, saved.id));
  EXPECT_EQ(still.deploy_host, "10.0.0.8");
  EXPECT_NOT_FOUND(
      store_->imageRepositories().UpdateImageRepositoryStatus(6, saved.id, "installed", NowUTC()));
  // With no id this is an insert, and it clashes with the name "h" already in project 5. Unlike
  // SaveCluster, saving does not update by name.
  EXPECT_FALSE(store_->imageRepositories().SaveImageRepository(repo("h", 5)).has_value())
      << "duplicate name";
}

TEST_F(ImageRepositoriesTest, InstalledTime) {
  ASSERT_OK_AND_ASSIGN(ImageRepository saved,
                       store_->imageRepositories().SaveImageRepository(repo("h", 5)));
  Time t = NowUTC();
  ASSERT_OK_AND_ASSIGN(
      ImageRepository installed,
      store_->imageRepositories().UpdateImageRepositoryStatus(5, saved.id, "installed", t));
  EXPECT_EQ(installed.installed_at, t);
  // A status update without a time keeps the stored one, so a later failure does not erase when
  // the repository was installed. A full save writes the field as given, and an unset time there
  // clears it.
  ASSERT_OK_AND_ASSIGN(
      ImageRepository kept,
      store_->imageRepositories().UpdateImageRepositoryStatus(5, saved.id, "failed", std::nullopt));
  EXPECT_EQ(kept.installed_at, t);
  EXPECT_EQ(kept.status, "failed");
  ImageRepository without = kept;
  without.installed_at.reset();
  ASSERT_OK_AND_ASSIGN(ImageRepository cleared,
                       store_->imageRepositories().SaveImageRepository(without));
  EXPECT_FALSE(cleared.installed_at.has_value());
}

TEST_F(ImageRepositoriesTest, UniqueNames) {
  ASSERT_OK(store_->imageRepositories().SaveImageRepository(repo("x", 5)));
  ASSERT_OK(store_->imageRepositories().SaveImageRepository(repo("x 2", 5)));
  // The base is trimmed to "x". Both "x" and "x 2" are taken in project 5, so the next free number
  // is 3. Project 6 has neither and gets the plain name.
  ASSERT_OK_AND_ASSIGN(std::string next,
                       store_->imageRepositories().uniqueImageRepositoryName(5, " x "));
  EXPECT_EQ(next, "x 3");
  ASSERT_OK_AND_ASSIGN(std::string other,
                       store_->imageRepositories().uniqueImageRepositoryName(6, "x"));
  EXPECT_EQ(other, "x");
  ASSERT_OK_AND_ASSIGN(std::string blank,
                       store_->imageRepositories().uniqueImageRepositoryName(5, "  "));
  EXPECT_EQ(blank, "Harbor Repository");

  // Takes all 1,000 candidates of `base` in the project.
  RawDb raw(path());
  // Inserts the whole series in one statement: the recursive query counts i from 1 to 1000, giving
  // the bare base for 1 and "base 2" to "base 1000" for the rest. The base is placed inside quoted
  // SQL text, so pass one without a single quote.
  auto take_all = [&](int project_id, const std::string& base) {
    raw.exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 1000) "
        "INSERT INTO image_repositories (project_id, cluster_id, name, created_at, updated_at) "
        "SELECT {0}, 1, CASE i WHEN 1 THEN '{1}' ELSE '{1} ' || i END, "
        "'2024-01-01 00:00:00 +0000 UTC', '2024-01-01 00:00:00 +0000 UTC' FROM n",
        project_id, base));
  };
  take_all(9, "full");
  auto none = store_->imageRepositories().uniqueImageRepositoryName(9, "full");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "unable to allocate unique image repository name for \"full\"");

  // The base is quoted as %q quotes it: a no-break space shows escaped.
  take_all(10, "f\u00a0l");
  auto hidden = store_->imageRepositories().uniqueImageRepositoryName(10, "f\u00a0l");
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().message,
            "unable to allocate unique image repository name for \"f\\u00a0l\"");
}

TEST(LegacyReadersTest, ShellAssignmentsAndStepHost) {
  const std::string cmd =
      "[1/3] Prepare image service storage 10.1.2.3] mkfs\n"
      "mount_dir='/data/'\n"
      "  listen_host=ignored-not-at-line-start\n"
      "device=\"/dev/vdb\" \r\n"
      "listen_port=\n";
  // A value counts only when its key starts the line. Trailing blanks and the carriage return go
  // first, then the quotes around the value, so the device line gives /dev/vdb. An empty value and
  // a missing key look the same to the caller.
  EXPECT_EQ(legacyShellAssignment(cmd, "mount_dir"), "/data/");
  EXPECT_EQ(legacyShellAssignment(cmd, "device"), "/dev/vdb");
  EXPECT_EQ(legacyShellAssignment(cmd, "listen_host"), "");
  EXPECT_EQ(legacyShellAssignment(cmd, "listen_port"), "");
  EXPECT_EQ(legacyShellAssignment(cmd, "mount.dir"), "");  // the key is literal
  // The host is the text between the marker and the next closing bracket.
  EXPECT_EQ(legacyStepHost(cmd, "Prepare image service storage "), "10.1.2.3");
  EXPECT_EQ(legacyStepHost("no marker", "Prepare image service storage "), "");
}

TEST(LegacyReadersTest, MaintenanceSettings) {
  struct Case {
    std::string json;
    int64_t port;
  };
  // The first key that holds a number wins, even when that number is 0, so port 2222 is not used
  // in the second case. A string of digits counts as a number; "x" does not, so the next key is
  // tried and 22.9 is cut to 22. A boolean, an ssh value that is no object and broken JSON give 0.
  const Case cases[] = {{R"({"ssh":{"port":"2222"}})", 2222},
                        {R"({"ssh":{"ssh_port":0,"port":2222}})", 0},
                        {R"({"ssh":{"ssh_port":"x","port":22.9}})", 22},
                        {R"({"ssh":{"ssh_port":true}})", 0},
                        {R"({"ssh":"flat"})", 0},
                        {"not json", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(legacyMaintenanceSSHNumber(c.json, {"ssh_port", "port"}), c.port) << c.json;
  }
  const std::string mj =
      R"({"host":" 10.0.0.1 ","ssh":{"ssh_user":"  ","user":" ops ","sudo":true}})";
  EXPECT_EQ(legacyMaintenanceString(mj, "host"), "10.0.0.1");
  // A blank ssh_user is passed over for the next key, and the value found is trimmed.
  EXPECT_EQ(legacyMaintenanceSSHString(mj, {"ssh_user", "user"}), "ops");
  EXPECT_TRUE(legacyMaintenanceSSHBool(mj, "sudo"));
  // Only a real JSON boolean counts; the string "true" does not.
  EXPECT_FALSE(legacyMaintenanceSSHBool(R"({"ssh":{"sudo":"true"}})", "sudo"));
}

TEST(LegacyReadersTest, RepositoryFromTask) {
  Cluster c;
  c.id = 4;
  c.project_id = 2;
  c.name = "prod";
  c.maintenance_json =
      R"({"host":"10.0.0.1","installer_dir":"/opt/i","ssh":{"ssh_port":0,"port":2222}})";
  Time started = NowUTC();
  // No storage step: the maintenance host is the deployment host.
  auto r = legacyImageRepositoryFromTask(1, started, std::nullopt, c, "listen_port=8443\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->deploy_host, "10.0.0.1");
  EXPECT_TRUE(r->use_maintenance_host);
  EXPECT_EQ(r->listen_port, 8443);
  // ssh_port is 0, which stops the search before port 2222 is looked at, and 0 then becomes the
  // default 22.
  EXPECT_EQ(r->ssh_port, 22);
  EXPECT_EQ(r->installer_dir, "/opt/i");
  // The third argument holds no time, so the start time is used.
  EXPECT_EQ(r->installed_at, started);
  EXPECT_EQ(r->name, "prod Harbor");

  // Now neither the command text nor the maintenance settings name a host, so there is nothing to
  // build a record from.
  c.maintenance_json = "{}";
  EXPECT_FALSE(legacyImageRepositoryFromTask(1, started, std::nullopt, c, "x").has_value());
}

}  // namespace
}  // namespace tarsen::store::testing
