// Steps built by the command forms, run for real against the ssh rig's hosts:
// host 1 (127.0.0.2) is the maintenance node, host 2 (127.0.0.3) a target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fellwick/command.hpp"
#include "fellwick/scripts.hpp"
#include "ssh_rig.hpp"
#include "temp_dir.hpp"

namespace tarsen::fellwick {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RigRun;

class RemoteStepRigTest : public testing::SshRigTest<2> {
 protected:
  SSHOptions keyLogin(std::string user, bool sudo = false) {
    return SSHOptions{.user = std::move(user),
                      .port = rig().port(),
                      .private_key_path = rig().clientKeyPath(),
                      .sudo = sudo};
  }
  SSHOptions passwordLogin(bool sudo) {
    return SSHOptions{.user = rig().passwordUser(),
                      .port = rig().port(),
                      .password = rig().password(),
                      .sudo = sudo};
  }
  Client maintenanceClient(SSHOptions ssh) {
    Client c = New("/etc/fellwick", "rig");
    c.maintenance = MaintenanceNode{.host = rig().address(1), .ssh = std::move(ssh)};
    return c;
  }
  RigRun run(const Step& st, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = st.env;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return rig().runClient(st.args, env, st.dir, std::chrono::seconds(60), st.input);
  }
  // No form of `secret` in the step's display text.
  void expectMasked(const Step& st, const std::string& secret) {
    EXPECT_THAT(st.redacted, Not(HasSubstr(secret)));
    EXPECT_THAT(st.redacted, Not(HasSubstr(shellQuote(secret))));
    std::string once;
    for (char c : secret) once += c == '\'' ? std::string("'\\''") : std::string(1, c);
    EXPECT_THAT(st.redacted, Not(HasSubstr(once)));
  }
};

TEST_F(RemoteStepRigTest, KeyLoginAsRoot) {
  Step st = maintenanceClient(keyLogin("root")).remoteStep("Who", "id -un; echo \"$0\"");
  RigRun r = run(st);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "root\nbash\n");
}

TEST_F(RemoteStepRigTest, RootByPasswordThroughAskpass) {
  SSHOptions ssh{.port = rig().port(), .password = rig().rootPassword()};
  Step st = maintenanceClient(ssh).remoteStep("Who", "id -un");
  RigRun r = run(st);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "root\n");
  expectMasked(st, rig().rootPassword());
}

TEST_F(RemoteStepRigTest, PasswordUserThroughAskpassAndSudoWithPassword) {
  testing::TempDir tmp;
  Step st = maintenanceClient(passwordLogin(true)).remoteStep("Who", "id -u; echo $SUDO_USER");
  EXPECT_THAT(st.args[2], HasSubstr("sudo -A"));
  RigRun r = run(st, {"TMPDIR=" + tmp.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\n" + rig().passwordUser() + "\n");
  // The password never shows in the display text, and the askpass file is gone.
  expectMasked(st, rig().password());
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(RemoteStepRigTest, PasswordUserWithoutSudoRunsAsItself) {
  Step st = maintenanceClient(passwordLogin(false)).remoteStep("Who", "id -un");
  RigRun r = run(st);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, rig().passwordUser() + "\n");
}

TEST_F(RemoteStepRigTest, KeyUserWithPasswordlessSudo) {
  Step st = maintenanceClient(keyLogin(rig().keyUser(), true)).remoteStep("Who", "id -u");
  EXPECT_THAT(st.args.back(), HasSubstr("sudo -n bash -lc"));
  RigRun r = run(st);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\n");
}

TEST_F(RemoteStepRigTest, SudoWithoutPasswordFailsWhereOneIsNeeded) {
  // The password user's sudo asks for a password; "sudo -n" fails at once.
  SSHOptions ssh = keyLogin(rig().passwordUser(), true);
  ASSERT_TRUE(rig()
                  .runOnHost(1,
                             "mkdir -p /home/tarsen-pw/.ssh && cp /root/.ssh/authorized_keys "
                             "/home/tarsen-pw/.ssh/ && chown -R tarsen-pw: /home/tarsen-pw/.ssh")
                  .status == 0);
  RigRun r = run(maintenanceClient(ssh).remoteStep("Who", "id -u"));
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("password is required"));
}

TEST_F(RemoteStepRigTest, WrongPasswordFailsAfterOnePrompt) {
  SSHOptions ssh = passwordLogin(false);
  ssh.password = "wrong";
  auto start = std::chrono::steady_clock::now();
  RigRun r = run(maintenanceClient(ssh).remoteStep("Who", "id -u"));
  EXPECT_EQ(r.status, 255);
  EXPECT_THAT(r.err, HasSubstr("Permission denied"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(RemoteStepRigTest, SecondHopToTargetWithPasswordAndSudo) {
  ASSERT_EQ(rig().runOnHost(2, "echo target-node > /opt/rig-marker").status, 0);
  Client c = maintenanceClient(passwordLogin(true));
  SSHOptions node = passwordLogin(true);
  Step st = c.nodeHopStep("Hop", node, rig().address(2), "id -u; cat /opt/rig-marker", true);
  RigRun r = run(st);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\ntarget-node\n");
  expectMasked(st, rig().password());
  // The first host records the second's key in its own known_hosts only.
  RigRun kh = rig().runOnHost(1, "ssh-keygen -F '[" + rig().address(2) + "]:" +
                                     std::to_string(rig().port()) + "' -f /root/.ssh/known_hosts");
  EXPECT_EQ(kh.status, 0) << kh.out << kh.err;
}

TEST_F(RemoteStepRigTest, TerminalStepRunsCommandOnTty) {
  Step st = maintenanceClient(passwordLogin(false)).remoteTerminalStep("Terminal", "tty");
  RigRun r = run(st);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("/dev/pts/"));
}

TEST_F(RemoteStepRigTest, ChangedHostKeyIsRefused) {
  const bool had_real = std::filesystem::exists("/root/.ssh/known_hosts");
  const auto real_size = had_real ? std::filesystem::file_size("/root/.ssh/known_hosts") : 0;
  Step st = maintenanceClient(keyLogin("root")).remoteStep("Who", "true");
  RigRun first = run(st);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(rig().restartHost(1, true).has_value());
  RigRun second = run(st);
  EXPECT_EQ(second.status, 255);
  EXPECT_THAT(second.err, HasSubstr("REMOTE HOST IDENTIFICATION HAS CHANGED"));
  // The key went to the rig's known_hosts, never the real user's.
  EXPECT_GT(std::filesystem::file_size(rig().knownHostsPath()), 0u);
  EXPECT_EQ(std::filesystem::exists("/root/.ssh/known_hosts"), had_real);
  if (had_real) {
    EXPECT_EQ(std::filesystem::file_size("/root/.ssh/known_hosts"), real_size);
  }
  rig().forgetHostKeys();
  EXPECT_EQ(run(st).status, 0);
}

TEST_F(RemoteStepRigTest, BrandleStepsReachTheStandIn) {
  const std::string tool = "/opt/tarsen/installer/fellwick/brandle";
  ASSERT_TRUE(rig().standIn(1, tool, 3).has_value());
  Client c = maintenanceClient(passwordLogin(true));
  const std::vector<std::string> args = {"./brandle", "install", "--password", rig().password()};

  // The plain step, then the stored script that does the same.
  Step plain =
      c.brandleScriptStep("Install cluster", script_key::kInstallClusterBrandle, args, std::nullopt,
                          {"ANSIBLE_PRIVATE_KEY_FILE=/root/.ssh/id_rsa"}, {rig().password()});
  Client scripted = c.WithScripts(
      {{std::string(script_key::kInstallClusterBrandle),
        "set -e\ncd {{.FellwickDir}}\n{{.EnvAssignments}} {{.BrandleBinary}} {{.BrandleAction}} "
        "{{.BrandleArgs}}"}});
  Step script = scripted.brandleScriptStep(
      "Install cluster", script_key::kInstallClusterBrandle, args, std::nullopt,
      {"ANSIBLE_PRIVATE_KEY_FILE=/root/.ssh/id_rsa"}, {rig().password()});
  for (const Step* st : {&plain, &script}) {
    RigRun r = run(*st);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_THAT(r.out, HasSubstr("stand-in brandle called with: install --password"));
    expectMasked(*st, rig().password());
  }
  std::vector<testing::SshRig::Call> calls = rig().calls(1);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.program, "brandle");
    EXPECT_THAT(call.args, ::testing::ElementsAre("install", "--password", rig().password()));
    EXPECT_EQ(call.cwd, "/opt/tarsen/installer/fellwick");
    EXPECT_EQ(call.env.at("FELLWICK_DOCKER_EXEC_TTY"), "0");
    EXPECT_EQ(call.env.at("ANSIBLE_PRIVATE_KEY_FILE"), "/root/.ssh/id_rsa");
    EXPECT_EQ(call.user, "root");
  }
  // Host 2 has its own /opt: the stand-in is not there.
  EXPECT_NE(rig().runOnHost(2, "test -e " + tool).status, 0);
}

// The upload receiver unpacks a tar stream as root through "sudo -A" with
// the password user's sudo password, read from the askpass file it writes.
TEST_F(RemoteStepRigTest, UntarReceiverUnpacksThroughSudoAskpass) {
  testing::TempDir src;
  std::filesystem::create_directories(src.path() + "/fellwick");
  src.write("fellwick/brandle", "#!/bin/sh\n");
  SSHOptions ssh = passwordLogin(true);
  SecretCommand receiver = remoteUntarCommand("/opt/tarsen/installer", ssh);
  std::vector<std::string> ssh_args = appendSSHClientArgs({"ssh"}, ssh, true);
  ssh_args = appendSSHTarget(ssh_args, ssh, rig().address(1));
  ssh_args.push_back("bash -lc " + shellQuote(receiver.command));
  // The local askpass reads the login password first, the receiver the sudo
  // password next; the archive follows.
  std::string transfer = "{ cat; tar -C " + shellQuote(src.path()) + " -cf - .; } | sh -c " +
                         shellQuote(sshAskpassScript(kSSHPasswordEnv, ssh_args, kLocalHostLabel));
  ASSERT_THAT(receiver.input, ::testing::ElementsAre(rig().password()));
  // Only the receiver's own askpass file counts: the suite's host keeps what
  // earlier tests left in its /tmp.
  const std::string askpass_files = "ls -a /tmp | grep tarsen-sudo-askpass || true";
  const RigRun before = rig().runOnHost(1, askpass_files);
  ASSERT_EQ(before.status, 0) << before.err;
  RigRun r = rig().runClient({"sh", "-c", transfer}, {}, "", std::chrono::seconds(60),
                             secretInput({rig().password(), rig().password()}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rig().runOnHost(1, "stat -c %U /opt/tarsen/installer/fellwick/brandle").out, "root\n");
  EXPECT_EQ(rig().runOnHost(1, askpass_files).out, before.out) << "the askpass file was left";
}

}  // namespace
}  // namespace tarsen::fellwick
