#include "store/reader_pool.hpp"

#include <algorithm>
#include <thread>

namespace tarsen::store {

namespace {

// The lease this thread holds, so that a nested read reuses its connection.
struct HeldLease {
  const ReaderPool* pool = nullptr;
  Db* db = nullptr;
};
thread_local HeldLease held;

}  // namespace

unsigned readerConnectionCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxReaderConnections);
}

Result<std::unique_ptr<ReaderPool>> ReaderPool::Open(const std::string& name, unsigned size,
                                                     int busy_timeout_ms) {
  std::unique_ptr<ReaderPool> pool(new ReaderPool());
  for (unsigned i = 0; i < size; ++i) {
    // No SQLITE_OPEN_CREATE: a reader never makes a database of its own.
    TRY_ASSIGN(std::unique_ptr<Db> db,
               Db::Open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
    sqlite3_busy_timeout(db->raw(), busy_timeout_ms);
    TRY(db->execScript("PRAGMA query_only=ON"));
    pool->free_.push_back(db.get());
    pool->all_.push_back(std::move(db));
  }
  return pool;
}

// Callers that care about the close's error call Close() themselves.
ReaderPool::~ReaderPool() { (void)Close(); }

Result<ReaderPool::Lease> ReaderPool::Acquire() {
  if (held.pool == this) return Lease(this, held.db, false);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !free_.empty(); });
  if (closed_) return Err("sql: database is closed");
  Db* db = free_.back();
  free_.pop_back();
  held = {this, db};
  return Lease(this, db, true);
}

void ReaderPool::release(Db* db) {
  if (held.pool == this) held = {};
  {
    std::lock_guard lock(mu_);
    free_.push_back(db);
  }
  // One waiter is enough: once Close began, the only waiter left is Close
  // itself (it woke every reader when it began).
  cv_.notify_one();
}

Status ReaderPool::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return free_.size() == all_.size(); });
  Status first = Ok();
  for (auto& db : all_) {
    Status st = db->close();
    if (!st && first) first = st;
  }
  return first;
}

ReaderPool::Lease::Lease(Lease&& other) noexcept
    : pool_(other.pool_), db_(other.db_), owner_(other.owner_) {
  other.pool_ = nullptr;
  other.owner_ = false;
}

ReaderPool::Lease::~Lease() {
  if (pool_ != nullptr && owner_) pool_->release(db_);
}

}  // namespace tarsen::store
