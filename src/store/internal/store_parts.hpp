// What the rooms of one store share: the writer connection and its lock, the
// reader pool, the numbering of task log lines and the task log summaries;
// and the rooms themselves, so that one room's method can call another's.
// Included only by the store's own files.
//
// Thread rules: see store.hpp. A thread takes the writer lock once for the
// whole of one store operation (WriterLock) and never again inside it: the
// steps one operation shares with another are the *Locked functions below,
// which expect the lock held and take nothing, and a read on the holding
// thread runs on the writer's connection without taking the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/images.hpp"
#include "store/projects.hpp"
#include "store/reader_pool.hpp"
#include "store/settings.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/task_log_summaries.hpp"
#include "store/tasks.hpp"

namespace tarsen::store::internal {

class StoreParts;

// Holds the writer for one store operation. Taking it on a thread that
// already holds it is a fault of the store's own code and aborts the
// process (the lock is not recursive; waiting would never end).
class WriterLock {
 public:
  explicit WriterLock(StoreParts& parts);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  StoreParts& parts_;
};

// The connection one read method runs on: a lease of the reader pool; the
// writer, locked for this read when there are no readers; or the writer of
// the operation this thread is running, used under that operation's lock.
// Destroy the statements of a read before its Reader (declare the Reader
// first).
class Reader {
 public:
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) = delete;
  Reader(const Reader&) = delete;
  ~Reader();

  Db& db() { return *db_; }

 private:
  friend class StoreParts;
  // On the writer: `lock` takes its lock for this read; without it the
  // thread already holds it.
  Reader(StoreParts& writer, bool lock);
  Reader(ReaderPool::Lease lease, bool snapshot);  // on a reader

  StoreParts* writer_ = nullptr;  // set: this read took the writer lock
  std::optional<ReaderPool::Lease> lease_;
  bool snapshot_ = false;  // an explicit read transaction to end
  Db* db_ = nullptr;
};

class StoreParts {
 public:
  explicit StoreParts(std::unique_ptr<Db> writer);
  StoreParts(const StoreParts&) = delete;
  StoreParts& operator=(const StoreParts&) = delete;

  // A reader, or the writer when this thread holds it (without taking it
  // again) or there are no readers (taking it for the read). With `snapshot`, the statements of the
  // read see one state of the database (for reads of several statements).
  Result<Reader> reader(bool snapshot = false);

  bool holdsWriter() const { return writer_thread_.load() == std::this_thread::get_id(); }
  void lockWriter();  // aborts when this thread holds it already
  void unlockWriter();

  std::unique_ptr<Db> db;                             // the writer; use under WriterLock
  std::unique_ptr<ReaderPool> readers;                // null: every read runs on the writer
  std::unordered_map<int64_t, int64_t> next_log_seq;  // task id -> next seq; under WriterLock
  TaskLogSummaries summaries;

  // ChangeCount's parts: writes of this store, counted as the writer is
  // released (after their commit); commits of any connection, counted when
  // the watch connection's data_version moves (none: a database in memory).
  std::atomic<uint64_t> own_writes{0};
  // Guards the watch connection and its counts; taken alone, never with the
  // writer lock held or while waiting for it.
  std::mutex watch_mu;
  std::unique_ptr<Db> watch;  // guarded by watch_mu
  int64_t watch_version = 0;  // guarded by watch_mu
  uint64_t commits_seen = 0;  // guarded by watch_mu

  Projects projects{*this};
  Clusters clusters{*this};
  Tasks tasks{*this};
  Settings settings{*this};
  Images images{*this};
  ImageRepositories image_repositories{*this};

 private:
  // The writer lock: guards `db` (the writer connection), next_log_seq and
  // writer_total_changes_. Held for one whole store operation. A reader
  // pool lease may be held while it is taken (a held read, then a write),
  // never taken while it is held (reads then run on the writer); watch_mu
  // is never taken with it.
  std::mutex mu_;
  std::atomic<std::thread::id> writer_thread_;  // the thread holding mu_, if any
  int64_t writer_total_changes_ = 0;            // guarded by mu_
};

// Steps that one store operation shares with another. Each expects the
// caller's WriterLock and takes none itself.
Result<Project> defaultProjectLocked(StoreParts& parts);
// A positive id unchanged; 0 or less: the default project's id.
Result<int64_t> projectIDOrDefaultLocked(StoreParts& parts, int64_t project_id);
Result<ImageRepository> saveImageRepositoryLocked(StoreParts& parts, const ImageRepository& in);
Status setDefaultModelConfigLocked(StoreParts& parts, std::string_view uid);

}  // namespace tarsen::store::internal
