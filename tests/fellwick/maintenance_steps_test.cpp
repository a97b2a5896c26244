/*
 * Builds installer steps from option structs and compares their arguments, environment, input and
 * display text with the expected words. A client with a non-blank maintenance host gives steps
 * that go over ssh, and remoteCommand recovers what the far side is to run; with a blank host the
 * steps run locally or vanish. Several tests repeat their checks with the system scripts stored in
 * the client, so the built-in and the stored route have to agree. Only one test runs its step,
 * with an ssh script of its own placed first on the PATH.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "fellwick/scripts.hpp"
#include "fellwick/steps.hpp"
#include "fellwick/system_scripts.hpp"
#include "step_run.hpp"
#include "temp_dir.hpp"

namespace tarsen::fellwick {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::remoteCommand;
using testing::shellUnquote;

Client withMaintenance(SSHOptions ssh = {}, std::string access_mode = "") {
  Client c = New("/etc/fellwick", "c1");
  c.maintenance = MaintenanceNode{.host = "10.0.0.5", .ssh = std::move(ssh)};
  c.maintenance->access_mode = std::move(access_mode);
  return c;
}

// Keys and texts are copied into strings the map owns. Given to WithScripts, the map sends a
// client down the stored-script route with the system texts unchanged.
std::map<std::string, std::string> seededScripts() {
  std::map<std::string, std::string> m;
  for (const auto& s : SystemScriptTexts()) m[std::string(s.key)] = std::string(s.content);
  return m;
}

TEST(InstallerArgs, FlagsInOrderAndCleaned) {
  ClusterOptions o;
  o.masters = {"10.0.0.9", " 10.0.0.9", "10.0.0.10"};
  o.workers = {"10.0.0.11"};
  o.ssh = {.user = "ops", .port = 2222, .password = "pw"};
  // A value of spaces alone drops its flag, while a non-blank one such as the cluster CIDR below
  // is passed on with its spaces intact.
  o.service_cidr = "  ";
  o.cluster_cidr = " 10.244.0.0/16 ";
  o.external_eip = "1.2.3.4";
  o.xpu_mode = "nvidia";
  // Zero means unset, so no max-pods flag appears in the exact list below; 110 later adds one at
  // the very end.
  o.max_pods = 0;
  EXPECT_THAT(installArgs(o),
              ElementsAre("./brandle", "install", "--masters", "10.0.0.10,10.0.0.9", "--workers",
                          "10.0.0.11", "--ssh-user", "ops", "--ssh-port", "2222", "--password",
                          "pw", "--cluster-cidr", " 10.244.0.0/16 ", "--exter-eip", "1.2.3.4",
                          "--xpu-mode", "nvidia"));
  o.max_pods = 110;
  EXPECT_EQ(installArgs(o).back(), "110");

  // The blank etcd entry cleans to an empty list, so its flag is left out, just like that of the
  // empty masters.
  NodeOptions n{.masters = {}, .etcds = {" "}, .workers = {"b", "a"}, .xpu_type = "t"};
  n.ssh.password = "pw";
  EXPECT_THAT(addNodesArgs(n), ElementsAre("./brandle", "add", "--workers", "a,b", "--password",
                                           "pw", "--xpu-type", "t"));
  // Deletion takes only the node lists: the password and xpu type still set in n must not reach
  // its command line.
  EXPECT_THAT(deleteNodesArgs(n), ElementsAre("./brandle", "del", "--workers", "a,b"));
  EXPECT_THAT(sshEnv({.private_key_path = " /k "}), ElementsAre("ANSIBLE_PRIVATE_KEY_FILE=/k"));
  EXPECT_TRUE(sshEnv({.private_key_path = "  "}).empty());
}

TEST(InstallerSteps, LocalWithoutMaintenanceHost) {
  Client c = New("/opt/fellwick", "c1");
  // A host of spaces counts as no maintenance node. There is then nothing to upload, prepare or
  // test, but Destroy must still yield a step that runs here.
  c.maintenance = MaintenanceNode{.host = "   "};
  EXPECT_TRUE(c.UploadInstaller().empty());
  EXPECT_TRUE(c.PrepareMaintenance().empty());
  EXPECT_TRUE(c.TestMaintenance().empty());
  std::vector<Step> destroy = c.Destroy();
  ASSERT_EQ(destroy.size(), 1u);
  EXPECT_EQ(destroy[0].name, "Destroy cluster");
  // The relative ./brandle resolves only from this directory, so a local step has to carry it.
  EXPECT_EQ(destroy[0].dir, "/opt/fellwick");
  EXPECT_THAT(destroy[0].args, ElementsAre("./brandle", "destroy"));
  EXPECT_THAT(destroy[0].env, ElementsAre("FELLWICK_DOCKER_EXEC_TTY=0"));
}

TEST(InstallerSteps, InstallMasksPasswordsInEveryForm) {
  ClusterOptions o{.masters = {"10.0.0.9"}};
  // The apostrophe makes shell quoting split the password, as in 'it'\''s secret', so a search for
  // the raw text would miss a leaked quoted form. The tail "secret" survives quoting, which is why
  // the check below looks for that.
  o.ssh = {.user = "ops", .password = "it's secret", .sudo_password = "sudo pw"};
  for (const Client& c : {withMaintenance(), withMaintenance().WithScripts(seededScripts())}) {
    std::vector<Step> steps = c.Install(o);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].name, "Install cluster");
    EXPECT_THAT(steps[0].redacted, Not(HasSubstr("secret")));
    EXPECT_THAT(steps[0].redacted, HasSubstr("******"));
    EXPECT_THAT(steps[0].secrets, ::testing::IsSupersetOf({"it's secret", "sudo pw"}));
    // ssh does not pass on the local environment by default, so the setting has to stand in the
    // remote command itself, unlike in the local Destroy step.
    EXPECT_THAT(remoteCommand(steps[0]), HasSubstr("FELLWICK_DOCKER_EXEC_TTY=0"));
  }
}

TEST(InstallerSteps, PrepareMaintenanceChoosesModeAndBaseURL) {
  struct Case {
    std::string access_mode, node_url, client_url, want_script_part;
  };
  // The mode is trimmed and matched without regard to case, and an empty one acts as offline. In
  // online mode the node's URL wins over the client's, and the built-in one serves when both are
  // empty. The last case shows that a URL alone does not switch the mode to online.
  const Case kCases[] = {
      {" Online ", "", "", std::string(config::kBuiltinResourcesBaseURL)},
      {"online", " https://a.test/r ", "https://b.test/r",
       "kube_resources_base_url=https://a.test/r;"},
      {"online", "", "https://b.test/r", "kube_resources_base_url=https://b.test/r;"},
      {"", "https://a.test/r", "", "ERROR: missing kube resources package for offline mode"},
  };
  for (const Case& k : kCases) {
    Client c = withMaintenance({}, k.access_mode);
    c.maintenance->kube_resources_base_url = k.node_url;
    c.kube_resources_base_url = k.client_url;
    std::vector<Step> steps = c.PrepareMaintenance();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].name, "Prepare maintenance node");
    EXPECT_THAT(remoteCommand(steps[0]), HasSubstr(k.want_script_part)) << k.access_mode;
  }
}

TEST(InstallerSteps, UploadSendsOnlyTheInstallerTree) {
  tarsen::testing::TempDir tmp;
  struct Case {
    std::string dir;
    std::string want_source;
    bool tool_only;
  };
  fs::create_directories(tmp.file("pkg/installer/fellwick"));
  fs::create_directories(tmp.file("etc/fellwick"));
  // For etc/fellwick the parent holds unrelated files, so the directory itself is the source and
  // is unpacked below fellwick. Under an installer directory the whole parent is sent, and the
  // trailing slash makes no difference. An empty dir falls back to the relative path "installer".
  const Case kCases[] = {
      {tmp.file("etc/fellwick"), tmp.file("etc/fellwick"), true},
      {tmp.file("pkg/installer/fellwick/"), tmp.file("pkg/installer"), false},
      {"", "installer", false},
  };
  for (const Case& k : kCases) {
    Client c = withMaintenance({.password = "pw"});
    c.dir = k.dir;
    InstallerUploadSource src = installerUploadSource(c);
    EXPECT_EQ(src.dir, k.want_source) << k.dir;
    EXPECT_EQ(src.tool_dir_only, k.tool_only) << k.dir;
    std::vector<Step> steps = c.UploadInstaller();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].name, "Upload installer to maintenance node");
    EXPECT_TRUE(steps[0].env.empty());
    // The password travels as the first line of standard input, so neither the environment nor the
    // script text has to hold it.
    EXPECT_EQ(steps[0].input, "pw\n");
    EXPECT_THAT(steps[0].args[2], Not(HasSubstr("pw'")));
    EXPECT_THAT(steps[0].args[2], HasSubstr("installer_src=" + shellQuote(k.want_source)));
    EXPECT_THAT(steps[0].args[2], HasSubstr(k.tool_only ? "tar -C \"$installer_dir/fellwick\" -xf -"
                                                        : "tar -C \"$installer_dir\" -xf -"));
  }
}

TEST(InstallerSteps, UploadRunsLocallyAndUnpacksOnlyTheToolDirectory) {
  // ssh stand-in: drops the options and the target and runs the remote
  // command here, as the maintenance node would, in a session of its own
  // whose leader's parent lives while it runs, as under sshd: the remote
  // guard ends a step whose session is gone, and the session this test runs
  // in may have lost its leader long ago.
  tarsen::testing::TempDir tmp;
  fs::create_directories(tmp.file("bin"));
  // For "ssh -p 22 -- root@host cmd" the loop stops at "--", and shift 2 drops that and the
  // target, leaving cmd. With -w, setsid waits and passes on the exit status, which the test
  // checks; otherwise it could return before the unpacking ends.
  tmp.write("bin/ssh",
            "#!/bin/bash\nwhile [ \"$1\" != -- ]; do shift; done\nshift 2\n"
            "exec setsid -w bash -c \"$*\"\n");
  fs::permissions(tmp.file("bin/ssh"), fs::perms::owner_all);
  // This directory stays empty, to show that the archive keeps directories without files.
  fs::create_directories(tmp.file("etc/fellwick/bin"));
  tmp.write("etc/fellwick/brandle", "tool");
  // A sibling of the tool directory: were the parent archived instead, this file would turn up
  // beside fellwick in the listing at the end.
  tmp.write("etc/passwd-like", "must stay");
  Client c = withMaintenance();
  c.dir = tmp.file("etc/fellwick");
  // The command really runs on this machine, so the target has to lie inside the temporary
  // directory.
  c.maintenance->installer_dir = tmp.file("remote/installer");
  std::vector<Step> steps = c.UploadInstaller();
  ASSERT_EQ(steps.size(), 1u);
  auto r = testing::runStep(steps[0], {"PATH=" + tmp.file("bin") + ":" + getenv("PATH")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tarsen::testing::readFile(tmp.file("remote/installer/fellwick/brandle")), "tool");
  EXPECT_TRUE(fs::is_directory(tmp.file("remote/installer/fellwick/bin")));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp.file("remote/installer"))) {
    top.push_back(e.path().filename());
  }
  EXPECT_THAT(top, ElementsAre("fellwick"));
}

TEST(InstallerSteps, PrepareNodeSSHAuthNeedsTargetsAndPassword) {
  Client c = withMaintenance();
  // Without a password there is no way to log in and install a key, so no step is made; the blank
  // address below gives the same result for want of a target.
  EXPECT_TRUE(c.PrepareNodeSSHAuth({.workers = {"10.0.0.8"}}).empty());
  NodeOptions blank{.workers = {" "}};
  blank.ssh.password = "pw";
  EXPECT_TRUE(c.PrepareNodeSSHAuth(blank).empty());
  NodeOptions n{.masters = {"10.0.0.8"}, .workers = {"10.0.0.7"}};
  n.ssh = {.user = "ops", .password = "p'w"};
  std::vector<Step> steps = c.PrepareNodeSSHAuth(n);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].name, "Prepare node passwordless SSH");
  // The built-in text is the seeded one.
  const std::string script = remoteCommand(steps[0]);
  // No port was set in the options, so the script falls back to 22.
  EXPECT_THAT(script, HasSubstr("\ntarget_port=22\n"));
  EXPECT_THAT(script, HasSubstr("ssh-keygen -t rsa -b 2048"));
  EXPECT_THAT(steps[0].redacted, Not(HasSubstr("p'\\''w")));
  EXPECT_THAT(steps[0].secrets, ElementsAre("p'w"));

  const std::string seeded = remoteCommand(c.WithScripts(seededScripts()).PrepareNodeSSHAuth(n)[0]);
  EXPECT_THAT(seeded, HasSubstr("\ntarget_port=22\n"));
  // Masters and workers are merged into one sorted list, so the worker's .7 comes before the
  // master's .8.
  EXPECT_THAT(seeded, HasSubstr("\nfor host in 10.0.0.7 10.0.0.8; do\n"));
}

TEST(InstallerSteps, InitNodesSwitchesNodesToTheBootstrapKey) {
  // The second worker differs only by a trailing space and must collapse into the first, as the
  // single --workers address below shows.
  ClusterOptions cluster{.masters = {"10.0.0.8"}, .workers = {"10.0.0.7", "10.0.0.7 "}};
  NodeOptions nodes{.workers = {"10.0.0.7"}, .xpu_mode = "nvidia"};
  nodes.ssh = {
      .user = "ops", .port = 22, .password = "node-secret", .sudo_password = "sudo-secret"};
  // False installs the cluster with the cluster's node lists; true adds only the workers in nodes.
  // Both take login user, port and xpu mode from nodes, since cluster sets none.
  for (bool existing : {false, true}) {
    for (const Client& c : {withMaintenance(), withMaintenance().WithScripts(seededScripts())}) {
      std::vector<Step> steps = c.InitNodes(cluster, nodes, existing);
      ASSERT_EQ(steps.size(), 1u);
      EXPECT_EQ(steps[0].name, "Init nodes");
      const std::string script = remoteCommand(steps[0]);
      // Here even the real command must be free of passwords, not just the display text: brandle
      // logs in with the key file named in its environment, so no --password is passed.
      EXPECT_THAT(script, Not(HasSubstr("secret")));
      EXPECT_THAT(steps[0].redacted, Not(HasSubstr("secret")));
      const std::string want =
          existing ? "FELLWICK_DOCKER_EXEC_TTY=0 ANSIBLE_PRIVATE_KEY_FILE=/root/.ssh/id_rsa "
                     "./brandle add --workers 10.0.0.7 --ssh-user ops --ssh-port 22 --xpu-mode "
                     "nvidia"
                   : "FELLWICK_DOCKER_EXEC_TTY=0 ANSIBLE_PRIVATE_KEY_FILE=/root/.ssh/id_rsa "
                     "./brandle install --masters 10.0.0.8 --workers 10.0.0.7 --ssh-user ops "
                     "--ssh-port 22 --xpu-mode nvidia";
      EXPECT_THAT(script, HasSubstr(want));
      EXPECT_THAT(script, HasSubstr("ansible.cfg.not_root"));  // ops is not root
      EXPECT_EQ(script.find("using brandle add") != std::string::npos, existing);
    }
  }
}

}  // namespace
}  // namespace tarsen::fellwick
