// An older database file, built here with the SQL an earlier release left
// behind, brought up to date by an open; and a second open changing nothing
// but the upgrade time and the seeded dictionaries' times.
#include <gmock/gmock.h>

#include <map>

#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/tasks.hpp"
#include "store_fixture.hpp"

namespace tarsen::store::testing {
namespace {

// The older file has no database_meta table and lacks columns that the upgrade adds, such as a
// cluster's description or a node's auth_type. Its rows are picked to need repair: clusters 3 and
// 5 have project NULL and 0, node 2 has an initialisation time but is only checked, and task 12
// names cluster 42, which does not exist. Task 14 holds a multi-line log in command_redacted,
// where the doubled quotes are SQL escapes, so the stored text reads mount_dir='/data/'. Its port
// 70000 is above the TCP limit of 65535.
constexpr const char* kLegacySchema = R"SQL(
CREATE TABLE projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'active',
  created_at TIMESTAMP NOT NULL, updated_at TIMESTAMP NOT NULL, deleted_at TIMESTAMP);
INSERT INTO projects (id, uid, name, created_at, updated_at) VALUES
  (1, 'default', 'Default Project', '2024-01-01 00:00:00 +0000 UTC', '2024-01-01 00:00:00 +0000 UTC'),
  (7, 'p7', 'Seven', '2024-01-01 00:00:00 +0000 UTC', '2024-01-01 00:00:00 +0000 UTC');

CREATE TABLE clusters (
  id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER, name TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL, config_json TEXT NOT NULL DEFAULT '{}',
  created_at TIMESTAMP NOT NULL, updated_at TIMESTAMP NOT NULL);
INSERT INTO clusters (id, project_id, name, status, created_at, updated_at) VALUES
  (3, NULL, 'alpha', 'ready', '2024-01-02 00:00:00 +0000 UTC', '2024-01-02 00:00:00 +0000 UTC'),
  (5, 0, 'beta', 'registered', '2024-01-02 00:00:00 +0000 UTC', '2024-01-02 00:00:00 +0000 UTC'),
  (9, 7, 'gamma', 'ready', '2024-01-02 00:00:00 +0000 UTC', '2024-01-02 00:00:00 +0000 UTC');

CREATE TABLE nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT, cluster_id INTEGER NOT NULL, ip TEXT NOT NULL,
  roles_json TEXT NOT NULL, ssh_user TEXT NOT NULL, ssh_port INTEGER NOT NULL,
  xpu_mode TEXT NOT NULL DEFAULT '', xpu_type TEXT NOT NULL DEFAULT '', status TEXT NOT NULL,
  initialized_at TIMESTAMP, UNIQUE(cluster_id, ip));
INSERT INTO nodes (id, cluster_id, ip, roles_json, ssh_user, ssh_port, status, initialized_at) VALUES
  (1, 3, '10.0.0.1', '["master"]', 'root', 22, 'Ready', '2024-01-03 00:00:00 +0000 UTC'),
  (2, 3, '10.0.0.2', '["worker"]', 'root', 22, 'checked', '2024-01-03 00:00:00 +0000 UTC');

CREATE TABLE tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER, cluster_id INTEGER,
  type TEXT NOT NULL, status TEXT NOT NULL, command_redacted TEXT NOT NULL,
  started_by TEXT NOT NULL, started_at TIMESTAMP NOT NULL, finished_at TIMESTAMP,
  exit_code INTEGER);
INSERT INTO tasks (id, project_id, cluster_id, type, status, command_redacted, started_by,
                   started_at, finished_at, exit_code) VALUES
  (11, 0, 9, 'install', 'success', 'x', 'admin',
   '2024-01-04 10:00:00.5 +0000 UTC m=+0.001', '2024-01-04 10:05:00 +0000 UTC', 0),
  (12, 0, 42, 'install', 'failed', 'x', 'admin', '2024-01-04 11:00:00 +0000 UTC', NULL, NULL),
  (13, NULL, 3, 'check-nodes', 'success', 'x', 'admin', '2024-01-04 12:00:00 +0000 UTC', NULL, NULL),
  (14, 0, 9, 'install-image-service', 'success',
   '[1/2] Prepare image service storage 10.1.2.3] mkfs
mount_dir=''/data/''
listen_port=70000
[2/2] Install', 'admin', '2024-01-05 00:00:00 +0000 UTC', '2024-01-05 00:10:00 +0000 UTC', 0);

CREATE TABLE task_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL, seq INTEGER NOT NULL,
  stream TEXT NOT NULL, line TEXT NOT NULL, created_at TIMESTAMP NOT NULL);
INSERT INTO task_logs (task_id, seq, stream, line, created_at) VALUES
  (11, 1, 'stdout', 'one', '2024-01-04 10:00:01 +0000 UTC'),
  (11, 2, 'stdout', 'two', '2024-01-04 10:00:02 +0000 UTC');

CREATE TABLE system_defaults (
  id INTEGER PRIMARY KEY CHECK(id = 1), language TEXT NOT NULL, theme TEXT NOT NULL,
  timezone TEXT NOT NULL, updated_at TIMESTAMP NOT NULL);
INSERT INTO system_defaults VALUES (1, 'zh', 'dark', 'Asia/Shanghai', '2024-01-01 00:00:00 +0000 UTC');

CREATE TABLE image_sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, registry_url TEXT NOT NULL,
  auth_type TEXT NOT NULL DEFAULT 'none', username TEXT NOT NULL DEFAULT '',
  password_encrypted TEXT NOT NULL DEFAULT '', bearer_token_encrypted TEXT NOT NULL DEFAULT '',
  tls_skip_verify INTEGER NOT NULL DEFAULT 0, created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL, last_sync_at TIMESTAMP, last_sync_error TEXT NOT NULL DEFAULT '');
INSERT INTO image_sources (id, name, registry_url, created_at, updated_at) VALUES
  (4, 'hub', 'https://registry.example', '2024-01-01 00:00:00 +0000 UTC', '2024-01-01 00:00:00 +0000 UTC');
)SQL";

// Every row of every table, as text, keyed by table, and the schema; the
// upgrade record and the refreshed times of the seeded dictionaries are left out.
std::map<std::string, std::string> snapshot(RawDb& raw) {
  std::map<std::string, std::string> out;
  for (const auto& t : raw.query("SELECT name FROM sqlite_master WHERE type='table'")) {
    const std::string& table = t[0];
    // The upsert seeds draw (and drop) an AUTOINCREMENT number on every open,
    // so the sequence table moves while no row does.
    if (table == "database_meta" || table == "sqlite_sequence") continue;
    // A fixed row order is needed, since the rows are compared as one text.
    std::string sql = "SELECT * FROM " + table + " ORDER BY rowid";
    if (table == "dictionary_configs") {
      // Names the columns that must stay the same across opens, which leaves out the times that
      // seeding refreshes.
      sql =
          "SELECT id, key, name, value_json, default_value_json, system FROM dictionary_configs "
          "ORDER BY id";
    }
    std::string text;
    for (const auto& row : raw.query(sql)) {
      // The separator keeps cell borders visible. Without it the cells ab, c and a, bc would give
      // the same text.
      for (const auto& cell : row) text += cell + "\x1f";
      text += "\n";
    }
    out[table] = text;
  }
  // There is no type filter here, so indexes are compared as well as tables. The prefix keeps a
  // table's schema entry apart from the entry that holds its rows.
  for (const auto& t : raw.query("SELECT name, sql FROM sqlite_master ORDER BY name")) {
    out["schema:" + t[0]] = t[1];
  }
  return out;
}

// Every test starts on a file that has already been upgraded once, because SetUp writes the older
// schema and then opens it. The tests then look at the result both through store_ and through a
// RawDb on the same path.
class LegacyDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The RawDb is a temporary, so it is gone before the store opens the file. Calling the virtual
    // extraRows() works here because SetUp runs after construction; from the base constructor it
    // would reach the base version and add no rows.
    RawDb(path()).exec(std::string(kLegacySchema) + extraRows());
    ASSERT_NO_FATAL_FAILURE(openStore());
  }
  // Rows a derived fixture adds to the older file before the first open.
  virtual std::string extraRows() const { return ""; }
  // ASSERT_TRUE only leaves this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
  // stop before they use a null store_.
  void openStore() {
    auto s = OpenDatabase("sqlite", path(), "");
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_ = std::move(*s);
  }
  // Closes and drops the old store before opening the same file again, so two stores never hold it
  // at once and a failed close is reported.
  void reopen() {
    ASSERT_OK(store_->Close());
    store_.reset();
    ASSERT_NO_FATAL_FAILURE(openStore());
  }
  std::string path() const { return dir_.file("legacy.db"); }

  // Declared before store_ because members are destroyed in reverse order: the store must go
  // before the directory that holds its file.
  tarsen::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(LegacyDatabaseTest, ClustersAreRebuiltPerProjectKeepingIds) {
  RawDb raw(path());
  // SQLite keeps the CREATE text of a table, so the new uniqueness can be read from it. The older
  // table had UNIQUE on the name alone.
  std::string sql = raw.scalar("SELECT sql FROM sqlite_master WHERE name='clusters'");
  EXPECT_NE(sql.find("UNIQUE(project_id, name)"), std::string::npos) << sql;
  // Clusters 3 (project NULL) and 5 (project 0) move to the default project 1, while 9 keeps
  // project 7. The three other columns did not exist before and hold their defaults.
  EXPECT_EQ(
      raw.query("SELECT id, project_id, description, tags_json, maintenance_json FROM "
                "clusters ORDER BY id"),
      (std::vector<std::vector<std::string>>{
          {"3", "1", "", "[]", "{}"}, {"5", "1", "", "[]", "{}"}, {"9", "7", "", "[]", "{}"}}));
  // The same name may now exist in another project; new ids continue after the old ones.
  Cluster alpha7;
  // Cluster 3 already uses this name in project 1, so the older table would have refused the row.
  alpha7.project_id = 7;
  alpha7.name = "alpha";
  ASSERT_OK_AND_ASSIGN(Cluster c, store_->clusters().SaveCluster(alpha7));
  // The highest old id is 9. A rebuild that renumbered the rows or lost their ids would give
  // another number here.
  EXPECT_EQ(c.id, 10);
  EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(LegacyDatabaseTest, TasksWithoutProjectFollowTheirCluster) {
  RawDb raw(path());
  // Tasks 11 and 14 had project 0 and take project 7 from cluster 9. Task 12 points at the missing
  // cluster 42 and falls back to the default project 1. Task 13 had NULL and lands in 1, the
  // project its cluster 3 was given.
  EXPECT_EQ(
      raw.query("SELECT id, project_id FROM tasks ORDER BY id"),
      (std::vector<std::vector<std::string>>{{"11", "7"}, {"12", "1"}, {"13", "1"}, {"14", "7"}}));
  ASSERT_OK_AND_ASSIGN(Task t, store_->tasks().GetTask(11));
  // The stored text ends in a zone name and m=+0.001. Reading it must drop that tail but keep the
  // half second.
  EXPECT_EQ(FormatRFC3339(t.started_at), "2024-01-04T10:00:00.5Z");
  // Numbering continues after the stored lines.
  ASSERT_OK_AND_ASSIGN(TaskLog l, store_->tasks().AddTaskLog(11, "stdout", "three"));
  EXPECT_EQ(l.seq, 3);
}

TEST_F(LegacyDatabaseTest, AddedColumnsAndNodeRepairs) {
  RawDb raw(path());
  // The last column is 1 when the time is NULL. Node 1 is Ready and keeps its time; node 2 is only
  // checked, so its time is cleared. The auth_type and report columns are new and show their
  // defaults.
  EXPECT_EQ(raw.query("SELECT ip, auth_type, check_report_json, initialized_at IS NULL FROM nodes "
                      "ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"10.0.0.1", "key", "{}", "0"},
                                                   {"10.0.0.2", "key", "{}", "1"}}));
  EXPECT_EQ(raw.scalar("SELECT provider FROM image_sources WHERE id=4"), "custom");
  ASSERT_OK_AND_ASSIGN(SystemDefaults d, store_->settings().GetSystemDefaults());
  EXPECT_EQ(d.language, "zh");
  // The older settings table had no such column. The built-in URL is filled in while the stored
  // language stays as it was.
  EXPECT_EQ(d.kube_resources_base_url, kBuiltinResourcesBaseURL);
  // Schema and data version are joined into one text, here 2 and 5. Raising either number in the
  // store means changing this expectation too.
  EXPECT_EQ(raw.scalar("SELECT schema_version || '/' || data_version FROM database_meta"), "2/5");
}

TEST_F(LegacyDatabaseTest, InstallTaskBecomesAnInstalledRepository) {
  // Task 14 was stored with project 0; its repository is listed under 7, the project of cluster 9.
  ASSERT_OK_AND_ASSIGN(auto repos, store_->imageRepositories().ListImageRepositories(7));
  ASSERT_EQ(repos.size(), 1u);
  const ImageRepository& r = repos[0];
  // Built from the cluster's name, gamma, plus a fixed ending.
  EXPECT_EQ(r.name, "gamma Harbor");
  EXPECT_EQ(r.cluster_id, 9);
  EXPECT_EQ(r.status, "installed");
  // Taken from the storage step in the task's log, where the host stands just before the closing
  // bracket.
  EXPECT_EQ(r.deploy_host, "10.1.2.3");
  EXPECT_EQ(r.listen_host, "10.1.2.3");
  // The log says 70000, which is no valid port, so the default is used instead.
  EXPECT_EQ(r.listen_port, 8090);
  // The quotes around the logged value are removed but its trailing slash stays. The two paths
  // built from it have a single slash: /data/ leads to /data/solvane, not /data//solvane.
  EXPECT_EQ(r.mount_dir, "/data/");
  EXPECT_EQ(r.data_volume, "/data/solvane/data");
  EXPECT_EQ(r.solvane_dir, "/data/solvane");
  ASSERT_TRUE(r.installed_at.has_value());
  // This is the task's finished_at, ten minutes after its started_at.
  EXPECT_EQ(FormatRFC3339(*r.installed_at), "2024-01-05T00:10:00Z");
  // Compared as text, so the alphabetical key order and the lack of spaces count as well. The
  // field legacy_task_id records which task the repository came from.
  EXPECT_EQ(r.config_json,
            R"({"data_volume":"/data/solvane/data","deploy_host":"10.1.2.3","legacy_task_id":14,)"
            R"("listen_host":"10.1.2.3","listen_port":8090,"maintenance_host":"",)"
            R"("source":"legacy_install_task","source_cluster":"gamma"})");
}

// The first open has already run in SetUp, so the snapshot taken here shows the upgraded state.
// Any further change means that some upgrade step is not repeatable.
TEST_F(LegacyDatabaseTest, SecondOpenChangesOnlyTheUpgradeRecord) {
  std::map<std::string, std::string> before;
  std::string upgraded_before;
  {
    // The inner scope ends this connection before the file is reopened.
    RawDb raw(path());
    before = snapshot(raw);
    upgraded_before = raw.scalar("SELECT upgraded_at FROM database_meta");
  }
  ASSERT_NO_FATAL_FAILURE(reopen());
  RawDb raw(path());
  auto after = snapshot(raw);
  for (const auto& [table, rows] : before) EXPECT_EQ(after[table], rows) << table;
  // The loop only visits keys from the first snapshot. The size check catches a table or index
  // that the second open added.
  EXPECT_EQ(after.size(), before.size());
  // Shows that the second open really went through the upgrade, so the equal snapshots are not the
  // result of skipping it.
  EXPECT_NE(raw.scalar("SELECT upgraded_at FROM database_meta"), upgraded_before);
  EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
}

TEST_F(LegacyDatabaseTest, ImportRunsAtEveryOpenAndNeverTwiceForOneRepository) {
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_OK_AND_ASSIGN(auto again, store_->imageRepositories().ListImageRepositories(7));
  // SetUp imported the repository once. The reopen meets the same task 14 again and must recognise
  // its result.
  ASSERT_EQ(again.size(), 1u) << "a second open must import nothing twice";
  ImageRepository edited = again[0];
  // The changed port makes the stored row differ from what task 14 yields. The next open therefore
  // imports the task again, and since the plain name is taken, the new row gets the ending 2.
  edited.listen_port = 9000;
  ASSERT_OK(store_->imageRepositories().SaveImageRepository(edited));
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_OK_AND_ASSIGN(auto after_edit, store_->imageRepositories().ListImageRepositories(7));
  ASSERT_EQ(after_edit.size(), 2u) << "the task's repository no longer stands after the edit";
  std::vector<std::string> names;
  for (const ImageRepository& r : after_edit) names.push_back(r.name);
  // Only the set of names matters here, not the order of the list.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("gamma Harbor", "gamma Harbor 2"));
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_OK_AND_ASSIGN(auto third, store_->imageRepositories().ListImageRepositories(7));
  // The second repository now matches the task, so the count settles at 2 and does not grow with
  // each open.
  EXPECT_EQ(third.size(), 2u);

  // Removes both rows behind the store's back. The next open imports task 14 again under the plain
  // name, which is free once more, so no lasting mark of an earlier import prevents it.
  RawDb(path()).exec("DELETE FROM image_repositories");
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_OK_AND_ASSIGN(auto after_delete, store_->imageRepositories().ListImageRepositories(7));
  ASSERT_EQ(after_delete.size(), 1u) << "a database whose import ran once still imports";
  EXPECT_EQ(after_delete[0].name, "gamma Harbor");
}

// Rows on both sides of every repair's rule: each status word of a node,
// each case of the two words that keep an initialisation, project ids that
// are NULL, 0 or set, and install tasks that differ from an importable one
// in a single field.
constexpr const char* kRuleRows = R"SQL(
INSERT INTO nodes (id, cluster_id, ip, roles_json, ssh_user, ssh_port, status, initialized_at) VALUES
  (101, 3, '10.0.1.1', '[]', 'root', 22, 'ready', '2024-01-03 00:00:00 +0000 UTC'),
  (102, 3, '10.0.1.2', '[]', 'root', 22, 'READY', '2024-01-03 00:00:00 +0000 UTC'),
  (103, 3, '10.0.1.3', '[]', 'root', 22, 'active', '2024-01-03 00:00:00 +0000 UTC'),
  (104, 3, '10.0.1.4', '[]', 'root', 22, 'Active', '2024-01-03 00:00:00 +0000 UTC'),
  (105, 3, '10.0.1.5', '[]', 'root', 22, 'ACTIVE', '2024-01-03 00:00:00 +0000 UTC'),
  (106, 3, '10.0.1.6', '[]', 'root', 22, 'prepared', '2024-01-03 00:00:00 +0000 UTC'),
  (107, 3, '10.0.1.7', '[]', 'root', 22, 'checking', '2024-01-03 00:00:00 +0000 UTC'),
  (108, 3, '10.0.1.8', '[]', 'root', 22, 'check_failed', '2024-01-03 00:00:00 +0000 UTC'),
  (109, 3, '10.0.1.9', '[]', 'root', 22, 'initing', '2024-01-03 00:00:00 +0000 UTC'),
  (110, 3, '10.0.1.10', '[]', 'root', 22, 'init_failed', '2024-01-03 00:00:00 +0000 UTC'),
  (111, 3, '10.0.1.11', '[]', 'root', 22, ' ready', '2024-01-03 00:00:00 +0000 UTC'),
  (112, 3, '10.0.1.12', '[]', 'root', 22, '', '2024-01-03 00:00:00 +0000 UTC'),
  (113, 3, '10.0.1.13', '[]', 'root', 22, 'ready', NULL);

INSERT INTO tasks (id, project_id, cluster_id, type, status, command_redacted, started_by,
                   started_at, finished_at, exit_code) VALUES
  (101, 7, 3, 'check-nodes', 'success', 'x', 'admin', '2024-01-06 00:00:00 +0000 UTC', NULL, NULL),
  (102, 0, NULL, 'check-nodes', 'success', 'x', 'admin', '2024-01-06 00:00:00 +0000 UTC', NULL, NULL),
  (103, NULL, 9, 'check-nodes', 'success', 'x', 'admin', '2024-01-06 00:00:00 +0000 UTC', NULL, NULL),
  (104, NULL, 42, 'check-nodes', 'success', 'x', 'admin', '2024-01-06 00:00:00 +0000 UTC', NULL, NULL),
  (110, 0, 9, 'install-image-service', 'failed', '[1/2] Prepare image service storage 10.2.0.10] mkfs',
   'admin', '2024-01-07 00:00:00 +0000 UTC', NULL, NULL),
  (111, 0, 9, 'install-image-service', 'running', '[1/2] Prepare image service storage 10.2.0.11] mkfs',
   'admin', '2024-01-07 00:00:00 +0000 UTC', NULL, NULL),
  (112, 0, 9, 'install-image-service', 'Success', '[1/2] Prepare image service storage 10.2.0.12] mkfs',
   'admin', '2024-01-07 00:00:00 +0000 UTC', NULL, NULL),
  (113, 0, 9, 'Install-Image-Service', 'success', '[1/2] Prepare image service storage 10.2.0.13] mkfs',
   'admin', '2024-01-07 00:00:00 +0000 UTC', NULL, NULL),
  (114, 0, NULL, 'install-image-service', 'success', '[1/2] Prepare image service storage 10.2.0.14] mkfs',
   'admin', '2024-01-07 00:00:00 +0000 UTC', NULL, NULL),
  (115, 0, 42, 'install-image-service', 'success', '[1/2] Prepare image service storage 10.2.0.15] mkfs',
   'admin', '2024-01-07 00:00:00 +0000 UTC', NULL, NULL),
  (116, 7, 3, 'install-image-service', 'success', '[1/2] Prepare image service storage 10.2.0.16] mkfs',
   'admin', '2024-01-07 00:00:00 +0000 UTC', NULL, NULL),
  (117, 0, 9, 'install-image-service', 'success', 'mount_dir=/data', 'admin',
   '2024-01-07 00:00:00 +0000 UTC', NULL, NULL),
  (118, 0, 9, 'install-image-service', 'success',
   '[1/2] Prepare image service storage 10.1.2.3] mkfs
mount_dir=''/data/''
listen_port=70000', 'admin', '2024-01-07 00:00:00 +0000 UTC', NULL, NULL),
  (119, 0, 9, 'install-image-service', 'success', '[1/2] Prepare image service storage 10.2.0.19] mkfs',
   'admin', '2024-01-07 00:00:00 +0000 UTC', NULL, NULL);
)SQL";

// Adds the rule rows on top of the base rows through the same SetUp, so both sets go through one
// upgrade. The added ids start at 101 to stay clear of the base ids.
class LegacyRuleRowsTest : public LegacyDatabaseTest {
 protected:
  std::string extraRows() const override { return kRuleRows; }
};

TEST_F(LegacyRuleRowsTest, OnlyReadyAndActiveNodesInAnyCaseKeepTheirInitialisation) {
  // The status is matched whole and without regard to case, but not trimmed: node 111 has a
  // leading space and loses its time. Node 113 is ready but never had a time, and none is made up
  // for it. The status texts themselves stay as they were.
  EXPECT_EQ(RawDb(path()).query("SELECT id, status, initialized_at IS NULL FROM nodes ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "Ready", "0"},
                                                   {"2", "checked", "1"},
                                                   {"101", "ready", "0"},
                                                   {"102", "READY", "0"},
                                                   {"103", "active", "0"},
                                                   {"104", "Active", "0"},
                                                   {"105", "ACTIVE", "0"},
                                                   {"106", "prepared", "1"},
                                                   {"107", "checking", "1"},
                                                   {"108", "check_failed", "1"},
                                                   {"109", "initing", "1"},
                                                   {"110", "init_failed", "1"},
                                                   {"111", " ready", "1"},
                                                   {"112", "", "1"},
                                                   {"113", "ready", "1"}}));
}

TEST_F(LegacyRuleRowsTest, OnlyTasksWithoutProjectMove) {
  // A task that names a project keeps it even when its cluster is elsewhere.
  EXPECT_EQ(RawDb(path()).query("SELECT id, project_id FROM tasks WHERE id BETWEEN 101 AND 104 "
                                "ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"101", "7"}, {"102", "1"}, {"103", "7"}, {"104", "1"}}));
}

TEST_F(LegacyRuleRowsTest, OnlySuccessfulInstallTasksOfAnExistingClusterAreImportedOnce) {
  // Imported: task 14 (its twin 118 is skipped), 119 under the next free
  // name, and 116, whose cluster lies in another project than the task.
  EXPECT_EQ(
      RawDb(path()).query("SELECT project_id, cluster_id, name, deploy_host, "
                          "json_extract(config_json, '$.legacy_task_id') "
                          "FROM image_repositories ORDER BY id"),
      (std::vector<std::vector<std::string>>{{"7", "9", "gamma Harbor", "10.1.2.3", "14"},
                                             {"1", "3", "alpha Harbor", "10.2.0.16", "116"},
                                             {"7", "9", "gamma Harbor 2", "10.2.0.19", "119"}}));
}

// Whether the clusters table is rebuilt hangs on its per-project uniqueness,
// read with spaces dropped and letters lowered. Either way no cluster is left
// without a project.
TEST(LegacyClustersTableTest, RebuildsOnlyWithoutPerProjectUniqueness) {
  // The constraint closes the CREATE statement below; rebuilt says whether the open should replace
  // the table.
  struct Case {
    const char* constraint;
    bool rebuilt;
  };
  // The second case becomes unique(project_id,name) once spaces are dropped and letters lowered,
  // so the table stays. A tab is not a space and remains in the text, so that case is rebuilt. So
  // is the reversed column order, although it allows the same rows.
  const Case cases[] = {
      {"UNIQUE(project_id, name)", false}, {"unique ( project_id , name )", false},
      {"UNIQUE(PROJECT_ID,NAME)", false},  {"UNIQUE(project_id,\tname)", true},
      {"UNIQUE(name, project_id)", true},  {"UNIQUE(name)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constraint);
    // Each case gets its own directory, so no case opens a file that an earlier one has upgraded.
    tarsen::testing::TempDir dir;
    const std::string path = dir.file("clusters.db");
    // Every added column is declared, so only a rebuild changes the text.
    const std::string create = std::string(
                                   "CREATE TABLE clusters (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "project_id INTEGER, name TEXT NOT NULL, description TEXT NOT "
                                   "NULL DEFAULT '', tags_json TEXT NOT NULL DEFAULT '[]', status "
                                   "TEXT NOT NULL, config_json TEXT NOT NULL DEFAULT '{}', "
                                   "maintenance_json TEXT NOT NULL DEFAULT '{}', created_at "
                                   "TIMESTAMP NOT NULL, updated_at TIMESTAMP NOT NULL, ") +
                               c.constraint + ")";
    // The file holds only this table. SQLite stores the CREATE text without the semicolon, so it
    // can be compared with create afterwards.
    RawDb(path).exec(create +
                     ";\nINSERT INTO clusters (id, project_id, name, status, created_at, "
                     "updated_at) VALUES (4, NULL, 'a', 'ready', '2024-01-02', '2024-01-02'), "
                     "(6, 0, 'b', 'ready', '2024-01-02', '2024-01-02'), "
                     "(8, 7, 'c', 'ready', '2024-01-02', '2024-01-02');");
    auto st = OpenDatabase("sqlite", path, "");
    ASSERT_TRUE(st.has_value()) << st.error().message;
    // No project was written to this file, so the id of the default one is asked from the store
    // rather than assumed.
    ASSERT_OK_AND_ASSIGN(Project def, (*st)->projects().DefaultProject());
    ASSERT_OK((*st)->Close());
    RawDb raw(path);
    const std::string sql = raw.scalar("SELECT sql FROM sqlite_master WHERE name='clusters'");
    // An untouched table still has its exact old text, and a rebuilt one has the store's own.
    EXPECT_EQ(sql != create, c.rebuilt) << sql;
    if (c.rebuilt) {
      EXPECT_NE(sql.find("UNIQUE(project_id, name)"), std::string::npos) << sql;
    }
    const std::string d = std::to_string(def.id);
    // Clusters 4 (NULL) and 6 (0) get the default project whether or not the table was rebuilt,
    // and 8 keeps project 7. The repair of project ids must therefore not depend on the rebuild.
    EXPECT_EQ(raw.query("SELECT id, project_id FROM clusters ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"4", d}, {"6", d}, {"8", "7"}}));
  }
}

}  // namespace
}  // namespace tarsen::store::testing
