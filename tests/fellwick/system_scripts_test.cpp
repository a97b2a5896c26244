/*
 * Checks the shell scripts the installer uses, first as text and then by running some of them in a
 * local bash. Script texts are looked up by key, filled from one shared set of template values and
 * compared with the lines, blocks or output they must give. The node probe runs against this
 * machine, so its tests check the shape of the JSON and not exact hardware values. Maintenance
 * preparation runs in a temporary directory and downloads from a small HTTP server on the loopback
 * address. Tests that need other values change their own copy of the shared data before rendering.
 */
#include "fellwick/system_scripts.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "fellwick/scripts.hpp"
#include "fellwick/steps.hpp"
#include "platform/text_template.hpp"
#include "step_run.hpp"
#include "temp_dir.hpp"

namespace tarsen::fellwick {
namespace {

namespace fs = std::filesystem;
using tarsen::testing::readFile;
using tarsen::testing::TempDir;
using testing::runBash;

// An unknown key is recorded as a failure but does not stop the test; the caller goes on with an
// empty text.
std::string seedText(std::string_view key) {
  const SystemScriptText* seed = FindSystemScriptText(key);
  EXPECT_NE(seed, nullptr) << key;
  return seed ? std::string(seed->content) : "";
}

// A template error is reported with its key and gives an empty string, so later checks on the text
// fail too instead of reading a missing value.
std::string render(std::string_view key, const TemplateData& data) {
  auto r = RenderTextTemplate(key, seedText(key), data);
  EXPECT_TRUE(r.has_value()) << key << ": " << (r ? "" : r.error().message);
  return r ? *r : "";
}

// Values a renderer would give every key, quoted where the driver quotes.
TemplateData fullData() {
  // Values go into the shell text as they stand, so one that needs quoting carries its quotes
  // here: the password is 'p w' including the quote marks. Each call returns a fresh map that a
  // test may change.
  return {
      {"ClusterName", "c1"},
      {"FellwickDir", "/opt/tarsen/installer/fellwick"},
      {"ComponentFellwickDir", "/etc/fellwick"},
      {"RemoteInstallerDir", "/opt/tarsen/installer"},
      {"RemoteInstallerParent", "/opt/tarsen"},
      {"MaintenanceHost", "10.0.0.5"},
      {"MaintenanceSSHUser", "ops"},
      {"LocalInstallerDir", "/srv/installer"},
      {"UploadSSHCommand", "ssh -- root@10.0.0.5 'bash -lc true'"},
      {"AskpassSetup", ""},
      {"KubeResourcesBaseURL", "https://example.test/resources/"},
      {"TargetIP", "10.0.0.7"},
      {"TargetSSHHosts", "10.0.0.7 10.0.0.8"},
      {"TargetSSHUser", "ops"},
      {"TargetSSHPort", "22"},
      {"TargetSSHPassword", "'p w'"},
      {"BootstrapPrivateKey", "/root/.ssh/id_rsa"},
      {"AddNodesCommand", "./brandle add --workers 10.0.0.8"},
      {"InstallClusterCommand", "./brandle install --masters 10.0.0.7"},
      {"NodeSSHEnvAssignments", "ANSIBLE_PRIVATE_KEY_FILE=/root/.ssh/id_rsa"},
      {"NodeSSHUserRaw", "ops"},
      {"ExistingCluster", "true"},
      {"CommandRaw", "uptime"},
      {"EnvAssignments", "FELLWICK_DOCKER_EXEC_TTY=0"},
      {"BrandleCommand", "./brandle destroy"},
      {"BrandleArgs", "--masters 10.0.0.7"},
      {"ComponentCommand", "./brandle activate-osc"},
  };
}

TEST(SeededScripts, FourteenInKeyOrderWithNoStrayBraces) {
  constexpr std::string_view kKeys[] = {
      script_key::kUploadInstaller,
      script_key::kPrepareMaintenanceOnline,
      script_key::kPrepareMaintenanceOffline,
      script_key::kTestMaintenanceSSH,
      script_key::kTestNodeSSH,
      script_key::kNodeEnvironmentProbe,
      script_key::kPrepareNodePasswordlessSSH,
      script_key::kInstallClusterBrandle,
      script_key::kAddNodesBrandle,
      script_key::kInitNodesViaMaintenance,
      script_key::kDeleteNodesBrandle,
      script_key::kDestroyClusterBrandle,
      script_key::kActivateComponentsBrandle,
      script_key::kTerminalCommandProxy,
  };
  // The table above fixes both the set of keys and their order. The size is asserted first because
  // the loop indexes the table with the position of each seed.
  auto seeds = SystemScriptTexts();
  ASSERT_EQ(seeds.size(), std::size(kKeys));
  for (size_t i = 0; i < seeds.size(); ++i) {
    EXPECT_EQ(seeds[i].key, kKeys[i]);
    EXPECT_FALSE(seeds[i].name.empty() || seeds[i].overview_zh.empty() ||
                 seeds[i].overview_en.empty() || seeds[i].description_zh.empty() ||
                 seeds[i].description_en.empty())
        << seeds[i].key;
    // Every pair of braces is an action: none survives rendering.
    const std::string out = render(seeds[i].key, fullData());
    EXPECT_EQ(out.find("{{"), std::string::npos) << seeds[i].key;
    EXPECT_EQ(out.find("}}"), std::string::npos) << seeds[i].key;
  }
}

// Picks out the lines of each script where a template value or a branch shows. A failure names the
// script and the line it lacks.
TEST(SeededScripts, RenderedKeyLines) {
  struct Case {
    std::string_view key;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {script_key::kUploadInstaller,
       {"installer_src=/srv/installer", "remote_installer_dir=/opt/tarsen/installer",
        "tar -C \"$installer_src\" -cf - . | ssh -- root@10.0.0.5 'bash -lc true'"}},
      {script_key::kPrepareMaintenanceOnline,
       {"kube_resources_base_url=https://example.test/resources/",
        "installer_dir=/opt/tarsen/installer", "installer_parent=/opt/tarsen",
        "  bash init-package \"$arch\""}},
      {script_key::kPrepareMaintenanceOffline, {"installer_dir=/opt/tarsen/installer"}},
      {script_key::kTestNodeSSH, {"echo \"node ssh connected\"", "echo \"host=$(hostname)\""}},
      {script_key::kPrepareNodePasswordlessSSH,
       {"target_user=ops", "target_port=22", "key_path=/root/.ssh/id_rsa",
        "TARSEN_TARGET_SSH_PASSWORD='p w'", "for host in 10.0.0.7 10.0.0.8; do"}},
      {script_key::kInstallClusterBrandle,
       {"cd /opt/tarsen/installer/fellwick",
        "FELLWICK_DOCKER_EXEC_TTY=0 ./brandle install --masters 10.0.0.7"}},
      {script_key::kAddNodesBrandle,
       {"FELLWICK_DOCKER_EXEC_TTY=0 ./brandle add --masters 10.0.0.7"}},
      {script_key::kInitNodesViaMaintenance,
       {"installer_dir=/opt/tarsen/installer", "local_ip=10.0.0.5",
        "echo \"tarsen-clusterd state has existing cluster nodes; using brandle add\"",
        "FELLWICK_DOCKER_EXEC_TTY=0 ANSIBLE_PRIVATE_KEY_FILE=/root/.ssh/id_rsa ./brandle add "
        "--workers 10.0.0.8"}},
      {script_key::kDestroyClusterBrandle, {"FELLWICK_DOCKER_EXEC_TTY=0 ./brandle destroy"}},
      {script_key::kActivateComponentsBrandle,
       {"component_fellwick_dir=/etc/fellwick", "local_ip=10.0.0.5",
        "FELLWICK_DOCKER_EXEC_TTY=0 ./brandle activate-osc", "# Examples:"}},
  };
  for (const Case& c : kCases) {
    // The added newlines let the first and last lines match the same way as the others. Searching
    // for a line between two newlines demands the whole line, so "target_port=22" would not match
    // "target_port=220".
    const std::string out = fmt::format("\n{}\n", render(c.key, fullData()));
    for (const std::string& line : c.lines) {
      EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << c.key << " lacks: " << line;
    }
  }
  // The proxy must be the bare command: equality also rules out a header or a trailing newline.
  EXPECT_EQ(render(script_key::kTerminalCommandProxy, fullData()), "uptime");
}

TEST(SeededScripts, InitBranchesAndNonRootBlockLeaveNoTrace) {
  TemplateData data = fullData();
  // The flag is compared as text: with "false" the script must take the install branch, where the
  // shared data's "true" gives brandle add.
  data["ExistingCluster"] = "false";
  data["NodeSSHUserRaw"] = "root";
  const std::string init = render(script_key::kInitNodesViaMaintenance, data);
  // MaintenanceSSHUser is still "ops" at this point, so it is the node user, root, that removes
  // the block from this script.
  EXPECT_EQ(init.find("ansible.cfg.not_root"), std::string::npos);
  EXPECT_EQ(init.find("using brandle add"), std::string::npos);
  // The cd must follow the fi directly. A branch that left an empty line behind when it was
  // dropped would break this match.
  EXPECT_NE(init.find("\nfi\ncd \"$component_fellwick_dir\"\n"), std::string::npos) << init;
  EXPECT_NE(init.find("\nFELLWICK_DOCKER_EXEC_TTY=0 ANSIBLE_PRIVATE_KEY_FILE=/root/.ssh/id_rsa "
                      "./brandle install --masters 10.0.0.7"),
            std::string::npos);

  // The activation script is checked with the maintenance user set to root as well; with "ops" it
  // does contain the block, as the shared-blocks test shows.
  data["MaintenanceSSHUser"] = "root";
  EXPECT_EQ(render(script_key::kActivateComponentsBrandle, data).find("not_root"),
            std::string::npos);
}

// The activation script stops at the first missing directory with one line
// that names it, and the status of the failed test.
TEST(SeededScripts, ActivationChecksNameWhatIsMissing) {
  TempDir dir;
  TemplateData data = fullData();
  // Root leaves out the non-root Ansible block, so the run gets by without that setup and reaches
  // the directory checks.
  data["MaintenanceSSHUser"] = "root";
  data["ComponentFellwickDir"] = dir.file("etc-fellwick");
  data["RemoteInstallerDir"] = dir.file("installer");
  auto r = runBash(render(script_key::kActivateComponentsBrandle, data));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: installer directory not found: " + dir.file("installer") + "\n");

  // With the installer directory present, the next check is the one that fails, now for the
  // fellwick directory inside it.
  fs::create_directories(dir.file("installer"));
  r = runBash(render(script_key::kActivateComponentsBrandle, data));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "ERROR: installer tool directory not found: " + dir.file("installer") + "/fellwick\n");
  // Neither failed run may have created the component directory: the checks come before the script
  // changes anything there.
  EXPECT_FALSE(fs::exists(dir.file("etc-fellwick")));
}

// The same shell blocks exist in the seeded template and in the Client's code. Finding the
// Client's text verbatim inside the rendered script makes a change to only one of them fail here.
TEST(SeededScripts, SharedBlocksAgreeWithTheDriver) {
  MaintenanceNode m;
  // The spaces are deliberate: the Client's block must match a script rendered with the trimmed
  // address.
  m.host = " 10.0.0.5 ";
  m.ssh.user = "ops";
  const Client c = New("/etc/fellwick", "c1").ForCluster("c1", m);
  TemplateData data = fullData();
  // The value is quoted with the driver's own function, since the comparison is byte for byte.
  data["MaintenanceHost"] = shellQuote("10.0.0.5");
  const std::string activate = render(script_key::kActivateComponentsBrandle, data);
  EXPECT_NE(activate.find(c.nonRootAnsibleConfigScript(true)), std::string::npos);
  EXPECT_NE(activate.find(c.maintenanceDockerBootstrapScript()), std::string::npos);
  // When the block is not wanted the result is the shell's no-op command, which can still stand
  // where a command is required.
  EXPECT_EQ(c.nonRootAnsibleConfigScript(false), ":");
}

TEST(SeededScripts, BuiltInFallbacksRenderAndTemplateLiteralsRoundTrip) {
  for (std::string_view key : {script_key::kUploadInstaller, script_key::kPrepareMaintenanceOnline,
                               script_key::kPrepareMaintenanceOffline,
                               script_key::kTestMaintenanceSSH, script_key::kTestNodeSSH}) {
    auto r = RenderTextTemplate(key, builtinSystemScript(key), fullData());
    ASSERT_TRUE(r.has_value()) << key << ": " << r.error().message;
    EXPECT_EQ(r->find("{{"), std::string::npos) << key;
  }
  // The probe has a single text for both sources, so the fallback must equal the seed exactly.
  EXPECT_EQ(builtinSystemScript(script_key::kNodeEnvironmentProbe),
            seedText(script_key::kNodeEnvironmentProbe));
  // A key without a built-in text gives an empty string, not an error.
  EXPECT_TRUE(builtinSystemScript(script_key::kInstallClusterBrandle).empty());

  // Text escaped by templateLiteral must render back to itself. The samples cover an ordinary
  // action, a run of three braces, trim markers, which would otherwise eat spaces, and an if
  // without an end. X is supplied, so an action that was evaluated by mistake would change the
  // output or fail.
  for (std::string_view text :
       {"docker ps --format '{{.Names}}'", "{{{", "a {{- x -}} b }}", "{{if eq .X \"y\"}}"}) {
    auto r = RenderTextTemplate("literal", templateLiteral(text), {{"X", "y"}});
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, text);
  }
}

// ---- the node probe, run here ----

std::vector<std::string> keysOf(const boost::json::object& o) {
  // Boost.JSON objects iterate in insertion order, so comparing this list also checks the order in
  // which the probe printed its keys.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// Requires exactly one newline, so extra lines before or after the JSON are a failure. Anything
// but an object becomes an empty object, and the callers' key checks then fail.
boost::json::object parseProbeLine(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out, ec);
  EXPECT_FALSE(ec) << out;
  return v.is_object() ? v.as_object() : boost::json::object();
}

// Uses ASSERT for the array size before indexing, which only leaves this function. Callers
// therefore wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
void expectProbeShape(const boost::json::object& p) {
  const std::vector<std::string> kTop = {
      "arch",      "arch_raw",         "cpu_cores", "memory_gb", "disk_free_gb",
      "root_disk", "firewalld_active", "os",        "software",  "accelerator",
      "rdma",      "kubelet_disk",     "disks"};
  EXPECT_EQ(keysOf(p), kTop);
  // The type is checked before the value is read, so a count printed as a string or a fraction
  // shows up as a failed check.
  EXPECT_TRUE(p.at("cpu_cores").is_int64());
  EXPECT_GT(p.at("cpu_cores").as_int64(), 0);
  EXPECT_GT(p.at("memory_gb").as_int64(), 0);
  EXPECT_TRUE(p.at("firewalld_active").is_bool());
  EXPECT_EQ(keysOf(p.at("os").as_object()),
            (std::vector<std::string>{"id", "version", "major", "family", "pretty"}));
  const auto& software = p.at("software").as_array();
  ASSERT_EQ(software.size(), 3u);
  EXPECT_EQ(software[0].at("name").as_string(), "kubernetes");
  EXPECT_EQ(software[2].at("name").as_string(), "containerd");
  EXPECT_EQ(keysOf(p.at("accelerator").as_object()),
            (std::vector<std::string>{"found", "brand", "model", "memory", "driver_installed",
                                      "driver_version"}));
  EXPECT_EQ(keysOf(p.at("rdma").as_object()),
            (std::vector<std::string>{"found", "type", "driver_installed", "driver_version"}));
  const auto& root = p.at("root_disk").as_object();
  // The root disk is described as a mount, so these values hold whatever device lies beneath it.
  EXPECT_EQ(root.at("block_type").as_string(), "mount");
  EXPECT_TRUE(root.at("formatted").as_bool());
  EXPECT_TRUE(p.at("disks").is_array());
}

TEST(NodeProbe, PrintsOneParsableJSONLineHere) {
  auto r = runBash(render(script_key::kNodeEnvironmentProbe, fullData()));
  ASSERT_EQ(r.status, 0) << r.err;
  boost::json::object p = parseProbeLine(r.out);
  ASSERT_NO_FATAL_FAILURE(expectProbeShape(p));
  EXPECT_FALSE(p.at("arch").as_string().empty());
}

TEST(NodeProbe, WithoutLsblkListsFileSystems) {
  // A PATH that holds every program of this host except lsblk.
  TempDir dir;
  const std::string bin = dir.file("bin");
  fs::create_directory(bin);
  // Directories are visited in the order a name should be resolved, and the first program of a
  // given name wins, as it would in PATH. A directory that does not exist only sets ec and yields
  // no entries.
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      const std::string name = e.path().filename();
      // The existence test follows links, so where /bin is a link to /usr/bin its programs are
      // skipped as already present.
      if (name == "lsblk" || fs::exists(bin + "/" + name)) continue;
      fs::create_symlink(e.path(), bin + "/" + name, ec);
    }
  }
  // PATH is set to the link directory alone, so lsblk cannot be found through it while the other
  // tools still work.
  auto r = runBash(render(script_key::kNodeEnvironmentProbe, fullData()), {"PATH=" + bin});
  ASSERT_EQ(r.status, 0) << r.err;
  boost::json::object p = parseProbeLine(r.out);
  ASSERT_NO_FATAL_FAILURE(expectProbeShape(p));
  const auto& disks = p.at("disks").as_array();
  ASSERT_FALSE(disks.empty());
  // Entries built from file systems have no block device behind them, so both device keys must be
  // absent, not empty. What is mounted is by nature formatted.
  for (const auto& d : disks) {
    EXPECT_FALSE(d.as_object().contains("block_type"));
    EXPECT_FALSE(d.as_object().contains("device"));
    EXPECT_TRUE(d.as_object().at("formatted").as_bool());
  }
}

TEST(NodeProbe, WrapperAlwaysEndsWithOneJSONLine) {
  // The inner script exits with 3, yet the wrapper exits with 0 and reports the 3 inside the JSON.
  // A caller must look for probe_error to learn of the failure.
  auto failed = runBash(nodeProbeInvocation("echo partial >&2\nexit 3"));
  EXPECT_EQ(failed.status, 0);
  // The line a failed probe must leave, written out in full rather than taken
  // from the wrapper's own format.
  EXPECT_EQ(
      failed.out,
      R"({"probe_error":"node environment probe exited with status 3","arch":"","arch_raw":"",)"
      R"("cpu_cores":0,"memory_gb":0,"disk_free_gb":0,"root_disk":null,"firewalld_active":false,)"
      R"("os":{"id":"","version":"","major":"","family":"","pretty":""},"software":[],)"
      R"("accelerator":{"found":false,"brand":"","model":"","memory":"","driver_installed":false,)"
      R"("driver_version":""},"rdma":{"found":false,"type":"","driver_installed":false,)"
      R"("driver_version":""},"kubelet_disk":null,"disks":[]})"
      "\n");
  // Ties the C++ fallback to the line the shell wrapper prints, so the two cannot drift apart.
  EXPECT_EQ(nodeProbeFallbackLine(3) + "\n", failed.out);
  boost::json::object f = parseProbeLine(failed.out);
  EXPECT_EQ(f.at("probe_error").as_string(), "node environment probe exited with status 3");
  EXPECT_TRUE(f.at("root_disk").is_null());

  // A successful probe passes through the wrapper as its own single line, with no fallback added
  // after it.
  auto ok = runBash(nodeProbeInvocation(render(script_key::kNodeEnvironmentProbe, fullData())));
  EXPECT_EQ(ok.status, 0);
  ASSERT_NO_FATAL_FAILURE(expectProbeShape(parseProbeLine(ok.out)));
}

// ---- maintenance preparation, run here against a local HTTP server ----

// python's http.server on a port it takes itself (port 0); it names the port
// in its first line ("Serving HTTP on 127.0.0.1 port N ...").
class HttpServer {
 public:
  // Returns once the port is known or the start has failed. Failures are recorded without
  // throwing, so the object can still be destroyed normally.
  explicit HttpServer(const std::string& root) {
    int out[2];
    // Close-on-exec drops both original descriptors in python. The copy made by dup2 onto
    // descriptor 1 does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server logs requests to standard error, so they are discarded here and cannot fill a
      // pipe that nobody reads.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(out[1], 1);
      ::dup2(null_fd, 2);
      ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
               "--directory", root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so if python exits early the read returns 0 at once
    // instead of waiting out the limit.
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    // One deadline covers the whole line: each round polls only for the time left, so slow single
    // bytes cannot extend the wait. Reading byte by byte stops exactly at the newline.
    for (auto end = std::chrono::steady_clock::now() + kServerStartLimit;
         line.find('\n') == std::string::npos;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      char c = 0;
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0 ||
          ::read(out[0], &c, 1) != 1) {
        break;
      }
      line.push_back(c);
    }
    ::close(out[0]);
    constexpr std::string_view kPort = " port ";
    if (size_t at = line.find(kPort); at != std::string::npos) {
      port_ = std::atoi(line.c_str() + at + kPort.size());
    }
    if (port_ == 0) ADD_FAILURE() << "http server did not start: " << line;
  }
  ~HttpServer() {
    // A pid of -1 means that nothing was started. Passing it to kill would signal every process
    // the user may signal, so the check has to come first.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Has no trailing slash; the tests append the path, with or without one at its end.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // A loaded machine can take seconds to start python.
  static constexpr auto kServerStartLimit = std::chrono::seconds(60);
  int port_ = 0;
  pid_t pid_ = -1;
};

// Sets up a directory with a fake package under www, an installer directory without it, and a stub
// init-package. Tests tell what a script did from the files it leaves there.
class PrepareMaintenanceScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without curl or
    // python3 reports no failure.
    if (runBash("command -v curl && command -v python3").status != 0) GTEST_SKIP();
    arch_ = runBash("uname -m").out;
    // Drops the newline that uname prints, then maps the name as the scripts do, so package names
    // agree on both sides.
    arch_.pop_back();
    if (arch_ == "aarch64") arch_ = "arm64";
    fs::create_directories(dir_.file("www/resources"));
    dir_.write("www/resources/kube-resources-" + arch_ + ".tar.gz", "package");
    fs::create_directories(installer());
    // The stub appends one line per call to init.log beside the installer directory. Counting
    // those lines shows how often it ran and with which architecture.
    dir_.write("installer/init-package", "echo \"init $1\" >>\"$(dirname \"$0\")/../init.log\"\n");
  }
  std::string installer() const { return dir_.file("installer"); }
  std::string package() const { return installer() + "/kube-resources-" + arch_ + ".tar.gz"; }
  // Paths and the URL are quoted here because the template inserts them raw. An empty URL becomes
  // an explicit empty shell word.
  std::string script(std::string_view text, const std::string& base_url) {
    TemplateData data = fullData();
    data["KubeResourcesBaseURL"] = shellQuote(base_url);
    data["RemoteInstallerDir"] = shellQuote(installer());
    data["RemoteInstallerParent"] = shellQuote(dir_.path());
    auto r = RenderTextTemplate("prepare", text, data);
    EXPECT_TRUE(r.has_value());
    return r ? *r : "";
  }

  TempDir dir_;
  std::string arch_;
};

TEST_F(PrepareMaintenanceScript, OnlineDownloadsOnceAndInitialisesOnce) {
  HttpServer server(dir_.file("www"));
  const std::string seeded =
      script(seedText(script_key::kPrepareMaintenanceOnline), server.url() + "/resources/");
  auto first = runBash(seeded);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(readFile(package()), "package");
  EXPECT_EQ(readFile(dir_.file("init.log")), "init " + arch_ + "\n");

  // With the package gone from the server, the second run can succeed only by using the copy it
  // already has.
  fs::remove(dir_.file("www/resources/kube-resources-" + arch_ + ".tar.gz"));
  auto second = runBash(seeded);
  ASSERT_EQ(second.status, 0) << second.err;
  // Still a single line: the repeated run did not initialise again.
  EXPECT_EQ(readFile(dir_.file("init.log")), "init " + arch_ + "\n");
}

TEST_F(PrepareMaintenanceScript, FailedDownloadLeavesNoPackage) {
  HttpServer server(dir_.file("www"));
  // Both texts run in the same installer directory, so each must clean up after itself for the
  // checks to hold.
  for (const std::string& text :
       {seedText(script_key::kPrepareMaintenanceOnline),
        std::string(builtinSystemScript(script_key::kPrepareMaintenanceOnline))}) {
    auto r = runBash(script(text, server.url() + "/missing"));
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(package()));
    // A partial download would lie under a hidden name starting with ".kube-resources", which the
    // check for the final package would not notice. Each match adds one to the count.
    size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(installer())) {
      leftovers += e.path().filename().string().starts_with(".kube-resources");
    }
    EXPECT_EQ(leftovers, 0u);
  }
}

TEST_F(PrepareMaintenanceScript, BuiltInOnlineNeedsABaseURLAndDownloadsWithoutInit) {
  // The blank URL is refused before any download, so no server is running yet.
  auto blank = runBash(script(builtinSystemScript(script_key::kPrepareMaintenanceOnline), ""));
  EXPECT_EQ(blank.status, 2);
  EXPECT_NE(
      blank.err.find("ERROR: kube_resources_base_url is required for online maintenance node"),
      std::string::npos);
  // The URL has no slash at its end here, while the seeded script is tested with one.
  HttpServer server(dir_.file("www"));
  auto r = runBash(script(builtinSystemScript(script_key::kPrepareMaintenanceOnline),
                          server.url() + "/resources"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(package()), "package");
  // Unlike the seeded script, the built-in one stops after the download and never calls
  // init-package.
  EXPECT_FALSE(fs::exists(dir_.file("init.log")));
}

TEST_F(PrepareMaintenanceScript, OfflineChecksAndUnsupportedArch) {
  // SetUp creates the installer directory but no package in it, so this reaches the package check
  // and not the directory check.
  auto missing = runBash(script(builtinSystemScript(script_key::kPrepareMaintenanceOffline), ""));
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(
      missing.err.find("ERROR: missing kube resources package for offline mode: " + package()),
      std::string::npos);
  // The seeded script fails on the same state with status 1, where the built-in one gives 2.
  EXPECT_EQ(runBash(script(seedText(script_key::kPrepareMaintenanceOffline), "")).status, 1);

  dir_.write("installer/kube-resources-" + arch_ + ".tar.gz", "package");
  auto ok = runBash(script(seedText(script_key::kPrepareMaintenanceOffline), ""));
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(readFile(dir_.file("init.log")), "init " + arch_ + "\n");

  // A 32-bit ARM machine name stops both preparations.
  fs::create_directories(dir_.file("shim"));
  dir_.write("shim/uname", "#!/bin/sh\necho armv7l\n");
  fs::permissions(dir_.file("shim/uname"), fs::perms::owner_all);
  // The shim directory comes first, so uname resolves to the fake while the other tools are still
  // found in the real PATH.
  const std::string path = "PATH=" + dir_.file("shim") + ":" + std::string(::getenv("PATH"));
  for (const std::string& text :
       {seedText(script_key::kPrepareMaintenanceOnline),
        std::string(builtinSystemScript(script_key::kPrepareMaintenanceOffline))}) {
    // The status and message must come from the architecture check; the URL is only a placeholder
    // that the script should not get as far as using.
    auto r = runBash(script(text, "http://127.0.0.1:1"), {path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("ERROR: unsupported maintenance host arch: armv7l"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarsen::fellwick
