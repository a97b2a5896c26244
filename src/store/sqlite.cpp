#include "store/sqlite.hpp"

#include <fmt/format.h>

namespace tarsen::store {

namespace {

// Failures that pass with time: a lock held by another connection (beyond the
// busy timeout), or a disk without room (a full disk shows as FULL, or as an
// I/O error where SQLite extends its shared-memory or journal files).
ErrorKind sqliteKind(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return ErrorKind::unavailable;
    default:
      return ErrorKind::other;
  }
}

}  // namespace

Error FromSqlite(int rc, sqlite3* db) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg describes the most recent failure of the connection; fall
  // back to the code's own text when it does not describe this one.
  if (msg == nullptr || (sqlite3_errcode(db) & 0xff) != (rc & 0xff)) msg = sqlite3_errstr(rc);
  return Error{fmt::format("{} ({})", msg, rc), sqliteKind(rc)};
}

Stmt::Stmt(sqlite3_stmt* s, sqlite3* db, bool* in_use) : s_(s), db_(db), in_use_(in_use) {}

Stmt::Stmt(Stmt&& other) noexcept : s_(other.s_), db_(other.db_), in_use_(other.in_use_) {
  other.s_ = nullptr;
  other.in_use_ = nullptr;
}

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  if (in_use_ != nullptr) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(s_);
  }
}

void Stmt::bind(int i, std::nullptr_t) { sqlite3_bind_null(s_, i); }
void Stmt::bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
void Stmt::bind(int i, double v) { sqlite3_bind_double(s_, i, v); }
void Stmt::bind(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Stmt::bind(int i, Time t) { bind(i, FormatStoredTime(t)); }

Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = FromSqlite(rc, db_);
  sqlite3_reset(s_);
  return Err(std::move(e));
}

Status Stmt::run() {
  for (;;) {
    TRY_ASSIGN(bool row, step());
    if (!row) return Ok();
  }
}

void Stmt::reset() { sqlite3_reset(s_); }

bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::int64(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(s_, col); }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<Time> Stmt::time(int col) const {
  if (isNull(col)) {
    return Err(fmt::format("column {}: time is NULL", sqlite3_column_name(s_, col)));
  }
  auto t = ParseStoredTime(text(col));
  if (!t) return Err(wrap(fmt::format("column {}", sqlite3_column_name(s_, col)), t.error()));
  return *t;
}

Result<std::optional<Time>> Stmt::optTime(int col) const {
  if (isNull(col)) return std::optional<Time>{};
  TRY_ASSIGN(Time t, time(col));
  return std::optional<Time>{t};
}

std::optional<int64_t> Stmt::optInt64(int col) const {
  if (isNull(col)) return std::nullopt;
  return int64(col);
}

Tx::~Tx() {
  // An abandoned transaction has nobody to report to; SQLite rolls back a
  // transaction that ROLLBACK could not end when the connection closes.
  if (db_ != nullptr) (void)db_->execScript("ROLLBACK");
}

Status Tx::commit() {
  Db* db = db_;
  db_ = nullptr;
  auto st = db->execScript("COMMIT");
  // The commit's error is the one to report; the rollback only ends the
  // transaction it left open.
  if (!st) (void)db->execScript("ROLLBACK");
  return st;
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& name) {
  return Open(name,
              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = FromSqlite(rc, raw);
    sqlite3_close_v2(raw);
    return Err(std::move(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  return std::unique_ptr<Db>(new Db(raw));
}

// Callers that care about the close's error call close() themselves.
Db::~Db() { (void)close(); }

Status Db::close() {
  if (db_ == nullptr) return Ok();
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  sqlite3* old = db_;
  db_ = nullptr;
  if (rc != SQLITE_OK) return Err(FromSqlite(rc, old));
  return Ok();
}

Result<Stmt> Db::prepare(std::string_view sql) {
  if (db_ == nullptr) return Err("sql: database is closed");
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(it->second.stmt, db_, &it->second.in_use);
  }
  sqlite3_stmt* s = nullptr;
  unsigned flags = it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &s, nullptr);
  if (rc != SQLITE_OK) return Err(FromSqlite(rc, db_));
  if (it != cache_.end()) return Stmt(s, db_, nullptr);
  auto [slot, _] = cache_.emplace(std::string(sql), Cached{s, true});
  return Stmt(s, db_, &slot->second.in_use);
}

Status Db::execScript(const std::string& sql) {
  if (db_ == nullptr) return Err("sql: database is closed");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return Err(FromSqlite(rc, db_));
  return Ok();
}

Result<Tx> Db::begin() {
  TRY(execScript("BEGIN IMMEDIATE"));
  return Tx(this);
}

int64_t Db::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Db::changes() const { return sqlite3_changes64(db_); }

}  // namespace tarsen::store
