// Reference splitting, the status report of the remote job and the log list
// a refresh shows.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fellwick/image_copy_job.hpp"
#include "images/image_copy_plan.hpp"

namespace tarsen::images {
namespace {

TEST(ImageCopyRefs, SplitsRegistryPortFromTag) {
  struct Case {
    std::string in, repo, tag, registry;
  } cases[] = {
      {" /10.1.1.1:5000/app/ ", "10.1.1.1:5000/app", "", "10.1.1.1:5000"},
      {"localhost/app:1", "localhost/app", "1", "localhost"},
      {"a/b:1", "a/b", "1", ""},
      {"app:1", "app", "1", ""},
      {"reg.io/team/app:v2", "reg.io/team/app", "v2", "reg.io"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    auto [repo, tag] = splitImageName(c.in);
    EXPECT_EQ(repo, c.repo) << c.in;
    EXPECT_EQ(tag, c.tag) << c.in;
    // In these rows the first path part counts as a registry when it has a dot or a port or is
    // "localhost"; "a" in "a/b" does not.
    EXPECT_EQ(imageRegistryFromRef(repo), c.registry) << c.in;
  }
  // Drops registry, path and tag and keeps the last path part.
  EXPECT_EQ(imageModelName("10.1.1.1:5000/team/app:1.0"), "app");
  // A tag already in the reference wins over the separate one, which is used, trimmed, only when
  // there is none.
  EXPECT_EQ(imageRef("reg.io/app:1", "2"), "reg.io/app:1");
  EXPECT_EQ(imageRef("reg.io/app", " 2 "), "reg.io/app:2");
}

TEST(ImageCopyRefs, StatusReportMarkersAndLogList) {
  using fellwick::parseImageCopyRemoteStatus;
  // Of two status lines the later one counts. Everything after the log marker is log text, even a
  // line that looks like a status, and the blank line right after the marker is dropped.
  auto a = parseImageCopyRemoteStatus(
      "__TARSEN_COPY_STATUS__=running\n__TARSEN_COPY_STATUS__=failed\n"
      "__TARSEN_COPY_EXIT_CODE__=3\n__TARSEN_COPY_LOG_BEGIN__\r\n\nline one\n"
      "__TARSEN_COPY_STATUS__=success\n");
  EXPECT_EQ(a.status, "failed");  // the log is not scanned
  EXPECT_EQ(a.exit_code, 3);
  EXPECT_EQ(a.log, "line one\n__TARSEN_COPY_STATUS__=success\n");
  // An exit code that is not a number leaves 0, and an unknown line is ignored. Without a log
  // marker the log stays empty.
  auto b = parseImageCopyRemoteStatus("__TARSEN_COPY_EXIT_CODE__=abc\nnoise");
  EXPECT_EQ(b.status, "");
  EXPECT_EQ(b.exit_code, 0);
  EXPECT_EQ(b.log, "");

  auto missing = imageCopyRemoteTaskLogs(7, "missing", 1, "", "");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].line, "Remote copy status: missing, exit code: 1");
  EXPECT_EQ(missing[1].line, "Remote log is empty.");
  // An empty status is shown as running, without an exit code here. Leading spaces survive, while
  // the carriage return and the blank line go.
  auto running = imageCopyRemoteTaskLogs(7, "", 0, "  a\r\n\n", "err\n");
  ASSERT_EQ(running.size(), 3u);
  EXPECT_EQ(running[0].line, "Remote copy status: running");
  EXPECT_EQ(running[1].line, "  a");
  EXPECT_EQ(running[1].stream, "stdout");
  EXPECT_EQ(running[2].stream, "stderr");
  EXPECT_EQ(running[2].seq, 3);
}

TEST(ImageCopyRefs, QuotesValuesForTheJobScript) {
  EXPECT_EQ(fellwick::shellQuoteAlways(""), "''");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds the quote
  // in double quotes and opens again.
  EXPECT_EQ(fellwick::shellQuoteAlways("it's"), "'it'\"'\"'s'");
  // Spaces and slashes around the id are stripped, so they cannot change the directory.
  EXPECT_EQ(fellwick::imageCopyRemoteTaskDir(" /42/ "), "/tmp/sk-tarsen/42");
}

// What a start that did not succeed reports: its own error, never ssh's
// notice that it recorded a host key, and the start limit when it ran past.
TEST(ImageCopyStartMessage, NamesTheRealCause) {
  const std::string notice =
      "Warning: Permanently added '[127.0.0.2]:22022' (ED25519) to the list of known hosts.";
  const Error timed_out{std::string(runner::kTerminalTimedOut), ErrorKind::deadline};
  const Error exit255{"exit status 255", ErrorKind::other};
  struct Case {
    std::string what;
    runner::TerminalStepResult run;
    std::string want;
  };
  // The rows fix an order of preference: a timeout hides all output, then comes stderr without the
  // notice, then stdout, and last the run's own error.
  const Case cases[] = {
      {"past the limit after the notice",
       {"", notice + "\n", -1, timed_out},
       "terminal command timed out (the start limit is 30s)"},
      {"past the limit with output of its own",
       {"partial\n", "some text\n", -1, timed_out},
       "terminal command timed out (the start limit is 30s)"},
      {"the step's error after the notice",
       {"", notice + "\r\nERROR: /tmp/sk-tarsen is not a directory owned by root\n", 1,
        Error{"exit status 1", ErrorKind::other}},
       "ERROR: /tmp/sk-tarsen is not a directory owned by root"},
      {"ssh's own failure after the notice",
       {"", notice + "\nssh: connect to host 127.0.0.2 port 22022: Connection refused\n", 255,
        exit255},
       "ssh: connect to host 127.0.0.2 port 22022: Connection refused"},
      {"only the notice: stdout", {"started half\n", notice + "\n", 3, exit255}, "started half"},
      {"only the notice, no output: the run's error",
       {"", notice + "\n", 255, exit255},
       "exit status 255"},
      {"several lines stay together",
       {"", "first\n" + notice + "\nsecond\n", 2, exit255},
       "first\nsecond"},
  };
  for (const Case& c : cases) {
    // The limit passed here appears in the timeout message, so 30 seconds must read "30s".
    EXPECT_EQ(imageCopyStartMessage(c.run, std::chrono::seconds{30}), c.want) << c.what;
  }
  EXPECT_TRUE(sshHostKeyNotice(notice));
  // Starting with "Warning:" is not enough to be dropped; a changed host key must stay visible.
  EXPECT_FALSE(sshHostKeyNotice("Warning: remote host identification has changed!"));
}

}  // namespace
}  // namespace tarsen::images
