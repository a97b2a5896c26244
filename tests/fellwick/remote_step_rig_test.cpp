// Steps built by the command forms, run for real against the ssh rig's hosts:
// host 1 (127.0.0.2) is the maintenance node, host 2 (127.0.0.3) a target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "arg_sampler.hpp"
#include "fellwick/command.hpp"
#include "fellwick/remote_guard.hpp"
#include "fellwick/scripts.hpp"
#include "load_scale.hpp"
#include "processes.hpp"
#include "sockets.hpp"
#include "ssh_rig.hpp"
#include "temp_dir.hpp"

namespace tarsen::fellwick {
namespace {

using namespace std::chrono_literals;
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
  // Host n's processes whose arguments hold `needle`, as "pid: arguments".
  std::vector<std::string> processesWith(int n, const std::string& needle) {
    std::vector<std::string> out;
    for (pid_t p : rig().hostProcesses(n)) {
      if (testing::ProcessGone(p, 0ms)) continue;
      const std::string args = testing::ProcessArguments(std::to_string(p));
      if (args.find(needle) != std::string::npos) out.push_back(std::to_string(p) + ": " + args);
    }
    return out;
  }
  // Waits until no host runs a process whose arguments hold `needle`; what is
  // left at `within`.
  std::vector<std::string> leftAfter(const std::string& needle, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      std::vector<std::string> left;
      for (int n = 1; n <= rig().hosts(); ++n) {
        for (std::string& p : processesWith(n, needle)) left.push_back(std::move(p));
      }
      if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
      std::this_thread::sleep_for(100ms);
    }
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
  EXPECT_THAT(st.args.back(), HasSubstr("sudo -n " + stepGuard("bash -lc")));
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::ScaledByLoad(20s));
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

// The local ssh is killed as a run's deadline kills it (the task deadline, a
// one-shot command's time limit and a stop end a step the same way); the
// remote guards then end the step on every host it reached, a nohup job and
// sudo's root processes included, and the shells' traps remove their askpass
// files.
TEST_F(RemoteStepRigTest, RemoteWorkEndsWhenTheLocalSshIsKilled) {
  Client sudo_pw = maintenanceClient(passwordLogin(true));
  Client root_key = maintenanceClient(keyLogin("root"));
  const NodeTarget node{.ip = rig().address(2), .ssh = passwordLogin(false)};
  // What the step runs on its last host, for a marker of its own; deaf work
  // ignores HUP and TERM (its sleeps inherit that), so that only the
  // guard's last resort, KILL, ends it.
  auto work = [](const std::string& marker, bool deaf) {
    return std::string(deaf ? "trap '' HUP TERM; " : "") + "touch /tmp/rig-started-" + marker +
           "; nohup sleep " + marker + " >/dev/null 2>&1 & sleep " + marker;
  };
  struct Case {
    const char* how;
    std::string marker;
    int last_host;
    std::function<Step(const std::string&)> step;
    bool deaf = false;
  };
  const Case cases[] = {
      {"root through sudo with a password", "3101", 1,
       [&](const std::string& w) { return sudo_pw.remoteStep("Long", w); }},
      {"root by key, no sudo", "3102", 1,
       [&](const std::string& w) { return root_key.remoteStep("Long", w); }},
      {"two hops, sudo with a password on both", "3103", 2,
       [&](const std::string& w) {
         return sudo_pw.nodeHopStep("Long", passwordLogin(true), rig().address(2), w, true);
       }},
      {"one-shot command through the maintenance node", "3104", 2,
       [&](const std::string& w) { return sudo_pw.TerminalStep(node, w); }},
      {"work deaf to HUP and TERM, two hops", "3105", 2,
       [&](const std::string& w) {
         return sudo_pw.nodeHopStep("Long", passwordLogin(true), rig().address(2), w, true);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const Step st = c.step(work(c.marker, c.deaf));
    // The killed local shell's askpass file is not the hosts' concern here.
    testing::TempDir local_tmp;
    std::vector<std::string> env = st.env;
    env.push_back("TMPDIR=" + local_tmp.path());
    // Killed once its work runs on its last host, however long the hops
    // took on a crowded machine.
    std::stop_source kill;
    RigRun r;
    std::thread client(
        [&] { r = rig().runClient(st.args, env, st.dir, 120s, st.input, kill.get_token()); });
    const bool reached = testing::WaitUntil(
        [&] {
          return rig().runOnHost(c.last_host, "test -e /tmp/rig-started-" + c.marker).status == 0;
        },
        90s);
    kill.request_stop();
    client.join();
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(reached) << "the step never ran: " << r.err;
    EXPECT_EQ(r.status, -1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("(rig: stopped)"));
    EXPECT_THAT(leftAfter("sleep " + c.marker, 10s), ::testing::IsEmpty());
    std::printf("%s: remote work gone %lld ms after the local ssh was killed\n", c.how,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - killed_at)
                                           .count()));
    for (int n = 1; n <= 2; ++n) {
      // What the host itself wrote to its /tmp (beneath it shows this
      // machine's, where other tests come and go).
      const std::string own = rig().dir() + "/hosts/" + std::to_string(n) + "/upper/_tmp";
      for (const auto& e : std::filesystem::directory_iterator(own)) {
        EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("askpass"))) << "host " << n;
      }
    }
  }
}

// A stash whose keeper is gone goes with the next remote step of any kind to
// its host; one whose keeper still runs stays for its relay.
TEST_F(RemoteStepRigTest, StashesWithoutTheirKeeperGoWithTheNextStep) {
  RigRun live = rig().runOnHost(1, "sleep 60 >/dev/null 2>&1 & echo $!");
  ASSERT_EQ(live.status, 0) << live.err;
  const std::string live_pid = live.out.substr(0, live.out.find('\n'));
  const std::string prefix = "/tmp/" + std::string(kTerminalStashPrefix) + ".";
  // The kernel never hands out a pid as high as its largest pid limit.
  const std::string dead = prefix + "4194304.Ab3dE5gH7j";
  const std::string kept = prefix + live_pid + ".Zy9xW8vU7t";
  RigRun made =
      rig().runOnHost(1, "set -e; for d in " + dead + " " + kept + "; do install -d -m 700 -o " +
                             rig().passwordUser() + " $d; echo pw >$d/secret; done");
  ASSERT_EQ(made.status, 0) << made.err;
  for (const Client& c :
       {maintenanceClient(passwordLogin(true)), maintenanceClient(keyLogin("root"))}) {
    RigRun r = run(c.remoteStep("Who", "true"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig().runOnHost(1, "ls -d " + prefix + "* 2>/dev/null").out, kept + "\n");
  }
  rig().runOnHost(1, "kill " + live_pid + "; rm -rf " + kept);
}

// A keeper whose session is already gone when it first looks (the terminal
// closed as it started) removes its stash, password and all, at once: no
// relay can come for it any more.
TEST_F(RemoteStepRigTest, AKeeperWhoseSessionIsGoneRemovesItsStashAtOnce) {
  RigRun placed = rig().runOnHost(1, "cat >/tmp/rig-keeper.sh <<'TARSEN_RIG_KEEPER'\n" +
                                         terminalStashKeeper() + "\nTARSEN_RIG_KEEPER\n");
  ASSERT_EQ(placed.status, 0) << placed.err;
  // The keeper's session leader ends before the keeper reads its line.
  RigRun r = rig().runOnHost(
      1,
      "set -e; rm -f /tmp/rig-keeper.in /tmp/rig-keeper.out; mkfifo /tmp/rig-keeper.in; "
      "setsid sh -c 'sh /tmp/rig-keeper.sh </tmp/rig-keeper.in >/tmp/rig-keeper.out 2>/dev/null "
      "& exit 0'; sleep 0.5; echo keeper-canary >/tmp/rig-keeper.in; "
      "for i in $(seq 100); do [ -s /tmp/rig-keeper.out ] && break; sleep 0.1; done; "
      "cat /tmp/rig-keeper.out");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stash = r.out.substr(0, r.out.find('\n'));
  ASSERT_THAT(stash, ::testing::StartsWith("/tmp/" + std::string(kTerminalStashPrefix) + "."));
  const auto gone = [&] { return rig().runOnHost(1, "test -e " + stash).status != 0; };
  EXPECT_TRUE(testing::WaitUntil(gone, testing::ScaledByLoad(5s)))
      << rig().runOnHost(1, "ls -la " + stash).out;
  rig().runOnHost(1,
                  "rm -rf " + stash + " /tmp/rig-keeper.sh /tmp/rig-keeper.in /tmp/rig-keeper.out");
}

// A step whose session is already gone when its guard first looks (killed
// at a short limit while the host was still starting the guard) is ended at
// once rather than left to run.
TEST_F(RemoteStepRigTest, AStepWhoseSessionIsGoneBeforeItsGuardLooksIsEnded) {
  RigRun placed = rig().runOnHost(
      1, "cat >/tmp/rig-guarded.sh <<'TARSEN_RIG_GUARDED'\n" +
             stepGuard("sh -c " + shellQuote("touch /tmp/rig-started-3106; sleep 3106")) +
             "\nTARSEN_RIG_GUARDED\n");
  ASSERT_EQ(placed.status, 0) << placed.err;
  // The guard's outer shell leads a session whose leader ends at once.
  RigRun r = rig().runOnHost(
      1, "setsid sh -c 'sh /tmp/rig-guarded.sh </dev/null >/dev/null 2>&1 & exit 0'");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return rig().runOnHost(1, "test -e /tmp/rig-started-3106").status == 0; }, 10s))
      << "the step never ran";
  EXPECT_THAT(leftAfter("sleep 3106", 10s), ::testing::IsEmpty());
  rig().runOnHost(1, "rm -f /tmp/rig-guarded.sh /tmp/rig-started-3106");
}

// A terminal session on the maintenance node itself: the login shell's exit
// status comes back, and a job that ignores hang-up ends with the session.
TEST_F(RemoteStepRigTest, TerminalSessionEndsItsJobsAndKeepsItsExitStatus) {
  Step st = maintenanceClient(keyLogin("root")).TerminalSessionStep({.ip = rig().address(1)});
  RigRun r = rig().runClient(st.args, st.env, "", 60s,
                             "nohup sleep 3201 >/dev/null 2>&1 &\necho job-$((3+4))\nexit 7\n");
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_THAT(r.out, HasSubstr("job-7"));
  EXPECT_THAT(leftAfter("sleep 3201", 10s), ::testing::IsEmpty());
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
