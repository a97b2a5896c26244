/*
 * Checks how a Client turns commands and script templates into text and Steps. Common keys such as
 * the quoted cluster name are merged with operation data, rendered into a stored script or its
 * fallback, and wrapped as a local step or as an ssh step when a maintenance host is set. The
 * tests compare the built args, env, dir, secrets and redacted text as strings. Only the
 * broken-template test runs a result, through runLocal, because its exit status and stderr matter.
 */
#include "fellwick/scripts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fellwick/command.hpp"
#include "fellwick/remote_guard.hpp"
#include "platform/process.hpp"

namespace tarsen::fellwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Status starts at -1, so a process that never started cannot be mistaken for one that exited with
// 0 or 2.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Copies args, env, input and dir from the step, then runs it on this machine. A failed start is
// recorded as a test failure but does not stop the caller, which gets status -1 and whatever
// output was collected.
Ran runLocal(const Step& st) {
  Ran r;
  ProcessOptions opts;
  opts.args = st.args;
  opts.env = st.env;
  opts.input = st.input;
  opts.dir = st.dir;
  // Chunks are appended as they arrive, so newlines survive and a test can compare the output
  // exactly, including its last "\n".
  opts.out.chunk = [&](std::string_view b) { r.out.append(b); };
  opts.err.chunk = [&](std::string_view b) { r.err.append(b); };
  Result<ProcessExit> exit = RunProcess(opts);
  EXPECT_TRUE(exit.has_value()) << (exit ? "" : exit.error().message);
  if (exit) r.status = exit->status;
  return r;
}

// The shared client with a maintenance host. Its blanks and trailing slash are deliberate input:
// the tests below expect them to be cleaned in some keys and kept in others.
Client remoteClient() {
  Client c = New("/etc/fellwick", "prod");
  // Filled in place: a designated-initializer temporary here trips a false
  // -Wmaybe-uninitialized in g++ 12 (Release).
  c.maintenance.emplace();
  c.maintenance->host = " 10.0.0.2 ";
  c.maintenance->ssh.user = "ops";
  c.maintenance->ssh.private_key_path = "/k";
  // The trailing slash stays in RemoteInstallerDirRaw but must not double up in FellwickDir, which
  // is "/opt/tarsen/installer/fellwick".
  c.maintenance->installer_dir = "/opt/tarsen/installer/";
  return c;
}

// With maintenance, FellwickDir is the directory on the remote node and ComponentFellwickDir the
// local one. Without it, FellwickDir is the local directory too.
TEST(ScriptDataTest, CommonKeysWithAndWithoutMaintenance) {
  ScriptData d = remoteClient().commonScriptData();
  EXPECT_EQ(d["ClusterName"], "prod");
  EXPECT_EQ(d["FellwickDir"], "/opt/tarsen/installer/fellwick");
  EXPECT_EQ(d["ComponentFellwickDir"], "/etc/fellwick");
  EXPECT_EQ(d["RemoteInstallerDirRaw"], "/opt/tarsen/installer/");
  EXPECT_EQ(d["RemoteInstallerParent"], "/opt/tarsen");
  EXPECT_EQ(d["MaintenanceHost"], "10.0.0.2");
  EXPECT_EQ(d["MaintenanceSSHUser"], "ops");

  // Blanks in the directory and name show the difference between the key pairs: the plain key is
  // quoted as one shell word, the Raw key holds the text unchanged.
  Client local = New("/srv/my tools", "a b");
  d = local.commonScriptData();
  EXPECT_EQ(d["ClusterName"], "'a b'");
  EXPECT_EQ(d["ClusterNameRaw"], "a b");
  EXPECT_EQ(d["FellwickDir"], "'/srv/my tools'");
  EXPECT_EQ(d["ComponentFellwickDirRaw"], "/srv/my tools");
  // An empty host still renders as '' so that it remains a word of its own in a shell command,
  // while the ssh user falls back to root.
  EXPECT_EQ(d["MaintenanceHost"], "''");
  EXPECT_EQ(d["MaintenanceSSHUser"], "root");
}

// Trailing slashes are ignored before the last part is cut off, so "/opt/tarsen/installer/" gives
// "/opt/tarsen". A path with no parent left, such as "installer" or "///", gives the default
// "/opt/tarsen".
TEST(ScriptDataTest, RemoteInstallerParent) {
  EXPECT_EQ(remoteInstallerParent("/opt/tarsen/installer/"), "/opt/tarsen");
  EXPECT_EQ(remoteInstallerParent("installer"), "/opt/tarsen");
  EXPECT_EQ(remoteInstallerParent("/srv/a/b"), "/srv/a");
  EXPECT_EQ(remoteInstallerParent("///"), "/opt/tarsen");
}

TEST(ScriptDataTest, ComponentData) {
  ScriptData d = componentScriptData(
      {.name = "monitor", .db_token = "t k", .server_port = 8080, .minio_path = "/d"});
  EXPECT_EQ(d["ComponentName"], "monitor");
  EXPECT_EQ(d["DBToken"], "'t k'");
  EXPECT_EQ(d["DBTokenRaw"], "t k");
  EXPECT_EQ(d["ServerPort"], "8080");
  EXPECT_EQ(d["HAMIGPUSplit"], "0");
  EXPECT_EQ(d["MinioPathRaw"], "/d");
  // Numbers get no Raw twin, unlike the token and the path. The check uses count, since indexing a
  // standard map would add the key it asks about.
  EXPECT_EQ(d.count("ServerPortRaw"), 0u);
}

// Order of choice: a stored script that is not blank, else the fallback, else an empty result.
// Outer whitespace of the rendered text is trimmed.
TEST(RenderSystemScriptTest, StoredTextFallbackAndTrim) {
  Client c = New("/etc/fellwick", "prod");
  EXPECT_EQ(c.renderSystemScript("k", "echo {{.ClusterName}}", {}), "echo prod");
  EXPECT_EQ(c.renderSystemScript("k", "", {}), "");

  // Whitespace alone counts as no stored script, so the fallback is rendered, with {{.X}} giving
  // "fallback 1".
  Client blank = c.WithScripts({{"k", " \n\t\n"}});
  EXPECT_EQ(blank.renderSystemScript("k", "fallback {{.X}}", {{"X", "1"}}), "fallback 1");

  // An unknown key renders as nothing instead of failing. ClusterNameRaw would be "prod" from the
  // common keys, but the operation's "over" replaces it, which gives "echo over |x".
  Client stored = c.WithScripts({{"k", "\n  echo {{.ClusterNameRaw}} {{.Missing}}|{{.Op}}  \n"}});
  // Operation data wins over the common keys.
  EXPECT_EQ(stored.renderSystemScript("k", "fallback", {{"Op", "x"}, {"ClusterNameRaw", "over"}}),
            "echo over |x");
}

// A template that cannot be parsed must not fall back silently: the result is a script that prints
// the reason to stderr and exits with 2, so the step fails when it runs.
TEST(RenderSystemScriptTest, BrokenTemplateGivesFailingScript) {
  Client c = New("/etc/fellwick", "prod").WithScripts({{"test-node-ssh", "echo {{.TargetIP"}});
  std::string script = c.renderSystemScript("test-node-ssh", "fallback", {});
  EXPECT_THAT(script, StartsWith("echo 'ERROR: system script test-node-ssh template render failed: "
                                 "template: test-node-ssh:1: unclosed action' >&2\nexit 2"));
  Step st;
  st.args = {"sh", "-c", script};
  Ran r = runLocal(st);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "ERROR: system script test-node-ssh template render failed: template: "
            "test-node-ssh:1: unclosed action\n");
  EXPECT_EQ(r.out, "");
}

// The message sits in single quotes, so $bad is not expanded by the shell, and the quote in "it's"
// is written as '\'' to keep the word intact.
TEST(ScriptRenderErrorTest, QuotesTheMessage) {
  EXPECT_EQ(scriptRenderError("k", "it's $bad"),
            "echo 'ERROR: system script k template render failed: it'\\''s $bad' >&2\nexit 2");
}

TEST(PlainStepTest, LocalAndRemote) {
  Client local = New("/etc/fellwick", "c");
  Step st =
      local.step("Destroy cluster", {"./brandle", "destroy"}, {"ANSIBLE_PRIVATE_KEY_FILE=/k"});
  EXPECT_EQ(st.dir, "/etc/fellwick");
  EXPECT_THAT(st.env, ElementsAre("FELLWICK_DOCKER_EXEC_TTY=0", "ANSIBLE_PRIVATE_KEY_FILE=/k"));
  EXPECT_THAT(st.args, ElementsAre("./brandle", "destroy"));
  // The redacted text lists the assignments in another order than st.env, where the TTY setting
  // comes first.
  EXPECT_EQ(st.redacted,
            "ANSIBLE_PRIVATE_KEY_FILE=/k FELLWICK_DOCKER_EXEC_TTY=0 ./brandle destroy");

  // A maintenance host of blanks counts as none.
  Client blank = local.ForCluster("c", MaintenanceNode{.host = "   "});
  EXPECT_THAT(blank.step("x", {"./brandle", "destroy"}, {}).args,
              ElementsAre("./brandle", "destroy"));

  Step remote = remoteClient().step("Destroy cluster", {"./brandle", "destroy"}, {});
  // ssh does not carry the local directory or environment, so both move into the remote command
  // line, and stepGuard wraps the whole of it.
  EXPECT_EQ(remote.args.back(),
            stepGuard("bash -lc 'cd /opt/tarsen/installer/fellwick && FELLWICK_DOCKER_EXEC_TTY=0 "
                      "./brandle destroy'"));
  EXPECT_TRUE(remote.dir.empty());
}

// With no script stored for the key and no fallback, the command runs as it is. The empty secret
// is dropped from the list, and the password stays in args but not in the redacted text.
TEST(BrandleScriptStepTest, BlankScriptUsesPlainStepWithSecrets) {
  Client c = New("/etc/fellwick", "c");
  Step st = c.brandleScriptStep("Install cluster", "install-cluster-brandle",
                                {"./brandle", "install", "--password", "p w"}, std::nullopt, {},
                                {"p w", ""});
  EXPECT_THAT(st.args, ElementsAre("./brandle", "install", "--password", "p w"));
  EXPECT_THAT(st.secrets, ElementsAre("p w"));
  EXPECT_THAT(st.redacted, Not(HasSubstr("p w")));
}

TEST(BrandleScriptStepTest, LocalScriptGetsBrandleKeys) {
  Client c =
      New("/etc/fellwick", "c")
          .WithScripts(
              {{"install-cluster-brandle",
                "echo bin={{.BrandleBinary}} action={{.BrandleAction}} args=[{{.BrandleArgs}}]\n"
                "echo env=[{{.EnvAssignments}}] cmd=[{{.BrandleCommand}}]"}});
  // The command is split for the template: the first argument is the binary, the second the
  // action, and the rest are quoted and joined as BrandleArgs.
  Step st =
      c.brandleScriptStep("Install cluster", "install-cluster-brandle",
                          {"./brandle", "install", "--password", "s3 cr't"},
                          ScriptData{{"Extra", "x"}}, {"ANSIBLE_PRIVATE_KEY_FILE=/k"}, {"s3 cr't"});
  EXPECT_EQ(st.dir, "/etc/fellwick");
  EXPECT_THAT(st.env, ElementsAre("FELLWICK_DOCKER_EXEC_TTY=0", "ANSIBLE_PRIVATE_KEY_FILE=/k"));
  ASSERT_EQ(st.args.size(), 3u);
  EXPECT_EQ(st.args[2],
            "echo bin=./brandle action=install args=[--password 's3 cr'\\''t']\n"
            "echo env=[FELLWICK_DOCKER_EXEC_TTY=0 ANSIBLE_PRIVATE_KEY_FILE=/k] "
            "cmd=[./brandle install --password 's3 cr'\\''t']");
  EXPECT_THAT(st.secrets, ElementsAre("s3 cr't"));
  EXPECT_THAT(st.redacted, HasSubstr("******"));
  // Quoting turns the secret s3 cr't into 's3 cr'\''t', so masking the raw form alone would leave
  // it readable. Both spellings are looked for.
  EXPECT_THAT(st.redacted, Not(HasSubstr("cr'")));
  EXPECT_THAT(st.redacted, Not(HasSubstr("s3 cr")));

  // One argument: only the binary; two: the action and empty remaining args.
  Client k = New("/d", "c").WithScripts(
      {{"destroy-cluster-brandle", "[{{.BrandleBinary}}|{{.BrandleAction}}|{{.BrandleArgs}}]"}});
  EXPECT_EQ(k.brandleScriptStep("x", "destroy-cluster-brandle", {"./brandle"}, {}, {}, {}).args[2],
            "[./brandle||]");
  EXPECT_EQ(
      k.brandleScriptStep("x", "destroy-cluster-brandle", {"./brandle", "destroy"}, {}, {}, {})
          .args[2],
      "[./brandle|destroy|]");
}

TEST(BrandleScriptStepTest, RemoteScriptRunsThroughRemoteStep) {
  Client c = remoteClient().WithScripts(
      {{"delete-nodes-brandle", "cd {{.FellwickDir}} && {{.EnvAssignments}} {{.BrandleCommand}}"}});
  Step st =
      c.brandleScriptStep("Delete nodes", "delete-nodes-brandle",
                          {"./brandle", "del", "--masters", "10.0.0.7"}, {}, {}, {"node-pass"});
  // Passing the assignments in st.env as well would only set them for the local ssh process, not
  // for the remote command.
  EXPECT_TRUE(st.env.empty());  // the script carries the environment itself
  EXPECT_EQ(st.args[0], "ssh");
  EXPECT_EQ(st.args.back(),
            stepGuard("bash -lc 'cd /opt/tarsen/installer/fellwick && FELLWICK_DOCKER_EXEC_TTY=0 "
                      "./brandle del --masters 10.0.0.7'"));
  EXPECT_THAT(st.secrets, ElementsAre("node-pass"));
}

}  // namespace
}  // namespace tarsen::fellwick
