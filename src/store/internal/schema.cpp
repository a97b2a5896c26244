/*
 * Holds the SQL text that creates the store's tables and indexes; it runs nothing itself. The
 * caller executes the lists on a connection, tables first, since an index needs its table. Every
 * statement says IF NOT EXISTS, so running a list again does no harm to existing data, but it does
 * not bring an older table up to the current columns either. The clusters table alone is built by
 * a function that takes the table name, so that its columns can be used under a second name.
 */
#include "store/internal/schema.hpp"

#include <fmt/format.h>

#include "store/internal/text.hpp"
#include "store/settings.hpp"

namespace tarsen::store::internal {

namespace {

// The parentheses are part of the text, which goes straight after the table name. A cluster name
// is unique within its project only: projects 1 and 2 may both have a cluster "a", but project 1
// cannot have two. status, config_json and the other columns are not checked by the database, so
// their content is up to the code that writes them.
constexpr std::string_view kClustersColumns = R"((
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  tags_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  maintenance_json TEXT NOT NULL DEFAULT '{}',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  UNIQUE(project_id, name)
))";

}  // namespace

// The name is pasted into the SQL unquoted, so pass a plain identifier from code, not user text.
// If a table of that name exists, the statement leaves it as it is, whatever its columns are.
std::string createClustersStatement(std::string_view table) {
  return fmt::format("CREATE TABLE IF NOT EXISTS {} {}", table, kClustersColumns);
}

// The list is built on the first call and lives until the program ends, so the reference stays
// valid and later calls cost nothing. A column added to a statement here reaches new databases
// only; an existing table needs a step of its own that adds it. No table declares a foreign key,
// so deletes do not cascade, and rows that refer to a deleted parent must be removed by code.
// AUTOINCREMENT keeps SQLite from giving a deleted row's id to a new row, so such leftover
// references do not attach to a later parent.
const std::vector<std::string>& createTableStatements() {
  // CHECK(id = 1) limits database_meta and system_defaults to a single row. The default URL is
  // quoted into the text with sqlQuote because SQLite takes no bound parameters in a CREATE TABLE.
  // components.variant is NOT NULL with default '' for the sake of its UNIQUE key: SQLite treats
  // NULLs as distinct, so with NULL the same cluster and name could be stored twice, while two
  // blank variants collide. images and image_builds have no unique key besides id, so names may
  // repeat within a project.
  static const std::vector<std::string> stmts = {
      R"(CREATE TABLE IF NOT EXISTS database_meta (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  schema_version INTEGER NOT NULL,
  data_version INTEGER NOT NULL,
  upgraded_at TIMESTAMP NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'active',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  deleted_at TIMESTAMP
))",
      R"(CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('Admin','View')),
  created_at TIMESTAMP NOT NULL,
  disabled_at TIMESTAMP
))",
      createClustersStatement("clusters"),
      R"(CREATE TABLE IF NOT EXISTS nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cluster_id INTEGER NOT NULL,
  ip TEXT NOT NULL,
  roles_json TEXT NOT NULL,
  ssh_user TEXT NOT NULL,
  ssh_port INTEGER NOT NULL,
  auth_type TEXT NOT NULL DEFAULT 'key',
  ssh_password_encrypted TEXT NOT NULL DEFAULT '',
  sudo_password_encrypted TEXT NOT NULL DEFAULT '',
  ssh_private_key_path TEXT NOT NULL DEFAULT '',
  sudo INTEGER NOT NULL DEFAULT 0,
  is_maintenance INTEGER NOT NULL DEFAULT 0,
  xpu_mode TEXT NOT NULL DEFAULT '',
  xpu_type TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  check_report_json TEXT NOT NULL DEFAULT '{}',
  storage_plan_json TEXT NOT NULL DEFAULT '{}',
  checked_at TIMESTAMP,
  initialized_at TIMESTAMP,
  UNIQUE(cluster_id, ip)
))",
      R"(CREATE TABLE IF NOT EXISTS components (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cluster_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  variant TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  UNIQUE(cluster_id, name, variant)
))",
      R"(CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  cluster_id INTEGER,
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  command_redacted TEXT NOT NULL,
  started_by TEXT NOT NULL,
  started_at TIMESTAMP NOT NULL,
  finished_at TIMESTAMP,
  exit_code INTEGER
))",
      fmt::format(R"(CREATE TABLE IF NOT EXISTS system_defaults (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  language TEXT NOT NULL,
  theme TEXT NOT NULL,
  timezone TEXT NOT NULL,
  kube_resources_base_url TEXT NOT NULL DEFAULT {},
  updated_at TIMESTAMP NOT NULL
))",
                  sqlQuote(kBuiltinResourcesBaseURL)),
      R"(CREATE TABLE IF NOT EXISTS dictionary_configs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  value_json TEXT NOT NULL DEFAULT '{}',
  default_value_json TEXT NOT NULL DEFAULT '',
  system INTEGER NOT NULL DEFAULT 1,
  updated_at TIMESTAMP NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS system_scripts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  overview_zh TEXT NOT NULL DEFAULT '',
  overview_en TEXT NOT NULL DEFAULT '',
  description_zh TEXT NOT NULL DEFAULT '',
  description_en TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL DEFAULT '',
  default_content TEXT NOT NULL DEFAULT '',
  system INTEGER NOT NULL DEFAULT 1,
  updated_at TIMESTAMP NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS model_configs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  protocol TEXT NOT NULL,
  base_url TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  api_key_encrypted TEXT NOT NULL DEFAULT '',
  headers_json TEXT NOT NULL DEFAULT '{}',
  is_default INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS image_sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  provider TEXT NOT NULL DEFAULT 'custom',
  registry_url TEXT NOT NULL,
  auth_type TEXT NOT NULL DEFAULT 'none',
  username TEXT NOT NULL DEFAULT '',
  password_encrypted TEXT NOT NULL DEFAULT '',
  bearer_token_encrypted TEXT NOT NULL DEFAULT '',
  tls_skip_verify INTEGER NOT NULL DEFAULT 0,
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  last_sync_at TIMESTAMP,
  last_sync_error TEXT NOT NULL DEFAULT ''
))",
      // sudo_password_encrypted is added by the added-columns step only, so it
      // stands last in every database.
      R"(CREATE TABLE IF NOT EXISTS image_repositories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  cluster_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'draft',
  maintenance_host TEXT NOT NULL DEFAULT '',
  installer_dir TEXT NOT NULL DEFAULT '',
  deploy_host TEXT NOT NULL DEFAULT '',
  use_maintenance_host INTEGER NOT NULL DEFAULT 1,
  ssh_user TEXT NOT NULL DEFAULT 'root',
  ssh_port INTEGER NOT NULL DEFAULT 22,
  auth_type TEXT NOT NULL DEFAULT 'password',
  ssh_password_encrypted TEXT NOT NULL DEFAULT '',
  ssh_private_key_path TEXT NOT NULL DEFAULT '',
  sudo INTEGER NOT NULL DEFAULT 0,
  listen_host TEXT NOT NULL DEFAULT '',
  listen_port INTEGER NOT NULL DEFAULT 8090,
  admin_pass_encrypted TEXT NOT NULL DEFAULT '',
  device TEXT NOT NULL DEFAULT '',
  mount_dir TEXT NOT NULL DEFAULT '/data',
  data_volume TEXT NOT NULL DEFAULT '',
  solvane_dir TEXT NOT NULL DEFAULT '',
  config_json TEXT NOT NULL DEFAULT '{}',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  installed_at TIMESTAMP,
  UNIQUE(project_id, name)
))",
      R"(CREATE TABLE IF NOT EXISTS image_catalog_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id INTEGER NOT NULL,
  repository TEXT NOT NULL,
  tag TEXT NOT NULL,
  digest TEXT NOT NULL DEFAULT '',
  synced_at TIMESTAMP NOT NULL,
  UNIQUE(source_id, repository, tag)
))",
      R"(CREATE TABLE IF NOT EXISTS images (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  source_id INTEGER,
  name TEXT NOT NULL,
  repository TEXT NOT NULL,
  tag TEXT NOT NULL,
  digest TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS image_builds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  source_image TEXT NOT NULL DEFAULT '',
  target_image TEXT NOT NULL DEFAULT '',
  dockerfile TEXT NOT NULL DEFAULT '',
  context_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'draft',
  log TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL
))",
      R"(CREATE TABLE IF NOT EXISTS model_templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT '',
  family TEXT NOT NULL DEFAULT '',
  architecture TEXT NOT NULL DEFAULT '',
  parameters_b REAL NOT NULL DEFAULT 0,
  precision TEXT NOT NULL DEFAULT '',
  context_tokens INTEGER NOT NULL DEFAULT 0,
  kv_heads INTEGER NOT NULL DEFAULT 0,
  hidden_size INTEGER NOT NULL DEFAULT 0,
  layers INTEGER NOT NULL DEFAULT 0,
  repository_url TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  UNIQUE(project_id, name)
))",
      R"(CREATE TABLE IF NOT EXISTS model_quantizations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  template_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  method TEXT NOT NULL DEFAULT '',
  bits INTEGER NOT NULL DEFAULT 0,
  format TEXT NOT NULL DEFAULT '',
  precision TEXT NOT NULL DEFAULT '',
  repository_url TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMP NOT NULL,
  updated_at TIMESTAMP NOT NULL,
  UNIQUE(template_id, name)
))",
      R"(CREATE TABLE IF NOT EXISTS task_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  stream TEXT NOT NULL,
  line TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL
))",
  };
  return stmts;
}

// These lead with the column a list filters on and go on with the one it sorts by, so one
// project's newest rows or one task's log lines in seq order can be read without a sort. None is
// unique: two log lines with the same task_id and seq are accepted. IF NOT EXISTS compares the
// name only, so changing the columns of an index under its old name has no effect on a database
// that already has it.
const std::vector<std::string>& earlyIndexStatements() {
  static const std::vector<std::string> stmts = {
      "CREATE INDEX IF NOT EXISTS idx_task_logs_task_seq ON task_logs(task_id, seq)",
      "CREATE INDEX IF NOT EXISTS idx_tasks_started_at ON tasks(started_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_images_project ON images(project_id, updated_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_image_repositories_project ON "
      "image_repositories(project_id, updated_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_image_builds_project ON image_builds(project_id, "
      "updated_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_model_templates_project ON model_templates(project_id, "
      "updated_at DESC)",
  };
  return stmts;
}

// Both indexes need project_id, and CREATE INDEX fails when the table lacks a named column. Run
// them once tasks and clusters are sure to have it; creating the tables does not ensure that, as
// IF NOT EXISTS skips a table that is already there. SQLite drops a table's indexes along with the
// table, so these must also run after any step that replaces one of the two.
const std::vector<std::string>& lateIndexStatements() {
  static const std::vector<std::string> stmts = {
      "CREATE INDEX IF NOT EXISTS idx_tasks_project_started_at ON tasks(project_id, started_at "
      "DESC)",
      "CREATE INDEX IF NOT EXISTS idx_clusters_project ON clusters(project_id, updated_at DESC)",
  };
  return stmts;
}

}  // namespace tarsen::store::internal
