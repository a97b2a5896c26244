#include <thread>

#include "store_fixture.hpp"

namespace tarsen::store::testing {
namespace {

using TasksTest = StoreTest;

TEST_F(TasksTest, FirstLineIsOneAndListAfterSeqSkipsEarlierLines) {
  ASSERT_OK_AND_ASSIGN(
      Task t, store_->CreateTaskWithProjectAndCluster(0, std::nullopt, "install", "cmd", "admin"));
  for (const char* line : {"a", "b", "c"}) ASSERT_OK(store_->AddTaskLog(t.id, "stdout", line));
  ASSERT_OK_AND_ASSIGN(auto all, store_->ListTaskLogs(t.id, 0));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].seq, 1);
  EXPECT_EQ(all[2].line, "c");
  ASSERT_OK_AND_ASSIGN(auto after2, store_->ListTaskLogs(t.id, 2));
  ASSERT_EQ(after2.size(), 1u);
  EXPECT_EQ(after2[0].seq, 3);
  ASSERT_OK_AND_ASSIGN(auto after3, store_->ListTaskLogs(t.id, 3));
  EXPECT_TRUE(after3.empty());
}

}  // namespace
}  // namespace tarsen::store::testing
