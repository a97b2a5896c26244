// A store over a fresh database file in a temporary directory, and small
// helpers that read rows directly with the sqlite3 C API (independent of the
// store's own queries).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "store/store.hpp"

namespace tarsen::store::testing {

// Runs SQL on a file with its own connection; rows come back as text cells
// (NULL as "<null>").
class RawDb {
 public:
  explicit RawDb(const std::string& path);
  ~RawDb();
  void exec(const std::string& sql);
  std::vector<std::vector<std::string>> query(const std::string& sql);
  std::string scalar(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open();
  void reopen();
  std::string path() const { return dir_.file("store.db"); }
  std::string scalar(const std::string& sql) { return RawDb(path()).scalar(sql); }
  int64_t defaultProjectID();

  tarsen::testing::TempDir dir_;
  std::unique_ptr<Store> store_;
};

// Unwraps a Result in a test, failing with its error text.
#define ASSERT_OK_AND_ASSIGN(decl, expr)                                \
  auto TARSEN_CONCAT_(r_, __LINE__) = (expr);                           \
  ASSERT_TRUE(TARSEN_CONCAT_(r_, __LINE__).has_value())                 \
      << #expr << ": " << TARSEN_CONCAT_(r_, __LINE__).error().message; \
  decl = std::move(*TARSEN_CONCAT_(r_, __LINE__))

#define ASSERT_OK(expr)                                                       \
  do {                                                                        \
    auto r_ok_ = (expr);                                                      \
    ASSERT_TRUE(r_ok_.has_value()) << #expr << ": " << r_ok_.error().message; \
  } while (0)

#define EXPECT_NOT_FOUND(expr)                                                        \
  do {                                                                                \
    auto r_nf_ = (expr);                                                              \
    ASSERT_FALSE(r_nf_.has_value()) << #expr << " succeeded";                         \
    EXPECT_TRUE(IsNotFound(r_nf_.error())) << #expr << ": " << r_nf_.error().message; \
  } while (0)

}  // namespace tarsen::store::testing
