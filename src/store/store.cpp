#include "store/store.hpp"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/dirs.hpp"
#include "platform/strings.hpp"
#include "store/internal/schema.hpp"
#include "store/internal/store_parts.hpp"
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

// The database holds password hashes and sealed secrets: its file, and the
// -wal and -shm files SQLite creates with the same mode, are the owner's only.
constexpr mode_t kDatabaseFileMode = 0600;

// A plain path (not ":memory:", not a "file:" URI) that does not exist yet is
// created empty with the private mode before SQLite opens it.
// A failure here is left to SQLite's own open, which reports it in its words.
void createPrivateFile(const std::string& name) {
  if (name == ":memory:" || name.starts_with("file:") || name.empty()) return;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDatabaseFileMode);
  if (fd >= 0) ::close(fd);
}

// Files left by older releases (or created through a URI name) lose the group
// and other bits; a file that is not ours to change is left as it is.
void makeOwnerOnly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // A refusal leaves the file as it was found.
  if ((st.st_mode & 077) != 0) (void)::chmod(path.c_str(), st.st_mode & 0700);
}

Status createParentDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(name).parent_path();
  if (dir.empty()) return Ok();
  return MakeDirectories(dir.string(), kDataDirMode);
}

}  // namespace

bool shouldCreateParentDir(std::string_view dsn) {
  if (dsn == ":memory:") return false;
  if (dsn.starts_with("file:")) return false;
  std::string dir = std::filesystem::path(std::string(dsn)).parent_path().string();
  return !(dir.empty() || dir == ".");
}

Result<std::unique_ptr<Store>> OpenDatabase(const config::DatabaseConfig& cfg,
                                            const OpenOptions& options) {
  return OpenDatabase(cfg.type, cfg.dsn, cfg.sqlite_path, options);
}

Result<std::unique_ptr<Store>> OpenDatabase(std::string_view type, std::string_view dsn,
                                            std::string_view sqlite_path,
                                            const OpenOptions& options) {
  std::string kind = ToLowerASCII(TrimASCIISpace(type));
  if (!kind.empty() && kind != "sqlite") {
    return Err(fmt::format("unsupported database type {}: only sqlite is available in this build",
                           GoQuote(type)));
  }
  std::string name(TrimASCIISpace(dsn));
  if (name.empty()) name = std::string(TrimASCIISpace(sqlite_path));
  if (name.empty()) return Err("sqlite database dsn or sqlite_path is required");
  if (shouldCreateParentDir(name)) TRY(createParentDir(name));

  createPrivateFile(name);
  TRY_ASSIGN(std::unique_ptr<Db> db, Db::Open(name));
  sqlite3_busy_timeout(db->raw(), kBusyTimeoutMs);
  // WAL itself is switched on by the first migration step; NORMAL keeps every
  // committed transaction across a process crash without an fsync per commit.
  TRY(db->execScript("PRAGMA synchronous=NORMAL"));
  std::unique_ptr<Store> store(new Store(std::move(db), options.system_scripts));
  if (auto st = store->Migrate(); !st) {
    // The migration's error is the one to report; closing only lets go.
    (void)store->Close();
    return Err(st.error());
  }
  if (auto st = store->openReaders(); !st) {
    // Likewise the readers' error.
    (void)store->Close();
    return Err(st.error());
  }
  return store;
}

namespace internal {

StoreParts::StoreParts(std::unique_ptr<Db> writer) : db(std::move(writer)) {}

void StoreParts::lockWriter() {
  if (holdsWriter()) {
    std::fputs("store: the writer lock was taken twice on one thread\n", stderr);
    std::abort();
  }
  mu_.lock();
  writer_thread_.store(std::this_thread::get_id());
}

void StoreParts::unlockWriter() {
  writer_thread_.store(std::thread::id{});
  // Rows changed (even rolled back) since the last release: count a write.
  if (sqlite3* raw = db ? db->raw() : nullptr) {
    const int64_t total = sqlite3_total_changes64(raw);
    if (total != writer_total_changes_) {
      writer_total_changes_ = total;
      own_writes.fetch_add(1);
    }
  }
  mu_.unlock();
}

WriterLock::WriterLock(StoreParts& parts) : parts_(parts) { parts_.lockWriter(); }
WriterLock::~WriterLock() { parts_.unlockWriter(); }

Reader::Reader(StoreParts& writer, bool lock) : writer_(lock ? &writer : nullptr) {
  if (lock) writer.lockWriter();
  db_ = writer.db.get();
}

Reader::Reader(ReaderPool::Lease lease, bool snapshot)
    : lease_(std::move(lease)), snapshot_(snapshot) {
  db_ = &lease_->db();
}

Reader::Reader(Reader&& other) noexcept
    : writer_(other.writer_),
      lease_(std::move(other.lease_)),
      snapshot_(other.snapshot_),
      db_(other.db_) {
  other.writer_ = nullptr;
  other.snapshot_ = false;
  other.lease_.reset();
}

Reader::~Reader() {
  // A read-only transaction has nothing to keep; COMMIT just ends it, and
  // the destructor has nobody to tell of a ROLLBACK that fails as well.
  if (snapshot_ && !db_->execScript("COMMIT")) (void)db_->execScript("ROLLBACK");
  lease_.reset();
  if (writer_ != nullptr) writer_->unlockWriter();
}

Result<Reader> StoreParts::reader(bool snapshot) {
  if (holdsWriter()) return Reader(*this, false);
  if (readers == nullptr) return Reader(*this, true);
  TRY_ASSIGN(ReaderPool::Lease lease, readers->Acquire());
  const bool begin = snapshot && lease.outermost();
  if (begin) TRY(lease.db().execScript("BEGIN"));
  return Reader(std::move(lease), begin);
}

}  // namespace internal

using internal::WriterLock;

Store::Store(std::unique_ptr<Db> db, SystemScriptSeedTable system_scripts)
    : parts_(std::make_unique<internal::StoreParts>(std::move(db))),
      system_scripts_(system_scripts) {}

Store::~Store() = default;

Projects& Store::projects() { return parts_->projects; }
Clusters& Store::clusters() { return parts_->clusters; }
Tasks& Store::tasks() { return parts_->tasks; }
Settings& Store::settings() { return parts_->settings; }
Images& Store::images() { return parts_->images; }
ImageRepositories& Store::imageRepositories() { return parts_->image_repositories; }

Status Store::openReaders() {
  const char* file = sqlite3_db_filename(parts_->db->raw(), "main");
  if (file == nullptr || *file == '\0') return Ok();  // in memory: nothing to share
  const std::string path(file);
  for (const char* suffix : {"", "-wal", "-shm"}) makeOwnerOnly(path + suffix);
  std::string mode;
  {
    TRY_ASSIGN(Stmt s, parts_->db->prepare("PRAGMA journal_mode"));
    TRY_ASSIGN(bool row, s.step());
    if (row) mode = ToLowerASCII(s.text(0));
  }
  // Outside WAL a reader would hold off the writer's commits.
  if (mode != "wal") return Ok();
  TRY_ASSIGN(parts_->readers, ReaderPool::Open(path, readerConnectionCount(), kBusyTimeoutMs));
  // The connection ChangeCount asks: it sees the commits of every other one.
  TRY_ASSIGN(std::unique_ptr<Db> watch,
             Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  sqlite3_busy_timeout(watch->raw(), kBusyTimeoutMs);
  TRY(watch->execScript("PRAGMA query_only=ON"));
  std::lock_guard lock(parts_->watch_mu);
  parts_->watch = std::move(watch);
  return Ok();
}

Result<uint64_t> Store::ChangeCount() {
  uint64_t seen = 0;
  {
    std::lock_guard lock(parts_->watch_mu);
    if (parts_->watch) {
      TRY_ASSIGN(Stmt s, parts_->watch->prepare("PRAGMA data_version"));
      TRY_ASSIGN(bool row, s.step());
      const int64_t version = row ? s.int64(0) : 0;
      if (version != parts_->watch_version) {
        parts_->watch_version = version;
        ++parts_->commits_seen;
      }
    }
    seen = parts_->commits_seen;
  }
  return parts_->own_writes.load() + seen;
}

ReadSnapshot::ReadSnapshot(std::unique_ptr<internal::Reader> reader) : reader_(std::move(reader)) {}
ReadSnapshot::ReadSnapshot(ReadSnapshot&&) noexcept = default;
ReadSnapshot::~ReadSnapshot() = default;

Result<ReadSnapshot> Store::HoldReads() {
  // On the writer (no readers, or this thread holds it) the reads already
  // see one state: nothing else writes meanwhile.
  if (parts_->readers == nullptr || parts_->holdsWriter()) return ReadSnapshot(nullptr);
  TRY_ASSIGN(internal::Reader reader, parts_->reader(true));
  return ReadSnapshot(std::make_unique<internal::Reader>(std::move(reader)));
}

unsigned Store::readerCount() const { return parts_->readers ? parts_->readers->size() : 0; }

Status Store::Close() {
  // Readers first: Close waits for the reads in progress, which never wait
  // for the writer's lock.
  Status readers = parts_->readers ? parts_->readers->Close() : Ok();
  {
    std::lock_guard watch_lock(parts_->watch_mu);
    // The watch connection only reads; nothing is lost when it closes badly.
    if (parts_->watch) (void)parts_->watch->close();
  }
  WriterLock lock(*parts_);
  parts_->next_log_seq.clear();
  Status writer = parts_->db->close();
  if (!readers) return readers;
  return writer;
}

Status Store::Migrate() {
  WriterLock lock(*parts_);
  // Journal mode, tables, and the indexes over columns every table has had.
  TRY(parts_->db->execScript("PRAGMA journal_mode=WAL"));
  for (const std::string& sql : internal::createTableStatements()) TRY(parts_->db->execScript(sql));
  for (const std::string& sql : internal::earlyIndexStatements()) TRY(parts_->db->execScript(sql));
  // Every record below belongs to a project: the default one exists first.
  TRY(ensureDefaultProject(*parts_->db));
  // Columns that later releases added to existing tables.
  for (const auto& c : addedColumns()) TRY(ensureColumn(c.table, c.column, c.definition));
  // Clusters from before projects existed go to the default project.
  TRY_ASSIGN(Project def, internal::defaultProjectLocked(*parts_));
  TRY(parts_->db->exec("UPDATE clusters SET project_id=? WHERE project_id IS NULL OR project_id=0",
                       def.id));
  // An older clusters table holds a name once overall instead of once per
  // project.
  TRY(rebuildClustersIfNeeded());
  // Tasks follow their cluster's project; those without one, the default.
  TRY(
      parts_->db->exec("UPDATE tasks SET project_id=COALESCE((SELECT c.project_id FROM clusters c "
                       "WHERE c.id=tasks.cluster_id), ?) WHERE project_id IS NULL OR project_id=0",
                       def.id));
  // The legacy import, at every open: a task whose repository still stands
  // (by its cluster, hosts, port and directory) is passed over, so nothing
  // is imported twice.
  TRY(ensureLegacyImageRepositories());
  // Only a ready or active node keeps the time it was initialised.
  TRY(parts_->db->exec(
      "UPDATE nodes SET initialized_at=NULL WHERE lower(status) NOT IN ('ready','active') "
      "AND initialized_at IS NOT NULL"));
  // Seeded rows that are missing: system defaults, dictionaries, scripts.
  TRY(ensureDefaultSystemDefaults(*parts_->db));
  TRY(ensureDefaultDictionaryConfigs(*parts_->db));
  TRY(ensureDefaultSystemScripts(*parts_->db, system_scripts_));
  // Indexes over project_id, which older tables gain only above.
  for (const std::string& sql : internal::lateIndexStatements()) TRY(parts_->db->execScript(sql));
  // The data version, once everything above has passed.
  return recordDatabaseUpgrade();
}

Status Store::ensureColumn(std::string_view table, std::string_view column,
                           std::string_view definition) {
  bool found = false;
  {
    // Table names come only from the fixed list of added columns.
    TRY_ASSIGN(Stmt s, parts_->db->prepare(fmt::format("PRAGMA table_info({})", table)));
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
  return parts_->db->execScript(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

Status Store::rebuildClustersIfNeeded() {
  std::string sql;
  {
    TRY_ASSIGN(Stmt s, parts_->db->prepare(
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

  TRY_ASSIGN(Project def, internal::defaultProjectLocked(*parts_));
  TRY_ASSIGN(Tx tx, parts_->db->begin());
  TRY(parts_->db->execScript(internal::createClustersStatement("clusters_new")));
  TRY(parts_->db->exec(
      "INSERT INTO clusters_new (id, project_id, name, description, tags_json, status, "
      "config_json, maintenance_json, created_at, updated_at) "
      "SELECT id, CASE WHEN project_id IS NULL OR project_id=0 THEN ? ELSE project_id END, "
      "name, description, tags_json, status, config_json, maintenance_json, created_at, "
      "updated_at FROM clusters",
      def.id));
  TRY(parts_->db->execScript("DROP TABLE clusters"));
  TRY(parts_->db->execScript("ALTER TABLE clusters_new RENAME TO clusters"));
  return tx.commit();
}

Status Store::recordDatabaseUpgrade() {
  return parts_->db->exec(
      "INSERT INTO database_meta (id, schema_version, data_version, upgraded_at) "
      "VALUES (1, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET schema_version=excluded.schema_version, "
      "data_version=excluded.data_version, upgraded_at=excluded.upgraded_at",
      kSchemaVersion, kDataVersion, NowUTC());
}

}  // namespace tarsen::store
