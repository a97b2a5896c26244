/*
 * Runs the terminal code without a network: one-shot commands as real child processes, the JSON
 * message codec, the UTF-8 reassembly of split reads, and whole sessions over an in-memory
 * connection. The one-shot tests build a Step, run it under a time limit and compare output, exit
 * code and error text. The session tests hand a MemoryConnection to runTerminalWebSocket and read
 * back what it sent. Where a test must act on a running session, the session gets its own thread,
 * and the connection's mutex and condition variable order the two.
 */
#include "runner/terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tarsen::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The script goes through sh -c, so a test can use shell syntax such as &, $! and wait in one
// string.
Step Sh(std::string script) {
  Step s;
  s.name = "terminal";
  s.args = {"sh", "-c", std::move(script)};
  return s;
}

// A run without an error reads as "", so tables can compare good and failed runs in the same way.
std::string ErrorText(const TerminalStepResult& r) { return r.error ? r.error->message : ""; }

using testing::ProcessGone;

TEST(RunTerminalStepTest, ExitCodesOutputsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
    std::string error;
  };
  // A non-zero exit keeps its code and sets an error as well. A death by signal, a program that is
  // not found and an empty command have no exit code to give and report -1.
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, "out\n", "err\n", 0, ""},
      {{"sh", "-c", "echo to-out; echo to-err >&2; exit 3"},
       "to-out\n",
       "to-err\n",
       3,
       "exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, "", "", -1, "signal: terminated"},
      {{"no-such-program-xyz"},
       "",
       "",
       -1,
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {{}, "", "", -1, "terminal command is empty"},
  };
  for (const auto& c : cases) {
    Step step;
    step.args = c.args;
    auto r = runTerminalStep({}, step, 10s);
    // back() on an empty vector is undefined, so the row without arguments gets a fixed label.
    std::string name = c.args.empty() ? "(empty)" : c.args.back();
    EXPECT_EQ(r.stdout_text, c.out) << name;
    EXPECT_EQ(r.stderr_text, c.err) << name;
    EXPECT_EQ(r.exit_code, c.code) << name;
    EXPECT_EQ(ErrorText(r), c.error) << name;
  }
}

TEST(RunTerminalStepTest, TimeLimitKillsTheWholeTreeAndKeepsOutputSoFar) {
  auto started = Clock::now();
  // setsid moves one sleep into a session of its own, where a signal to the shell's process group
  // does not reach it; the other sleep stays in the group. The wait keeps the shell running, so
  // the time limit is what ends the run.
  auto r = runTerminalStep(
      {}, Sh("echo before; setsid sleep 30 & echo escaped=$!; sleep 30 & echo child=$!; wait"), 1s);
  auto took = Clock::now() - started;
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(ErrorText(r), "terminal command timed out");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::deadline);
  EXPECT_LT(took, 10s);  // at the 1 s limit, not when the sleeps end
  EXPECT_GE(took, 900ms);
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  EXPECT_EQ(r.stdout_text.rfind("before\n", 0), 0u) << r.stdout_text;
  for (std::string key : {"escaped=", "child="}) {
    auto at = r.stdout_text.find(key);
    ASSERT_NE(at, std::string::npos) << r.stdout_text;
    pid_t pid = std::atoi(r.stdout_text.c_str() + at + key.size());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessGone(pid)) << key << pid;
  }
}

TEST(RunTerminalStepTest, EachOutputIsCappedWhileTheRestIsDrained) {
  // `yes` writes far more than the cap within the limit; the cap bounds what
  // is held and the process is still ended by the limit, not by a full pipe.
  // The limit leaves a loaded machine time to pass more than the cap.
  auto r = runTerminalStep({}, Sh("yes & yes >&2 & wait"), 6s);
  // Equality shows that each stream reached the cap by its own count: filling one did not shorten
  // the other.
  EXPECT_EQ(r.stdout_text.size(), kTerminalOutputLimit);
  EXPECT_EQ(r.stderr_text.size(), kTerminalOutputLimit);
  EXPECT_EQ(r.stdout_text.substr(0, 4), "y\ny\n");
  EXPECT_EQ(ErrorText(r), "terminal command timed out");

  // Below the cap nothing is cut. The 100000 bytes exceed a default Linux pipe of 64 KiB, so
  // output must be read while the command still writes, and they are NULs, so the text must be
  // kept by length.
  auto small = runTerminalStep({}, Sh("head -c 100000 /dev/zero"), 10s);
  EXPECT_EQ(small.stdout_text.size(), 100000u);
  EXPECT_EQ(small.exit_code, 0);
}

TEST(RunTerminalStepTest, StopEndsTheRunAsCanceled) {
  std::stop_source stop;
  // runTerminalStep blocks this thread, so the stop has to come from another one; the delay gives
  // the command time to start.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto started = Clock::now();
  auto r = runTerminalStep(stop.get_token(), Sh("sleep 30"), 60s);
  stopper.join();
  EXPECT_LT(Clock::now() - started, 10s);
  // A timeout also gives -1; the error text tells the two apart.
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(ErrorText(r), "context canceled");
}

TEST(RunTerminalStepTest, EnvironmentAddsStepEntriesWithoutDaemonSecretsAndIgnoresDir) {
  // The command would inherit these from this process. In the script, ${NAME:-none} prints none
  // for a variable that is unset or empty.
  testing::ScopedEnv secret("TARSEN_CLUSTERD_SECRET_KEY", "daemon-secret");
  testing::ScopedEnv password("TARSEN_CLUSTERD_ADMIN_PASSWORD", "admin-password");
  testing::ScopedEnv plain("TERMINAL_TEST_INHERITED", "inherited");
  testing::TempDir dir;
  Step step =
      Sh("echo key=${TARSEN_CLUSTERD_SECRET_KEY:-none} pw=${TARSEN_CLUSTERD_ADMIN_PASSWORD:-none} "
         "in=$TERMINAL_TEST_INHERITED extra=$EXTRA; pwd");
  // The same name twice: the later entry wins, so the script prints extra=second.
  step.env = {"EXTRA=first", "EXTRA=second"};
  step.dir = dir.path();
  auto r = runTerminalStep({}, step, 10s);
  ASSERT_EQ(r.exit_code, 0) << ErrorText(r);
  // Only the first line is compared here; the second is the output of pwd, which must not name
  // step.dir.
  EXPECT_EQ(r.stdout_text.substr(0, r.stdout_text.find('\n')),
            "key=none pw=none in=inherited extra=second");
  EXPECT_EQ(r.stdout_text.find(dir.path()), std::string::npos) << r.stdout_text;
}

TEST(TerminalWSMessageTest, EncodeLeavesOutEmptyFields) {
  struct Case {
    terminalWSMessage message;
    std::string want;
  };
  const Case cases[] = {
      {{"pong", "", 0, 0, 0}, R"({"type":"pong"})"},
      {{"status", "connected", 0, 0, 0}, R"({"type":"status","data":"connected"})"},
      {{"exit", "", 0, 0, 0}, R"({"type":"exit"})"},
      {{"exit", "exit status 7", 0, 0, 7},
       R"({"type":"exit","data":"exit status 7","exit_code":7})"},
      {{"exit", "signal: killed", 0, 0, -1},
       R"({"type":"exit","data":"signal: killed","exit_code":-1})"},
      {{"resize", "", 200, 50, 0}, R"({"type":"resize","cols":200,"rows":50})"},
      {{"output", "a\r\n\x1b[0m\"", 0, 0, 0}, R"({"type":"output","data":"a\r\n\u001b[0m\""})"},
      {{"output", "\xff", 0, 0, 0}, R"({"type":"output","data":"\ufffd"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeTerminalWSMessage(c.message), c.want) << c.want;
}

TEST(TerminalWSMessageTest, DecodeReadsKnownKeysAndRejectsWrongTypes) {
  // ROWS still fills rows, so the case of a key does not matter, and the unknown key is skipped
  // whatever its value is.
  auto m = decodeTerminalWSMessage(R"({"type":"resize","cols":200,"ROWS":50,"extra":[1]})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->type, "resize");
  EXPECT_EQ(m->cols, 200);
  EXPECT_EQ(m->rows, 50);

  auto input = decodeTerminalWSMessage(R"({"type":"input","data":"ls\n中"})");
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->data, "ls\n中");

  auto null_data = decodeTerminalWSMessage(R"({"type":"input","data":null})");
  ASSERT_TRUE(null_data.has_value());
  EXPECT_EQ(null_data->data, "");

  // Text that is not JSON, a known key with a value of the wrong type and a top-level value that
  // is not an object all fail.
  for (std::string_view bad :
       {"", "not json", R"({"type":1})", R"({"type":"resize","cols":"x"})", R"([1,2])"}) {
    EXPECT_FALSE(decodeTerminalWSMessage(bad).has_value()) << bad;
  }
}

TEST(Utf8CarryTest, CharactersCutAtAnyPointArriveWhole) {
  const std::string text = "a中文€😀z";  // 1, 3, 3, 3, 4 and 1 bytes
  // The text has 15 bytes. Each pair of cuts makes three pieces, and equal cuts or cuts at the
  // ends make some of them empty, so empty input is covered too.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      Utf8Carry carry;
      std::string out = carry.Feed(text.substr(0, cut));
      out += carry.Feed(text.substr(cut, cut2 - cut));
      out += carry.Feed(text.substr(cut2));
      out += carry.Flush();
      EXPECT_EQ(out, text) << cut << "," << cut2;
    }
  }
}

TEST(Utf8CarryTest, OnlyInvalidBytesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;  // per Feed, then Flush
  };
  // Bytes are held back only while they can still become a character: E4 B8 waits for AD. E0 80
  // never can, so both bytes are replaced within the same Feed. When b follows E4 B8, the two held
  // bytes become one replacement each, ahead of the b. Flush does the same for the three bytes
  // left of F0 9F 98. The literal after \xFF is split because the hex escape would take the a as
  // another digit.
  const Case cases[] = {
      {{"ab\xE4\xB8", "\xAD"}, {"ab", "中", ""}},
      {{"\xE4", "\xB8", "\xAD"}, {"", "", "中", ""}},
      {{"\xFF"
        "a"},
       {r + "a", ""}},
      {{"a\xE4\xB8", "b"}, {"a", r + r + "b", ""}},  // the character never completes
      {{"\xE0\x80"}, {r + r, ""}},                   // overlong form, never valid
      {{"\xED\xA0"}, {r + r, ""}},                   // surrogate, never valid
      {{"\xF5"}, {r, ""}},                           // beyond U+10FFFF
      {{"x\xF0\x9F\x98"}, {"x", r + r + r}},         // cut at the end of the stream
      {{"\x80\x80"}, {r + r, ""}},                   // stray continuation bytes
  };
  for (const auto& c : cases) {
    Utf8Carry carry;
    std::vector<std::string> got;
    for (const auto& p : c.pieces) got.push_back(carry.Feed(p));
    got.push_back(carry.Flush());
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.pieces);
  }
}

// An in-memory connection, for the session paths that a shell over the
// harness cannot reach (no program at all, the request's own end).
class MemoryConnection : public http::WebSocket {
 public:
  // Blocks like a browser that types nothing until Close wakes it. The closed flag is tested
  // before the inbox, so a message still queued at that point is not delivered.
  Result<std::string> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    if (closed_) return Err("closed", ErrorKind::closed);
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  Status WriteText(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (closed_) return Err("closed", ErrorKind::closed);
    sent_.emplace_back(text);
    cv_.notify_all();
    return Ok();
  }
  // Wakes a blocked Read as well as WaitSent, which share one condition variable; hence
  // notify_all. A second call changes nothing.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Waits until `count` messages were sent or the connection closed.
  std::vector<std::string> WaitSent(size_t count) {
    // After 10 s or a close this may return fewer than count messages, so the caller has to check;
    // at(0) on an empty list throws and fails the test.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return closed_ || sent_.size() >= count; });
    return sent_;
  }
  std::vector<std::string> sent() {
    // The copy is made under the lock, because the session may be adding messages on its own
    // thread.
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

TEST(RunTerminalWebSocketTest, EmptyCommandIsReportedAndTheConnectionClosed) {
  auto conn = std::make_shared<MemoryConnection>();
  // A Step without arguments ends the session by itself, so the call can run on the test's own
  // thread.
  runTerminalWebSocket({}, conn, Step{});
  EXPECT_EQ(conn->sent(),
            std::vector<std::string>{R"({"type":"error","data":"terminal command is empty"})"});
  EXPECT_TRUE(conn->closed());
}

TEST(RunTerminalWebSocketTest, RequestEndKillsTheProcessAndEndsTheSession) {
  auto conn = std::make_shared<MemoryConnection>();
  std::stop_source request;
  // The session blocks until it ends, so it runs on a second thread, and the future lets the test
  // wait for it with a limit.
  auto session = std::async(
      std::launch::async, [&] { runTerminalWebSocket(request.get_token(), conn, Sh("sleep 30")); });
  // Waiting for the connected status makes the stop meet a running session, not one that is still
  // starting.
  ASSERT_EQ(conn->WaitSent(1).at(0), R"({"type":"status","data":"connected"})");
  auto stopped = Clock::now();
  request.request_stop();
  ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
  EXPECT_LT(Clock::now() - stopped, 10s);  // the command sleeps 30 s
  // Read after the session has returned, so the exit message must be the last one; other messages
  // may come before it.
  auto sent = conn->sent();
  EXPECT_EQ(sent.back(), R"({"type":"exit","data":"signal: killed","exit_code":-1})");
  EXPECT_TRUE(conn->closed());
}

}  // namespace
}  // namespace tarsen::runner
