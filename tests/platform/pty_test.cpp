/*
 * Starts real programs on a pseudo-terminal and checks what they print, how their end is reported
 * and what a failed start returns. The usual order is StartOrDie to launch, ReadUntil or ReadAll
 * to take the output, then Wait for the exit, which ExitCodeOf turns into a number and
 * DescribeExit into a text. Where a blocking call has to be interrupted, it runs on a second
 * thread while the test stops or closes it from the first. The scripts need sh, stty, tty, sleep,
 * env and setsid on the machine.
 */
#include "platform/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;

// The child gets this list in place of the test's own environment, so results do not hang on the
// machine's settings. PATH lets sh find the tools in its script.
std::vector<std::string> BaseEnv() {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "TERM=dumb", "LANG=C.UTF-8"};
}

// A failed start does not end the test, whatever the name says: it is recorded and null comes
// back, so a caller must assert the pointer before using it. An empty `env` selects BaseEnv, so a
// child with no variables cannot be asked for here.
std::unique_ptr<PtyProcess> StartOrDie(std::vector<std::string> args, uint16_t cols = 120,
                                       uint16_t rows = 32, std::vector<std::string> env = {}) {
  PtyOptions options;
  options.args = std::move(args);
  options.env = env.empty() ? BaseEnv() : std::move(env);
  options.cols = cols;
  options.rows = rows;
  auto started = PtyProcess::Start(options);
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
  return started ? std::move(*started) : nullptr;
}

// Reads until `needle` shows up or the terminal ends; returns all output read.
std::string ReadUntil(PtyProcess& pty, std::string_view needle) {
  std::string all;
  char buffer[4096];
  // The search covers all the text so far, not just the newest piece, so a needle split between
  // two reads is still found.
  while (all.find(needle) == std::string::npos) {
    auto got = pty.Read(buffer, sizeof buffer);
    // An error and a count of zero both end the loop without a report; the caller learns that the
    // needle never came by searching the returned text.
    if (!got || *got == 0) break;
    all.append(buffer, *got);
  }
  return all;
}

// The needle is one NUL byte, which the scripts here never print, so reading goes on to the
// terminal's end. An empty needle would be found at once and nothing would be read.
std::string ReadAll(PtyProcess& pty) { return ReadUntil(pty, std::string(1, '\0')); }

using testing::ProcessGone;

TEST(PtyTest, StartsWithTheGivenSizeAsControllingTerminal) {
  auto pty = StartOrDie({"sh", "-c", "stty size; tty; test -t 0 && echo stdin-tty"});
  ASSERT_TRUE(pty);
  std::string out = ReadAll(*pty);
  // stty prints rows before columns, so 120 columns by 32 rows reads "32 120".
  EXPECT_NE(out.find("32 120"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("stdin-tty"), std::string::npos) << out;
  auto exit = pty->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(ExitCodeOf(*exit), 0);
}

TEST(PtyTest, InputIsEchoedAndResizeReachesTheTerminal) {
  // The second `read` holds the script back until the resize is done; without it stty could run
  // first and print the old size.
  auto pty = StartOrDie({"sh", "-c", "read line; echo got:$line; read again; stty size"});
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->Write("hello\n").has_value());
  // The terminal may echo "hello" by itself; the "got:" prefix can only come from the script, so
  // it proves that the line reached the child.
  std::string out = ReadUntil(*pty, "got:hello");
  EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
  ASSERT_TRUE(pty->Resize(200, 50).has_value());
  ASSERT_TRUE(pty->Write("\n").has_value());
  out = ReadAll(*pty);
  EXPECT_NE(out.find("50 200"), std::string::npos) << out;
  ASSERT_TRUE(pty->Wait().has_value());
}

// A wait that can be stopped reports an ending child as the plain wait does;
// stopped, it returns at once and leaves the child to a later wait.
TEST(PtyTest, AStoppableWaitReapsAnEndingChildAndLeavesAnotherWhenStopped) {
  std::stop_source never;
  auto ending = StartOrDie({"sh", "-c", "exit 3"});
  ASSERT_TRUE(ending);
  auto ended = ending->Wait(never.get_token());
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_EQ(ExitCodeOf(*ended), 3);

  auto staying = StartOrDie({"sleep", "300"});
  ASSERT_TRUE(staying);
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return staying->Wait(stop.get_token()); });
  // The wait must be seen blocking before the stop, or the test would only cover a token that was
  // stopped beforehand.
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  auto abandoned = waited.get();
  ASSERT_FALSE(abandoned.has_value());
  EXPECT_EQ(abandoned.error().kind, ErrorKind::closed);
  // The stopped wait has neither killed nor reaped the child, so the Kill and second Wait below
  // still have a process to work on.
  EXPECT_FALSE(ProcessGone(staying->pid(), 0ms));
  staying->Kill();
  auto killed = staying->Wait();
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  EXPECT_EQ(DescribeExit(*killed), "signal: killed");
}

TEST(PtyTest, ChildSeesExactlyTheGivenEnvironmentAndDirectory) {
  testing::TempDir dir;
  PtyOptions options;
  options.args = {"sh", "-c", "pwd; env"};
  options.env = {"PATH=/usr/bin:/bin", "ONLY_THIS=yes"};
  options.dir = dir.path();
  auto pty = PtyProcess::Start(options);
  ASSERT_TRUE(pty.has_value()) << pty.error().message;
  std::string out = ReadAll(**pty);
  EXPECT_NE(out.find(dir.path()), std::string::npos) << out;
  EXPECT_NE(out.find("ONLY_THIS=yes"), std::string::npos) << out;
  // A shell may add variables of its own, such as PWD, so the test looks for one given name and
  // one absent name instead of comparing the whole list.
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  ASSERT_TRUE((*pty)->Wait().has_value());
}

TEST(PtyTest, StartErrorsAreReportedToTheCaller) {
  testing::TempDir dir;
  std::string not_executable = dir.write("script", "#!/bin/sh\necho hi\n");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // A bare name is searched for in PATH and fails there; a name with a slash goes straight to
  // exec, whose error supplies the ending of the message.
  const Case cases[] = {
      {{"no-such-program-xyz"},
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {{not_executable}, "fork/exec " + not_executable + ": permission denied"},
      {{dir.file("missing")}, "fork/exec " + dir.file("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    PtyOptions options;
    options.args = c.args;
    options.env = BaseEnv();
    auto started = PtyProcess::Start(options);
    ASSERT_FALSE(started.has_value()) << c.args[0];
    EXPECT_EQ(started.error().message, c.want);
  }
}

TEST(PtyTest, ExitStatusAndSignalAreReportedInGoWording) {
  struct Case {
    std::string script;
    int code;
    std::string text;
  };
  // `$$` is the shell's own pid, so the signal ends the direct child. Such an end has no exit
  // status and gives -1, and exit 0 gives an empty text.
  const Case cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 3, "exit status 3"},
      {"kill -TERM $$", -1, "signal: terminated"},
      {"kill -KILL $$", -1, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto pty = StartOrDie({"sh", "-c", c.script});
    ASSERT_TRUE(pty);
    ReadAll(*pty);
    auto exit = pty->Wait();
    ASSERT_TRUE(exit.has_value()) << c.script;
    EXPECT_EQ(ExitCodeOf(*exit), c.code) << c.script;
    EXPECT_EQ(DescribeExit(*exit), c.text) << c.script;
  }
}

TEST(PtyTest, CloseWakesABlockedRead) {
  auto pty = StartOrDie({"sleep", "30"});
  ASSERT_TRUE(pty);
  auto reader = std::async(std::launch::async, [&] {
    char buffer[64];
    return pty->Read(buffer, sizeof buffer);
  });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
  pty->Close();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
  EXPECT_FALSE(pty->Write("x").has_value());
  pty->Kill();
  auto exit = pty->Wait();
  ASSERT_TRUE(exit.has_value());
  // The signal must be the one from Kill: had closing the terminal ended the child by a hangup,
  // the text would differ.
  EXPECT_EQ(DescribeExit(*exit), "signal: killed");
}

TEST(PtyTest, KillEndsTheWholeTreeIncludingDescendantsInNewSessions) {
  // Three descendants: one in the shell's session, one in a new session, and one in a new session
  // whose parent has exited. Neither a signal to the shell's group nor a walk down from living
  // parents would reach the last.
  auto pty = StartOrDie({"sh", "-c",
                         "sleep 300 & echo child=$!; setsid sleep 300 & echo escaped=$!; "
                         "sh -c 'setsid sleep 300 & echo orphan=$!' ; wait"});
  ASSERT_TRUE(pty);
  std::string out;
  char buffer[256];
  // Waits for the line's end as well, since a read may stop inside the number and "orphan=12"
  // could be the start of 1234.
  while (out.find("orphan=") == std::string::npos ||
         out.find('\n', out.find("orphan=")) == std::string::npos) {
    auto got = pty->Read(buffer, sizeof buffer);
    ASSERT_TRUE(got.has_value() && *got > 0) << out;
    out.append(buffer, *got);
  }
  // A missing key gives 0, which the checks below refuse before any pid is used.
  auto number_after = [&](std::string_view key) {
    auto at = out.find(key);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + key.size());
  };
  pid_t child = number_after("child=");
  pid_t escaped = number_after("escaped=");
  pid_t orphan = number_after("orphan=");  // its parent has already exited
  ASSERT_GT(child, 0) << out;
  ASSERT_GT(escaped, 0) << out;
  ASSERT_GT(orphan, 0) << out;
  pty->Kill();
  auto exit = pty->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(ExitCodeOf(*exit), -1);
  EXPECT_TRUE(ProcessGone(child));
  EXPECT_TRUE(ProcessGone(escaped));
  EXPECT_TRUE(ProcessGone(orphan));
  pty->Kill();  // after reaping: must not signal anything
}

}  // namespace
}  // namespace tarsen
