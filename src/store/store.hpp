// The data store: one SQLite database, opened, migrated and seeded here, and
// read and written through its rooms, one per concept: projects() (projects
// and users), clusters() (clusters, nodes, components and their lifecycle),
// tasks() (tasks and their log lines), settings() (system defaults,
// dictionaries, scripts, the model catalog), images() (sources, catalog,
// images, builds) and imageRepositories(). Each room is declared beside its
// records (store/projects.hpp, ...); a caller includes the rooms it uses.
// OpenDatabase is the only constructor; it brings any older file up to the
// current schema and seeds the rows that must exist before returning. The
// rooms share the store's connections and lock and live as long as it.
//
// Thread rules. The database runs in WAL mode with one writer connection and
// a small pool of read-only connections (reader_pool.hpp):
//  - Every room method that writes (creates, saves, updates, deletes, appends
//    log lines), every transaction, the migrations and the seeding run on the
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

#include <cstdint>
#include <memory>
#include <string_view>

#include "config/config.hpp"
#include "platform/error.hpp"
#include "store/seed_scripts.hpp"
// BEGIN transitional rooms (removed with the forwarding below)
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/images.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/task_log_summaries.hpp"
#include "store/tasks.hpp"
// END transitional rooms

namespace tarsen::store {

// The store's one "not found" error; compare with IsNotFound (the kind
// survives wrapping).
inline const Error ErrNotFound{"not found", ErrorKind::not_found};
inline bool IsNotFound(const Error& e) { return e.kind == ErrorKind::not_found; }

inline constexpr int kSchemaVersion = 2;
inline constexpr int kDataVersion = 5;

class Db;
class Store;
class Projects;
class Clusters;
class Tasks;
class Settings;
class Images;
class ImageRepositories;
namespace internal {
class Core;
}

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

  // The rooms (see the top of this file).
  Projects& projects();
  Clusters& clusters();
  Tasks& tasks();
  Settings& settings();
  Images& images();
  ImageRepositories& imageRepositories();

  // BEGIN transitional forwarding (callers move to the rooms)
  Result<Project> DefaultProject() { return this->projects().DefaultProject(); }
  Result<int64_t> ProjectIDOrDefault(int64_t project_id) {
    return this->projects().ProjectIDOrDefault(project_id);
  }
  Result<std::vector<Project>> ListProjects(bool include_deleted) {
    return this->projects().ListProjects(include_deleted);
  }
  Result<Project> CreateProject(std::string_view uid, std::string_view name,
                                std::string_view description) {
    return this->projects().CreateProject(uid, name, description);
  }
  Result<Project> GetProjectByUID(std::string_view uid) {
    return this->projects().GetProjectByUID(uid);
  }
  Result<Project> UpdateProject(std::string_view uid, std::string_view name,
                                std::string_view description) {
    return this->projects().UpdateProject(uid, name, description);
  }
  Status ArchiveProject(std::string_view uid) { return this->projects().ArchiveProject(uid); }
  Status RestoreProject(std::string_view uid) { return this->projects().RestoreProject(uid); }
  Status DeleteProject(std::string_view uid) { return this->projects().DeleteProject(uid); }
  Result<int64_t> CountUsers() { return this->projects().CountUsers(); }
  Result<User> CreateUser(std::string_view username, std::string_view password_hash,
                          std::string_view role) {
    return this->projects().CreateUser(username, password_hash, role);
  }
  Result<User> GetUserByUsername(std::string_view username) {
    return this->projects().GetUserByUsername(username);
  }
  Result<User> GetUserByID(int64_t id) { return this->projects().GetUserByID(id); }
  Result<std::vector<User>> ListUsers() { return this->projects().ListUsers(); }
  Status DisableUser(int64_t id) { return this->projects().DisableUser(id); }
  Status UpdateUserRole(int64_t id, std::string_view role) {
    return this->projects().UpdateUserRole(id, role);
  }
  Result<Cluster> SaveCluster(const Cluster& c) { return this->clusters().SaveCluster(c); }
  Result<Cluster> GetClusterInProject(int64_t project_id, std::string_view name) {
    return this->clusters().GetClusterInProject(project_id, name);
  }
  Result<Cluster> GetClusterByID(int64_t id) { return this->clusters().GetClusterByID(id); }
  Result<Cluster> GetClusterByIDInProject(int64_t project_id, int64_t id) {
    return this->clusters().GetClusterByIDInProject(project_id, id);
  }
  Result<Cluster> ResolveClusterInProject(int64_t project_id, std::string_view key) {
    return this->clusters().ResolveClusterInProject(project_id, key);
  }
  Result<std::vector<Cluster>> ListClustersInProject(int64_t project_id) {
    return this->clusters().ListClustersInProject(project_id);
  }
  Status DeleteCluster(int64_t id) { return this->clusters().DeleteCluster(id); }
  Status UpsertNode(const Node& n) { return this->clusters().UpsertNode(n); }
  Result<std::vector<Node>> ListNodes(int64_t cluster_id) {
    return this->clusters().ListNodes(cluster_id);
  }
  Result<Node> GetNode(int64_t cluster_id, std::string_view ip) {
    return this->clusters().GetNode(cluster_id, ip);
  }
  Status UpdateNodeStatus(int64_t cluster_id, std::string_view ip, std::string_view status) {
    return this->clusters().UpdateNodeStatus(cluster_id, ip, status);
  }
  Status UpdateNodeRoles(int64_t cluster_id, std::string_view ip,
                         const std::vector<std::string>& roles) {
    return this->clusters().UpdateNodeRoles(cluster_id, ip, roles);
  }
  Status SaveNodeCheck(int64_t cluster_id, std::string_view ip, std::string_view status,
                       std::string_view report_json, std::string_view storage_plan_json,
                       Time checked_at) {
    return this->clusters().SaveNodeCheck(cluster_id, ip, status, report_json, storage_plan_json,
                                          checked_at);
  }
  Result<bool> SaveNodeCheckIfUnchanged(int64_t cluster_id, std::string_view ip,
                                        std::string_view seen_status,
                                        std::string_view seen_report_json, std::string_view status,
                                        std::string_view report_json,
                                        std::string_view storage_plan_json, Time checked_at) {
    return this->clusters().SaveNodeCheckIfUnchanged(cluster_id, ip, seen_status, seen_report_json,
                                                     status, report_json, storage_plan_json,
                                                     checked_at);
  }
  Status MarkNodeInitialized(int64_t cluster_id, std::string_view ip, std::string_view status,
                             Time initialized_at) {
    return this->clusters().MarkNodeInitialized(cluster_id, ip, status, initialized_at);
  }
  Status DeleteNode(int64_t cluster_id, std::string_view ip) {
    return this->clusters().DeleteNode(cluster_id, ip);
  }
  Result<Cluster> CreateCluster(const Cluster& c) { return this->clusters().CreateCluster(c); }
  Status UpdateClusterStatus(int64_t id, std::string_view status,
                             const std::optional<Node>& maintenance = std::nullopt) {
    return this->clusters().UpdateClusterStatus(id, status, maintenance);
  }
  Status UpdateClusterStatusAndConfig(int64_t id, std::string_view status,
                                      std::string_view config_json) {
    return this->clusters().UpdateClusterStatusAndConfig(id, status, config_json);
  }
  Result<InterruptedWork> FailInterruptedWork(const FailedNodeCheckFn& failed_check) {
    return this->clusters().FailInterruptedWork(failed_check);
  }
  Status UpsertComponent(const Component& c) { return this->clusters().UpsertComponent(c); }
  Result<std::vector<Component>> ListComponents(int64_t cluster_id) {
    return this->clusters().ListComponents(cluster_id);
  }
  Result<Task> CreateTaskWithProjectAndCluster(int64_t project_id,
                                               std::optional<int64_t> cluster_id,
                                               std::string_view type,
                                               std::string_view command_redacted,
                                               std::string_view started_by) {
    return this->tasks().CreateTaskWithProjectAndCluster(project_id, cluster_id, type,
                                                         command_redacted, started_by);
  }
  Status FinishTask(int64_t task_id, std::string_view status, int exit_code) {
    return this->tasks().FinishTask(task_id, status, exit_code);
  }
  Status MarkTaskRunning(int64_t task_id) { return this->tasks().MarkTaskRunning(task_id); }
  Status DeleteTask(int64_t task_id) { return this->tasks().DeleteTask(task_id); }
  Result<std::vector<Task>> ListTasksInProject(int64_t project_id, int limit) {
    return this->tasks().ListTasksInProject(project_id, limit);
  }
  Result<std::optional<Task>> LatestTaskInProject(int64_t project_id) {
    return this->tasks().LatestTaskInProject(project_id);
  }
  Result<std::optional<Task>> LatestTaskForCluster(int64_t cluster_id) {
    return this->tasks().LatestTaskForCluster(cluster_id);
  }
  Result<Task> GetTask(int64_t task_id) { return this->tasks().GetTask(task_id); }
  Result<TaskLog> AddTaskLog(int64_t task_id, std::string_view stream, std::string_view line) {
    return this->tasks().AddTaskLog(task_id, stream, line);
  }
  Result<std::vector<TaskLog>> AddTaskLogs(int64_t task_id, const std::vector<TaskLogLine>& lines) {
    return this->tasks().AddTaskLogs(task_id, lines);
  }
  Result<std::vector<TaskLog>> ListTaskLogs(int64_t task_id, int64_t after_seq) {
    return this->tasks().ListTaskLogs(task_id, after_seq);
  }
  Result<std::vector<TaskLog>> ListTaskLogsPage(int64_t task_id, int64_t after_seq, int64_t limit) {
    return this->tasks().ListTaskLogsPage(task_id, after_seq, limit);
  }
  Result<TaskLogSummary> SummarizeTaskLog(const Task& task, TaskLogFold fold) {
    return this->tasks().SummarizeTaskLog(task, fold);
  }
  Result<std::vector<TaskLogSummary>> SummarizeTaskLogs(const std::vector<Task>& tasks,
                                                        TaskLogFold fold) {
    return this->tasks().SummarizeTaskLogs(tasks, fold);
  }
  Result<SystemDefaults> GetSystemDefaults() { return this->settings().GetSystemDefaults(); }
  Result<SystemDefaults> SaveSystemDefaults(const SystemDefaults& d) {
    return this->settings().SaveSystemDefaults(d);
  }
  Result<std::vector<DictionaryConfig>> ListDictionaryConfigs() {
    return this->settings().ListDictionaryConfigs();
  }
  Result<DictionaryConfig> GetDictionaryConfig(std::string_view key) {
    return this->settings().GetDictionaryConfig(key);
  }
  Result<DictionaryConfig> SaveDictionaryConfig(const DictionaryConfig& d) {
    return this->settings().SaveDictionaryConfig(d);
  }
  Result<std::vector<SystemScript>> ListSystemScripts() {
    return this->settings().ListSystemScripts();
  }
  Result<SystemScript> GetSystemScript(std::string_view key) {
    return this->settings().GetSystemScript(key);
  }
  Result<SystemScript> UpdateSystemScriptContent(std::string_view key, std::string_view content) {
    return this->settings().UpdateSystemScriptContent(key, content);
  }
  Result<std::vector<ModelConfig>> ListModelConfigs() {
    return this->settings().ListModelConfigs();
  }
  Result<ModelConfig> GetModelConfigByUID(std::string_view uid) {
    return this->settings().GetModelConfigByUID(uid);
  }
  Result<ModelConfig> SaveModelConfig(const ModelConfig& m) {
    return this->settings().SaveModelConfig(m);
  }
  Status DeleteModelConfig(std::string_view uid) { return this->settings().DeleteModelConfig(uid); }
  Status SetDefaultModelConfig(std::string_view uid) {
    return this->settings().SetDefaultModelConfig(uid);
  }
  Status ClearModelConfigAPIKey(std::string_view uid) {
    return this->settings().ClearModelConfigAPIKey(uid);
  }
  Result<std::vector<ModelTemplate>> ListModelTemplates(int64_t project_id) {
    return this->settings().ListModelTemplates(project_id);
  }
  Result<ModelTemplate> GetModelTemplate(int64_t project_id, int64_t template_id) {
    return this->settings().GetModelTemplate(project_id, template_id);
  }
  Result<ModelTemplate> SaveModelTemplate(const ModelTemplate& t) {
    return this->settings().SaveModelTemplate(t);
  }
  Status DeleteModelTemplate(int64_t project_id, int64_t template_id) {
    return this->settings().DeleteModelTemplate(project_id, template_id);
  }
  Result<std::vector<ModelQuantization>> ListModelQuantizations(int64_t template_id) {
    return this->settings().ListModelQuantizations(template_id);
  }
  Result<ModelQuantization> GetModelQuantization(int64_t template_id, int64_t quantization_id) {
    return this->settings().GetModelQuantization(template_id, quantization_id);
  }
  Result<ModelQuantization> SaveModelQuantization(const ModelQuantization& q) {
    return this->settings().SaveModelQuantization(q);
  }
  Status DeleteModelQuantization(int64_t template_id, int64_t quantization_id) {
    return this->settings().DeleteModelQuantization(template_id, quantization_id);
  }
  Result<std::vector<ImageSource>> ListImageSources() { return this->images().ListImageSources(); }
  Result<ImageSource> GetImageSource(int64_t id) { return this->images().GetImageSource(id); }
  Result<ImageSource> SaveImageSource(const ImageSource& s) {
    return this->images().SaveImageSource(s);
  }
  Status DeleteImageSource(int64_t id) { return this->images().DeleteImageSource(id); }
  Status DeleteImageSourceWithCatalog(int64_t id) {
    return this->images().DeleteImageSourceWithCatalog(id);
  }
  Status ReplaceImageCatalog(int64_t source_id, const std::vector<ImageCatalogItem>& items,
                             std::string_view sync_error) {
    return this->images().ReplaceImageCatalog(source_id, items, sync_error);
  }
  Result<std::vector<ImageCatalogItem>> ListImageCatalog(int64_t source_id) {
    return this->images().ListImageCatalog(source_id);
  }
  Result<std::vector<ImageRecord>> ListImages(int64_t project_id) {
    return this->images().ListImages(project_id);
  }
  Result<ImageRecord> GetImage(int64_t project_id, int64_t id) {
    return this->images().GetImage(project_id, id);
  }
  Result<ImageRecord> SaveImage(const ImageRecord& r) { return this->images().SaveImage(r); }
  Status DeleteImage(int64_t project_id, int64_t id) {
    return this->images().DeleteImage(project_id, id);
  }
  Result<std::vector<ImageBuild>> ListImageBuilds(int64_t project_id) {
    return this->images().ListImageBuilds(project_id);
  }
  Result<ImageBuild> GetImageBuild(int64_t project_id, int64_t id) {
    return this->images().GetImageBuild(project_id, id);
  }
  Result<ImageBuild> SaveImageBuild(const ImageBuild& b) {
    return this->images().SaveImageBuild(b);
  }
  Status DeleteImageBuild(int64_t project_id, int64_t id) {
    return this->images().DeleteImageBuild(project_id, id);
  }
  Result<std::vector<ImageRepository>> ListImageRepositories(int64_t project_id) {
    return this->imageRepositories().ListImageRepositories(project_id);
  }
  Result<ImageRepository> GetImageRepository(int64_t project_id, int64_t id) {
    return this->imageRepositories().GetImageRepository(project_id, id);
  }
  Result<ImageRepository> SaveImageRepository(const ImageRepository& r) {
    return this->imageRepositories().SaveImageRepository(r);
  }
  Result<ImageRepository> UpdateImageRepositoryStatus(int64_t project_id, int64_t id,
                                                      std::string_view status,
                                                      std::optional<Time> installed_at) {
    return this->imageRepositories().UpdateImageRepositoryStatus(project_id, id, status,
                                                                 installed_at);
  }
  Result<bool> SwapImageRepositoryStatus(int64_t project_id, int64_t id, std::string_view from,
                                         std::string_view to, std::optional<Time> installed_at) {
    return this->imageRepositories().SwapImageRepositoryStatus(project_id, id, from, to,
                                                               installed_at);
  }
  Result<ImageRepository> UpdateImageRepositoryIfStatus(const ImageRepository& r,
                                                        std::string_view expected_status) {
    return this->imageRepositories().UpdateImageRepositoryIfStatus(r, expected_status);
  }
  Result<std::string> uniqueImageRepositoryName(int64_t project_id, std::string_view base) {
    return this->imageRepositories().uniqueImageRepositoryName(project_id, base);
  }
  // END transitional forwarding

 private:
  friend Result<std::unique_ptr<Store>> OpenDatabase(std::string_view, std::string_view,
                                                     std::string_view, const OpenOptions&);
  Store(std::unique_ptr<Db> db, SystemScriptSeedTable system_scripts);

  Status ensureColumn(std::string_view table, std::string_view column, std::string_view definition);
  Status rebuildClustersIfNeeded();
  Status recordDatabaseUpgrade();
  Status ensureLegacyImageRepositories();

  // After the migrations: the read-only connections, when the database is a
  // file in WAL mode; its files are made private to the owner.
  Status openReaders();

  std::unique_ptr<internal::Core> core_;
  const SystemScriptSeedTable system_scripts_;  // what Migrate seeds
};

}  // namespace tarsen::store
