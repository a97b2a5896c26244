// The store's thin layer over the SQLite C API: one connection (`Db`), prepared
// statements (`Stmt`) with positional binding and typed column reads, and a
// transaction guard (`Tx`) that rolls back unless committed. Not thread-safe:
// `Store` serialises every use of its writer `Db` under its connection lock,
// and a reader `Db` belongs to one lease at a time (reader_pool.hpp). Included
// only by the store's own files.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tarsen::store {

// The one place where SQLite result codes become errors: the engine's message
// text, returned without a prefix. A lock held elsewhere or a full disk has
// kind unavailable (the same write may pass later); anything else, other.
Error FromSqlite(int rc, sqlite3* db);

class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Positional parameters from 1. Texts are copied by SQLite; std::nullopt
  // and nullptr bind NULL; a Time binds its stored text.
  void bind(int i, std::nullptr_t);
  void bind(int i, int64_t v);
  void bind(int i, int v) { bind(i, static_cast<int64_t>(v)); }
  void bind(int i, bool v) { bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  void bind(int i, double v);
  void bind(int i, std::string_view v);
  void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
  void bind(int i, const char* v) { bind(i, std::string_view(v)); }
  void bind(int i, Time t);
  template <class T>
  void bind(int i, const std::optional<T>& v) {
    if (v) {
      bind(i, *v);
    } else {
      bind(i, nullptr);
    }
  }
  template <class... A>
  Stmt& bindAll(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances one row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Status run();
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  bool isNull(int col) const;
  int64_t int64(int col) const;
  int int32(int col) const { return static_cast<int>(int64(col)); }
  bool boolean(int col) const { return int64(col) != 0; }
  double real(int col) const;
  std::string text(int col) const;
  // A TIMESTAMP column; an unreadable value is an error naming the column.
  Result<Time> time(int col) const;
  Result<std::optional<Time>> optTime(int col) const;
  std::optional<int64_t> optInt64(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3_stmt* s, sqlite3* db, bool* in_use);

  sqlite3_stmt* s_;
  sqlite3* db_;
  bool* in_use_;  // the cache slot to release; nullptr: finalize when done
};

// Reads consecutive columns of the current row from column 0 on, so that a
// record's scan routine reads in its column-list order.
class Row {
 public:
  explicit Row(const Stmt& s) : s_(s) {}
  int64_t int64() { return s_.int64(i_++); }
  int int32() { return s_.int32(i_++); }
  bool boolean() { return s_.boolean(i_++); }
  double real() { return s_.real(i_++); }
  std::string text() { return s_.text(i_++); }
  Result<Time> time() { return s_.time(i_++); }
  Result<std::optional<Time>> optTime() { return s_.optTime(i_++); }
  std::optional<int64_t> optInt64() { return s_.optInt64(i_++); }

 private:
  const Stmt& s_;
  int i_ = 0;
};

// One row of a single-row query read by scan, or ErrNotFound-style `missing`.
template <class Scan>
auto scanOne(Stmt& s, Scan scan, const Error& missing) -> decltype(scan(s)) {
  auto row = s.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(missing);
  return scan(s);
}

// Every row of a cursor read by scan; the first row that cannot be read ends
// the read with its error and no list.
template <class Scan>
auto collect(Stmt& s, Scan scan) -> Result<std::vector<typename decltype(scan(s))::value_type>> {
  std::vector<typename decltype(scan(s))::value_type> out;
  for (;;) {
    auto row = s.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto v = scan(s);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

class Db;

// Rolls back on destruction unless committed. Move-only.
class Tx {
 public:
  Tx(Tx&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status commit();

 private:
  friend class Db;
  explicit Tx(Db* db) : db_(db) {}
  Db* db_;
};

class Db {
 public:
  // Opens (creating when missing) the named database; "file:" names are URIs.
  static Result<std::unique_ptr<Db>> Open(const std::string& name);
  // The same with the caller's sqlite3_open_v2 flags.
  static Result<std::unique_ptr<Db>> Open(const std::string& name, int flags);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A prepared statement. Statements are cached by their text; a cached one
  // that is still in use is prepared afresh.
  Result<Stmt> prepare(std::string_view sql);
  // One statement with parameters, stepped to its end.
  template <class... A>
  Status exec(std::string_view sql, const A&... args) {
    TRY_ASSIGN(Stmt s, prepare(sql));
    s.bindAll(args...);
    return s.run();
  }
  // Statements without parameters, not cached (pragmas, DDL).
  Status execScript(const std::string& sql);
  Result<Tx> begin();

  int64_t lastInsertRowid() const;
  int64_t changes() const;
  // Closes the connection; later use fails. Returns the engine's close error.
  Status close();

  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_;
  std::unordered_map<std::string, Cached> cache_;
};

}  // namespace tarsen::store
