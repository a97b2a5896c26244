#include "store/store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/strings.hpp"
#include "store/internal/schema.hpp"
#include "store/internal/text.hpp"
#include "store/seeds.hpp"
#include "store/sqlite.hpp"

namespace tarsen::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;

struct AddedColumn {
  std::string_view table, column, definition;
};

// Columns that older files may lack, in the order they are ensured.
const std::vector<AddedColumn>& addedColumns() {
  static const std::vector<AddedColumn> cols = [] {
    static const std::string url_default =
        fmt::format("TEXT NOT NULL DEFAULT {}", internal::sqlQuote(kBuiltinResourcesBaseURL));
    return std::vector<AddedColumn>{
        {"clusters", "project_id", "INTEGER"},
        {"clusters", "description", "TEXT NOT NULL DEFAULT ''"},
        {"clusters", "tags_json", "TEXT NOT NULL DEFAULT '[]'"},
        {"clusters", "maintenance_json", "TEXT NOT NULL DEFAULT '{}'"},
        {"nodes", "auth_type", "TEXT NOT NULL DEFAULT 'key'"},
        {"nodes", "ssh_password_encrypted", "TEXT NOT NULL DEFAULT ''"},
        {"nodes", "sudo_password_encrypted", "TEXT NOT NULL DEFAULT ''"},
        {"nodes", "ssh_private_key_path", "TEXT NOT NULL DEFAULT ''"},
        {"nodes", "sudo", "INTEGER NOT NULL DEFAULT 0"},
        {"nodes", "is_maintenance", "INTEGER NOT NULL DEFAULT 0"},
        {"nodes", "check_report_json", "TEXT NOT NULL DEFAULT '{}'"},
        {"nodes", "storage_plan_json", "TEXT NOT NULL DEFAULT '{}'"},
        {"nodes", "checked_at", "TIMESTAMP"},
        {"nodes", "initialized_at", "TIMESTAMP"},
        {"tasks", "project_id", "INTEGER"},
        {"tasks", "cluster_id", "INTEGER"},
        {"system_defaults", "kube_resources_base_url", url_default},
        {"dictionary_configs", "default_value_json", "TEXT NOT NULL DEFAULT ''"},
        {"dictionary_configs", "system", "INTEGER NOT NULL DEFAULT 1"},
        {"system_scripts", "overview_zh", "TEXT NOT NULL DEFAULT ''"},
        {"system_scripts", "overview_en", "TEXT NOT NULL DEFAULT ''"},
        {"system_scripts", "description_zh", "TEXT NOT NULL DEFAULT ''"},
        {"system_scripts", "description_en", "TEXT NOT NULL DEFAULT ''"},
        {"system_scripts", "default_content", "TEXT NOT NULL DEFAULT ''"},
        {"system_scripts", "system", "INTEGER NOT NULL DEFAULT 1"},
        {"image_sources", "provider", "TEXT NOT NULL DEFAULT 'custom'"},
        {"image_repositories", "sudo_password_encrypted", "TEXT NOT NULL DEFAULT ''"},
    };
  }();
  return cols;
}

Status createParentDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(name).parent_path();
  if (dir.empty()) return Ok();
  std::error_code ec;
  // Create each missing level with 0750 (as mkdir -p -m would for every level).
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (std::filesystem::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0750) != 0 && errno != EEXIST) {
      return Err(fmt::format("mkdir {}: {}", cur.string(), std::generic_category().message(errno)));
    }
  }
  return Ok();
}

}  // namespace

bool shouldCreateParentDir(std::string_view dsn) {
  if (dsn == ":memory:") return false;
  if (dsn.starts_with("file:")) return false;
  std::string dir = std::filesystem::path(std::string(dsn)).parent_path().string();
  return !(dir.empty() || dir == ".");
}

Result<std::unique_ptr<Store>> OpenDatabase(const config::DatabaseConfig& cfg) {
  return OpenDatabase(cfg.type, cfg.dsn, cfg.sqlite_path);
}

Result<std::unique_ptr<Store>> OpenDatabase(std::string_view type, std::string_view dsn,
                                            std::string_view sqlite_path) {
  std::string kind = ToLowerASCII(TrimASCIISpace(type));
  if (!kind.empty() && kind != "sqlite") {
    return Err(fmt::format("unsupported database type {:?}: only sqlite is available in this build",
                           std::string(type)));
  }
  std::string name(TrimASCIISpace(dsn));
  if (name.empty()) name = std::string(TrimASCIISpace(sqlite_path));
  if (name.empty()) return Err("sqlite database dsn or sqlite_path is required");
  if (shouldCreateParentDir(name)) TRY(createParentDir(name));

  TRY_ASSIGN(std::unique_ptr<Db> db, Db::Open(name));
  sqlite3_busy_timeout(db->raw(), kBusyTimeoutMs);
  // WAL itself is switched on by the first migration step; NORMAL keeps every
  // committed transaction across a process crash without an fsync per commit.
  TRY(db->execScript("PRAGMA synchronous=NORMAL"));
  std::unique_ptr<Store> store(new Store(std::move(db)));
  if (auto st = store->Migrate(); !st) {
    (void)store->Close();
    return Err(st.error());
  }
  return store;
}

Store::Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}

Store::~Store() = default;

Status Store::Close() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  next_log_seq_.clear();
  return db_->close();
}

Status Store::Migrate() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Step 1: journal mode, tables, early indexes.
  TRY(db_->execScript("PRAGMA journal_mode=WAL"));
  for (const std::string& sql : internal::createTableStatements()) TRY(db_->execScript(sql));
  for (const std::string& sql : internal::earlyIndexStatements()) TRY(db_->execScript(sql));
  // Step 2.
  TRY(ensureDefaultProject(*this));
  // Step 3.
  for (const auto& c : addedColumns()) TRY(ensureColumn(c.table, c.column, c.definition));
  // Step 4.
  TRY_ASSIGN(Project def, DefaultProject());
  // Step 5.
  TRY(db_->exec("UPDATE clusters SET project_id=? WHERE project_id IS NULL OR project_id=0",
                def.id));
  // Step 6.
  TRY(rebuildClustersIfNeeded());
  // Step 7.
  TRY(
      db_->exec("UPDATE tasks SET project_id=COALESCE((SELECT c.project_id FROM clusters c "
                "WHERE c.id=tasks.cluster_id), ?) WHERE project_id IS NULL OR project_id=0",
                def.id));
  // Step 8: the legacy import runs once per database, when the upgrade to the
  // data version that brought it is applied; repositories an operator deleted
  // or edited later are not brought back.
  bool import_pending = true;
  {
    TRY_ASSIGN(Stmt s, db_->prepare("SELECT data_version FROM database_meta WHERE id=1"));
    TRY_ASSIGN(bool row, s.step());
    if (row) import_pending = s.int64(0) < kDataVersion;
  }
  if (import_pending) TRY(ensureLegacyImageRepositories());
  // Step 9.
  TRY(db_->exec(
      "UPDATE nodes SET initialized_at=NULL WHERE lower(status) NOT IN ('ready','active') "
      "AND initialized_at IS NOT NULL"));
  // Steps 10 to 12.
  TRY(ensureDefaultSystemDefaults(*this));
  TRY(ensureDefaultDictionaryConfigs(*this));
  TRY(ensureDefaultSystemScripts(*this));
  // Step 13.
  for (const std::string& sql : internal::lateIndexStatements()) TRY(db_->execScript(sql));
  // Step 14.
  return recordDatabaseUpgrade();
}

Status Store::ensureColumn(std::string_view table, std::string_view column,
                           std::string_view definition) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  bool found = false;
  {
    // Table names come only from the fixed list of added columns.
    TRY_ASSIGN(Stmt s, db_->prepare(fmt::format("PRAGMA table_info({})", table)));
    for (;;) {
      TRY_ASSIGN(bool row, s.step());
      if (!row) break;
      if (s.text(1) == column) {
        found = true;
        break;
      }
    }
  }
  if (found) return Ok();
  return db_->execScript(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

Status Store::rebuildClustersIfNeeded() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  std::string sql;
  {
    TRY_ASSIGN(Stmt s, db_->prepare(
                           "SELECT sql FROM sqlite_master WHERE type='table' AND name='clusters'"));
    TRY_ASSIGN(bool row, s.step());
    if (!row) return Err(ErrNotFound);
    sql = s.text(0);
  }
  std::string squeezed;
  for (char c : sql) {
    if (c != ' ') squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (squeezed.find("unique(project_id,name)") != std::string::npos) return Ok();

  TRY_ASSIGN(Project def, DefaultProject());
  TRY_ASSIGN(Tx tx, db_->begin());
  TRY(db_->execScript(internal::createClustersStatement("clusters_new")));
  TRY(db_->exec(
      "INSERT INTO clusters_new (id, project_id, name, description, tags_json, status, "
      "config_json, maintenance_json, created_at, updated_at) "
      "SELECT id, CASE WHEN project_id IS NULL OR project_id=0 THEN ? ELSE project_id END, "
      "name, description, tags_json, status, config_json, maintenance_json, created_at, "
      "updated_at FROM clusters",
      def.id));
  TRY(db_->execScript("DROP TABLE clusters"));
  TRY(db_->execScript("ALTER TABLE clusters_new RENAME TO clusters"));
  return tx.commit();
}

Status Store::recordDatabaseUpgrade() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return db_->exec(
      "INSERT INTO database_meta (id, schema_version, data_version, upgraded_at) "
      "VALUES (1, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET schema_version=excluded.schema_version, "
      "data_version=excluded.data_version, upgraded_at=excluded.upgraded_at",
      kSchemaVersion, kDataVersion, NowUTC());
}

}  // namespace tarsen::store
