// Step builders run for real against the ssh rig: host 1 (127.0.0.2) is the
// maintenance node, host 2 (127.0.0.3) a target node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "fellwick/client.hpp"
#include "fellwick/steps.hpp"
#include "ssh_rig.hpp"
#include "temp_dir.hpp"

namespace tarsen::fellwick {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Steps built by a real Client are executed here over actual ssh, so these tests cover the quoting
// and the environment passing that comparing command strings would miss.
class StepsRigTest : public tarsen::testing::SshRigTest<2> {
 protected:
  // Reaches host 1 with a key, while the probe test reaches host 2 with a password. Tests that
  // need their own installer directory set installer_dir on the returned client before they build
  // a step.
  Client maintenanceClient() {
    Client c = New("/etc/fellwick", "rig");
    c.maintenance =
        MaintenanceNode{.host = rig().address(1),
                        .ssh = {.port = rig().port(), .private_key_path = rig().clientKeyPath()}};
    return c;
  }
  // Hands over the step's arguments, environment, directory and standard input together, with a
  // limit of 60 seconds.
  tarsen::testing::RigRun run(const Step& st) {
    return rig().runClient(st.args, st.env, st.dir, std::chrono::seconds(60), st.input);
  }
};

TEST_F(StepsRigTest, NodeProbeOnTheTargetPrintsAParsableLine) {
  NodeTarget t{
      .ip = rig().address(2),
      .ssh = {.user = rig().passwordUser(), .port = rig().port(), .password = rig().password()}};
  std::vector<Step> steps = maintenanceClient().CheckNodes({t});
  ASSERT_EQ(steps.size(), 1u);
  auto r = run(steps[0]);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string json_line;
  // Keeps the last line that starts with a brace, so other output around the JSON does no harm. A
  // final line without a newline is still examined: find returns npos, and the index then jumps to
  // the end.
  for (size_t at = 0; at < r.out.size();) {
    size_t end = r.out.find('\n', at);
    std::string line = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with("{")) json_line = line;
    at = end == std::string::npos ? r.out.size() : end + 1;
  }
  ASSERT_FALSE(json_line.empty()) << r.out;
  boost::system::error_code ec;
  auto v = boost::json::parse(json_line, ec);
  ASSERT_FALSE(ec) << json_line;
  // The fallback line of a failed probe carries probe_error, and the step can still exit with 0,
  // so the status alone proves nothing.
  EXPECT_FALSE(v.as_object().contains("probe_error")) << json_line;
  EXPECT_GT(v.at("cpu_cores").as_int64(), 0);
  EXPECT_EQ(v.at("software").as_array().size(), 3u);
}

TEST_F(StepsRigTest, InstallerToolCommandLinesReachTheStandIn) {
  Client c = maintenanceClient();
  const std::string brandle = c.remoteFellwickDir() + "/brandle";
  ASSERT_TRUE(rig().standIn(1, brandle, 0).has_value());
  // The workers are given out of order, .9 before .7, and the recorded call must list them in
  // ascending order.
  ClusterOptions o{.masters = {"10.0.0.8"}, .workers = {"10.0.0.9", "10.0.0.7"}, .max_pods = 64};
  o.ssh = {.user = "ops", .port = 22, .password = "node pw", .private_key_path = "/k"};
  auto install = run(c.Install(o)[0]);
  ASSERT_EQ(install.status, 0) << install.err;
  auto destroy = run(c.Destroy()[0]);
  ASSERT_EQ(destroy.status, 0) << destroy.err;
  std::vector<tarsen::testing::SshRig::Call> calls = rig().calls(1);
  ASSERT_EQ(calls.size(), 2u);
  // The password holds a space and must still arrive as one argument.
  EXPECT_THAT(calls[0].args, ElementsAre("install", "--masters", "10.0.0.8", "--workers",
                                         "10.0.0.7,10.0.0.9", "--ssh-user", "ops", "--ssh-port",
                                         "22", "--password", "node pw", "--max-pods", "64"));
  EXPECT_EQ(calls[0].env["FELLWICK_DOCKER_EXEC_TTY"], "0");
  // The key path travels in the environment and is absent from the argument list above.
  EXPECT_EQ(calls[0].env["ANSIBLE_PRIVATE_KEY_FILE"], "/k");
  EXPECT_EQ(calls[0].cwd, c.remoteFellwickDir());
  EXPECT_THAT(calls[1].args, ElementsAre("destroy"));
}

TEST_F(StepsRigTest, UploadDeliversOnlyTheInstallerToolTree) {
  tarsen::testing::TempDir local;
  fs::create_directories(local.file("etc/fellwick/bin"));
  local.write("etc/fellwick/brandle", "tool");
  // This file sits beside the tool directory, so an upload rooted one level too high would show it
  // in the listing.
  local.write("etc/secret", "stays home");
  Client c = maintenanceClient();
  c.dir = local.file("etc/fellwick");
  c.maintenance->installer_dir = "/opt/rig-upload/installer";
  auto r = run(c.UploadInstaller()[0]);
  ASSERT_EQ(r.status, 0) << r.err;
  auto listing = rig().runOnHost(1, "cd /opt/rig-upload/installer && find . | sort");
  // The tree lands under its own directory name, and the empty bin directory is kept.
  EXPECT_EQ(listing.out, ".\n./fellwick\n./fellwick/bin\n./fellwick/brandle\n");
}

TEST_F(StepsRigTest, OfflinePreparationChecksTheInstallerDirectory) {
  Client c = maintenanceClient();
  c.maintenance->installer_dir = "/opt/rig-offline/installer";
  auto missing = run(c.PrepareMaintenance()[0]);
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err,
              HasSubstr("ERROR: installer directory does not exist on maintenance node"));
  // The package name uses arm64 where uname reports aarch64; other machine names pass through sed
  // unchanged.
  rig().runOnHost(
      1,
      "mkdir -p /opt/rig-offline/installer && touch "
      "/opt/rig-offline/installer/kube-resources-$(uname -m | sed 's/aarch64/arm64/').tar.gz");
  auto ok = run(c.PrepareMaintenance()[0]);
  EXPECT_EQ(ok.status, 0) << ok.err;
}

}  // namespace
}  // namespace tarsen::fellwick
