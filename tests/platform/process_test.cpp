#include "platform/process.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  const std::string marker = "31.4159";  // a unique sleep length to find strays by
  // The grandchild leaves the group and the session, keeps both pipes, and
  // reports its pid; the program itself sleeps too.
  auto c = Sh("setsid sh -c 'echo $$; exec sleep " + marker + "' & sleep " + marker,
              WithDeadline(Clock::now() + 1s));
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_TRUE(c.exit->deadline_exceeded);
  EXPECT_EQ(c.exit->exit_code(), -1);
  EXPECT_EQ(c.exit->describe(), "context deadline exceeded");
  EXPECT_GE(c.took, 900ms);
  EXPECT_LT(c.took, 1800ms);
  ASSERT_EQ(c.out.size(), 1u);
  pid_t grandchild = std::stoi(c.out[0]);
  EXPECT_TRUE(ProcessGone(grandchild)) << grandchild;
  EXPECT_EQ(CountProcessesWith("sleep " + marker), 0);
}

TEST(ProcessTest, DeadlineAfterProgramEndedStillEndsHeldPipes) {
  // The program exits at once; a detached child keeps stdout open.
  const std::string marker = "27.1828";
  auto c = Sh("setsid sleep " + marker + " & echo started", WithDeadline(Clock::now() + 1s));
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_TRUE(c.exit->deadline_exceeded);
  EXPECT_LT(c.took, 1800ms);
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
  auto c = Sh("sleep 20", o);
  stopper.join();
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_TRUE(c.exit->stopped);
  EXPECT_EQ(c.exit->exit_code(), -1);
  EXPECT_EQ(c.exit->describe(), "context canceled");
  EXPECT_LT(c.took, 2s);
}

TEST(ProcessTest, BackgroundChildWithoutThePipesIsLeftAndDoesNotDelay) {
  auto c = Sh("sleep 5 >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(c.exit) << c.exit.error().message;
  EXPECT_TRUE(c.exit->success());
  EXPECT_LT(c.took, 2s);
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
  // the first run ends after half a second although the second lasts longer.
  Collected first;
  std::thread t([&] { first = Sh("sleep 0.5; echo first"); });
  std::this_thread::sleep_for(100ms);
  auto second = Sh("sleep 2");
  t.join();
  ASSERT_TRUE(first.exit) << first.exit.error().message;
  EXPECT_LT(first.took, 1500ms);
  EXPECT_EQ(first.out, std::vector<std::string>{"first"});
}

}  // namespace
}  // namespace tarsen
