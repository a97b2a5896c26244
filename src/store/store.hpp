// The data store: every record type of the daemon over one SQLite database.
// OpenDatabase is the only constructor; it brings any older file up to the
// current schema and seeds the rows that must exist before returning.
//
// Thread rules. The database runs in WAL mode with one writer connection and
// a small pool of read-only connections (reader_pool.hpp):
//  - Every method that writes (creates, saves, updates, deletes, appends log
//    lines), every transaction, the migrations and the seeding run on the
//    writer under the store's connection lock, one after another; the lock
//    also makes the numbering of task log lines atomic (the next number of
//    each task is kept in memory under it).
//  - Every method that only reads (Get*, List*, Latest*, CountUsers,
//    uniqueImageRepositoryName, SummarizeTaskLog) runs on a reader and never
//    takes the connection lock: reads run in parallel with each other and
//    with the writer. A read that starts after a write returned sees that
//    write. A read called while its own thread holds the writer (inside a
//    write method) runs on the writer and sees the write's own rows.
//  - A database without a file of its own (":memory:") has no readers; there
//    every method runs on the writer.
//  - After Close every method fails with an error value.
//
// Errors: reads of one record by key give ErrNotFound (kind not_found) when no
// row matches; engine errors are returned with the engine's text and no
// prefix; the few messages of the store's own are listed beside the methods.
// A reader that cannot be had (the store is closing) is an error value too.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/images.hpp"
#include "store/projects.hpp"
#include "store/seed_scripts.hpp"
#include "store/settings.hpp"
#include "store/task_log_summaries.hpp"
#include "store/tasks.hpp"

namespace tarsen::store {

// The store's one "not found" error; compare with IsNotFound (the kind
// survives wrapping).
inline const Error ErrNotFound{"not found", ErrorKind::not_found};
inline bool IsNotFound(const Error& e) { return e.kind == ErrorKind::not_found; }

inline constexpr int kSchemaVersion = 2;
inline constexpr int kDataVersion = 5;

class Db;
class ReaderPool;
class Store;

// What FailInterruptedWork changed: rows per table.
struct InterruptedWork {
  int64_t clusters = 0;
  int64_t maintenance_rows = 0;
  int64_t nodes = 0;
  int64_t image_repositories = 0;
};

// The check report and storage plan FailInterruptedWork stores for a node
// whose check was cut off, made by the caller for the node's IP at the
// recovery's time.
struct FailedNodeCheck {
  std::string report_json;
  std::string storage_plan_json;
};
using FailedNodeCheckFn = std::function<FailedNodeCheck(std::string_view ip, Time now)>;

// What the opener brings to the seeding.
struct OpenOptions {
  // The system scripts upserted on every open (the daemon passes the
  // installer driver's table); their texts must outlive the store. Empty:
  // the stored scripts are left as they are.
  SystemScriptSeedTable system_scripts{};
};

// Opens the database that the settings name, runs every migration and seed,
// and returns the store. The type must be blank or "sqlite" (any case); the
// data source is the trimmed DSN, else the trimmed SQLite path.
Result<std::unique_ptr<Store>> OpenDatabase(const config::DatabaseConfig& cfg,
                                            const OpenOptions& options = {});
Result<std::unique_ptr<Store>> OpenDatabase(std::string_view type, std::string_view dsn,
                                            std::string_view sqlite_path,
                                            const OpenOptions& options = {});

// Whether OpenDatabase creates the parent directory of a data source name.
bool shouldCreateParentDir(std::string_view dsn);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the readers (after the reads in progress end), then the writer,
  // and returns the first close error. Later calls fail.
  Status Close();

  // How many read-only connections serve the reads (0: all on the writer).
  unsigned readerCount() const;

  // A number that moves whenever the database may have changed since it was
  // last given: after each write of this store ends, and once another
  // connection's commit (another process editing the file) is seen. Views
  // kept under it are current while it stays; read it before the rows.
  Result<uint64_t> ChangeCount();

  // Brings schema and data up to date; runs at every open. Each step can run
  // again on an up-to-date database.
  Status Migrate();

  // ---- Projects and users (projects.cpp) ----
  // Ensures the default project row (recreating it if it vanished) and reads it.
  Result<Project> DefaultProject();
  // A positive id unchanged (not looked up); 0 or less: the default project's id.
  Result<int64_t> ProjectIDOrDefault(int64_t project_id);
  // Default project first, then updated_at newest first, then id highest first.
  Result<std::vector<Project>> ListProjects(bool include_deleted);
  Result<Project> CreateProject(std::string_view uid, std::string_view name,
                                std::string_view description);
  Result<Project> GetProjectByUID(std::string_view uid);  // deleted ones included
  // Not-deleted projects only; ErrNotFound otherwise.
  Result<Project> UpdateProject(std::string_view uid, std::string_view name,
                                std::string_view description);
  // "default project cannot be archived" for uid "default".
  Status ArchiveProject(std::string_view uid);
  Status RestoreProject(std::string_view uid);
  // Soft delete; "default project cannot be deleted" for uid "default".
  Status DeleteProject(std::string_view uid);

  Result<int64_t> CountUsers();
  Result<User> CreateUser(std::string_view username, std::string_view password_hash,
                          std::string_view role);
  Result<User> GetUserByUsername(std::string_view username);  // exact, case-sensitive
  Result<User> GetUserByID(int64_t id);
  Result<std::vector<User>> ListUsers();                     // by id
  Status DisableUser(int64_t id);                            // a missing id is no error
  Status UpdateUserRole(int64_t id, std::string_view role);  // a missing id is no error

  // ---- Clusters, nodes, components (clusters.cpp) ----
  // Upsert on (project, name); project 0 is the default project. Returns the re-read row.
  Result<Cluster> SaveCluster(const Cluster& c);
  Result<Cluster> GetClusterInProject(int64_t project_id, std::string_view name);
  Result<Cluster> GetClusterByID(int64_t id);
  Result<Cluster> GetClusterByIDInProject(int64_t project_id, int64_t id);
  // A path key: digits are tried as an id first, then the trimmed key as a name.
  Result<Cluster> ResolveClusterInProject(int64_t project_id, std::string_view key);
  Result<std::vector<Cluster>> ListClustersInProject(int64_t project_id);
  // Deletes components, nodes and the cluster in one transaction.
  Status DeleteCluster(int64_t id);

  Status UpsertNode(const Node& n);
  // Maintenance nodes first, then by IP as text.
  Result<std::vector<Node>> ListNodes(int64_t cluster_id);
  Result<Node> GetNode(int64_t cluster_id, std::string_view ip);
  Status UpdateNodeStatus(int64_t cluster_id, std::string_view ip, std::string_view status);
  // Replaces the node's roles and nothing else; ErrNotFound without the row.
  Status UpdateNodeRoles(int64_t cluster_id, std::string_view ip,
                         const std::vector<std::string>& roles);
  Status SaveNodeCheck(int64_t cluster_id, std::string_view ip, std::string_view status,
                       std::string_view report_json, std::string_view storage_plan_json,
                       Time checked_at);
  // SaveNodeCheck, applied only while the row's status and check report are
  // still exactly `seen_status` and `seen_report_json`: true when written,
  // false when another writer changed them first or the node is gone.
  Result<bool> SaveNodeCheckIfUnchanged(int64_t cluster_id, std::string_view ip,
                                        std::string_view seen_status,
                                        std::string_view seen_report_json, std::string_view status,
                                        std::string_view report_json,
                                        std::string_view storage_plan_json, Time checked_at);
  // "ready"/"active" (trimmed, any case) set initialized_at, any other status clears it.
  Status MarkNodeInitialized(int64_t cluster_id, std::string_view ip, std::string_view status,
                             Time initialized_at);
  // "maintenance node cannot be deleted" for the maintenance node; a missing node is no error.
  Status DeleteNode(int64_t cluster_id, std::string_view ip);

  // ---- Cluster lifecycle writes (cluster_lifecycle.cpp) ----
  // Inserts a new cluster (project 0 is the default project). A name the
  // project already has gives "cluster name already exists in project" (kind
  // conflict) and writes nothing, so of two concurrent registrations exactly
  // one succeeds. Returns the re-read row.
  Result<Cluster> CreateCluster(const Cluster& c);
  // Sets the status of the cluster with this id, and, when `maintenance` is
  // given, the status of that maintenance row (the row is inserted whole when
  // missing), in one transaction. Nothing else of either row changes.
  // ErrNotFound, with nothing written, when the cluster is gone.
  Status UpdateClusterStatus(int64_t id, std::string_view status,
                             const std::optional<Node>& maintenance = std::nullopt);
  // Sets status and config_json of the cluster with this id; ErrNotFound when gone.
  Status UpdateClusterStatusAndConfig(int64_t id, std::string_view status,
                                      std::string_view config_json);
  // At start-up, before serving: every status that names work in progress
  // becomes its failed counterpart, in one transaction. Clusters "preparing",
  // "initing", "installing" become "prepare_failed", "init_failed",
  // "install_failed"; maintenance rows "preparing" become "error"; nodes
  // "checking" become "check_failed" and "initing" "init_failed" (with
  // initialized_at cleared); image repositories "installing" become
  // "install_failed". Statuses are compared trimmed and lower-cased.
  // A node whose check was cut off also gets the report and plan of
  // `failed_check` (which must be set) and checked_at the recovery's time, so
  // that its earlier passing report cannot make it "checked" again.
  Result<InterruptedWork> FailInterruptedWork(const FailedNodeCheckFn& failed_check);

  Status UpsertComponent(const Component& c);
  Result<std::vector<Component>> ListComponents(int64_t cluster_id);  // by name, then variant

  // ---- Tasks and task logs (tasks.cpp) ----
  // Status "running", started now; project 0 is the default project.
  Result<Task> CreateTaskWithProjectAndCluster(int64_t project_id,
                                               std::optional<int64_t> cluster_id,
                                               std::string_view type,
                                               std::string_view command_redacted,
                                               std::string_view started_by);
  Status FinishTask(int64_t task_id, std::string_view status, int exit_code);  // no check
  Status MarkTaskRunning(int64_t task_id);
  // Deletes the log lines and the task in one transaction; ErrNotFound keeps the lines.
  Status DeleteTask(int64_t task_id);
  // started_at newest first, then id highest first; limit 1..200, else 100.
  Result<std::vector<Task>> ListTasksInProject(int64_t project_id, int limit);
  Result<std::optional<Task>> LatestTaskInProject(int64_t project_id);
  Result<std::optional<Task>> LatestTaskForCluster(int64_t cluster_id);
  Result<Task> GetTask(int64_t task_id);
  // Stores one line with the task's next sequence number. The line is already
  // masked by the caller; the task's existence is not checked.
  Result<TaskLog> AddTaskLog(int64_t task_id, std::string_view stream, std::string_view line);
  // Stores many lines of one task in one transaction, numbered consecutively
  // in list order, all with one created time. All or none are stored.
  Result<std::vector<TaskLog>> AddTaskLogs(int64_t task_id, const std::vector<TaskLogLine>& lines);
  // Lines with seq greater than after_seq, by seq.
  Result<std::vector<TaskLog>> ListTaskLogs(int64_t task_id, int64_t after_seq);
  // At most `limit` of them: readers of long logs page through them so that
  // no single read holds the store for long.
  Result<std::vector<TaskLog>> ListTaskLogsPage(int64_t task_id, int64_t after_seq, int64_t limit);
  // The summary of the task's log as `fold` builds it line by line. Kept per
  // task (bounded, dropped by DeleteTask) and brought up to date from the
  // lines stored after the last one it covers, so a task list does not read
  // every line again. `fold` must be the same function at every call.
  Result<TaskLogSummary> SummarizeTaskLog(const Task& task, TaskLogFold fold);
  // SummarizeTaskLog of each task, in order, reading the new lines of all of
  // them in one statement. The lines handed to `fold` carry task id,
  // sequence number, stream and text (no id or time).
  Result<std::vector<TaskLogSummary>> SummarizeTaskLogs(const std::vector<Task>& tasks,
                                                        TaskLogFold fold);

  // ---- Settings and the model catalog (settings.cpp) ----
  // Inserts the seeded row when missing; a blank stored URL reads as the built-in one.
  Result<SystemDefaults> GetSystemDefaults();
  // Returns the values written (a blank URL becomes the built-in one).
  Result<SystemDefaults> SaveSystemDefaults(const SystemDefaults& d);
  Result<std::vector<DictionaryConfig>> ListDictionaryConfigs();  // by key
  Result<DictionaryConfig> GetDictionaryConfig(std::string_view key);
  // "dictionary key is required", "value_json must be valid JSON". An existing
  // key changes only name, value and time.
  Result<DictionaryConfig> SaveDictionaryConfig(const DictionaryConfig& d);
  Result<std::vector<SystemScript>> ListSystemScripts();  // by id, then key
  Result<SystemScript> GetSystemScript(std::string_view key);
  // "script key is required", "script content is required"; ErrNotFound also
  // for a script that is not a system script.
  Result<SystemScript> UpdateSystemScriptContent(std::string_view key, std::string_view content);

  // Default first, then updated_at newest first, then id highest first.
  Result<std::vector<ModelConfig>> ListModelConfigs();
  Result<ModelConfig> GetModelConfigByUID(std::string_view uid);
  // Inserts (id 0; a blank uid becomes "mc-<unix nanoseconds>") or updates by id.
  Result<ModelConfig> SaveModelConfig(const ModelConfig& m);
  Status DeleteModelConfig(std::string_view uid);
  Status SetDefaultModelConfig(std::string_view uid);  // the only default afterwards
  Status ClearModelConfigAPIKey(std::string_view uid);

  Result<std::vector<ModelTemplate>> ListModelTemplates(int64_t project_id);
  Result<ModelTemplate> GetModelTemplate(int64_t project_id, int64_t template_id);
  Result<ModelTemplate> SaveModelTemplate(const ModelTemplate& t);  // quantizations ignored
  Status DeleteModelTemplate(int64_t project_id, int64_t template_id);
  Result<std::vector<ModelQuantization>> ListModelQuantizations(int64_t template_id);
  Result<ModelQuantization> GetModelQuantization(int64_t template_id, int64_t quantization_id);
  Result<ModelQuantization> SaveModelQuantization(const ModelQuantization& q);
  Status DeleteModelQuantization(int64_t template_id, int64_t quantization_id);

  // ---- Image sources, catalog, images, builds (images.cpp) ----
  Result<std::vector<ImageSource>> ListImageSources();
  Result<ImageSource> GetImageSource(int64_t id);
  Result<ImageSource> SaveImageSource(const ImageSource& s);
  Status DeleteImageSource(int64_t id);  // its catalog items stay
  // Deletes the source and its catalog items in one transaction; ErrNotFound
  // (nothing deleted) when the source is absent.
  Status DeleteImageSourceWithCatalog(int64_t id);
  // A failed sync (non-empty error) records only the error; a good one
  // replaces the whole catalog. One transaction.
  Status ReplaceImageCatalog(int64_t source_id, const std::vector<ImageCatalogItem>& items,
                             std::string_view sync_error);
  Result<std::vector<ImageCatalogItem>> ListImageCatalog(int64_t source_id);
  Result<std::vector<ImageRecord>> ListImages(int64_t project_id);
  Result<ImageRecord> GetImage(int64_t project_id, int64_t id);
  Result<ImageRecord> SaveImage(const ImageRecord& r);  // project id stored as given
  Status DeleteImage(int64_t project_id, int64_t id);
  Result<std::vector<ImageBuild>> ListImageBuilds(int64_t project_id);
  Result<ImageBuild> GetImageBuild(int64_t project_id, int64_t id);
  Result<ImageBuild> SaveImageBuild(const ImageBuild& b);
  Status DeleteImageBuild(int64_t project_id, int64_t id);

  // ---- Image repositories (image_repositories.cpp) ----
  Result<std::vector<ImageRepository>> ListImageRepositories(int64_t project_id);
  Result<ImageRepository> GetImageRepository(int64_t project_id, int64_t id);
  // Project 0 is the default project; an update never moves a repository.
  Result<ImageRepository> SaveImageRepository(const ImageRepository& r);
  Result<ImageRepository> UpdateImageRepositoryStatus(int64_t project_id, int64_t id,
                                                      std::string_view status,
                                                      std::optional<Time> installed_at);
  // Compare-and-set of the status: writes `to` (and installed_at when given)
  // only while the stored status is exactly `from`. False when it is not, or
  // when the row is gone; callers that must tell the two apart read again.
  Result<bool> SwapImageRepositoryStatus(int64_t project_id, int64_t id, std::string_view from,
                                         std::string_view to, std::optional<Time> installed_at);
  // SaveImageRepository of an existing record, done only while its stored
  // status is still exactly `expected_status`, so a change cannot write back
  // a status that moved meanwhile. ErrNotFound when the row is gone; an error
  // of kind conflict ("image repository status changed") when it moved.
  Result<ImageRepository> UpdateImageRepositoryIfStatus(const ImageRepository& r,
                                                        std::string_view expected_status);
  // The first free name: base, then "base 2" ... "base 1000"; else
  // "unable to allocate unique image repository name for \"base\"".
  Result<std::string> uniqueImageRepositoryName(int64_t project_id, std::string_view base);

  // For the store's own files (migrations, seeds): runs fn(Db&) on the
  // writer under the connection lock. fn must not keep the Db beyond the call.
  template <class F>
  auto withDb(F&& fn) {
    WriterLock lock(*this);
    return fn(*db_);
  }

 private:
  // Holds the writer for one store operation; re-entrant on its thread.
  class WriterLock {
   public:
    explicit WriterLock(Store& s);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

   private:
    Store& s_;
  };

  // A connection for one read (store/internal/reader.hpp).
  class Reader;
  // A reader, or the writer when this thread holds it or there are no
  // readers. With `snapshot`, the statements of the read see one state of
  // the database (for reads of several statements).
  Result<Reader> reader(bool snapshot = false);

  friend Result<std::unique_ptr<Store>> OpenDatabase(std::string_view, std::string_view,
                                                     std::string_view, const OpenOptions&);
  Store(std::unique_ptr<Db> db, SystemScriptSeedTable system_scripts);

  Status ensureColumn(std::string_view table, std::string_view column, std::string_view definition);
  Status rebuildClustersIfNeeded();
  Status recordDatabaseUpgrade();
  Status ensureLegacyImageRepositories();
  Result<int64_t> nextTaskLogSeqLocked(int64_t task_id);

  bool holdsWriter() const { return writer_thread_.load() == std::this_thread::get_id(); }
  void lockWriter();
  void unlockWriter();
  // After the migrations: the read-only connections, when the database is a
  // file in WAL mode; its files are made private to the owner.
  Status openReaders();

  // Guards the writer connection and next_log_seq_. Recursive so that one
  // method may call another; a thread holds it for the whole of one store
  // operation (WriterLock).
  std::recursive_mutex mu_;
  int writer_depth_ = 0;                        // guarded by mu_
  std::atomic<std::thread::id> writer_thread_;  // the thread holding mu_, if any
  std::unique_ptr<Db> db_;
  const SystemScriptSeedTable system_scripts_;         // what Migrate seeds
  std::unique_ptr<ReaderPool> readers_;                // null: every read runs on the writer
  std::unordered_map<int64_t, int64_t> next_log_seq_;  // task id -> next seq
  TaskLogSummaries summaries_;
  // ChangeCount's parts: writes of this store, counted as the writer is
  // released (after their commit); commits of any connection, counted when
  // the watch connection's data_version moves (none: a database in memory).
  std::atomic<uint64_t> own_writes_{0};
  int64_t writer_total_changes_ = 0;  // guarded by mu_
  std::mutex watch_mu_;
  std::unique_ptr<Db> watch_;  // guarded by watch_mu_
  int64_t watch_version_ = 0;  // guarded by watch_mu_
  uint64_t commits_seen_ = 0;  // guarded by watch_mu_
};

}  // namespace tarsen::store
