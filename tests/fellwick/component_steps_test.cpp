/*
 * Checks the steps that ActivateComponent builds for one component, as data: none of them is run
 * here. Without a maintenance node a step carries its arguments, environment and directory as
 * separate fields, and a table compares these exactly. With one, the same command is embedded in a
 * remote script, which the last test takes out of the step and searches. That test also covers
 * masking of secrets and stored script templates; the test between them pins the error for a name
 * that matches no component.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "fellwick/steps.hpp"
#include "platform/strings.hpp"
#include "step_run.hpp"

namespace tarsen::fellwick {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ComponentSteps, LocalTable) {
  struct Case {
    ComponentOptions options;
    // Names of all steps in order, while args and env describe the last one only: monitor with
    // install_db set has the InfluxDB step in front.
    std::vector<std::string> names;
    std::vector<std::string> args;  // of the last step
    std::vector<std::string> env;   // of the last step
  };
  // Fields a row leaves out keep their defaults, so some rows pin derived values: hami without
  // splits gives "4" and "1", grimhaven without a size gives MINIO_SIZE=1024, and a db_token of
  // two blanks gives no token argument. The variant is case sensitive: "HAMi" is passed to
  // activate-kdp as it stands.
  const Case kCases[] = {
      {{.name = "osc"}, {"Activate object storage CSI"}, {"./brandle", "activate-osc"}, {}},
      {{.name = "rdma"}, {"Activate RDMA"}, {"./brandle", "activate-rdma", ""}, {}},
      {{.name = "tools"}, {"Activate tools"}, {"./brandle", "activate-tools"}, {}},
      {{.name = "pintor", .db_data = "/d"},
       {"Install InfluxDB"},
       {"./brandle", "install-pintor"},
       {"DB_DATA=/d"}},
      {{.name = "monitor",
        .xpu_mode = "nvidia",
        .db_token = "  ",
        .server_port = 9090,
        .install_db = true},
       {"Install InfluxDB", "Activate monitor"},
       {"./brandle", "activate-monitor", "--xpu-mode", "nvidia", "--server-port", "9090"},
       {}},
      {{.name = "grimhaven"},
       {"Install object store"},
       {"./brandle", "install-grimhaven"},
       {"MINIO_SIZE=1024"}},
      {{.name = "grimhaven", .minio_size = 5, .minio_path = "/m"},
       {"Install object store"},
       {"./brandle", "install-grimhaven"},
       {"MINIO_SIZE=5", "MINIO_PATH=/m"}},
      {{.name = "k8s-monitor"},
       {"Activate Kubernetes monitor"},
       {"./brandle", "activate-k8s-monitor"},
       {}},
      {{.name = "device-plugin", .variant = "hami"},
       {"Activate HAMi"},
       {"bash", "device-plugin/hami2.4.2/install", "4", "1"},
       {}},
      {{.name = "device-plugin", .variant = "hami", .hami_gpu_split = 8, .hami_mem_split = 2},
       {"Activate HAMi"},
       {"bash", "device-plugin/hami2.4.2/install", "8", "2"},
       {}},
      {{.name = "device-plugin", .variant = "HAMi"},
       {"Activate device plugin"},
       {"./brandle", "activate-kdp", "HAMi"},
       {}},
      {{.name = "jupyterlab-proxy", .kube_conn = "k", .proxy_port = 8888},
       {"Activate JupyterLab proxy"},
       {"./brandle", "activate-jupy-proxy"},
       {"KUBE_CONN=k", "PROXY_PORT=8888"}},
  };
  const Client c = New("/opt/fellwick", "c1");
  for (const Case& k : kCases) {
    auto steps = c.ActivateComponent(k.options);
    ASSERT_TRUE(steps.has_value()) << k.options.name;
    // Must stop the test on a mismatch: the loop indexes by the expected count, and back() needs
    // at least one step.
    ASSERT_EQ(steps->size(), k.names.size()) << k.options.name;
    for (size_t i = 0; i < k.names.size(); ++i) EXPECT_EQ((*steps)[i].name, k.names[i]);
    const Step& last = steps->back();
    EXPECT_THAT(last.args, ElementsAreArray(k.args)) << k.options.name;
    // The order counts too. For grimhaven with size 5 and path /m the list is the TTY setting,
    // MINIO_SIZE=5, MINIO_PATH=/m.
    std::vector<std::string> env = {"FELLWICK_DOCKER_EXEC_TTY=0"};
    env.insert(env.end(), k.env.begin(), k.env.end());
    EXPECT_THAT(last.env, ElementsAreArray(env)) << k.options.name;
    EXPECT_EQ(last.dir, "/opt/fellwick");
  }
}

// Names are neither trimmed nor case-folded: "monitor" and "tools" work in the table above,
// "Monitor" and " tools" do not.
TEST(ComponentSteps, UnsupportedNamesAreExact) {
  const Client c = New("/opt/fellwick", "c1");
  struct Case {
    std::string name, want;
  };
  // Bytes that are not UTF-8 (here an encoded surrogate) are shown escaped,
  // so the message stays text.
  const Case cases[] = {{"Monitor", R"("Monitor")"},
                        {" tools", R"(" tools")"},
                        {"x\"y", R"("x\"y")"},
                        {"mon\xed\xa0\x80", R"("mon\xed\xa0\x80")"}};
  for (const Case& k : cases) {
    auto r = c.ActivateComponent({.name = k.name});
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().message, "unsupported component " + k.want);
  }
  // A line break is escaped, which keeps a message on one line; valid UTF-8 text stays readable.
  EXPECT_EQ(tarsen::GoQuote("x\"y\n"), "\"x\\\"y\\n\"");
  EXPECT_EQ(tarsen::GoQuote("加速"), "\"加速\"");
}

TEST(ComponentSteps, MonitorTokenIsMaskedAndStoredScriptGetsOverrides) {
  Client c = New("/etc/fellwick", "c1");
  c.maintenance = MaintenanceNode{.host = "10.0.0.5", .ssh = {.user = "ops"}};
  ComponentOptions monitor{.name = "monitor", .db_conn = "http://db", .db_token = "tok-secret"};
  auto steps = c.ActivateComponent(monitor);
  ASSERT_TRUE(steps.has_value());
  // A db_conn without install_db adds no database step.
  ASSERT_EQ(steps->size(), 1u);
  const std::string script = testing::remoteCommand(steps->front());
  EXPECT_THAT(script, HasSubstr("ansible.cfg.not_root"));
  EXPECT_THAT(
      script,
      HasSubstr(
          "cd \"$component_fellwick_dir\"\nFELLWICK_DOCKER_EXEC_TTY=0 ./brandle activate-monitor"));
  EXPECT_THAT(steps->front().redacted, Not(HasSubstr("tok-secret")));
  EXPECT_THAT(steps->front().redacted, HasSubstr("******"));
  // The raw token is listed in secrets, apart from the redacted text that shows asterisks in its
  // place.
  EXPECT_THAT(steps->front().secrets, ::testing::Contains("tok-secret"));

  // A script stored under this key replaces the built-in one, and its placeholders are filled from
  // the options.
  std::map<std::string, std::string> stored = {
      {"activate-components-brandle",
       "echo {{.HAMIGPUSplit}}/{{.HAMIMemSplit}}/{{.MinioSize}} {{.ComponentCommand}}"}};
  Client s = c.WithScripts(stored);
  auto hami = s.ActivateComponent({.name = "device-plugin", .variant = "hami"});
  ASSERT_TRUE(hami.has_value());
  // Defaults are filled in for the chosen component only: hami gets 4 and 1 but a MinIO size of 0,
  // and grimhaven below gets 0, 0 and 1024.
  EXPECT_THAT(testing::remoteCommand(hami->front()),
              HasSubstr("echo 4/1/0 bash device-plugin/hami2.4.2/install 4 1"));
  auto minio = s.ActivateComponent({.name = "grimhaven"});
  ASSERT_TRUE(minio.has_value());
  EXPECT_THAT(testing::remoteCommand(minio->front()),
              HasSubstr("echo 0/0/1024 ./brandle install-grimhaven"));
}

}  // namespace
}  // namespace tarsen::fellwick
