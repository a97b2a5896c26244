// Store::Reader: the connection one read method runs on. Included only by the
// store's own files.
#pragma once

#include <optional>

#include "store/reader_pool.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {

// Either a lease of the reader pool or the writer under its lock. Destroy
// the statements of a read before its Reader (declare the Reader first).
class Store::Reader {
 public:
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&&) = delete;
  Reader(const Reader&) = delete;
  ~Reader();

  Db& db() { return *db_; }

 private:
  friend class Store;
  explicit Reader(Store& writer);                  // on the writer
  Reader(ReaderPool::Lease lease, bool snapshot);  // on a reader

  Store* writer_ = nullptr;  // set: holds the writer lock
  std::optional<ReaderPool::Lease> lease_;
  bool snapshot_ = false;  // an explicit read transaction to end
  Db* db_ = nullptr;
};

}  // namespace tarsen::store
