/*
 * Checks how tasks and their log lines are stored, numbered, listed and deleted. Most tests create
 * tasks through newTask, act on them through store_->tasks() and read the result back. The central
 * rule is that the lines of a task are numbered from 1 without gaps or repeats, whether they
 * arrive singly, in batches, from two threads or after the store is reopened. Other tests cover
 * list limits and order, the change between finished and running, and which values the JSON leaves
 * out.
 */
#include <boost/json.hpp>
#include <set>
#include <thread>

#include "store/tasks.hpp"
#include "store_fixture.hpp"

namespace tarsen::store::testing {
namespace {

class TasksTest : public StoreTest {
 protected:
  Task newTask(int64_t project = 0, std::optional<int64_t> cluster = std::nullopt) {
    auto t = store_->tasks().CreateTaskWithProjectAndCluster(project, cluster, "install",
                                                             "brandle ******", "admin");
    // A fatal assert cannot be used in a function that returns a value, so a failure is recorded
    // here and an empty Task goes back to the caller.
    EXPECT_TRUE(t.has_value()) << t.error().message;
    return t ? *t : Task{};
  }
};

TEST_F(TasksTest, FirstLineIsOneAndListAfterSeqSkipsEarlierLines) {
  Task t = newTask();
  for (const char* line : {"a", "b", "c"})
    ASSERT_OK(store_->tasks().AddTaskLog(t.id, "stdout", line));
  ASSERT_OK_AND_ASSIGN(auto all, store_->tasks().ListTaskLogs(t.id, 0));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].seq, 1);
  EXPECT_EQ(all[2].line, "c");
  ASSERT_OK_AND_ASSIGN(auto after2, store_->tasks().ListTaskLogs(t.id, 2));
  ASSERT_EQ(after2.size(), 1u);
  EXPECT_EQ(after2[0].seq, 3);
  ASSERT_OK_AND_ASSIGN(auto after3, store_->tasks().ListTaskLogs(t.id, 3));
  EXPECT_TRUE(after3.empty());
}

TEST_F(TasksTest, TwoThreadsAppendingGetEveryNumberOnce) {
  Task t = newTask();
  constexpr int kPerThread = 1000;
  auto append = [&](const char* stream) {
    for (int i = 0; i < kPerThread; ++i) {
      auto r = store_->tasks().AddTaskLog(t.id, stream, std::to_string(i));
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  };
  std::thread out(append, "stdout"), err(append, "stderr");
  out.join();
  err.join();
  ASSERT_OK_AND_ASSIGN(auto lines, store_->tasks().ListTaskLogs(t.id, 0));
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  // Two threads wrote 1000 lines each, so the numbers must run from 1 to 2000 in list order.
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i].seq, static_cast<int64_t>(i + 1));
  // Each stream's lines keep their own order.
  int next_out = 0, next_err = 0;
  for (const auto& l : lines) {
    // Each thread wrote its own loop index as the text, so the lines of one stream must read 0 to
    // 999 however the two are interleaved. The reference picks the counter of this line's stream.
    int& next = l.stream == "stdout" ? next_out : next_err;
    EXPECT_EQ(l.line, std::to_string(next++));
  }
}

TEST_F(TasksTest, BatchesAndSingleLinesShareOneNumbering) {
  Task t = newTask();
  ASSERT_OK(store_->tasks().AddTaskLog(t.id, "system", "start"));
  std::vector<TaskLogLine> batch;
  for (int i = 0; i < 300; ++i) batch.push_back({"stdout", "line " + std::to_string(i)});
  // These 50 single lines compete with the batch of 300. With the system line stored first, that
  // makes 1 + 50 + 300 = 351.
  std::thread single([&] {
    for (int i = 0; i < 50; ++i) ASSERT_OK(store_->tasks().AddTaskLog(t.id, "stderr", "e"));
  });
  ASSERT_OK_AND_ASSIGN(auto stored, store_->tasks().AddTaskLogs(t.id, batch));
  single.join();
  ASSERT_EQ(stored.size(), 300u);
  // A batch is numbered consecutively in list order.
  for (size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i].seq, stored[0].seq + int64_t(i));
  EXPECT_EQ(stored[299].line, "line 299");
  ASSERT_OK_AND_ASSIGN(auto lines, store_->tasks().ListTaskLogs(t.id, 0));
  ASSERT_EQ(lines.size(), 351u);
  // A set drops repeats, so 351 entries with 351 as the largest means that numbering from 1 left
  // no gap.
  std::set<int64_t> seqs;
  for (const auto& l : lines) seqs.insert(l.seq);
  EXPECT_EQ(seqs.size(), 351u);
  EXPECT_EQ(*seqs.rbegin(), 351);
  ASSERT_OK_AND_ASSIGN(auto none, store_->tasks().AddTaskLogs(t.id, {}));
  EXPECT_TRUE(none.empty());
}

TEST_F(TasksTest, NumberingContinuesFromTheTableAfterReopen) {
  Task t = newTask();
  ASSERT_OK(store_->tasks().AddTaskLogs(t.id, {{"stdout", "a"}, {"stdout", "b"}}));
  // A fatal assert inside reopen() only leaves that function. The wrapper ends the test as well,
  // before it could use a store that did not open.
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_OK_AND_ASSIGN(TaskLog l, store_->tasks().AddTaskLog(t.id, "stdout", "c"));
  EXPECT_EQ(l.seq, 3);
}

TEST_F(TasksTest, ListLimits) {
  for (int i = 0; i < 205; ++i) newTask();
  const int64_t pid = defaultProjectID();
  struct Case {
    int limit;
    size_t want;
  };
  // The 205 tasks exceed every expected count, so the limit alone decides the size. 0, -1 and 500
  // fall back to 100; 500 is not cut down to 200, though 200 itself is honoured.
  for (const Case c : {Case{0, 100}, Case{-1, 100}, Case{500, 100}, Case{200, 200}, Case{7, 7}}) {
    ASSERT_OK_AND_ASSIGN(auto tasks, store_->tasks().ListTasksInProject(pid, c.limit));
    EXPECT_EQ(tasks.size(), c.want) << "limit " << c.limit;
  }
}

TEST_F(TasksTest, SameInstantTasksListNewestIdFirst) {
  Task a = newTask(), b = newTask(), c = newTask();
  // Giving all the tasks one start time leaves the id as the only thing to order them by. The list
  // and the latest-task lookup must break the tie the same way.
  RawDb(path()).exec("UPDATE tasks SET started_at='2024-01-01 00:00:00 +0000 UTC'");
  ASSERT_OK_AND_ASSIGN(auto tasks, store_->tasks().ListTasksInProject(defaultProjectID(), 10));
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].id, c.id);
  EXPECT_EQ(tasks[2].id, a.id);
  ASSERT_OK_AND_ASSIGN(auto latest, store_->tasks().LatestTaskInProject(defaultProjectID()));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, c.id);
  (void)b;
}

TEST_F(TasksTest, ProjectZeroIsDefaultAndJSONLeavesOutAbsentValues) {
  Task t = newTask(0);
  EXPECT_EQ(t.project_id, defaultProjectID());
  auto running = toJSON(t).as_object();
  EXPECT_FALSE(running.contains("cluster_id"));
  EXPECT_FALSE(running.contains("finished_at"));
  EXPECT_FALSE(running.contains("exit_code"));

  ASSERT_OK(store_->tasks().FinishTask(t.id, "success", 0));
  ASSERT_OK_AND_ASSIGN(Task done, store_->tasks().GetTask(t.id));
  auto finished = toJSON(done).as_object();
  // An exit code of 0 is a real value and must appear; only an unset one is left out.
  EXPECT_EQ(finished.at("exit_code"), 0);
  EXPECT_TRUE(finished.contains("finished_at"));
  EXPECT_EQ(finished.at("status"), "success");

  Task with_cluster = newTask(0, 12);
  EXPECT_EQ(toJSON(with_cluster).as_object().at("cluster_id"), 12);
  ASSERT_OK_AND_ASSIGN(auto latest, store_->tasks().LatestTaskForCluster(12));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, with_cluster.id);
  // A cluster without tasks gives a successful result holding an empty optional, whereas GetTask
  // reports a missing id as not found.
  ASSERT_OK_AND_ASSIGN(auto none, store_->tasks().LatestTaskForCluster(99));
  EXPECT_FALSE(none.has_value());
}

TEST_F(TasksTest, MarkRunningClearsTheFinish) {
  Task t = newTask();
  // Finishing first fills the end time and the exit code, so there is something for the restart to
  // clear.
  ASSERT_OK(store_->tasks().FinishTask(t.id, "failed", 3));
  ASSERT_OK(store_->tasks().MarkTaskRunning(t.id));
  ASSERT_OK_AND_ASSIGN(Task again, store_->tasks().GetTask(t.id));
  EXPECT_EQ(again.status, "running");
  EXPECT_FALSE(again.finished_at.has_value());
  EXPECT_FALSE(again.exit_code.has_value());
  EXPECT_NOT_FOUND(store_->tasks().MarkTaskRunning(t.id + 100));
  ASSERT_OK(store_->tasks().FinishTask(t.id + 100, "success", 0));  // a missing id is no error
}

TEST_F(TasksTest, DeleteTask) {
  Task t = newTask();
  ASSERT_OK(store_->tasks().AddTaskLog(t.id, "stdout", "x"));
  // Lines stored under an id without a task stay when its delete fails.
  ASSERT_OK(store_->tasks().AddTaskLog(777, "stdout", "orphan"));
  EXPECT_NOT_FOUND(store_->tasks().DeleteTask(777));
  ASSERT_OK_AND_ASSIGN(auto orphans, store_->tasks().ListTaskLogs(777, 0));
  EXPECT_EQ(orphans.size(), 1u);

  ASSERT_OK(store_->tasks().DeleteTask(t.id));
  EXPECT_NOT_FOUND(store_->tasks().GetTask(t.id));
  // Listing lines does not require the task to exist, so an empty list here shows that they were
  // deleted along with it.
  ASSERT_OK_AND_ASSIGN(auto gone, store_->tasks().ListTaskLogs(t.id, 0));
  EXPECT_TRUE(gone.empty());
}

}  // namespace
}  // namespace tarsen::store::testing
