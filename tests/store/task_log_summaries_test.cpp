#include <fmt/format.h>

#include "store/task_log_summaries.hpp"
#include "store/tasks.hpp"
#include "store_fixture.hpp"

namespace tarsen::store::testing {
namespace {

// Records every line it sees, so a test can tell which lines were folded.
void foldAll(TaskLogSummary& s, const TaskLog& l) {
  if (l.stream == "error") s.error_message = l.line;
  s.phase += l.line + ";";
}

class TaskLogSummariesTest : public StoreTest {
 protected:
  Task newTask() {
    auto t = store_->tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "check-nodes", "c",
                                                             "admin");
    EXPECT_TRUE(t.has_value()) << t.error().message;
    return t ? *t : Task{};
  }
  std::string phase(const Task& t) {
    auto s = store_->tasks().SummarizeTaskLog(t, foldAll);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return s ? s->phase : "<error>";
  }
};

TEST_F(TaskLogSummariesTest, LaterCallsFoldOnlyTheNewLines) {
  Task t = newTask();
  EXPECT_EQ(phase(t), "");
  ASSERT_OK(store_->tasks().AddTaskLog(t.id, "stdout", "a"));
  ASSERT_OK(store_->tasks().AddTaskLog(t.id, "stdout", "b"));
  EXPECT_EQ(phase(t), "a;b;");
  EXPECT_EQ(phase(t), "a;b;");  // nothing new: each line folded once
  ASSERT_OK(store_->tasks().AddTaskLogs(t.id, {{"stdout", "c"}, {"error", "boom"}}));
  ASSERT_OK_AND_ASSIGN(TaskLogSummary s, store_->tasks().SummarizeTaskLog(t, foldAll));
  EXPECT_EQ(s.phase, "a;b;c;boom;");
  EXPECT_EQ(s.error_message, "boom");
}

// A summary kept for a deleted task must not stand for a row stored later
// under the same id and start (here written by hand).
TEST_F(TaskLogSummariesTest, DeletingTheTaskDropsItsSummary) {
  Task t = newTask();
  ASSERT_OK(store_->tasks().AddTaskLog(t.id, "stdout", "old"));
  EXPECT_EQ(phase(t), "old;");
  ASSERT_OK(store_->tasks().DeleteTask(t.id));
  RawDb raw(path());
  raw.exec(
      fmt::format("INSERT INTO tasks (id, project_id, type, status, command_redacted, started_by, "
                  "started_at) VALUES ({0}, {1}, 'x', 'running', '', '', '{2}'); "
                  "INSERT INTO task_logs (task_id, seq, stream, line, created_at) "
                  "VALUES ({0}, 1, 'stdout', 'new', '{2}')",
                  t.id, t.project_id, FormatStoredTime(t.started_at)));
  ASSERT_OK_AND_ASSIGN(Task again, store_->tasks().GetTask(t.id));
  ASSERT_EQ(again.started_at, t.started_at);
  EXPECT_EQ(phase(again), "new;");
}

TEST_F(TaskLogSummariesTest, OneReadForManyTasksFoldsEachTasksOwnNewLines) {
  Task a = newTask(), b = newTask(), c = newTask();
  ASSERT_OK(store_->tasks().AddTaskLogs(a.id, {{"stdout", "a1"}, {"stdout", "a2"}}));
  ASSERT_OK(store_->tasks().AddTaskLog(c.id, "stdout", "c1"));
  ASSERT_OK(store_->tasks().AddTaskLog(b.id, "error", "b1"));
  ASSERT_OK(store_->tasks().AddTaskLog(a.id, "stdout", "a3"));
  EXPECT_EQ(phase(a), "a1;a2;a3;");  // a kept summary from the single form

  ASSERT_OK_AND_ASSIGN(std::vector<TaskLogSummary> s,
                       store_->tasks().SummarizeTaskLogs({c, a, b}, foldAll));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].phase, "c1;");
  EXPECT_EQ(s[1].phase, "a1;a2;a3;");
  EXPECT_EQ(s[2].phase, "b1;");
  EXPECT_EQ(s[2].error_message, "b1");

  // Later lines are folded once, into their own task's summary, by either form.
  ASSERT_OK(store_->tasks().AddTaskLogs(b.id, {{"stdout", "b2"}, {"error", "b3"}}));
  ASSERT_OK(store_->tasks().AddTaskLog(c.id, "stdout", "c2"));
  ASSERT_OK_AND_ASSIGN(s, store_->tasks().SummarizeTaskLogs({a, b, c}, foldAll));
  EXPECT_EQ(s[0].phase, "a1;a2;a3;");
  EXPECT_EQ(s[1].phase, "b1;b2;b3;");
  EXPECT_EQ(s[1].error_message, "b3");
  EXPECT_EQ(s[2].phase, "c1;c2;");
  EXPECT_EQ(phase(b), "b1;b2;b3;");
  ASSERT_OK_AND_ASSIGN(s, store_->tasks().SummarizeTaskLogs({}, foldAll));
  EXPECT_TRUE(s.empty());
}

TEST(TaskLogSummariesCacheTest, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
  TaskLogSummaries cache(2);
  const Time start{};
  cache.Keep(1, {start, 5, {"one", ""}});
  cache.Keep(2, {start, 5, {"two", ""}});
  EXPECT_EQ(cache.Find(1, start).summary.phase, "one");  // 1 is now the most recent
  cache.Keep(3, {start, 5, {"three", ""}});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.Find(2, start).last_seq, 0);  // evicted: found fresh
  EXPECT_EQ(cache.Find(1, start).summary.phase, "one");
  EXPECT_EQ(cache.Find(3, start).summary.phase, "three");
  // An entry that covers fewer lines does not replace a further one.
  cache.Keep(3, {start, 2, {"behind", ""}});
  EXPECT_EQ(cache.Find(3, start).summary.phase, "three");
  // Another start of the same id is another task.
  EXPECT_EQ(cache.Find(3, start + std::chrono::seconds(1)).last_seq, 0);
  cache.Drop(3);
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tarsen::store::testing
