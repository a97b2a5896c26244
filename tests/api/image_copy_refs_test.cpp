// Reference splitting, the status report of the remote job and the log list
// a refresh shows.
#include <gtest/gtest.h>

#include <string>

#include "api/image_copy.hpp"
#include "fellwick/image_copy_job.hpp"

namespace tarsen::api {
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
    EXPECT_EQ(imageRegistryFromRef(repo), c.registry) << c.in;
  }
  EXPECT_EQ(imageModelName("10.1.1.1:5000/team/app:1.0"), "app");
  // A tag already in the name wins over the argument.
  EXPECT_EQ(imageRef("reg.io/app:1", "2"), "reg.io/app:1");
  EXPECT_EQ(imageRef("reg.io/app", " 2 "), "reg.io/app:2");
}

// The last status before the log marker wins, so "running" then "failed" gives "failed". An
// unreadable exit code stays 0, and text outside the log is dropped.
TEST(ImageCopyRefs, StatusReportMarkersAndLogList) {
  using fellwick::parseImageCopyRemoteStatus;
  auto a = parseImageCopyRemoteStatus(
      "__TARSEN_COPY_STATUS__=running\n__TARSEN_COPY_STATUS__=failed\n"
      "__TARSEN_COPY_EXIT_CODE__=3\n__TARSEN_COPY_LOG_BEGIN__\r\n\nline one\n"
      "__TARSEN_COPY_STATUS__=success\n");
  EXPECT_EQ(a.status, "failed");  // the log is not scanned
  EXPECT_EQ(a.exit_code, 3);
  EXPECT_EQ(a.log, "line one\n__TARSEN_COPY_STATUS__=success\n");
  auto b = parseImageCopyRemoteStatus("__TARSEN_COPY_EXIT_CODE__=abc\nnoise");
  EXPECT_EQ(b.status, "");
  EXPECT_EQ(b.exit_code, 0);
  EXPECT_EQ(b.log, "");

  // The first entry sums up the status, and an empty status reads as running. Blank lines are
  // dropped, indentation is kept, and seq runs on across both streams.
  auto missing = imageCopyRemoteTaskLogs(7, "missing", 1, "", "");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].line, "Remote copy status: missing, exit code: 1");
  EXPECT_EQ(missing[1].line, "Remote log is empty.");
  auto running = imageCopyRemoteTaskLogs(7, "", 0, "  a\r\n\n", "err\n");
  ASSERT_EQ(running.size(), 3u);
  EXPECT_EQ(running[0].line, "Remote copy status: running");
  EXPECT_EQ(running[1].line, "  a");
  EXPECT_EQ(running[1].stream, "stdout");
  EXPECT_EQ(running[2].stream, "stderr");
  EXPECT_EQ(running[2].seq, 3);
}

// A single quote closes the string, is added in double quotes, and reopens it.
TEST(ImageCopyRefs, QuotesValuesForTheJobScript) {
  EXPECT_EQ(fellwick::jobShellQuote(""), "''");
  EXPECT_EQ(fellwick::jobShellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(fellwick::imageCopyRemoteTaskDir(" /42/ "), "/tmp/sk-tarsen/42");
}

}  // namespace
}  // namespace tarsen::api
