// What the rooms of one store share: the writer connection and its lock, the
// reader pool, the numbering of task log lines and the task log summaries;
// and the rooms themselves, so that one room's method can call another's.
// Included only by the store's own files.
//
// Thread rules: see store.hpp. The writer lock is recursive so that one
// method may call another (of any room); a thread holds it for the whole of
// one store operation (WriterLock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// Holds the writer for one store operation; re-entrant on its thread.
class WriterLock {
 public:
  explicit WriterLock(StoreParts& parts);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  StoreParts& parts_;
};

// The connection one read method runs on: either a lease of the reader pool
// or the writer under its lock. Destroy the statements of a read before its
// Reader (declare the Reader first).
class Reader {
 public:
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) = delete;
  Reader(const Reader&) = delete;
  ~Reader();

  Db& db() { return *db_; }

 private:
  friend class StoreParts;
  explicit Reader(StoreParts& writer);             // on the writer
  Reader(ReaderPool::Lease lease, bool snapshot);  // on a reader

  StoreParts* writer_ = nullptr;  // set: holds the writer lock
  std::optional<ReaderPool::Lease> lease_;
  bool snapshot_ = false;  // an explicit read transaction to end
  Db* db_ = nullptr;
};

class StoreParts {
 public:
  explicit StoreParts(std::unique_ptr<Db> writer);
  StoreParts(const StoreParts&) = delete;
  StoreParts& operator=(const StoreParts&) = delete;

  // A reader, or the writer when this thread holds it or there are no
  // readers. With `snapshot`, the statements of the read see one state of
  // the database (for reads of several statements).
  Result<Reader> reader(bool snapshot = false);

  bool holdsWriter() const { return writer_thread_.load() == std::this_thread::get_id(); }
  void lockWriter();
  void unlockWriter();

  std::unique_ptr<Db> db;                             // the writer; use under WriterLock
  std::unique_ptr<ReaderPool> readers;                // null: every read runs on the writer
  std::unordered_map<int64_t, int64_t> next_log_seq;  // task id -> next seq; under WriterLock
  TaskLogSummaries summaries;

  // ChangeCount's parts: writes of this store, counted as the writer is
  // released (after their commit); commits of any connection, counted when
  // the watch connection's data_version moves (none: a database in memory).
  std::atomic<uint64_t> own_writes{0};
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
  std::recursive_mutex mu_;
  int writer_depth_ = 0;                        // guarded by mu_
  std::atomic<std::thread::id> writer_thread_;  // the thread holding mu_, if any
  int64_t writer_total_changes_ = 0;            // guarded by mu_
};

}  // namespace tarsen::store::internal
