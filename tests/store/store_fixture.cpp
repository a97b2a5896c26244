/*
 * Gives tests a store to work on and a separate raw connection to the same file. RawDb reports SQL
 * errors as non-fatal failures and carries on, while opening the store uses fatal asserts, which
 * leave only the function they stand in.
 */
#include "store_fixture.hpp"

#include "../support/system_script_seeds.hpp"
#include "store/projects.hpp"

namespace tarsen::store::testing {

RawDb::RawDb(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
  // Waits up to 5000 ms for a lock, since the store can have the same file open.
  sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    ADD_FAILURE() << "exec failed: " << (msg ? msg : "?") << "\n" << sql;
  }
  sqlite3_free(msg);
}

std::vector<std::vector<std::string>> RawDb::query(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
    return rows;
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* t = sqlite3_column_text(s, i);
      // SQLite returns a null pointer for NULL, and a std::string cannot be built from one.
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  return rows;
}

std::string RawDb::scalar(const std::string& sql) {
  auto rows = query(sql);
  if (rows.empty() || rows[0].empty()) return "<none>";
  return rows[0][0];
}

void StoreTest::open() {
  auto s = OpenDatabase("sqlite", path(), "", tarsen::testing::DaemonOpenOptions());
  ASSERT_TRUE(s.has_value()) << s.error().message;
  store_ = std::move(*s);
}

void StoreTest::reopen() {
  // The old store is closed and destroyed before the file is opened again, so the new one starts
  // from what is on disk.
  if (store_) {
    ASSERT_TRUE(store_->Close().has_value());
  }
  store_.reset();
  open();
}

int64_t StoreTest::defaultProjectID() {
  auto p = store_->projects().DefaultProject();
  EXPECT_TRUE(p.has_value());
  return p ? p->id : 0;
}

}  // namespace tarsen::store::testing
