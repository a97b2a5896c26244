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
//    each task is kept in memory under it). A write takes the lock once and
//    runs every step it shares with another write under that one take; the
//    lock is not recursive.
//  - Every method that only reads (Get*, List*, Latest*, CountUsers,
//    uniqueImageRepositoryName, SummarizeTaskLog) runs on a reader and never
//    takes the connection lock: reads run in parallel with each other and
//    with the writer. A read that starts after a write returned sees that
//    write. A read called while its own thread holds the writer (inside a
//    write method) runs on the writer and sees the write's own rows.
//  - Reads of one view that must agree with each other run inside
//    HoldReads: they see one state of the database, and none of the writes
//    that land meanwhile.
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
class StoreParts;
class Reader;
}  // namespace internal

// One state of the database held for the reads of the thread that took it,
// while it lives: every read method this thread calls meanwhile sees the rows
// as they stood at the first of those reads, and none of the writes that
// land later, its own included. For a view made of several reads (a cluster
// with its nodes and latest task), so that it shows a state the store held.
// Keep it short: while it lives, it keeps one reader connection. Without
// readers (a database in memory) it holds nothing and the reads run on the
// writer as always.
class ReadSnapshot {
 public:
  ReadSnapshot(ReadSnapshot&&) noexcept;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  friend class Store;
  explicit ReadSnapshot(std::unique_ptr<internal::Reader> reader);
  std::unique_ptr<internal::Reader> reader_;
};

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

  // Holds one state of the database for this thread's reads (see
  // ReadSnapshot). A view that also uses ChangeCount reads it first.
  Result<ReadSnapshot> HoldReads();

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

 private:
  friend Result<std::unique_ptr<Store>> OpenDatabase(std::string_view, std::string_view,
                                                     std::string_view, const OpenOptions&);
  Store(std::unique_ptr<Db> db, SystemScriptSeedTable system_scripts);

  // Steps of Migrate, under its writer lock.
  Status ensureColumn(std::string_view table, std::string_view column, std::string_view definition);
  Status rebuildClustersIfNeeded();
  Status recordDatabaseUpgrade();
  Status ensureLegacyImageRepositories();

  // After the migrations: the read-only connections, when the database is a
  // file in WAL mode; its files are made private to the owner.
  Status openReaders();

  std::unique_ptr<internal::StoreParts> parts_;
  const SystemScriptSeedTable system_scripts_;  // what Migrate seeds
};

}  // namespace tarsen::store
