// A fixed set of read-only connections to one WAL database, beside the
// store's single writer. In WAL mode each reader sees the database as of the
// start of its read, never waits for the writer and never blocks it, so reads
// run in parallel with a task's log writes. Included only by the store's own
// files.
//
// Thread-safe. A lease gives one thread one connection until the lease ends;
// a thread that already holds a lease of this pool gets the same connection
// again (nested reads never wait for a second connection, so a full pool
// cannot deadlock). After Close every Acquire fails with an error value.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "store/sqlite.hpp"

namespace tarsen::store {

// Readers per store: one per core, capped, so a hundred request threads share
// a handful of connections (each holds its own page cache).
inline constexpr unsigned kMaxReaderConnections = 8;
unsigned readerConnectionCount();

class ReaderPool {
 public:
  // Opens `size` connections to the named database (which must exist and be
  // in WAL mode), each with PRAGMA query_only and the busy timeout.
  static Result<std::unique_ptr<ReaderPool>> Open(const std::string& name, unsigned size,
                                                  int busy_timeout_ms);
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Db& db() { return *db_; }
    // Whether this lease took the connection (false: nested in an earlier
    // lease of the same thread, which keeps it).
    bool outermost() const { return owner_; }

   private:
    friend class ReaderPool;
    Lease(ReaderPool* pool, Db* db, bool owner) : pool_(pool), db_(db), owner_(owner) {}
    ReaderPool* pool_;
    Db* db_;
    bool owner_;
  };

  // Waits for a free connection. "sql: database is closed" once Close began.
  Result<Lease> Acquire();

  // Refuses new leases, waits for the leased connections to come back, then
  // closes every connection. Returns the first close error.
  Status Close();

  unsigned size() const { return static_cast<unsigned>(all_.size()); }

 private:
  ReaderPool() = default;
  void release(Db* db);

  // Guards free_ and closed_; taken alone, never across a read (a lease is
  // used unlocked).
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Db>> all_;
  std::vector<Db*> free_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

}  // namespace tarsen::store
