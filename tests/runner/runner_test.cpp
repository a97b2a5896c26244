#include "runner/runner.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include "store/projects.hpp"
#include "store/tasks.hpp"
#include "support/temp_dir.hpp"

namespace tarsen::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Step Sh(std::string name, std::string script) {
  Step s;
  s.name = std::move(name);
  s.args = {"sh", "-c", script};
  s.redacted = script;
  return s;
}

// What a completion callback saw.
struct Done {
  int64_t task_id = 0;
  bool ok = false;
  Results results;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::OpenDatabase("sqlite", "", dir_.file("tasks.db"));
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  std::unique_ptr<Runner> MakeRunner(Duration timeout = Duration::zero()) {
    return std::make_unique<Runner>(*store_, timeout);
  }

  // Runs a task to its end (callback included) and returns what the callback saw.
  Done RunTask(Runner& r, std::vector<Step> steps) {
    Done done;
    auto task =
        r.StartForProjectClusterWithResults("test", 0, std::nullopt, "tester", std::move(steps),
                                            [&](int64_t id, bool ok, const Results& results) {
                                              done.task_id = id;
                                              done.ok = ok;
                                              done.results = results;
                                            });
    EXPECT_TRUE(task) << task.error().message;
    r.WaitIdle();
    if (task) {
      EXPECT_EQ(done.task_id, task->id);
    }
    return done;
  }

  store::Task Task(int64_t id) {
    auto t = store_->tasks().GetTask(id);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : store::Task{};
  }

  // The stored lines as "stream|line".
  // Once the step's first two lines are stored, another connection takes
  // the database exclusively; the caller commits and closes it. Null (and a
  // failure) when either did not happen.
  sqlite3* HoldDatabaseAfterTheHead(int64_t task_id) {
    for (auto until = Clock::now() + 10s; Lines(task_id).size() < 2 && Clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    if (const size_t n = Lines(task_id).size(); n != 2) {
      ADD_FAILURE() << n << " lines stored before the lock, not the step's first two";
      return nullptr;
    }
    sqlite3* other = nullptr;
    if (sqlite3_open(dir_.file("tasks.db").c_str(), &other) != SQLITE_OK ||
        sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "could not hold the database: " << sqlite3_errmsg(other);
      sqlite3_close(other);
      return nullptr;
    }
    return other;
  }

  std::vector<std::string> Lines(int64_t task_id) {
    auto logs = store_->tasks().ListTaskLogs(task_id, 0);
    EXPECT_TRUE(logs) << logs.error().message;
    std::vector<std::string> out;
    int64_t want_seq = 1;
    for (const auto& l : logs ? *logs : std::vector<store::TaskLog>{}) {
      EXPECT_EQ(l.seq, want_seq++);
      out.push_back(l.stream + "|" + l.line);
    }
    return out;
  }

  // Runs SQL on the store's own SQLite file through a second connection, as
  // an operator's tool would: triggers added so make the store refuse writes.
  void ExecOnFile(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("tasks.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(RunnerTest, RefusedTaskInsertLeavesTheRunnerIdle) {
  auto r = MakeRunner();
  ASSERT_NO_FATAL_FAILURE(
      ExecOnFile("CREATE TRIGGER refuse_tasks BEFORE INSERT ON tasks "
                 "BEGIN SELECT RAISE(ABORT, 'tasks refused'); END"));
  auto refused = r->StartForProjectCluster("test", 0, std::nullopt, "tester", {Sh("one", "true")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("tasks refused"), std::string::npos)
      << refused.error().message;
  EXPECT_FALSE(r->IsBusy());

  ASSERT_NO_FATAL_FAILURE(ExecOnFile("DROP TRIGGER refuse_tasks"));
  Done done = RunTask(*r, {Sh("one", "echo ran")});
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(Task(done.task_id).status, "success");
}

TEST_F(RunnerTest, RefusedLogLineIsCountedCostsNoSequenceNumberAndFailsTheTask) {
  // The store refuses one line for good. The lines around it are kept
  // (written in one group with it, the group falls back to line by line), the
  // numbering has no gap, and a log with a line missing is no success: one
  // stored line says how many were lost.
  auto r = MakeRunner();
  ASSERT_NO_FATAL_FAILURE(
      ExecOnFile("CREATE TRIGGER refuse_line BEFORE INSERT ON task_logs WHEN NEW.line = 'refused' "
                 "BEGIN SELECT RAISE(ABORT, 'line refused'); END"));
  Done done =
      RunTask(*r, {Sh("talk", "echo before; echo refused; echo after; sleep 1; echo later")});
  EXPECT_FALSE(done.ok);
  std::vector<std::string> lines = Lines(done.task_id);  // checks the numbering
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("stdout|before"));
  EXPECT_FALSE(has("stdout|refused"));
  EXPECT_TRUE(has("stdout|after"));
  EXPECT_TRUE(has("stdout|later"));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("system|log lines lost: 1; last store error: line refused"))
      << lines.back();
  store::Task t = Task(done.task_id);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.exit_code, 1);
}

TEST_F(RunnerTest, RefusedFinishIsHeldAndRetriedUntilTheStoreTakesIt) {
  // While the store refuses the finishing row, the outcome is held, the row
  // still reads "running" and the runner stays busy; once the store takes it
  // again the retry lands, the refusal is logged and the callback runs.
  struct Case {
    std::string script, status;
    int code;
  };
  const Case cases[] = {{"echo ran", "success", 0}, {"exit 3", "failed", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = MakeRunner();
    ASSERT_NO_FATAL_FAILURE(
        ExecOnFile("CREATE TRIGGER refuse_finish BEFORE UPDATE ON tasks "
                   "WHEN NEW.status IN ('success', 'failed') "
                   "BEGIN SELECT RAISE(ABORT, 'finish refused'); END"));
    std::promise<std::pair<int64_t, bool>> called;
    auto task = r->StartForProjectCluster("test", 0, std::nullopt, "tester", {Sh("one", c.script)},
                                          [&](int64_t id, bool ok) {
                                            called.set_value({id, ok});
                                          });
    ASSERT_TRUE(task) << task.error().message;
    std::future<std::pair<int64_t, bool>> callback = called.get_future();

    std::optional<HeldFinish> held;
    for (auto until = Clock::now() + 30s; !held && Clock::now() < until;) {
      held = r->HeldFinishOf(task->id);
      if (!held) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(held) << "the finish was never held";
    EXPECT_EQ(held->status, c.status);
    EXPECT_EQ(held->exit_code, c.code);
    EXPECT_FALSE(r->HeldFinishOf(task->id + 1));
    EXPECT_TRUE(r->IsBusy());
    EXPECT_TRUE(r->Runs(task->id));
    EXPECT_EQ(Task(task->id).status, "running");
    EXPECT_EQ(callback.wait_for(0s), std::future_status::timeout) << "callback before the finish";
    auto second = r->StartForProjectCluster("test", 0, std::nullopt, "tester", {Sh("two", "true")});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::busy);

    ASSERT_NO_FATAL_FAILURE(ExecOnFile("DROP TRIGGER refuse_finish"));
    // The retry delay doubles up to 5 s: one more retry is due within that.
    ASSERT_EQ(callback.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(callback.get(), std::make_pair(task->id, c.status == "success"));
    r->WaitIdle();
    EXPECT_FALSE(r->IsBusy());
    EXPECT_FALSE(r->HeldFinishOf(task->id));
    store::Task t = Task(task->id);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.exit_code, c.code);
    EXPECT_TRUE(t.finished_at.has_value());
    std::vector<std::string> lines = Lines(task->id);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("system|failed to update task status: finish refused"))
        << lines.back();
    // The refused second start left no row behind.
    EXPECT_FALSE(store_->tasks().GetTask(task->id + 1));
  }
}

TEST_F(RunnerTest, DestroyingTheRunnerEndsAHeldFinishAndTheCallbackSeesAFailure) {
  // The retries last no longer than the runner: the row stays "running" for
  // the next start-up to fail, the refusal is logged, and the callback runs
  // with ok false, so it records no success beside a row that will fail.
  ASSERT_NO_FATAL_FAILURE(
      ExecOnFile("CREATE TRIGGER refuse_finish BEFORE UPDATE ON tasks "
                 "WHEN NEW.status IN ('success', 'failed') "
                 "BEGIN SELECT RAISE(ABORT, 'finish refused'); END"));
  auto r = MakeRunner();
  std::atomic<bool> called{false};
  std::atomic<bool> called_ok{true};
  auto task = r->StartForProjectCluster("test", 0, std::nullopt, "tester", {Sh("one", "true")},
                                        [&](int64_t, bool ok) {
                                          called_ok = ok;
                                          called = true;
                                        });
  ASSERT_TRUE(task) << task.error().message;
  for (auto until = Clock::now() + 30s; !r->HeldFinishOf(task->id) && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(r->HeldFinishOf(task->id)) << "the finish was never held";
  auto start = Clock::now();
  r.reset();  // a runner that kept retrying would never get past this
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(called);
  EXPECT_FALSE(called_ok);
  EXPECT_EQ(Task(task->id).status, "running");
  std::vector<std::string> lines = Lines(task->id);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("system|failed to update task status: finish refused"))
      << lines.back();
}

TEST_F(RunnerTest, TwoStepTaskWritesExactLinesAndFinishesSuccess) {
  auto r = MakeRunner();
  Step prep = Sh("prep", "echo hello; echo there");
  Step run = Sh("run", "echo warn >&2");
  run.capture_key = "out";
  Done done = RunTask(*r, {prep, run});
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.results, (Results{{"out", ""}}));
  EXPECT_EQ(Lines(done.task_id), (std::vector<std::string>{
                                     "system|==> Step 1/2: prep started",
                                     "system|$ echo hello; echo there",
                                     "stdout|hello",
                                     "stdout|there",
                                     "system|<== Step 1/2: prep completed",
                                     "system|==> Step 2/2: run started",
                                     "system|$ echo warn >&2",
                                     "stderr|warn",
                                     "system|<== Step 2/2: run completed",
                                 }));
  store::Task t = Task(done.task_id);
  EXPECT_EQ(t.status, "success");
  EXPECT_EQ(t.exit_code, 0);
  EXPECT_TRUE(t.finished_at.has_value());
  EXPECT_EQ(t.type, "test");
  EXPECT_EQ(t.started_by, "tester");
  EXPECT_EQ(t.command_redacted, "[1/2 prep] echo hello; echo there && [2/2 run] echo warn >&2");
  EXPECT_FALSE(r->IsBusy());
}

TEST_F(RunnerTest, FirstFailingStepStopsTheTask) {
  auto r = MakeRunner();
  Step first = Sh("first", "echo partial; echo again; exit 7");
  first.capture_key = "k";
  Step second = Sh("second", "touch " + dir_.file("second-ran"));
  Done done = RunTask(*r, {first, second});
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.results, (Results{{"k", "partial\nagain"}}));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("second-ran")));
  auto lines = Lines(done.task_id);
  ASSERT_FALSE(lines.empty());
  // Without error output, a capturing step's own output is the summary.
  EXPECT_EQ(lines.back(), "error|Step 1/2: first failed: exit code 7: partial | again");
  store::Task t = Task(done.task_id);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.exit_code, 7);
}

TEST_F(RunnerTest, StepErrorLines) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_line;
    int want_code;
  };
  const Case cases[] = {
      {"x", {"sh", "-c", "echo boom >&2; exit 2"}, "Step 1/1: x failed: exit code 2: boom", 2},
      {"quiet",
       {"sh", "-c", "echo not-a-capture; exit 3"},
       "Step 1/1: quiet failed: exit code 3",
       3},
      {"many",
       {"sh", "-c", "printf 'a\\n\\n b \\nc\\n\\nd\\n' >&2; exit 1"},
       "Step 1/1: many failed: exit code 1: b | c | d",
       1},
      {"t",
       {"tarsen-missing-tool", "--x"},
       "Step 1/1: t failed: local executable \"tarsen-missing-tool\" was not found; install it "
       "and retry",
       1},
      // The name is quoted as %q quotes it: a no-break space shows escaped.
      {"nbsp",
       {"tarsen-missing\u00a0tool"},
       "Step 1/1: nbsp failed: local executable \"tarsen-missing\\u00a0tool\" was not found; "
       "install it and retry",
       1},
      {"empty", {}, "Step 1/1: empty failed: exit code 1", 1},
      {"sig", {"sh", "-c", "kill -9 $$"}, "Step 1/1: sig failed: exit code -1", -1},
  };
  auto r = MakeRunner();
  for (const auto& c : cases) {
    Step s;
    s.name = c.name;
    s.args = c.args;
    s.redacted = "cmd";
    Done done = RunTask(*r, {s});
    EXPECT_FALSE(done.ok) << c.name;
    auto lines = Lines(done.task_id);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "error|" + c.want_line) << c.name;
    EXPECT_EQ(Task(done.task_id).exit_code, c.want_code) << c.name;
  }
}

TEST_F(RunnerTest, SecretsAreMaskedInLinesAndCommandTextButNotInCaptures) {
  auto r = MakeRunner();
  Step s;
  s.name = "deploy";
  // A single argument that joins flag and value is not a masking source.
  s.args = {"sh",
            "-c",
            "echo listed-s3cr3t tok=$TARSEN_API_TOKEN pw=$2 joined=$3 plain=$PLAIN; "
            "echo err-s3cr3t >&2; exit 5",
            "sh",
            "--password",
            "hunter2",
            "--password=opensesame"};
  s.env = {"TARSEN_API_TOKEN=tkn-123", "PLAIN=plain-value"};
  s.secrets = {"s3cr3t"};
  s.redacted = "run s3cr3t";
  s.capture_key = "out";
  Done done = RunTask(*r, {s});
  EXPECT_EQ(done.results["out"],
            "listed-s3cr3t tok=tkn-123 pw=hunter2 joined=--password=opensesame plain=plain-value");
  auto lines = Lines(done.task_id);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "system|==> Step 1/1: deploy started",
                       "system|$ run ******",
                       "stdout|listed-****** tok=****** pw=****** joined=--password=opensesame "
                       "plain=plain-value",
                       "stderr|err-******",
                       "error|Step 1/1: deploy failed: exit code 5: err-******",
                   }));
  EXPECT_EQ(Task(done.task_id).command_redacted, "[1/1 deploy] run ******");
}

TEST(CollectSecretsTest, SourcesOrderAndRepeats) {
  Step a;
  a.secrets = {"one", "", "two"};
  a.args = {"tool",   "--password",        "pw",        "--db-influx-token",
            "influx", "--password=joined", "--password"};
  a.env = {"MY_Token=tv", "sudo_pass=sp", "PLAIN=no", "NOEQUALS", "PASSWORD="};
  Step b;
  b.secrets = {"two", "three"};
  b.args = {"--password", "one"};
  EXPECT_EQ(collectSecrets({a, b}),
            (std::vector<std::string>{"one", "two", "pw", "influx", "tv", "sp", "three"}));
}

TEST(CollectSecretsTest, ASecretSpanningLinesAddsEachOfItsLinesAfterTheWholeOnes) {
  Step a;
  a.args = {"tool", "--password", "line1-abc\r\n\nline2-xyz\n"};
  a.secrets = {"solo", "one\ntwo"};
  EXPECT_EQ(collectSecrets({a}),
            (std::vector<std::string>{"solo", "one\ntwo", "line1-abc\r\n\nline2-xyz\n", "one",
                                      "two", "line1-abc", "line2-xyz"}));
}

TEST(SanitizeTest, ReplacesEveryOccurrenceInListOrder) {
  EXPECT_EQ(sanitize("abcdeabcde", {"bcde", ""}), "a******a******");
  // An earlier secret is replaced first, so a later one inside it no longer matches.
  EXPECT_EQ(sanitize("secret-value", {"secret-value", "value"}), "******");
  EXPECT_EQ(sanitize("nothing", {"x"}), "nothing");
}

// A one-letter password masked inside words would read "e******it 129";
// the short lines of a multi-line secret are secrets of their own.
TEST(SanitizeTest, ShortSecretsAndShortLinesOfASecretAreMaskedOnlyAsWholeTokens) {
  Step st;
  st.secrets = {"x", "first line of a key\nab"};
  const std::vector<std::string> secrets = collectSecrets({st});
  EXPECT_EQ(sanitize("exit 129 -o ServerAliveCountMax=4", secrets),
            "exit 129 -o ServerAliveCountMax=4");
  EXPECT_EQ(sanitize("pw x, key=x 'x' ab grab tab:ab", secrets),
            "pw x, key=****** '******' ****** grab tab:******");
  EXPECT_EQ(sanitize("first line of a key", secrets), "******");
}

TEST(LastNonEmptyLinesTest, Cases) {
  struct Case {
    std::string text;
    int limit;
    std::string want;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"\n \n\t\n", 3, ""},
      {"a\nb\nc\nd\n", 3, "b | c | d"},
      {"a\nb\nc\nd", 0, "b | c | d"},
      {"  a  \n\nb", 5, "a | b"},
      {"x\r\ny\r\n", 2, "x | y"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastNonEmptyLines(c.text, c.limit), c.want) << c.text;
  std::string long_text = std::string(600, 'a') + "\n" + std::string(600, 'b');
  std::string got = lastNonEmptyLines(long_text, 3);
  EXPECT_EQ(got.size(), 1003u);
  EXPECT_EQ(got, (std::string(600, 'a') + " | " + std::string(600, 'b')).substr(0, 1000) + "...");
}

TEST_F(RunnerTest, CaptureStopsAtItsLimitWhileTheLogKeepsEveryLine) {
  auto r = MakeRunner();
  // 3 MiB in lines of 1023 bytes plus their line feeds.
  Step s = Sh("big", "head -c 3145728 /dev/zero | tr '\\0' a | fold -w 1023");
  s.capture_key = "big";
  s.capture_limit = 2 * 1024 * 1024;
  Done done = RunTask(*r, {s});
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.results["big"].size(), 2097152u);
  EXPECT_EQ(done.results["big"].substr(0, 1025), std::string(1023, 'a') + "\na");
  auto lines = Lines(done.task_id);
  EXPECT_EQ(lines.size(), 3u + (3145728 + 1022) / 1023);  // started, $, completed
}

TEST_F(RunnerTest, DefaultCaptureLimitIsOneMebibyte) {
  auto r = MakeRunner();
  Step s = Sh("big", "head -c 1500000 /dev/zero | tr '\\0' a | fold -w 100");
  s.capture_key = "k";
  Done done = RunTask(*r, {s});
  EXPECT_EQ(done.results["k"].size(), 1048576u);
}

TEST_F(RunnerTest, OverlongLineStopsLoggingThatStreamOnly) {
  auto r = MakeRunner();
  Step s = Sh("long",
              "echo before; head -c 2000000 /dev/zero | tr '\\0' x; echo; echo after; "
              "echo err-after >&2");
  Done done = RunTask(*r, {s});
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(Lines(done.task_id), (std::vector<std::string>{
                                     "system|==> Step 1/1: long started",
                                     "system|$ " + s.redacted,
                                     "stdout|before",
                                     "system|log scanner error: token too long",
                                     "stderr|err-after",
                                     "system|<== Step 1/1: long completed",
                                 }));
}

TEST_F(RunnerTest, StartRefusals) {
  auto r = MakeRunner();
  auto none = r->StartForProjectCluster("test", 0, std::nullopt, "tester", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "task has no steps");
  auto listed = store_->tasks().ListTasksInProject(0, 100);
  ASSERT_TRUE(listed);
  auto def = store_->projects().DefaultProject();
  ASSERT_TRUE(def);
  EXPECT_TRUE(store_->tasks().ListTasksInProject(def->id, 100)->empty());
  EXPECT_FALSE(r->IsBusy());
}

TEST_F(RunnerTest, PersistRetriesAnUnavailableStoreAndLogsWhatStaysUnsaved) {
  // A completion's store work: retried while the store is unavailable, kept
  // to one try for any other failure, and a failure that remains is stored on
  // the task's log; not_found (the record is gone) is the caller's to judge.
  struct Case {
    std::string name;
    std::vector<Error> failures;  // given by the tries before the first success
    int tries;
    bool ok;
    std::string line;  // the last stored line after the completion
  };
  const Error locked{"database is locked (5)", ErrorKind::unavailable};
  const Case cases[] = {
      {"locked twice", {locked, locked}, 3, true, "system|<== Step 1/1: one completed"},
      {"refused", {Error{"refused"}}, 1, false, "system|failed to update thing: refused"},
      {"gone", {store::ErrNotFound}, 1, false, "system|<== Step 1/1: one completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRunner();
    int tries = 0;
    bool ok = false;
    auto task = r->StartForProjectCluster(
        "test", 0, std::nullopt, "tester", {Sh("one", "true")}, [&](int64_t id, bool) {
          ok = r->Persist(id, "thing", [&]() -> Status {
                  if (static_cast<size_t>(tries) < c.failures.size())
                    return Err(c.failures[tries++]);
                  ++tries;
                  return Ok();
                }).has_value();
        });
    ASSERT_TRUE(task) << task.error().message;
    r->WaitIdle();
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(Lines(task->id).back(), c.line);
  }
}

TEST_F(RunnerTest, BusyUntilTheCallbackHasReturned) {
  auto r = MakeRunner();
  std::promise<void> in_callback;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto task = r->StartForProjectCluster("test", 0, std::nullopt, "tester", {Sh("a", "true")},
                                        [&](int64_t, bool ok) {
                                          EXPECT_TRUE(ok);
                                          in_callback.set_value();
                                          released.wait();
                                        });
  ASSERT_TRUE(task) << task.error().message;
  in_callback.get_future().wait();
  // The row is final before the callback runs; the runner is still busy.
  EXPECT_EQ(Task(task->id).status, "success");
  EXPECT_TRUE(r->IsBusy());
  auto second = r->StartForProjectCluster("test", 0, std::nullopt, "tester", {Sh("b", "true")});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::busy);
  EXPECT_EQ(second.error().message, "another task is running");
  release.set_value();
  r->WaitIdle();
  auto third = r->StartForProjectCluster("test", 0, std::nullopt, "tester", {Sh("c", "true")});
  EXPECT_TRUE(third) << third.error().message;
  r->WaitIdle();
}

TEST_F(RunnerTest, DeadlineFailsTheTaskWithMinusOne) {
  struct Case {
    std::string name;
    std::string script;
  };
  const Case cases[] = {
      {"sleep", "sleep 30"},
      // A detached child keeps the pipes open; the step must still end.
      {"held", "setsid sleep 30 & sleep 30"},
  };
  auto r = MakeRunner(std::chrono::seconds(1));
  for (const auto& c : cases) {
    auto start = Clock::now();
    Done done = RunTask(*r, {Sh(c.name, c.script), Sh("never", "true")});
    auto took = Clock::now() - start;
    EXPECT_FALSE(done.ok) << c.name;
    EXPECT_GE(took, 900ms) << c.name;
    EXPECT_LT(took, 10s) << c.name;  // at the 1 s limit, not the sleep's end
    store::Task t = Task(done.task_id);
    EXPECT_EQ(t.status, "failed") << c.name;
    EXPECT_EQ(t.exit_code, -1) << c.name;
    auto lines = Lines(done.task_id);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "error|Step 1/2: " + c.name +
                                " failed: task timed out or was canceled: context deadline "
                                "exceeded")
        << c.name;
  }
}

int encodings = 0;
void CountingEncode(std::string& out, const store::TaskLog& l) {
  ++encodings;
  out += "<" + l.line + ">";
}

TEST(LogBatchTest, EncodedOnceAndSharedWithEveryReader) {
  LogBatch b(
      {store::TaskLog{1, 7, 4, "stdout", "a", {}}, store::TaskLog{2, 7, 5, "stdout", "bc", {}}});
  EXPECT_EQ(b.first_seq(), 4);
  EXPECT_EQ(b.last_seq(), 5);
  encodings = 0;
  const LogBatch::Encoded* seen = nullptr;
  std::vector<std::thread> readers;
  std::mutex mu;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      const LogBatch::Encoded& e = b.encoded(CountingEncode);
      std::lock_guard lock(mu);
      if (seen == nullptr) seen = &e;
      EXPECT_EQ(seen, &e);
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(encodings, 2);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->bytes, "<a><bc>");
  EXPECT_EQ(seen->bytes.substr(seen->begin(1), seen->end(1) - seen->begin(1)), "<bc>");

  BatchQueue q(2);
  auto shared = std::make_shared<const LogBatch>(std::vector<store::TaskLog>{});
  EXPECT_TRUE(q.Offer(shared));
  EXPECT_TRUE(q.Offer(shared));
  EXPECT_FALSE(q.Offer(shared));
  EXPECT_TRUE(q.TakeMissed());
  EXPECT_FALSE(q.TakeMissed());

  // The bytes bound: a batch larger than the bound still enters an empty
  // queue, but nothing joins it until it is taken.
  auto big = std::make_shared<const LogBatch>(
      std::vector<store::TaskLog>{store::TaskLog{1, 7, 1, "stdout", std::string(3000, 'x'), {}}});
  BatchQueue small(10, 1000);
  EXPECT_TRUE(small.Offer(big));
  EXPECT_FALSE(small.Offer(shared));
  EXPECT_TRUE(small.TakeMissed());
  SharedBatch out;
  EXPECT_EQ(small.TakeUntil(std::chrono::steady_clock::now(), {}, out), BatchQueue::Took::batch);
  EXPECT_EQ(out.get(), big.get());
  EXPECT_TRUE(small.Offer(shared));
  EXPECT_TRUE(small.Offer(shared));
}

TEST_F(RunnerTest, BatchSubscribersShareEachBatchAndTheTailIsBounded) {
  auto r = MakeRunner();
  // About 9 MiB of lines, more than the tail keeps.
  auto task = r->StartForProjectCluster("test", 0, std::nullopt, "tester",
                                        {Sh("print",
                                            "sleep 0.3; i=0; while [ $i -lt 3000 ]; do i=$((i+1)); "
                                            "printf '%03000d\\n' $i; done")});
  ASSERT_TRUE(task) << task.error().message;
  BatchSubscription a = r->SubscribeBatches(task->id);
  BatchSubscription b = r->SubscribeBatches(task->id);
  // Each reads its queue until the task has ended and the queue is empty.
  auto read_all = [&r](BatchSubscription& sub) {
    std::vector<SharedBatch> got;
    SharedBatch batch;
    for (;;) {
      if (sub.queue().TakeUntil(Clock::now() + 20ms, {}, batch) == BatchQueue::Took::batch) {
        got.push_back(std::move(batch));
      } else if (!r->IsBusy()) {
        sub.queue().TakeReady(got);
        return got;
      }
    }
  };
  auto fa = std::async(std::launch::async, [&] { return read_all(a); });
  std::vector<SharedBatch> got_b = read_all(b);
  std::vector<SharedBatch> got_a = fa.get();
  r->WaitIdle();
  ASSERT_FALSE(got_a.empty());
  ASSERT_EQ(got_a.size(), got_b.size());
  int64_t next = got_a.front()->first_seq();
  for (size_t i = 0; i < got_a.size(); ++i) {
    EXPECT_EQ(got_a[i].get(), got_b[i].get()) << "one batch, not a copy each";
    EXPECT_EQ(got_a[i]->first_seq(), next) << "batches follow each other without a gap";
    next = got_a[i]->last_seq() + 1;
  }
  auto stored = store_->tasks().ListTaskLogs(task->id, 0);
  ASSERT_TRUE(stored);
  const int64_t last = static_cast<int64_t>(stored->size());
  EXPECT_EQ(next, last + 1);

  // The tail keeps the latest batches within its bound: the end is there,
  // the beginning is not.
  EXPECT_FALSE(r->TailAfter(task->id, 0).has_value());
  auto tail = r->TailAfter(task->id, last - 1);
  ASSERT_TRUE(tail.has_value());
  ASSERT_EQ(tail->size(), 1u);
  EXPECT_EQ(tail->back()->last_seq(), last);
  auto none = r->TailAfter(task->id, last);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  size_t kept = 0;
  for (size_t i = got_a.size(); i-- > 0;) {
    if (!r->TailAfter(task->id, got_a[i]->first_seq() - 1)) break;
    kept += got_a[i]->bytes();
  }
  // Within the bound, or the newest batch alone when that is larger.
  EXPECT_LE(kept, std::max(kLogTailBytes, got_a.back()->bytes()));
  EXPECT_GT(kept, 0u);
  EXPECT_FALSE(r->TailAfter(task->id + 1, last - 1).has_value()) << "another task's tail";
}

TEST_F(RunnerTest, SubscriberGetsStoredLinesAndAFullQueueMisses) {
  auto r = MakeRunner();
  auto task = r->StartForProjectCluster("test", 0, std::nullopt, "tester",
                                        {Sh("wait", "sleep 0.3; seq 1 500")});
  ASSERT_TRUE(task) << task.error().message;
  Subscription reader = r->Subscribe(task->id);
  Subscription idle = r->Subscribe(task->id);  // never read: holds at most 100
  std::vector<store::TaskLog> got;
  store::TaskLog l;
  while (got.size() < 200) {
    auto took = reader.queue().TakeUntil(Clock::now() + 5s, {}, l);
    if (took != LogQueue::Took::line) break;
    got.push_back(l);
  }
  r->WaitIdle();
  ASSERT_FALSE(got.empty());
  // Each delivered line is the stored one (same id and number).
  auto stored = store_->tasks().ListTaskLogs(task->id, 0);
  ASSERT_TRUE(stored);
  for (const auto& g : got) {
    ASSERT_GE(g.seq, 1);
    ASSERT_LE(static_cast<size_t>(g.seq), stored->size());
    const auto& s = (*stored)[static_cast<size_t>(g.seq - 1)];
    EXPECT_EQ(g.id, s.id);
    EXPECT_EQ(g.line, s.line);
  }
  // The idle queue says it dropped lines, once; the reader that kept up may
  // or may not have been full at some point, so only the idle one is checked.
  EXPECT_TRUE(idle.queue().TakeMissed());
  EXPECT_FALSE(idle.queue().TakeMissed());
  int idle_count = 0;
  while (idle.queue().TakeUntil(Clock::now(), {}, l) == LogQueue::Took::line) ++idle_count;
  EXPECT_EQ(idle_count, 100);
  idle.Cancel();
  EXPECT_EQ(idle.queue().TakeUntil(Clock::now() + 1s, {}, l), LogQueue::Took::closed);
}

TEST_F(RunnerTest, FailInterruptedTasksFinishesLeftoverRunningTasks) {
  auto left =
      store_->tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "check-nodes", "x", "u");
  auto copy =
      store_->tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "copy-image", "y", "u");
  auto done =
      store_->tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "check-nodes", "z", "u");
  ASSERT_TRUE(left && copy && done);
  ASSERT_TRUE(store_->tasks().FinishTask(done->id, "success", 0));
  // More newer tasks than any task page holds: the interrupted one is
  // found however far back it lies.
  for (int i = 0; i < 250; ++i) {
    auto newer =
        store_->tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "copy-image", "n", "u");
    ASSERT_TRUE(newer);
    ASSERT_TRUE(store_->tasks().FinishTask(newer->id, "failed", 1));
  }
  auto n = FailInterruptedTasks(*store_);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  store::Task t = Task(left->id);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.exit_code, -1);
  // On the error stream, so the task view has it as the error message.
  EXPECT_EQ(Lines(left->id), std::vector<std::string>{
                                 "error|task failed: the daemon restarted while it was running"});
  EXPECT_EQ(Task(copy->id).status, "running");
  EXPECT_EQ(Task(done->id).status, "success");
  EXPECT_TRUE(Lines(done->id).empty());
}

TEST_F(RunnerTest, DestroyingTheRunnerEndsTheRunningTask) {
  auto r = MakeRunner();
  // The step leaves a marker once it runs, so the runner is destroyed while
  // the process is alive rather than before it started.
  const std::string started = dir_.file("long-started");
  auto task = r->StartForProjectCluster("test", 0, std::nullopt, "tester",
                                        {Sh("long", "touch '" + started + "'; sleep 20")});
  ASSERT_TRUE(task);
  for (auto until = Clock::now() + 10s; !std::filesystem::exists(started) && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(started)) << "the step did not start";
  auto start = Clock::now();
  r.reset();
  EXPECT_LT(Clock::now() - start, 10s);  // the step would sleep 20 s
  store::Task t = Task(task->id);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.exit_code, -1);
  EXPECT_EQ(Lines(task->id).back(),
            "error|Step 1/1: long failed: task timed out or was canceled: the daemon stopped while "
            "the task was running");
}

// Waits until the file exists; false after the limit.
bool AwaitFile(const std::string& path, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (std::filesystem::exists(path)) return true;
  }
  return std::filesystem::exists(path);
}

// The pid a step's shell wrote to `path` (empty when none came within 10 s).
std::string AwaitPid(const std::string& path) {
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    const std::string text = tarsen::testing::readFile(path);
    if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
  }
  return "";
}

// Whether process `pid` has ended (gone, or a zombie not yet reaped),
// waiting up to `limit` for it.
bool AwaitEnded(const std::string& pid, std::chrono::milliseconds limit) {
  const auto ended = [&] {
    const std::string stat = tarsen::testing::readFile("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
  };
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (ended()) return true;
  }
  return ended();
}

// The step's script for the lost-output cases: it writes its shell's pid to
// `pid`, waits for `go`, leaves behind a process of its own session that
// prints 90001..90005 once `late` appears (or after 4 s), then prints
// 1..40000, more than the runner's backlog and the pipe hold.
std::string SurvivorScript(const std::string& pid, const std::string& go, const std::string& late) {
  return "echo $$ > '" + pid + "'; while [ ! -e '" + go +
         "' ]; do sleep 0.02; done; (setsid sh -c 'for i in $(seq 200); do [ -e \"$0\" ] && "
         "break; sleep 0.02; done; seq 90001 90005' '" +
         late + "' &); seq 1 40000";
}

// How many stdout lines the stored log holds, which must be "1", "2", ...
// in order; the first line out of place fails the test.
int64_t CountedStdout(const std::vector<std::string>& lines) {
  int64_t n = 0;
  for (const auto& l : lines) {
    if (!l.starts_with("stdout|")) continue;
    if (l != "stdout|" + std::to_string(n + 1)) {
      ADD_FAILURE() << "after stdout line " << n << " comes " << l;
      break;
    }
    ++n;
  }
  return n;
}

// The log of a SurvivorScript step killed at its deadline: the kept output
// in order, none of the survivor's lines, the step's failure and then the
// loss note. Returns how many output lines were kept.
int64_t ExpectLostPastTheDeadline(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    EXPECT_FALSE(l.size() == 12 && l.starts_with("stdout|9000")) << "stored after the hole: " << l;
  }
  const int64_t kept = CountedStdout(lines);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 40000);
  if (lines.size() < 2) {
    ADD_FAILURE() << "no failure and loss lines";
    return kept;
  }
  EXPECT_EQ(
      lines[lines.size() - 2],
      "error|Step 1/1: talk failed: task timed out or was canceled: context deadline exceeded");
  EXPECT_TRUE(lines.back().starts_with("system|log lines lost: ")) << lines.back();
  return kept;
}

TEST_F(RunnerTest, LockHeldElsewhereDelaysLinesButEveryOneIsStoredAndPublishedInOrder) {
  // Another connection holds the database exclusively for longer than the
  // store's busy timeout twice over while the step prints: nothing is lost,
  // and followers get each line only once stored, in order.
  auto r = MakeRunner();
  const std::string go = dir_.file("go");
  auto task = r->StartForProjectCluster(
      "test", 0, std::nullopt, "tester",
      {Sh("talk", "while [ ! -e '" + go + "' ]; do sleep 0.02; done; seq 1 3000")});
  ASSERT_TRUE(task) << task.error().message;
  BatchSubscription sub = r->SubscribeBatches(task->id);
  sqlite3* other = HoldDatabaseAfterTheHead(task->id);
  ASSERT_NE(other, nullptr);
  std::ofstream(go) << "";
  // The hold's length is the case (past the store's 5 s busy timeout twice
  // over, so that its writes are refused and retried): a time, not an event.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(Task(task->id).status, "running");
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  r->WaitIdle();

  std::vector<std::string> lines = Lines(task->id);  // checks the numbering
  EXPECT_EQ(CountedStdout(lines), 3000);
  EXPECT_EQ(lines.size(), 3003u);
  EXPECT_EQ(lines.back(), "system|<== Step 1/1: talk completed");
  EXPECT_EQ(Task(task->id).status, "success");
  auto stored = store_->tasks().ListTaskLogs(task->id, 0);
  ASSERT_TRUE(stored);
  int64_t last = 0;
  SharedBatch b;
  while (sub.queue().TakeUntil(Clock::now(), {}, b) == BatchQueue::Took::batch) {
    for (const store::TaskLog& l : b->lines()) {
      ASSERT_GT(l.seq, last) << "published out of order";
      last = l.seq;
      ASSERT_LE(static_cast<size_t>(l.seq), stored->size());
      EXPECT_EQ(l.line, (*stored)[static_cast<size_t>(l.seq - 1)].line);
    }
  }
  EXPECT_EQ(last, static_cast<int64_t>(stored->size()));
}

// A store on a small tmpfs of its own that the test fills and frees.
TEST_F(RunnerTest, OutputLostPastTheDeadlineStaysLostWhenTheStoreTakesLinesAgain) {
  // Another connection holds the database while the step prints more than
  // the backlog holds: at the deadline the step is killed and its output
  // from there on is lost. The lock goes, the store takes the kept lines,
  // and a process of the step that outlived the kill prints while the
  // runner still reads the pipe: its lines are lost too, never stored after
  // the hole, and the loss note closes the log.
  auto r = MakeRunner(3s);
  const std::string go = dir_.file("go"), late = dir_.file("late"), pid = dir_.file("pid");
  auto task = r->StartForProjectCluster("test", 0, std::nullopt, "tester",
                                        {Sh("talk", SurvivorScript(pid, go, late))});
  ASSERT_TRUE(task) << task.error().message;
  const std::string shell = AwaitPid(pid);
  ASSERT_NE(shell, "") << "the step did not start";
  sqlite3* other = HoldDatabaseAfterTheHead(task->id);
  ASSERT_NE(other, nullptr);
  std::ofstream(go) << "";
  const bool killed = AwaitEnded(shell, 30s);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(killed) << "the deadline did not kill the step";
  for (auto until = Clock::now() + 10s; Lines(task->id).size() < 3 && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_GT(Lines(task->id).size(), 2u) << "the store took no line once the lock went";
  std::ofstream(late) << "";
  r->WaitIdle();

  ExpectLostPastTheDeadline(Lines(task->id));
  EXPECT_EQ(Task(task->id).status, "failed");
}

class FullDiskRunnerTest : public RunnerTest {
 protected:
  void SetUp() override {
    disk_ = dir_.file("disk");
    std::filesystem::create_directories(disk_);
    if (::mount("tarsen-test", disk_.c_str(), "tmpfs", 0, "size=32m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    mounted_ = true;
    auto s = store::OpenDatabase("sqlite", "", disk_ + "/tasks.db");
    ASSERT_TRUE(s) << s.error().message;
    disk_store_ = std::move(*s);
  }
  void TearDown() override {
    runner_.reset();
    if (disk_store_) (void)disk_store_->Close();
    disk_store_.reset();
    if (mounted_) {
      EXPECT_EQ(::umount(disk_.c_str()), 0) << std::strerror(errno);
    }
  }

  // Writes zeros until the filesystem has no room left. The write-ahead log
  // is emptied first, so that no room it already holds is reused.
  void Fill() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((disk_ + "/tasks.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::ofstream out(disk_ + "/fill", std::ios::binary);
    const std::string chunk(64 << 10, '\0');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  void Free() { std::filesystem::remove(disk_ + "/fill"); }

  std::vector<std::string> DiskLines(int64_t task_id) {
    auto logs = disk_store_->tasks().ListTaskLogs(task_id, 0);
    EXPECT_TRUE(logs) << logs.error().message;
    std::vector<std::string> out;
    int64_t want_seq = 1;
    for (const auto& l : logs ? *logs : std::vector<store::TaskLog>{}) {
      EXPECT_EQ(l.seq, want_seq++);
      out.push_back(l.stream + "|" + l.line);
    }
    return out;
  }

  std::string disk_;
  bool mounted_ = false;
  std::unique_ptr<store::Store> disk_store_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(FullDiskRunnerTest, FullDiskHoldsTheStepBackAndEveryLineIsStoredOnceSpaceReturns) {
  runner_ = std::make_unique<Runner>(*disk_store_, Duration::zero());
  const std::string go = dir_.file("go"), ended = dir_.file("ended");
  auto task = runner_->StartForProjectCluster(
      "test", 0, std::nullopt, "tester",
      {Sh("talk",
          "while [ ! -e '" + go + "' ]; do sleep 0.02; done; seq 1 40000; touch '" + ended + "'")});
  ASSERT_TRUE(task) << task.error().message;
  BatchSubscription sub = runner_->SubscribeBatches(task->id);
  Fill();
  std::ofstream(go) << "";
  // More than the backlog and the pipe hold: the step waits on its pipe.
  EXPECT_FALSE(AwaitFile(ended, 3s)) << "the step ran on while its lines could not be stored";
  EXPECT_TRUE(runner_->IsBusy());
  Free();
  runner_->WaitIdle();

  std::vector<std::string> lines = DiskLines(task->id);
  EXPECT_EQ(CountedStdout(lines), 40000);
  EXPECT_EQ(lines.back(), "system|<== Step 1/1: talk completed");
  auto t = disk_store_->tasks().GetTask(task->id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "success");

  // The full backlog left in groups of at most half of it each, so that the
  // step had room to go on printing while each was written, and every line
  // was published once, in order.
  int64_t last = 0;
  size_t largest = 0;
  SharedBatch b;
  while (sub.queue().TakeUntil(Clock::now(), {}, b) == BatchQueue::Took::batch) {
    largest = std::max(largest, b->lines().size());
    for (const store::TaskLog& l : b->lines()) {
      ASSERT_EQ(l.seq, last + 1) << "published out of order or twice";
      last = l.seq;
    }
  }
  EXPECT_FALSE(sub.queue().TakeMissed());
  EXPECT_EQ(last, static_cast<int64_t>(lines.size()));
  EXPECT_GT(largest, kMaxGroupLines / 2) << "the backlog never filled";
  EXPECT_LE(largest, kMaxGroupLines);
}

TEST_F(FullDiskRunnerTest, LinesLostPastTheDeadlineAreCountedAndTheTaskFails) {
  // At the deadline the held-back step is killed; what it printed beyond the
  // full backlog is lost, and once the store takes lines again the log says
  // how many, after every line it kept, in order. A process of the step that
  // outlives the kill and prints once the store has room again is lost too:
  // taken, its lines would stand after a hole that nothing marks.
  runner_ = std::make_unique<Runner>(*disk_store_, std::chrono::seconds(3));
  const std::string go = dir_.file("go"), late = dir_.file("late"), pid = dir_.file("pid");
  auto task = runner_->StartForProjectCluster("test", 0, std::nullopt, "tester",
                                              {Sh("talk", SurvivorScript(pid, go, late))});
  ASSERT_TRUE(task) << task.error().message;
  Fill();
  const std::string shell = AwaitPid(pid);
  ASSERT_NE(shell, "") << "the step did not start";
  std::ofstream(go) << "";
  ASSERT_TRUE(AwaitEnded(shell, 30s)) << "the deadline did not kill the step";
  EXPECT_TRUE(runner_->IsBusy());
  // Past the kill the store takes lines again: the kept ones arrive. Then
  // the survivor prints, well within the time the runner still reads a
  // pipe after a kill.
  Free();
  const auto keptOne = [&] {
    const std::vector<std::string> now = DiskLines(task->id);
    return std::any_of(now.begin(), now.end(),
                       [](const std::string& l) { return l.starts_with("stdout|"); });
  };
  for (auto until = Clock::now() + 30s; !keptOne() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(keptOne()) << "the store took no output line once it had room";
  std::ofstream(late) << "";
  runner_->WaitIdle();

  std::vector<std::string> lines = DiskLines(task->id);
  const int64_t kept = ExpectLostPastTheDeadline(lines);
  ASSERT_GE(lines.size(), 2u);
  const std::string& loss = lines.back();
  ASSERT_TRUE(loss.starts_with("system|log lines lost: ")) << loss;
  const int64_t lost = std::stoll(loss.substr(std::string("system|log lines lost: ").size()));
  EXPECT_GT(lost, 0);
  EXPECT_LE(kept + lost, 40005);
  // On a crowded machine the store may still be busy with its first group
  // at the deadline rather than refusing it: then there is no refusal to
  // name. One that is named is the full disk's.
  if (const size_t at = loss.find("; last store error: "); at != std::string::npos) {
    EXPECT_NE(loss.find("full", at), std::string::npos) << loss;
  }
  auto t = disk_store_->tasks().GetTask(task->id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "failed");
  EXPECT_EQ(t->exit_code, -1);
}

}  // namespace
}  // namespace tarsen::runner
