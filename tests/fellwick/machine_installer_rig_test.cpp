// The rig on a machine where the installer is installed: this machine's own
// /etc/fellwick and /opt/tarsen must reach neither the hosts nor the
// management side, so that node init copies the test's installer tree and
// runs the test's tool; and root's shell start-up files of this machine
// (which may start slow tools) must not run in the hosts' login shells; nor
// may what this machine's /tmp and /var/tmp hold (a directory left by a
// killed step) show on the hosts. The test process takes a mount namespace
// of its own and lays an installer over /etc and /opt, a loud .bashrc over
// /root and a leftover over /tmp and /var/tmp there, before the rig starts,
// so the real machine is never touched; the suite's end goes back to the
// machine's namespace.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "fellwick/client.hpp"
#include "ssh_rig.hpp"
#include "temp_dir.hpp"

namespace tarsen::fellwick {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kMachineBrandle[] = "#!/bin/sh\necho \"this machine's own brandle\" >&2\nexit 97\n";
constexpr char kInstaller[] = "/opt/rig-machine/installer";
constexpr char kMachineStartUp[] = "this machine's own root start-up file";
constexpr char kMachineLeftover[] = "tarsen-sudo-askpass.left-by-a-killed-step";

class MachineInstallerRigTest : public tarsen::testing::SshRigTest<1> {
 protected:
  static void SetUpTestSuite() {
    layers_ = std::make_unique<tarsen::testing::TempDir>();
    setup_error_ = InstallOnThisMachine();
    if (setup_error_.empty()) StartRig({});
  }
  static void TearDownTestSuite() {
    SshRigTest<1>::TearDownTestSuite();
    // Later suites of the binary see the machine again, and the layers
    // (beneath the laid /tmp) can be reached to be removed.
    if (machine_ns_ >= 0) {
      EXPECT_EQ(::setns(machine_ns_, CLONE_NEWNS), 0) << std::strerror(errno);
      ::close(machine_ns_);
      machine_ns_ = -1;
    }
    layers_.reset();
  }
  void SetUp() override {
    ASSERT_EQ(setup_error_, "");
    SshRigTest<1>::SetUp();
  }
  // The suite's host outlives the test: the installer a test laid out or
  // copied there must not be the next test's view of the host.
  void TearDown() override {
    if (rigStarted()) {
      auto cleared =
          rig().runOnHost(1, std::string("rm -rf /etc/fellwick /opt/tarsen ") + kInstaller);
      EXPECT_EQ(cleared.status, 0) << cleared.err;
    }
  }

  // The machine as the installer leaves it, seen only in this process's
  // mount namespace: a tool directory whose brandle fails loudly, and the
  // default installer directory with the same tool.
  static std::string InstallOnThisMachine() {
    machine_ns_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (machine_ns_ < 0) return std::string("open mount namespace: ") + std::strerror(errno);
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("make / private: ") + std::strerror(errno);
    }
    for (const std::string top : {"/etc", "/opt", "/root"}) {
      const std::string upper = layers_->file("upper" + top);
      const std::string work = layers_->file("work" + top);
      fs::create_directories(upper);
      fs::create_directories(work);
      fs::permissions(upper, fs::status(top).permissions());
      const std::string opts = "lowerdir=" + top + ",upperdir=" + upper + ",workdir=" + work;
      if (::mount("machine-installer", top.c_str(), "overlay", 0, opts.c_str()) != 0) {
        return "overlay " + top + ": " + std::strerror(errno);
      }
    }
    for (const std::string dir : {"/etc/fellwick", "/opt/tarsen/installer/fellwick"}) {
      fs::create_directories(dir + "/bin");
      layers_->write("brandle", kMachineBrandle);
      fs::copy_file(layers_->file("brandle"), dir + "/brandle");
      fs::permissions(dir + "/brandle", fs::perms::owner_all, fs::perm_options::add);
      layers_->write("tallfix", "true\n");
      fs::copy_file(layers_->file("tallfix"), dir + "/tallfix");
    }
    for (const std::string dot : {".bashrc", ".profile"}) {
      layers_->write(dot, std::string("echo \"") + kMachineStartUp + "\" >&2\n");
      fs::copy_file(layers_->file(dot), "/root/" + dot, fs::copy_options::overwrite_existing);
    }
    // /tmp last: the layers live beneath it.
    for (const std::string top : {"/var/tmp", "/tmp"}) {
      const std::string laid = layers_->file("scratch" + top);
      fs::create_directories(laid + "/" + kMachineLeftover);
      fs::permissions(laid, fs::status(top).permissions());
      if (::mount(laid.c_str(), top.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "bind " + top + ": " + std::strerror(errno);
      }
    }
    return "";
  }

  static inline std::unique_ptr<tarsen::testing::TempDir> layers_;
  static inline std::string setup_error_;
  static inline int machine_ns_ = -1;
};

TEST_F(MachineInstallerRigTest, HostsAndTheManagementSideSeeNoneOfTheMachinesInstaller) {
  ASSERT_TRUE(fs::exists("/etc/fellwick/brandle")) << "the machine's installer is not in place";
  auto host = rig().runOnHost(1, "ls -A /etc/fellwick /opt/tarsen 2>&1; echo end");
  EXPECT_THAT(host.out, HasSubstr("cannot access '/etc/fellwick'")) << host.out;
  EXPECT_THAT(host.out, HasSubstr("cannot access '/opt/tarsen'")) << host.out;
  auto client = rig().runClient({"sh", "-c", "ls -A /etc/fellwick /opt/tarsen; echo end"});
  EXPECT_EQ(client.out, "/etc/fellwick:\n\n/opt/tarsen:\nend\n") << client.err;
  // The machine's own view stays as it was.
  EXPECT_TRUE(fs::exists("/etc/fellwick/brandle"));
}

TEST_F(MachineInstallerRigTest, RootLoginShellsOnTheHostsRunNoneOfTheMachinesStartUpFiles) {
  ASSERT_THAT(tarsen::testing::readFile("/root/.bashrc"), HasSubstr(kMachineStartUp))
      << "the machine's start-up files are not in place";
  auto host = rig().runOnHost(1, "HOME=/root bash -lc 'echo login-done' 2>&1");
  EXPECT_THAT(host.out, HasSubstr("login-done")) << host.out;
  EXPECT_THAT(host.out, Not(HasSubstr(kMachineStartUp))) << host.out;
}

TEST_F(MachineInstallerRigTest, HostsStartWithEmptyScratchDirectories) {
  ASSERT_TRUE(fs::exists(std::string("/tmp/") + kMachineLeftover))
      << "the machine's leftover is not in place";
  auto host = rig().runOnHost(1, "ls -A /tmp /var/tmp; stat -c %a /tmp /var/tmp");
  EXPECT_EQ(host.out, "/tmp:\n\n/var/tmp:\n1777\n1777\n") << host.err;
}

TEST_F(MachineInstallerRigTest, NodeInitCopiesTheTestsInstallerAndRunsItsTool) {
  // The test's installer tree on the maintenance node, its tool a stand-in.
  auto placed =
      rig().runOnHost(1, std::string("mkdir -p ") + kInstaller + "/fellwick/bin && echo true > " +
                             kInstaller + "/fellwick/tallfix");
  ASSERT_EQ(placed.status, 0) << placed.err;
  ASSERT_TRUE(rig().standIn(1, std::string(kInstaller) + "/fellwick/brandle", 0).has_value());
  Client c = New("/etc/fellwick", "rig");
  c.maintenance =
      MaintenanceNode{.host = rig().address(1),
                      .ssh = {.port = rig().port(), .private_key_path = rig().clientKeyPath()},
                      .installer_dir = kInstaller};
  ClusterOptions cluster{.masters = {"10.0.0.8"}, .etcds = {"10.0.0.8"}};
  NodeOptions nodes{.masters = {"10.0.0.8"}, .etcds = {"10.0.0.8"}};
  nodes.ssh = {.user = "root", .port = 22, .password = "node pw"};
  std::vector<Step> steps = c.InitNodes(cluster, nodes, false);
  ASSERT_EQ(steps.size(), 1u);
  auto r = rig().runClient(steps[0].args, steps[0].env, steps[0].dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("this machine's own brandle")));
  std::vector<tarsen::testing::SshRig::Call> calls = rig().calls(1);
  ASSERT_EQ(calls.size(), 1u) << r.out << r.err;
  EXPECT_EQ(calls[0].cwd, "/etc/fellwick");
  EXPECT_THAT(calls[0].args, Contains("install"));
}

}  // namespace
}  // namespace tarsen::fellwick
