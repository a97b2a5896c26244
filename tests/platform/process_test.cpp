#include "platform/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A run that is ended early (deadline, stop, detached child) must end well
// before the sleeps it leaves behind (20 s and more), with room for a machine
// under heavy load.
constexpr auto kWellBeforeTheSleepEnds = 10s;

// One run with every line of both streams collected.
struct Collected {
  Result<ProcessExit> exit = Err("not run");
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> out_errors;
  std::vector<std::string> err_errors;
  Clock::duration took{};
};

Collected RunArgs(std::vector<std::string> args, ProcessOptions options = {}) {
  Collected c;
  options.args = std::move(args);
  options.out.line = [&](std::string_view l) { c.out.emplace_back(l); };
  options.err.line = [&](std::string_view l) { c.err.emplace_back(l); };
  options.out.read_error = [&](const Error& e) { c.out_errors.push_back(e.message); };
  options.err.read_error = [&](const Error& e) { c.err_errors.push_back(e.message); };
  auto start = Clock::now();
  c.exit = RunProcess(options);
  c.took = Clock::now() - start;
  return c;
}

Collected Sh(const std::string& script, ProcessOptions options = {}) {
  return RunArgs({"sh", "-c", script}, std::move(options));
}

ProcessOptions WithDir(std::string dir) {
  ProcessOptions o;
  o.dir = std::move(dir);
  return o;
}
ProcessOptions WithEnv(std::vector<std::string> env) {
  ProcessOptions o;
  o.env = std::move(env);
  return o;
}
ProcessOptions WithDeadline(Clock::time_point at) {
  ProcessOptions o;
  o.deadline = at;
  return o;
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A sleep length no other run of the suite uses at the same time: `base`
// followed by this process's id and a counter as further decimals, so that
// strays are counted per run even when several suites share the machine.
std::string UniqueSleepMarker(const std::string& base) {
  static int counter = 0;
  return base + std::to_string(::getpid()) + std::to_string(++counter);
}

// Processes whose command line holds `marker` (our own test process excluded).
int CountProcessesWith(const std::string& marker) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = testing::readFile(entry.path().string() + "/cmdline");
    for (auto& ch : cmdline)
      if (ch == '\0') ch = ' ';
    if (cmdline.find(marker) != std::string::npos &&
        cmdline.find("process_test") == std::string::npos &&
        cmdline.find("platform_tests") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST(LookPathTest, MissingProgramGivesGoText) {
  auto r = LookPath("tarsen-no-such-program");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "exec: \"tarsen-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(r.error().kind, ErrorKind::program_not_found);

  ProcessOptions o;
  o.args = {"tarsen-no-such-program", "x"};
  auto run = RunProcess(o);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, ErrorKind::program_not_found);
}

TEST(LookPathTest, FindsOnPathSkipsNonExecutablesAndKeepsSlashNames) {
  testing::TempDir a, b;
  a.write("tool", "#!/bin/sh\n");  // not executable: skipped
  std::string exe = b.write("tool", "#!/bin/sh\necho hi\n");
  ::chmod(exe.c_str(), 0755);
  testing::ScopedEnv path("PATH", (a.path() + ":" + b.path()).c_str());
  auto r = LookPath("tool");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, exe);
  EXPECT_EQ(*LookPath("./rel/x"), "./rel/x");
}

TEST(ProcessTest, EnvironmentLaterEntryWinsAndDaemonSecretsAreScrubbed) {
  testing::ScopedEnv own("TARSEN_TEST_OWN", "daemon");
  testing::ScopedEnv secret("TARSEN_CLUSTERD_SECRET_KEY", "k");
  testing::ScopedEnv admin("TARSEN_CLUSTERD_ADMIN_PASSWORD", "p");
  testing::ScopedEnv session("TARSEN_CLUSTERD_SESSION_SECRET", "s");
  auto env = ChildEnvironment({"TARSEN_TEST_A=1", "TARSEN_TEST_OWN=step", "TARSEN_TEST_A=2"});
  int a_count = 0;
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("TARSEN_CLUSTERD_", 0), 0u) << e;
    EXPECT_NE(e, "TARSEN_TEST_OWN=daemon");
    if (e.rfind("TARSEN_TEST_A=", 0) == 0) {
      ++a_count;
      EXPECT_EQ(e, "TARSEN_TEST_A=2");
    }
  }
  EXPECT_EQ(a_count, 1);

  auto c = Sh("env | grep -E '^TARSEN_' | sort",
              WithEnv({"TARSEN_TEST_A=1", "TARSEN_TEST_OWN=step", "TARSEN_TEST_A=2"}));
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_EQ(c.out, (std::vector<std::string>{"TARSEN_TEST_A=2", "TARSEN_TEST_OWN=step"}));
}

TEST(ProcessTest, BothStreamsLineByLineWithCarriageReturnsDroppedAndLastLineKept) {
  auto c = Sh("printf 'one\\r\\ntwo\\n\\nthree'; printf 'e1\\ne2\\n' >&2; exit 3");
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_EQ(c.out, (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(c.err, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(c.exit->status, 3);
  EXPECT_EQ(c.exit->exit_code(), 3);
  EXPECT_EQ(c.exit->describe(), "exit status 3");
  EXPECT_FALSE(c.exit->success());
}

TEST(ProcessTest, WorkingDirectoryAndNullStdin) {
  testing::TempDir dir;
  auto c = Sh("pwd; cat; echo done", WithDir(dir.path()));
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_TRUE(c.exit->success());
  EXPECT_EQ(c.out,
            (std::vector<std::string>{std::filesystem::canonical(dir.path()).string(), "done"}));
}

TEST(ProcessTest, StartFailuresAreErrors) {
  auto missing_dir = Sh("true", WithDir("/nonexistent/tarsen"));
  ASSERT_FALSE(missing_dir.exit);
  EXPECT_EQ(missing_dir.exit.error().message,
            "chdir /nonexistent/tarsen: no such file or directory");

  testing::TempDir dir;
  std::string plain = dir.write("plain", "#!/bin/sh\n");
  auto not_exec = RunArgs({plain});
  ASSERT_FALSE(not_exec.exit);
  EXPECT_EQ(not_exec.exit.error().message, "fork/exec " + plain + ": permission denied");

  auto late = Sh("true", WithDeadline(Clock::now() - 1s));
  ASSERT_FALSE(late.exit);
  EXPECT_EQ(late.exit.error().message, "context deadline exceeded");
  EXPECT_EQ(late.exit.error().kind, ErrorKind::deadline);
}

TEST(ProcessTest, SignalEndIsMinusOne) {
  auto c = Sh("echo before; kill -9 $$");
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_EQ(c.exit->signal, SIGKILL);
  EXPECT_EQ(c.exit->exit_code(), -1);
  EXPECT_EQ(c.exit->describe(), "signal: killed");
  EXPECT_EQ(c.out, std::vector<std::string>{"before"});
}

TEST(ProcessTest, DeadlineKillsWholeTreeIncludingSetsidChildHoldingThePipes) {
  const std::string marker = UniqueSleepMarker("31.4159");  // to find strays by
  // The grandchild leaves the group and the session, keeps both pipes, and
  // reports its pid; the program itself sleeps too.
  auto c = Sh("setsid sh -c 'echo $$; exec sleep " + marker + "' & sleep " + marker,
              WithDeadline(Clock::now() + 1s));
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_TRUE(c.exit->deadline_exceeded);
  EXPECT_EQ(c.exit->exit_code(), -1);
  EXPECT_EQ(c.exit->describe(), "context deadline exceeded");
  EXPECT_GE(c.took, 900ms);
  EXPECT_LT(c.took, kWellBeforeTheSleepEnds);
  ASSERT_EQ(c.out.size(), 1u);
  pid_t grandchild = std::stoi(c.out[0]);
  EXPECT_TRUE(ProcessGone(grandchild)) << grandchild;
  EXPECT_EQ(CountProcessesWith("sleep " + marker), 0);
}

TEST(ProcessTest, DeadlineAfterProgramEndedStillEndsHeldPipes) {
  // The program exits at once; a detached child keeps stdout open.
  const std::string marker = UniqueSleepMarker("27.1828");
  auto c = Sh("setsid sleep " + marker + " & echo started", WithDeadline(Clock::now() + 1s));
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_TRUE(c.exit->deadline_exceeded);
  EXPECT_LT(c.took, kWellBeforeTheSleepEnds);
  EXPECT_EQ(c.out, std::vector<std::string>{"started"});
  EXPECT_EQ(CountProcessesWith("sleep " + marker), 0);
}

TEST(ProcessTest, StopTokenKillsLikeTheDeadline) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  ProcessOptions o;
  o.stop = stop.get_token();
  auto c = Sh("sleep 30", o);
  stopper.join();
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_TRUE(c.exit->stopped);
  EXPECT_EQ(c.exit->exit_code(), -1);
  EXPECT_EQ(c.exit->describe(), "context canceled");
  EXPECT_LT(c.took, kWellBeforeTheSleepEnds);
}

TEST(ProcessTest, BackgroundChildWithoutThePipesIsLeftAndDoesNotDelay) {
  auto c = Sh("sleep 30 >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_TRUE(c.exit->success());
  EXPECT_LT(c.took, kWellBeforeTheSleepEnds);
  ASSERT_EQ(c.out.size(), 1u);
  pid_t bg = std::stoi(c.out[0]);
  EXPECT_FALSE(ProcessGone(bg));
  ::kill(bg, SIGKILL);
}

TEST(ProcessTest, LongLines) {
  // A line of 1 MiB minus one byte (plus its line feed) still fits.
  auto fits = Sh("head -c " + std::to_string(kMaxLineBytes - 1) +
                 " /dev/zero | tr '\\0' a; echo; echo next");
  ASSERT_TRUE(fits.exit) << fits.exit.error().message;
  ASSERT_EQ(fits.out.size(), 2u);
  EXPECT_EQ(fits.out[0].size(), kMaxLineBytes - 1);
  EXPECT_EQ(fits.out[1], "next");
  EXPECT_TRUE(fits.out_errors.empty());

  // One byte more is too long: one error, nothing more of that stream, the
  // rest (5 MiB) is drained so the writer finishes; stderr is unaffected.
  auto too_long = Sh("echo first; head -c " + std::to_string(kMaxLineBytes) +
                     " /dev/zero | tr '\\0' b; echo; echo later; head -c 5242880 /dev/zero; "
                     "echo err-line >&2; exit 4");
  ASSERT_TRUE(too_long.exit) << too_long.exit.error().message;
  EXPECT_EQ(too_long.exit->status, 4);
  EXPECT_EQ(too_long.out, std::vector<std::string>{"first"});
  EXPECT_EQ(too_long.out_errors, std::vector<std::string>{std::string(kLineTooLong)});
  EXPECT_EQ(too_long.err, std::vector<std::string>{"err-line"});
}

TEST(ProcessTest, ChunkSinkGetsRawBytes) {
  std::string out;
  ProcessOptions o;
  o.args = {"sh", "-c", "printf 'a\\r\\nb'"};
  o.out.chunk = [&](std::string_view b) { out.append(b); };
  auto r = RunProcess(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out, "a\r\nb");
}

TEST(ProcessTest, ConcurrentRunsDoNotHoldEachOthersPipes) {
  // A run started while another one's pipes exist must not keep them open:
  // the first run waits until the second has started, then ends at once,
  // although the second lasts two seconds longer.
  testing::TempDir dir;
  const std::string started = dir.file("first-started");
  const std::string second_started = dir.file("second-started");
  Collected first;
  Clock::time_point first_ended;
  std::thread t([&] {
    first = Sh("touch '" + started + "'; while [ ! -e '" + second_started +
                   "' ]; do sleep 0.01; done; echo first",
               WithDeadline(Clock::now() + 20s));
    first_ended = Clock::now();
  });
  for (auto until = Clock::now() + 20s; !std::filesystem::exists(started) && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(started)) << "the first run did not start";
  auto second = Sh("touch '" + second_started + "'; sleep 2");
  const Clock::time_point second_ended = Clock::now();
  t.join();
  ASSERT_TRUE(first.exit) << first.exit.error().message;
  EXPECT_FALSE(first.exit->deadline_exceeded);
  EXPECT_EQ(first.out, std::vector<std::string>{"first"});
  ASSERT_TRUE(second.exit) << second.exit.error().message;
  EXPECT_EQ(second.exit->status, 0);
  EXPECT_GE(second.took, 2s);
  EXPECT_LT(first_ended, second_ended - 1s) << "the first run waited for the second's pipes";
}

// Whether the process still runs: a zombie nobody reaps has stopped running.
bool StillRuns(pid_t pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

TEST(ProcessTest, StepDiesWithTheProcessThatRunsIt) {
  // A process running a step is killed outright, as a daemon killed with
  // SIGKILL: nothing of the step (the program, nor a child it started) may
  // outlive it.
  testing::TempDir dir;
  const std::string pids = dir.file("pids");
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ProcessOptions o;
    o.args = {"sh", "-c",
              "sleep 30 & echo \"$$ $!\" > '" + pids + ".part' && mv '" + pids + ".part' '" + pids +
                  "'; wait"};
    o.deadline = Clock::now() + 60s;
    (void)RunProcess(o);
    ::_exit(0);
  }
  for (auto until = Clock::now() + 20s; !std::filesystem::exists(pids) && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  pid_t program = 0, child = 0;
  std::ifstream(pids) >> program >> child;
  ASSERT_GT(program, 0) << "the step did not start";
  ASSERT_GT(child, 0);
  EXPECT_TRUE(StillRuns(program));
  EXPECT_TRUE(StillRuns(child));

  ASSERT_EQ(::kill(runner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  auto until = Clock::now() + 10s;
  while ((StillRuns(program) || StillRuns(child)) && Clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(StillRuns(program)) << "the step's program outlived the killed runner";
  EXPECT_FALSE(StillRuns(child)) << "the step's child outlived the killed runner";
  // Whatever is left is ours to end.
  if (StillRuns(program)) ::kill(program, SIGKILL);
  if (StillRuns(child)) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace tarsen
