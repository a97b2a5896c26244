// Reads on the read-only connections beside the writer: they neither wait for
// the writer nor miss a write that returned, they end cleanly when the store
// closes, and a process killed in the middle of reads and writes leaves a
// sound database.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/projects.hpp"
#include "store/tasks.hpp"
#include "store_fixture.hpp"

namespace tarsen::store::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using ReadersTest = StoreTest;

TEST_F(ReadersTest, AFileDatabaseReadsOnReadersAndMemoryOnTheWriter) {
  EXPECT_GT(store_->readerCount(), 0u);
  auto mem = OpenDatabase("sqlite", ":memory:", "");
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  EXPECT_EQ((*mem)->readerCount(), 0u);
  // Readers would open a database of their own; the writer serves instead.
  ASSERT_OK((*mem)->projects().CreateProject("p", "P", ""));
  ASSERT_OK_AND_ASSIGN(Project p, (*mem)->projects().GetProjectByUID("p"));
  EXPECT_EQ(p.name, "P");
}

// The change count moves after every write of the store (on a file or in
// memory) and after a commit of another connection to the file, and stays
// over reads, so a view kept under it is current while it stays.
TEST_F(ReadersTest, ChangeCountMovesWithEveryWriteAndOnlyThen) {
  auto mem = OpenDatabase("sqlite", ":memory:", "");
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  for (Store* s : {store_.get(), mem->get()}) {
    const std::string where = s == store_.get() ? "file" : "memory";
    ASSERT_OK_AND_ASSIGN(uint64_t start, s->ChangeCount());
    ASSERT_OK(s->projects().GetProjectByUID(kDefaultProjectUID));
    ASSERT_OK_AND_ASSIGN(uint64_t after_read, s->ChangeCount());
    EXPECT_EQ(after_read, start) << where;
    ASSERT_OK(s->projects().CreateProject("p", "P", ""));
    ASSERT_OK_AND_ASSIGN(uint64_t after_write, s->ChangeCount());
    EXPECT_NE(after_write, after_read) << where;
    ASSERT_OK_AND_ASSIGN(uint64_t again, s->ChangeCount());
    EXPECT_EQ(again, after_write) << where;
  }
  ASSERT_OK_AND_ASSIGN(uint64_t before, store_->ChangeCount());
  RawDb(path()).exec("UPDATE projects SET name='elsewhere' WHERE uid='p'");
  ASSERT_OK_AND_ASSIGN(uint64_t after_outside, store_->ChangeCount());
  EXPECT_NE(after_outside, before);
}

// Another process holding the database's write lock keeps the store's writer
// waiting (inside its busy timeout, holding the connection lock); reads go on
// and see the last committed state.
TEST_F(ReadersTest, ReadsDoNotWaitForABlockedWriter) {
  ASSERT_OK_AND_ASSIGN(Task task, store_->tasks().CreateTaskWithProjectAndCluster(
                                      0, std::nullopt, "check-nodes", "cmd", "admin"));
  RawDb other(path());
  other.exec("BEGIN IMMEDIATE");
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    auto st = store_->tasks().FinishTask(task.id, "success", 0);
    EXPECT_TRUE(st.has_value()) << st.error().message;
    finished = true;
  });
  std::this_thread::sleep_for(300ms);  // the writer is inside its busy wait
  const bool waiting = !finished.load();

  auto start = Clock::now();
  auto read = store_->tasks().GetTask(task.id);
  auto took = Clock::now() - start;
  auto logs = store_->tasks().ListTaskLogs(task.id, 0);
  auto projects = store_->projects().ListProjects(false);
  const bool still_waiting = !finished.load();
  other.exec("ROLLBACK");
  writer.join();

  EXPECT_TRUE(waiting && still_waiting);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->status, "running");
  EXPECT_TRUE(logs.has_value() && projects.has_value());
  EXPECT_LT(took, 3s);  // a read that waited would take the 5 s busy limit
  ASSERT_OK_AND_ASSIGN(Task done, store_->tasks().GetTask(task.id));
  EXPECT_EQ(done.status, "success");
}

// Each thread reads back what it just wrote, through whichever reader it
// gets, while the others write; no read may return an older state.
TEST_F(ReadersTest, AReadAfterAReturnedWriteSeesIt) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  ASSERT_OK_AND_ASSIGN(Task task, store_->tasks().CreateTaskWithProjectAndCluster(
                                      0, std::nullopt, "check-nodes", "cmd", "admin"));
  std::vector<std::thread> threads;
  std::atomic<int> stale{0}, failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string uid = fmt::format("p{}", t);
      if (!store_->projects().CreateProject(uid, "0", "")) ++failed;
      for (int i = 1; i <= kRounds; ++i) {
        const std::string name = std::to_string(i);
        if (!store_->projects().UpdateProject(uid, name, "")) ++failed;
        auto p = store_->projects().GetProjectByUID(uid);
        if (!p) {
          ++failed;
        } else if (p->name != name) {
          ++stale;
        }
        auto line = store_->tasks().AddTaskLog(task.id, "stdout", uid);
        if (!line) {
          ++failed;
          continue;
        }
        auto after = store_->tasks().ListTaskLogs(task.id, line->seq - 1);
        if (!after) {
          ++failed;
        } else if (after->empty() || after->front().seq != line->seq) {
          ++stale;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stale.load(), 0);
  ASSERT_OK_AND_ASSIGN(auto lines, store_->tasks().ListTaskLogs(task.id, 0));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kRounds));
}

// Held reads see the one state of their first read: a write of the store
// that lands meanwhile (another thread's, this thread's own, or another
// process's) shows only after the hold ends. In memory there is nothing to
// hold and every read sees the latest rows.
TEST_F(ReadersTest, HeldReadsSeeOneStateUntilTheHoldEnds) {
  ASSERT_OK(store_->projects().CreateProject("p", "first", ""));
  auto name = [&] {
    auto p = store_->projects().GetProjectByUID("p");
    return p ? p->name : "error: " + p.error().message;
  };
  {
    ASSERT_OK_AND_ASSIGN(ReadSnapshot held, store_->HoldReads());
    EXPECT_EQ(name(), "first");
    std::thread([&] { ASSERT_OK(store_->projects().UpdateProject("p", "second", "")); }).join();
    EXPECT_EQ(name(), "first");
    ASSERT_OK(store_->projects().UpdateProject("p", "third", ""));
    RawDb(path()).exec("UPDATE projects SET description='elsewhere' WHERE uid='p'");
    ASSERT_OK_AND_ASSIGN(Project p, store_->projects().GetProjectByUID("p"));
    EXPECT_EQ(p.name, "first");
    EXPECT_EQ(p.description, "");
  }
  EXPECT_EQ(name(), "third");

  auto mem = OpenDatabase("sqlite", ":memory:", "");
  ASSERT_TRUE(mem.has_value()) << mem.error().message;
  ASSERT_OK((*mem)->projects().CreateProject("p", "first", ""));
  ASSERT_OK_AND_ASSIGN(ReadSnapshot held, (*mem)->HoldReads());
  ASSERT_OK((*mem)->projects().UpdateProject("p", "second", ""));
  ASSERT_OK_AND_ASSIGN(Project p, (*mem)->projects().GetProjectByUID("p"));
  EXPECT_EQ(p.name, "second");
}

// Reads racing with Close end with error values; Close returns once the
// reads in progress are done.
TEST_F(ReadersTest, CloseDuringReadsGivesErrorsNotCrashes) {
  ASSERT_OK_AND_ASSIGN(Task task, store_->tasks().CreateTaskWithProjectAndCluster(
                                      0, std::nullopt, "check-nodes", "cmd", "admin"));
  std::vector<TaskLogLine> batch(2000, TaskLogLine{"stdout", "line"});
  ASSERT_OK(store_->tasks().AddTaskLogs(task.id, batch));
  std::atomic<int> ok{0};
  std::vector<std::string> errors(16);
  std::vector<std::thread> threads;
  // Each thread reads until its first error; after Close every read fails.
  const auto limit = Clock::now() + 20s;
  for (size_t t = 0; t < errors.size(); ++t) {
    threads.emplace_back([&, t] {
      while (Clock::now() < limit) {
        auto r = store_->tasks().ListTaskLogs(task.id, 0);
        if (r) {
          ++ok;
          continue;
        }
        errors[t] = r.error().message;
        return;
      }
    });
  }
  // Close while every thread is reading.
  for (auto until = Clock::now() + 10s;
       ok.load() < static_cast<int>(errors.size()) && Clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  auto closed = store_->Close();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  EXPECT_GT(ok.load(), 0);
  for (const auto& e : errors) EXPECT_EQ(e, "sql: database is closed");
  EXPECT_FALSE(store_->tasks().GetTask(task.id).has_value());
}

TEST_F(ReadersTest, DatabaseFilesAreTheOwnersOnly) {
  const mode_t old = ::umask(022);
  tarsen::testing::TempDir dir;
  const std::string db = dir.file("fresh.db");
  auto s = OpenDatabase("sqlite", db, "");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_OK((*s)->projects().CreateProject("p", "P", ""));  // the -wal file holds a frame
  for (const std::string& f : {db, db + "-wal", db + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  ASSERT_OK((*s)->Close());

  // A file an older release left readable by others is tightened on open.
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  auto again = OpenDatabase("sqlite", db, "");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(old);
}

// The child process appends log lines in batches and singly, saves rows and
// reads on many threads until it is killed; the next open finds a sound
// database whose every task numbers its lines without a gap.
void busyUntilKilled(const std::string& path, int ready_fd) {
  auto opened = OpenDatabase("sqlite", path, "");
  if (!opened) _exit(2);
  Store& s = **opened;
  auto task =
      s.tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "check-nodes", "cmd", "admin");
  if (!task) _exit(3);
  // A list: growing a vector of threads here trips a false -Warray-bounds in g++ 12 (Release).
  std::list<std::thread> threads;
  std::atomic<int> batches{0};
  threads.emplace_back([&] {
    std::vector<TaskLogLine> batch(500, TaskLogLine{"stdout", std::string(200, 'x')});
    for (;;) {
      if (s.tasks().AddTaskLogs(task->id, batch)) ++batches;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0;; ++i) {
      (void)s.tasks().AddTaskLog(task->id, "stderr", "single");
      (void)s.tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "probe", std::to_string(i),
                                                      "x");
    }
  });
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      for (int64_t after = 0;; after = (after + 997) % 20000) {
        (void)s.tasks().ListTaskLogsPage(task->id, after, 100);
        (void)s.tasks().ListTasksInProject(0, 100);
      }
    });
  }
  // Ready once every kind of work is under way.
  auto limit = Clock::now() + 10s;
  while (batches.load() < 2) {
    if (Clock::now() > limit) _exit(5);
    std::this_thread::sleep_for(5ms);
  }
  char one = 1;
  if (write(ready_fd, &one, 1) != 1) _exit(4);
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(StoreCrashTest, KillDuringReadsAndWritesLeavesASoundDatabase) {
  tarsen::testing::TempDir dir;
  const std::string path = dir.file("crash.db");
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      busyUntilKilled(path, fds[1]);
    }
    close(fds[1]);
    char got = 0;
    if (read(fds[0], &got, 1) != 1) {
      int status = 0;
      waitpid(pid, &status, 0);
      FAIL() << "the child ended before its work began: " << status;
    }
    close(fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 100 * round));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto reopened = OpenDatabase("sqlite", path, "");
    ASSERT_TRUE(reopened.has_value()) << round << ": " << reopened.error().message;
    EXPECT_EQ(RawDb(path).scalar("PRAGMA integrity_check"), "ok") << round;
    // Committed lines are whole: each task's numbers run 1..n.
    auto gaps = RawDb(path).query(
        "SELECT task_id, COUNT(*), MAX(seq) FROM task_logs GROUP BY task_id "
        "HAVING COUNT(*) <> MAX(seq) OR MIN(seq) <> 1");
    EXPECT_TRUE(gaps.empty()) << round << ": task " << gaps[0][0];
    EXPECT_NE(RawDb(path).scalar("SELECT COUNT(*) FROM task_logs"), "0") << round;
    ASSERT_OK((*reopened)->Close());
  }
}

}  // namespace
}  // namespace tarsen::store::testing
