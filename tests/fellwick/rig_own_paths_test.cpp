// The rig wherever the checkout lives: the hosts get an empty /tmp of their
// own, so a checkout under /tmp is out of their sight, and a test may hide
// more. The suite takes a mount namespace of its own in which the checkout
// is covered by an empty directory before the rig starts: hosts that still
// start, answer, take logins and restart read nothing of the checkout. The
// suite's end goes back to the machine's namespace.
//
// And what a host makes at the top of its tree (the data mount points of a
// storage repair, the image service's /data/solvane) is its own: the other
// host and this machine never see it, and it stays across a restart.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "ssh_rig.hpp"

namespace tarsen::testing {
namespace {

namespace fs = std::filesystem;

class RigOwnPathsTest : public SshRigTest<2> {
 protected:
  static void SetUpTestSuite() {
    setup_error_ = HideTheCheckout();
    if (setup_error_.empty()) StartRig({});
  }
  static void TearDownTestSuite() {
    SshRigTest<2>::TearDownTestSuite();
    if (machine_ns_ >= 0) {
      EXPECT_EQ(::setns(machine_ns_, CLONE_NEWNS), 0) << std::strerror(errno);
      ::close(machine_ns_);
      machine_ns_ = -1;
    }
  }
  void SetUp() override {
    ASSERT_EQ(setup_error_, "");
    SshRigTest<2>::SetUp();
  }
  void TearDown() override {
    if (rigStarted()) {
      for (int n : {1, 2}) {
        auto cleared = rig().runOnHost(n, "rm -rf /data /tarsen_data1");
        EXPECT_EQ(cleared.status, 0) << cleared.err;
      }
    }
  }

  static std::string HideTheCheckout() {
    machine_ns_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (machine_ns_ < 0) return std::string("open mount namespace: ") + std::strerror(errno);
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("make / private: ") + std::strerror(errno);
    }
    if (::mount("hidden-checkout", TARSEN_SOURCE_DIR, "tmpfs", 0, "size=64k") != 0) {
      return std::string("cover the checkout: ") + std::strerror(errno);
    }
    return "";
  }

  // What host n and this machine see of the paths a host may make.
  static std::string HostView(int n) {
    return rig().runOnHost(n, "cat /data/solvane/harbor.yml /tarsen_data1/mark 2>&1; true").out;
  }

  static inline std::string setup_error_;
  static inline int machine_ns_ = -1;
};

TEST_F(RigOwnPathsTest, HostsStartTakeLoginsAndRestartWithTheCheckoutHidden) {
  ASSERT_FALSE(fs::exists(std::string(TARSEN_SOURCE_DIR) + "/tests/support/ssh_rig.sh"))
      << "the checkout is not hidden";
  auto on_host = rig().runOnHost(1, "echo on host 1");
  EXPECT_EQ(on_host.out, "on host 1\n") << on_host.err;
  const std::vector<std::string> login = {"ssh",
                                          "-o",
                                          "BatchMode=yes",
                                          "-o",
                                          "StrictHostKeyChecking=accept-new",
                                          "-i",
                                          rig().clientKeyPath(),
                                          "-p",
                                          std::to_string(rig().port()),
                                          rig().keyUser() + "@" + rig().address(2),
                                          "sudo -n id -un"};
  auto first = rig().runClient(login);
  EXPECT_EQ(first.out, "root\n") << first.err;
  ASSERT_TRUE(rig().restartHost(2, true).has_value());
  rig().forgetHostKeys();
  auto again = rig().runClient(login);
  EXPECT_EQ(again.out, "root\n") << again.err;
}

TEST_F(RigOwnPathsTest, WhatAHostMakesAtTheTopOfItsTreeStaysItsOwn) {
  const bool machine_data = fs::exists("/data");
  const bool machine_mark = fs::exists("/tarsen_data1/mark");
  auto fresh = rig().runOnHost(1, "ls -d /data /tarsen_data* 2>&1; true");
  EXPECT_THAT(fresh.out, ::testing::HasSubstr("cannot access '/data'")) << fresh.out;
  EXPECT_THAT(fresh.out, ::testing::HasSubstr("cannot access '/tarsen_data*'")) << fresh.out;

  auto made = rig().runOnHost(1,
                              "mkdir -p /data/solvane /tarsen_data1 && echo host one > "
                              "/data/solvane/harbor.yml && echo mark > /tarsen_data1/mark");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string own = "host one\nmark\n";
  EXPECT_EQ(HostView(1), own);
  EXPECT_THAT(HostView(2), ::testing::HasSubstr("No such file or directory"));
  EXPECT_EQ(fs::exists("/data"), machine_data) << "host 1's /data reached this machine";
  EXPECT_EQ(fs::exists("/tarsen_data1/mark"), machine_mark) << "host 1's mark reached this machine";

  ASSERT_TRUE(rig().restartHost(1, false).has_value());
  EXPECT_EQ(HostView(1), own);
}

}  // namespace
}  // namespace tarsen::testing
