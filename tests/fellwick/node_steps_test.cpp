/*
 * Checks the steps aimed at a single node, which pass from the local shell through the maintenance
 * node to the target, or stop earlier when no further hop is needed. Passwords are expected as
 * lines of the step's input, in the order the hops read them, and must stay out of the display
 * text. The last test alone runs something: the wrapper around a node probe.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "fellwick/steps.hpp"
#include "step_run.hpp"

namespace tarsen::fellwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::remoteCommand;

// The spaces around the host are deliberate: the terminal test needs them to show that a node's
// address is matched with the maintenance host after trimming both.
Client withMaintenance() {
  Client c = New("/etc/fellwick", "c1");
  c.maintenance = MaintenanceNode{.host = " 10.0.0.5 ", .ssh = {.user = "root"}};
  return c;
}

// Sudo and its password are set on every node, so a test can tell whether a step really uses them.
// An empty login password means none is sent.
NodeTarget node(std::string ip, std::string password = "") {
  NodeTarget t;
  t.ip = std::move(ip);
  t.ssh = {.user = "ops", .password = std::move(password), .sudo = true, .sudo_password = "s-pw"};
  return t;
}

TEST(NodeSteps, CheckNodesSkipsBlankAddressesAndCapturesTwoMiB) {
  std::vector<Step> steps =
      withMaintenance().CheckNodes({node(" 10.0.0.8"), node("  "), node("10.0.0.7", "n-pw")});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].name, "Check node  10.0.0.8");
  // Trimming only decides whether an address is blank; the name and the capture key keep it as
  // given, leading space included.
  EXPECT_EQ(steps[0].capture_key, "node-check: 10.0.0.8");
  EXPECT_EQ(steps[1].capture_key, "node-check:10.0.0.7");
  // 2 * 1024 * 1024 bytes.
  EXPECT_EQ(steps[1].capture_limit, 2097152);
  const std::string cmd = remoteCommand(steps[1]);
  // The node's password is the pipe's first line, ahead of the probe.
  EXPECT_THAT(cmd, HasSubstr("printf '%s\\n' \"$tarsen_secret_line\"; tarsen_secret_line=; cat "
                             "<<'TARSEN_TARGET_STDIN'"));
  EXPECT_THAT(cmd, Not(HasSubstr("n-pw")));
  EXPECT_EQ(steps[1].input, "n-pw\n");
  EXPECT_THAT(cmd, HasSubstr("bash -s <<'TARSEN_NODE_PROBE'"));
  // The probe runs as the node login: no sudo toward the node.
  EXPECT_THAT(cmd, Not(HasSubstr("sudo")));
  EXPECT_THAT(steps[1].redacted, Not(HasSubstr("n-pw")));
  // The node's sudo password is not listed, because the probe never uses it.
  EXPECT_THAT(steps[1].secrets, ElementsAre("n-pw"));
}

// Each hop's guard runs the same long script; the stored command shows it by
// name, at every depth of quoting, so that the steps' own words stay readable.
TEST(NodeSteps, DisplayTextNamesTheGuardsInsteadOfTheirScript) {
  Client c = withMaintenance();
  // Sudo for a login other than root adds a root hop on the maintenance node, which nests the
  // guards one level deeper in quoting.
  c.maintenance->ssh.sudo = true;
  c.maintenance->ssh.user = "ops";
  std::vector<Step> cleanup = c.CleanupNodeContainerEnvironment(node("10.0.0.7", "n-pw"));
  ASSERT_EQ(cleanup.size(), 1u);
  const std::string& shown = cleanup[0].redacted;
  EXPECT_THAT(shown, HasSubstr("<tarsen-guard> tarsen-guard"));
  EXPECT_THAT(shown, Not(HasSubstr("tarsen_end")));
  EXPECT_THAT(shown, Not(HasSubstr("/proc/")));
  // The arguments that really run must still hold the guard's script; only the display text is
  // shortened.
  std::string args;
  for (const auto& a : cleanup[0].args) args += a;
  EXPECT_THAT(args, HasSubstr("tarsen_end"));
}

TEST(NodeSteps, FixedScriptsGoThroughTheRootHop) {
  Client c = withMaintenance();
  EXPECT_TRUE(c.CleanupNodeContainerEnvironment(node(" ")).empty());
  std::vector<Step> cleanup = c.CleanupNodeContainerEnvironment(node("10.0.0.7", "n-pw"));
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0].name, "Clean container environment 10.0.0.7");
  EXPECT_THAT(remoteCommand(cleanup[0]), HasSubstr("sudo -A bash -lc "));
  EXPECT_THAT(remoteCommand(cleanup[0]), Not(HasSubstr("s-pw")));
  // One line for each secret in the order of use: the ssh login reads the first, sudo on the
  // target the second. Swapped, both would fail.
  EXPECT_EQ(cleanup[0].input, "n-pw\ns-pw\n");
  EXPECT_THAT(cleanup[0].secrets, ::testing::UnorderedElementsAre("n-pw", "s-pw"));
  EXPECT_THAT(cleanup[0].redacted, Not(HasSubstr("s-pw")));

  // Devices that are all blank leave nothing to repair, so no step is made. Below, the three
  // entries are trimmed, deduplicated and sorted to /dev/sdb and /dev/sdc, one to a line.
  EXPECT_TRUE(c.RepairNodeStorage(node("10.0.0.7"), {.devices = {" ", ""}}).empty());
  std::vector<Step> repair =
      c.RepairNodeStorage(node("10.0.0.7"), {.devices = {"/dev/sdc", " /dev/sdb", "/dev/sdc"}});
  ASSERT_EQ(repair.size(), 1u);
  EXPECT_EQ(repair[0].name, "Repair node storage 10.0.0.7");
  const std::string repair_cmd = remoteCommand(repair[0]);
  EXPECT_THAT(repair_cmd, HasSubstr("TARSEN_STORAGE_DEVICES="));
  EXPECT_THAT(repair_cmd, HasSubstr("/dev/sdb\n/dev/sdc"));
  EXPECT_THAT(repair_cmd, HasSubstr("TARSEN_STORAGE_REPAIR"));
}

TEST(NodeSteps, TerminalStepFormsAndBraces) {
  // The braces look like the placeholders of a stored script, yet they belong to docker and must
  // reach the shell unrendered.
  const std::string cmd = "docker ps --format '{{.Names}}'";
  Client local = New("/etc/fellwick", "c1");
  // With no maintenance node the command runs on this machine, whatever address the node has; the
  // address only goes into the name.
  Step l = local.TerminalStep(node(" 10.0.0.7 "), cmd);
  EXPECT_EQ(l.name, "Terminal 10.0.0.7");
  EXPECT_THAT(l.args, ElementsAre("bash", "-lc", cmd));
  EXPECT_EQ(l.redacted, "bash -lc " + shellQuote(cmd));

  Client c = withMaintenance();
  // This is the maintenance node itself once trimmed, so the command runs there directly, without
  // a second ssh.
  Step self = c.TerminalStep(node(" 10.0.0.5"), cmd);
  EXPECT_EQ(remoteCommand(self), cmd);
  Step other = c.TerminalStep(node("10.0.0.7", "n-pw"), cmd);
  EXPECT_THAT(remoteCommand(other), HasSubstr("TARSEN_TARGET_SSH_PASSWORD="));
  EXPECT_THAT(other.redacted, Not(HasSubstr("n-pw")));
  EXPECT_THAT(other.secrets, ElementsAre("n-pw"));

  EXPECT_THAT(local.TerminalSessionStep(node("10.0.0.7")).args, ElementsAre("bash", "-l"));
  Step session_self = c.TerminalSessionStep(node("10.0.0.5 "));
  // The login shell runs under the terminal guard.
  EXPECT_EQ(session_self.args.back(), terminalGuard());
  EXPECT_EQ(session_self.args[session_self.args.size() - 2], "root@ 10.0.0.5 ");
  // The doubled option forces a terminal even when the local input is not one; the second hop
  // below needs it again for its own ssh.
  EXPECT_EQ(session_self.args[1], "-tt");
  Step session = c.TerminalSessionStep(node("10.0.0.7"));
  EXPECT_THAT(session.args.back(), HasSubstr("ssh -tt"));
}

TEST(NodeSteps, StoredProbeThatFailsStillYieldsTheFallbackLine) {
  // With a stored probe that exits 3, the wrapper itself prints the line.
  const std::string wrapped = nodeProbeInvocation("exit 3");
  auto r = testing::runBash(wrapped);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\"probe_error\":\"node environment probe exited with status 3\""));
}

}  // namespace
}  // namespace tarsen::fellwick
