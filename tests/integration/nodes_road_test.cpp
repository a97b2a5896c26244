// A node's road end to end on the real-SSH rig: the real daemon registers a
// cluster whose maintenance node is host 1 (127.0.0.2), then works on host 2
// (127.0.0.3, password login with sudo asking for the password) and host 3
// (127.0.0.4, key login with passwordless sudo), always through host 1: the
// real environment probe, initialisation through a stand-in installer tool
// that reaches every node with the key the daemon set up, container cleanup
// and storage repair on a loop device, removal, and both terminals.
//
// The hosts keep /usr and /var/lib to themselves: cleanup removes programs
// and state there, and none of it may reach the machine the test runs on.
// Storage repair mounts inside the host's namespace only, on an empty
// directory the test makes ready on this machine (a repair never mounts on a
// mount point, so it cannot be the host's own copy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "arg_sampler.hpp"
#include "load_scale.hpp"
#include "platform/json.hpp"
#include "processes.hpp"
#include "rig_cluster.hpp"
#include "sockets.hpp"
#include "ssh_rig.hpp"
#include "temp_dir.hpp"
#include "terminal_browser.hpp"

namespace tarsen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RigCluster;

// Milliseconds since `start`, for the figures the timing tests print.
long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The node-side tool directory the init script works in.
constexpr char kNodeToolDir[] = "/etc/fellwick";
// Where the stand-in installer writes each node it reached, and how.
constexpr char kReachedFile[] = "/tmp/brandle-reached";
// What the key-setup step generates on the maintenance node.
constexpr char kGeneratedKey[] = "/root/.ssh/id_rsa";

// The installer tool on the maintenance node. Like the real one, it logs in
// to every node named by --masters, --etcds and --workers as --ssh-user on
// --ssh-port with ANSIBLE_PRIVATE_KEY_FILE and never a password (BatchMode),
// so a node the daemon did not set up for key login fails the run. It then
// hands its arguments to the recording stand-in; "slow" and "fail" marks
// beside it hold it for a while or make it fail.
constexpr char kInstallerStandIn[] = R"SH(#!/bin/bash
set -u
user=root port=22 hosts="" prev=""
for a in "$@"; do
  case "$prev" in
    --masters | --etcds | --workers) hosts="$hosts ${a//,/ }" ;;
    --ssh-user) user=$a ;;
    --ssh-port) port=$a ;;
  esac
  prev=$a
done
for h in $(printf '%s\n' $hosts | sort -u); do
  name=$(ssh -n -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o ConnectTimeout=10 \
    -i "$ANSIBLE_PRIVATE_KEY_FILE" -p "$port" "$user@$h" 'cat /etc/rig-name') || {
    echo "cannot reach $h as $user with $ANSIBLE_PRIVATE_KEY_FILE" >&2
    exit 5
  }
  echo "$h $user $ANSIBLE_PRIVATE_KEY_FILE $name" >>/tmp/brandle-reached
done
dir=$(dirname "$0")
if [ -f "$dir/slow" ]; then sleep 6; fi
if [ -f "$dir/fail" ]; then echo "installer failed on purpose" >&2; exit 3; fi
exec "$dir/recorded/brandle" "$@"
)SH";

std::string Str(const json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto it = v.as_object().find(key);
  return it != v.as_object().end() && it->value().is_string() ? std::string(it->value().as_string())
                                                              : "";
}

bool Has(const json::value& v, std::string_view key) {
  return v.is_object() && v.as_object().contains(key);
}

std::vector<std::string> RiskCodes(const json::value& report) {
  std::vector<std::string> out;
  if (!report.is_object() || !report.at("risks").is_array()) return out;
  for (const json::value& r : report.at("risks").as_array()) {
    if (r.at("blocking").as_bool()) out.push_back(Str(r, "code"));
  }
  return out;
}

// A loop device whose two partitions (p1, p2) are each a little over 1 GiB,
// the smallest size a repair candidate may have. There is no device manager
// here, so the partitions' device nodes are made by hand.
class LoopDisk {
 public:
  static constexpr uint32_t kFirstSector = 2048;
  static constexpr uint32_t kSectors = 2621440;  // 1.25 GiB

  explicit LoopDisk(const std::string& image) : image_(image) {
    {
      std::ofstream f(image, std::ios::binary);
      WriteTable(f, 0, {{kFirstSector, kSectors}, {kFirstSector + kSectors, kSectors}});
    }
    fs::resize_file(image, uint64_t{kFirstSector + 2 * kSectors + kFirstSector} * 512);
    testing::RigRun made =
        Shell("set -e; l=$(losetup -f --show -P " + image +
              "); b=${l#/dev/}; for p in 1 2; do for i in 1 2 3 4 5 6 7 8 9 10; do "
              "[ -e /sys/block/$b/${b}p$p ] && break; partx -a $l 2>/dev/null || sleep 0.2; done; "
              "d=$(cat /sys/block/$b/${b}p$p/dev); [ -b ${l}p$p ] || mknod ${l}p$p b ${d%%:*} "
              "${d##*:}; done; echo $l");
    if (made.status == 0) device_ = made.out.substr(0, made.out.find('\n'));
    error_ = made.err;
  }
  ~LoopDisk() {
    if (device_.empty()) return;
    Shell("partx -d " + device_ + " 2>/dev/null; rm -f " + device_ + "p1 " + device_ +
          "p2; losetup -d " + device_);
  }
  const std::string& device() const { return device_; }
  const std::string& error() const { return error_; }
  std::string part(int n) const { return device_ + "p" + std::to_string(n); }

  // Writes a DOS partition table with one entry at the start of `device`.
  static bool WriteTableOn(const std::string& device) {
    std::fstream f(device, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) return false;
    WriteTable(f, 0, {{kFirstSector, kFirstSector}});
    return static_cast<bool>(f.flush());
  }

 private:
  template <class Stream>
  static void WriteTable(Stream& f, std::streamoff at,
                         std::vector<std::pair<uint32_t, uint32_t>> parts) {
    char mbr[512] = {};
    for (size_t i = 0; i < parts.size(); ++i) {
      char* e = mbr + 446 + 16 * i;
      e[4] = static_cast<char>(0x83);  // Linux
      for (int b = 0; b < 4; ++b) {
        e[8 + b] = static_cast<char>((parts[i].first >> (8 * b)) & 0xff);
        e[12 + b] = static_cast<char>((parts[i].second >> (8 * b)) & 0xff);
      }
    }
    mbr[510] = static_cast<char>(0x55);
    mbr[511] = static_cast<char>(0xaa);
    f.seekp(at);
    f.write(mbr, sizeof mbr);
  }
  static testing::RigRun Shell(const std::string& script) {
    testing::RigRun out;
    std::string file = fs::temp_directory_path() / ("loop-disk-" + std::to_string(getpid()));
    std::string cmd = "bash -c '" + script + "' >" + file + ".out 2>" + file + ".err";
    out.status = std::system(cmd.c_str());
    out.out = testing::readFile(file + ".out");
    out.err = testing::readFile(file + ".err");
    fs::remove(file + ".out");
    fs::remove(file + ".err");
    return out;
  }

  std::string image_;
  std::string device_;
  std::string error_;
};

// The directories storage repairs on host 3 mount on: /data when it is an
// empty directory or absent, else /tarsen_data1, and the next of them for a
// second disk. Both are made ready on this machine (and removed after, with
// whatever host 3 mounted on them or on /var/lib/kubelet) so that the script
// creates nothing here; host 3's fstab starts and ends empty.
// The repair's two mount points on host 3, which starts with neither (its
// top-level directories are its own, not this machine's), with an empty
// fstab; what the repairs mounted there is unmounted again afterwards.
struct RepairDirs {
  const testing::SshRig& rig;
  std::string first = "/data";
  std::string second = "/tarsen_data1";

  explicit RepairDirs(const testing::SshRig& r) : rig(r) { rig.runOnHost(3, ": >/etc/fstab"); }
  ~RepairDirs() {
    rig.runOnHost(3, "umount /var/lib/kubelet; umount /var/lib/kubelet; umount " + first +
                         "; umount " + second + "; rmdir " + first + " " + second +
                         "; : >/etc/fstab; true");
  }
  bool usable() const {
    return rig.runOnHost(3, "ls -d /data /tarsen_data* 2>/dev/null; true").out.empty();
  }
};

class NodesRoadTest : public testing::SshRigTest<3> {
 protected:
  std::optional<testing::ArgumentSampler> sampler_;
  std::set<int> held_probes_;  // hosts whose probe HoldProbe holds

  static void SetUpTestSuite() { StartRig({"/usr", "/var/lib"}); }
  static void TearDownTestSuite() { testing::SshRigTest<3>::TearDownTestSuite(); }

  void SetUp() override {
    testing::SshRigTest<3>::SetUp();
    if (HasFatalFailure()) return;
    sampler_.emplace(std::vector<std::string>{rig().password(), rig().rootPassword()},
                     std::vector<std::string>{rig().hostNamespace(1), rig().hostNamespace(2),
                                              rig().hostNamespace(3)},
                     [] { return ::getpid(); });
    host2_ = rig().address(2);
    host3_ = rig().address(3);
    // Each host names itself; the targets start without container software
    // (this machine's own docker client and kubectl would otherwise count as
    // conflicts on them).
    for (int n = 1; n <= 3; ++n) {
      testing::RigRun r = rig().runOnHost(
          n, "echo host-" + std::to_string(n) +
                 " >/etc/rig-name; for p in kubelet kubeadm kubectl docker dockerd containerd ctr; "
                 "do rm -f /usr/bin/$p /usr/local/bin/$p; done");
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // Host 1 keeps the key for host 3 in its login user's home, and its
    // own ssh connections leave from its own address, so that a node sees
    // what came through host 1.
    node_key_ = "/home/" + rig().passwordUser() + "/.ssh/rig-node-key";
    testing::RigRun keyed = rig().runOnHost(
        1, "set -e; install -d -m 700 -o " + rig().passwordUser() + " $(dirname " + node_key_ +
               "); install -m 600 -o " + rig().passwordUser() + " " + rig().clientKeyPath() + " " +
               node_key_ + "; mkdir -p /etc/ssh/ssh_config.d; echo 'BindAddress " +
               rig().address(1) + "' >/etc/ssh/ssh_config.d/rig-host.conf");
    ASSERT_EQ(keyed.status, 0) << keyed.err;
    cl_ = std::make_unique<RigCluster>(rig(), data_.path());
    ASSERT_NO_FATAL_FAILURE(cl_->Start());
    ASSERT_NO_FATAL_FAILURE(cl_->Register("alpha"));
    ASSERT_TRUE(rig().standIn(1, std::string(RigCluster::kRemoteInstaller) + "/fellwick/brandle"));
    std::string init = cl_->RunTask("/api/clusters/alpha/init", R"({"max_pods":64})");
    ASSERT_THAT(init, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
    ASSERT_EQ(Str(Cluster(), "status"), "inited");
  }

  // No step of any test may show a password in a process's arguments, on this
  // machine or on a host.
  void TearDown() override {
    // The hosts outlive the test: a held probe would hold the next test's too.
    for (int n : held_probes_) {
      EXPECT_EQ(rig()
                    .runOnHost(n,
                               "real=$(command -v getconf); "
                               "if [ -e \"$real.real\" ]; then mv -f \"$real.real\" \"$real\"; fi; "
                               "rm -rf /etc/rig-probe")
                    .status,
                0);
    }
    if (!sampler_) return;
    EXPECT_GT(sampler_->passes(), 0);
    EXPECT_THAT(sampler_->Stop(), ::testing::IsEmpty());
  }

  json::value Cluster() { return cl_->GetJSON("/api/clusters/alpha"); }

  json::value Node(const std::string& ip) {
    json::value c = Cluster();
    if (!c.is_object()) return nullptr;
    for (const json::value& n : c.at("nodes").as_array()) {
      if (n.at("ip").as_string() == ip) return n;
    }
    return nullptr;
  }

  std::string NodeStatus(const std::string& ip) {
    json::value n = Node(ip);
    return n.is_null() ? "gone" : Str(n, "status");
  }

  json::value Report(const std::string& ip) {
    json::value n = Node(ip);
    if (n.is_null()) return nullptr;
    auto v = json::DecodeFirst(Str(n, "check_report_json"));
    return v ? *v : json::value(nullptr);
  }

  json::object PasswordLogin() {
    return {{"ssh_user", rig().passwordUser()},
            {"ssh_port", rig().port()},
            {"password", rig().password()},
            {"sudo", true}};
  }
  // The key is read on the maintenance node, by its login user for a
  // terminal session and as root for everything else.
  json::object KeyLogin() {
    return {{"ssh_user", rig().keyUser()},
            {"ssh_port", rig().port()},
            {"private_key_path", node_key_},
            {"sudo", true}};
  }

  // Host 2 as master, etcd and worker with the password login; host 3 as a
  // worker with the key login.
  void AddBothNodes() {
    json::array h2{json::value(host2_)};
    testing::HttpResponse r =
        cl_->Send("POST", "/api/clusters/alpha/nodes",
                  json::Write(json::object{
                      {"masters", h2}, {"etcds", h2}, {"workers", h2}, {"ssh", PasswordLogin()}}));
    ASSERT_EQ(r.status, 201) << r.body;
    r = cl_->Send("POST", "/api/clusters/alpha/nodes",
                  json::Write(json::object{{"workers", json::array{json::value(host3_)}},
                                           {"ssh", KeyLogin()}}));
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // Host 3 in every role with the key login, checked against requirements
  // lowered to what its probe saw.
  void AddHost3AndCheck() {
    const json::array h3{json::value(host3_)};
    testing::HttpResponse added =
        cl_->Send("POST", "/api/clusters/alpha/nodes",
                  json::Write(json::object{
                      {"masters", h3}, {"etcds", h3}, {"workers", h3}, {"ssh", KeyLogin()}}));
    ASSERT_EQ(added.status, 201) << added.body;
    Check();
    ASSERT_NO_FATAL_FAILURE(LowerRequirements(host3_));
    Check();
  }

  std::string Check(const std::string& body = "{}") {
    std::string done = cl_->RunTask("/api/clusters/alpha/nodes/check", body);
    EXPECT_THAT(done, HasSubstr(R"("type":"check-nodes")"));
    return done;
  }

  // Lowers the node check requirements to what the probe saw on `ip`: its
  // architecture and operating system, and the smallest minimums.
  void LowerRequirements(const std::string& ip) {
    json::value report = Report(ip);
    ASSERT_TRUE(report.is_object()) << json::Write(Node(ip));
    const std::string arch = Str(report.at("probe"), "arch");
    std::string os;
    for (const json::value& item : report.at("items").as_array()) {
      if (Str(item, "name") == "Operating system") os = Str(item, "value");
    }
    ASSERT_FALSE(arch.empty());
    ASSERT_FALSE(os.empty()) << json::Write(report);
    json::object req{{"cpu_arch", json::array{json::value(arch)}},
                     {"min_cpu_cores", 1},
                     {"min_memory_gb", 1},
                     {"min_disk_free_gb", 1},
                     {"min_root_free_gb", 1},
                     {"min_kubelet_free_gb", 1},
                     {"os_support", json::object{{arch, json::array{json::value(os)}}}}};
    testing::HttpResponse r =
        cl_->Send("PUT", "/api/dictionary-configs/node_check_requirements",
                  json::Write(json::object{{"name", "Node check requirements"},
                                           {"value_json", json::Write(req)}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Calls of the recording stand-ins on host n after the first `from`.
  std::vector<testing::SshRig::Call> CallsSince(int n, size_t from) {
    std::vector<testing::SshRig::Call> all = rig().calls(n);
    if (from >= all.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  // The node-side tool directory on host 1: the recording installer behind
  // the reaching one, and the container bootstrap as a recording stand-in.
  void PlaceNodeInstaller() {
    ASSERT_TRUE(rig().standIn(1, std::string(kNodeToolDir) + "/recorded/brandle"));
    ASSERT_TRUE(rig().standIn(1, std::string(kNodeToolDir) + "/tallfix"));
    testing::RigRun r = rig().runOnHost(
        1, std::string("cat >") + kNodeToolDir + "/brandle <<'EOF'\n" + kInstallerStandIn +
               "EOF\nchmod 755 " + kNodeToolDir + "/brandle; rm -f " + kReachedFile);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Host n's probe holds in its first program (getconf) for good, touching
  // /etc/rig-probe/held when it gets there.
  void HoldProbe(int n) {
    held_probes_.insert(n);
    testing::RigRun held =
        rig().runOnHost(n,
                        "set -e; install -d -m 1777 /etc/rig-probe; real=$(command -v getconf); "
                        "[ -e \"$real.real\" ] || mv \"$real\" \"$real.real\"; "
                        "cat >\"$real\" <<EOF\n#!/bin/sh\n"
                        "touch /etc/rig-probe/held\nwhile :; do sleep 0.1; done\nEOF\n"
                        "chmod 755 \"$real\"");
    ASSERT_EQ(held.status, 0) << held.err;
  }
  bool ProbeHeld(int n) { return rig().runOnHost(n, "test -e /etc/rig-probe/held").status == 0; }

  // Waits until every host runs nothing but its sshd listener; what else
  // runs at `within` (pid and arguments), so nothing when all is gone.
  // `within` is the bound of a quiet machine, scaled by the load: the guards
  // on the hosts check once a second and then walk /proc in shell.
  std::vector<std::string> LeftOnHosts(std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + testing::ScaledByLoad(within);
    for (;;) {
      std::vector<std::string> left;
      for (int n = 1; n <= rig().hosts(); ++n) {
        for (pid_t p : rig().hostProcesses(n)) {
          if (testing::ProcessGone(p, 0ms)) continue;
          const std::string args = testing::ProcessArguments(std::to_string(p));
          // The listener (sshd rewrites its own title).
          if (args.starts_with("sshd: /usr/sbin/sshd ") || args.starts_with("/usr/sbin/sshd "))
            continue;
          left.push_back("host " + std::to_string(n) + " pid " + std::to_string(p) + ": " + args);
        }
      }
      if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
      std::this_thread::sleep_for(100ms);
    }
  }

  testing::HttpResponse Delete(const std::string& ip, const json::object& body) {
    return cl_->Send("DELETE", "/api/clusters/alpha/nodes/" + ip, json::Write(body));
  }

  testing::TempDir data_;
  std::unique_ptr<RigCluster> cl_;
  std::string host2_;
  std::string host3_;
  std::string node_key_;
};

TEST_F(NodesRoadTest, TheRealProbeFailsUnderTheDefaultsAndPassesOnceTheyAreLowered) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  // Host 3 carries a kubelet: a conflict whatever the requirements say.
  ASSERT_TRUE(rig().standIn(3, "/usr/local/bin/kubelet"));

  // The SSH test reaches both nodes through host 1 and changes no status.
  std::string tested = cl_->RunTask("/api/clusters/alpha/nodes/test", "{}");
  EXPECT_THAT(tested, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
  EXPECT_THAT(cl_->lastLogs(), HasSubstr("user=" + rig().passwordUser()));
  EXPECT_THAT(cl_->lastLogs(), HasSubstr("user=" + rig().keyUser()));
  EXPECT_EQ(NodeStatus(host2_), "prepared");
  EXPECT_EQ(NodeStatus(host3_), "prepared");

  // Under the default requirements no rig host is fit for a cluster.
  Check();
  // The online CPUs, as the probe counts them: not nproc, which counts only
  // the CPUs this process may run on (fewer under taskset).
  const std::string nproc = rig().runOnHost(2, "getconf _NPROCESSORS_ONLN").out;
  for (const std::string& ip : {host2_, host3_}) {
    EXPECT_EQ(NodeStatus(ip), "check_failed") << ip << "\n" << cl_->lastLogs();
    json::value report = Report(ip);
    ASSERT_TRUE(report.is_object()) << json::Write(Node(ip));
    EXPECT_FALSE(report.at("passed").as_bool());
    EXPECT_GT(report.at("blocking_risk_count").as_int64(), 0);
    // What the real probe saw on the host itself.
    const json::value& probe = report.at("probe");
    EXPECT_EQ(probe.at("cpu_cores").as_int64(), std::atoll(nproc.c_str())) << ip;
    EXPECT_EQ(Str(probe, "arch"), testing::PackageArch());
    EXPECT_GT(probe.at("memory_gb").as_int64(), 0);
    EXPECT_TRUE(Has(Node(ip), "checked_at"));
  }
  EXPECT_THAT(RiskCodes(Report(host3_)), Contains("software_conflict_kubernetes"));
  EXPECT_THAT(RiskCodes(Report(host2_)), Not(Contains("software_conflict_kubernetes")));
  testing::HttpResponse none = cl_->Send("POST", "/api/clusters/alpha/nodes/init", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"error\":\"no nodes are available for init\"}\n");

  // Lowered to what the host has, host 2 passes; host 3 keeps its conflict.
  ASSERT_NO_FATAL_FAILURE(LowerRequirements(host2_));
  Check();
  EXPECT_EQ(NodeStatus(host2_), "checked") << json::Write(Report(host2_));
  json::value passed = Report(host2_);
  ASSERT_TRUE(passed.is_object());
  EXPECT_TRUE(passed.at("passed").as_bool());
  EXPECT_EQ(passed.at("blocking_risk_count").as_int64(), 0);
  EXPECT_EQ(passed.at("requirements").at("min_cpu_cores").as_int64(), 1);
  json::value plan = json::DecodeFirst(Str(Node(host2_), "storage_plan_json")).value_or(nullptr);
  ASSERT_TRUE(plan.is_object());
  EXPECT_TRUE(plan.at("passed").as_bool());
  EXPECT_EQ(NodeStatus(host3_), "check_failed");
  EXPECT_THAT(RiskCodes(Report(host3_)), ElementsAre("software_conflict_kubernetes"));
}

// A daemon killed while a check runs fails that check at its next start,
// and the report it stores keeps the node failed: the passing report of the
// check before must not make it "checked" again when the cluster is read.
TEST_F(NodesRoadTest, ACheckCutOffByACrashStaysFailedAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  const std::string only_host2 = json::Write(json::object{{"ips", json::array{host2_}}});
  Check(only_host2);
  ASSERT_NO_FATAL_FAILURE(LowerRequirements(host2_));
  Check(only_host2);
  ASSERT_EQ(NodeStatus(host2_), "checked") << json::Write(Report(host2_));

  // Host 2's probe now holds in its first program until it is let go.
  testing::RigRun held =
      rig().runOnHost(2,
                      "set -e; install -d -m 1777 /etc/rig-probe; real=$(command -v getconf); "
                      "mv \"$real\" \"$real.real\"; cat >\"$real\" <<EOF\n#!/bin/sh\n"
                      "touch /etc/rig-probe/held\n"
                      "while [ ! -e /etc/rig-probe/go ]; do sleep 0.1; done\n"
                      "exec $real.real \"\\$@\"\nEOF\nchmod 755 \"$real\"");
  ASSERT_EQ(held.status, 0) << held.err;
  testing::HttpResponse started = cl_->Send("POST", "/api/clusters/alpha/nodes/check", only_host2);
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return rig().runOnHost(2, "test -e /etc/rig-probe/held").status == 0; }, 120s));
  EXPECT_EQ(NodeStatus(host2_), "checking");
  ASSERT_NO_FATAL_FAILURE(cl_->Kill());
  ASSERT_EQ(rig().runOnHost(2, "touch /etc/rig-probe/go").status, 0);

  ASSERT_NO_FATAL_FAILURE(cl_->Restart());
  for (int read = 1; read <= 2; ++read) {
    EXPECT_EQ(NodeStatus(host2_), "check_failed") << "read " << read;
    json::value report = Report(host2_);
    ASSERT_TRUE(report.is_object()) << json::Write(Node(host2_));
    EXPECT_FALSE(report.at("passed").as_bool());
    EXPECT_EQ(Str(report, "summary"), "Environment check failed; the node cannot be initialized.");
    EXPECT_TRUE(report.at("items").is_null());
    EXPECT_EQ(report.at("blocking_risk_count").as_int64(), 1);
    EXPECT_EQ(report.at("warnings_count").as_int64(), 0);
    EXPECT_EQ(report.at("requirements").at("min_cpu_cores").as_int64(), 1);
    ASSERT_EQ(report.at("risks").as_array().size(), 1u);
    const json::value& risk = report.at("risks").at(0);
    EXPECT_EQ(Str(risk, "code"), "node_check_failed");
    EXPECT_EQ(Str(risk, "level"), "error");
    EXPECT_TRUE(risk.at("blocking").as_bool());
    EXPECT_EQ(Str(risk, "message"), "Environment check task failed.");
    json::value plan = json::DecodeFirst(Str(Node(host2_), "storage_plan_json")).value_or(nullptr);
    ASSERT_TRUE(plan.is_object());
    EXPECT_FALSE(plan.at("passed").as_bool());
    EXPECT_EQ(Str(plan, "kubelet_path"), "/var/lib/kubelet");
    EXPECT_FALSE(Has(plan, "kubelet_disk"));
    EXPECT_TRUE(plan.at("disks").is_null());
  }
  testing::HttpResponse init = cl_->Send("POST", "/api/clusters/alpha/nodes/init", only_host2);
  EXPECT_EQ(init.status, 400) << init.body;

  // A new check that passes admits it again.
  ASSERT_EQ(rig().runOnHost(2, "real=$(command -v getconf); mv \"$real.real\" \"$real\"").status,
            0);
  Check(only_host2);
  EXPECT_EQ(NodeStatus(host2_), "checked") << json::Write(Report(host2_));
}

TEST_F(NodesRoadTest, OfFiftyChecksStartedAtOnceOneRunsAndOnlyItsEndMovesTheNode) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  ASSERT_EQ(NodeStatus(host2_), "prepared");
  // Host 2's probe holds in its first program until it is let go.
  struct Hold {
    const testing::SshRig& rig;
    ~Hold() {
      rig.runOnHost(2,
                    "touch /etc/rig-probe/go; real=$(command -v getconf); "
                    "[ -e \"$real.real\" ] && mv \"$real.real\" \"$real\"; rm -rf /etc/rig-probe");
    }
  } hold{rig()};
  testing::RigRun held =
      rig().runOnHost(2,
                      "set -e; install -d -m 1777 /etc/rig-probe; real=$(command -v getconf); "
                      "mv \"$real\" \"$real.real\"; cat >\"$real\" <<EOF\n#!/bin/sh\n"
                      "touch /etc/rig-probe/held\n"
                      "while [ ! -e /etc/rig-probe/go ]; do sleep 0.1; done\n"
                      "exec $real.real \"\\$@\"\nEOF\nchmod 755 \"$real\"");
  ASSERT_EQ(held.status, 0) << held.err;

  constexpr int kStarts = 50;
  constexpr int kRounds = 3;
  const std::string only_host2 = json::Write(json::object{{"ips", json::array{host2_}}});
  std::vector<std::unique_ptr<testing::HttpClient>> clients;
  for (int i = 0; i < kStarts; ++i) {
    clients.push_back(std::make_unique<testing::HttpClient>(cl_->daemon().port()));
    clients.back()->cookies() = cl_->client().cookies();
    // Connected beforehand, so that the starts reach the daemon together.
    ASSERT_TRUE(clients.back()->Get("/api/me"));
  }
  const std::string not_allowed =
      "{\"error\":\"node " + host2_ + " status checking is not allowed\"}\n";
  // A few rounds: a check that ended admits the next one.
  for (int round = 1; round <= kRounds; ++round) {
    ASSERT_EQ(rig().runOnHost(2, "rm -f /etc/rig-probe/held /etc/rig-probe/go").status, 0);
    std::vector<testing::HttpResponse> replies(kStarts);
    std::atomic<bool> go{false};
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto r = clients[i]->Post("/api/clusters/alpha/nodes/check", only_host2);
        if (r) replies[i] = *r;
      });
    }
    go = true;
    for (std::thread& t : starts) t.join();
    int accepted = 0;
    int64_t task = 0;
    for (const testing::HttpResponse& r : replies) {
      if (r.status == 202) {
        ++accepted;
        task = testing::TaskIDOf(r.body);
        continue;
      }
      EXPECT_TRUE((r.status == 409 && r.body == RigCluster::kBusy) ||
                  (r.status == 400 && r.body == not_allowed))
          << r.status << " " << r.body;
    }
    ASSERT_EQ(accepted, 1) << "round " << round;

    // Every refused start has answered: none of them may have put the node back.
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return rig().runOnHost(2, "test -e /etc/rig-probe/held").status == 0; }, 120s));
    EXPECT_EQ(NodeStatus(host2_), "checking") << "round " << round;
    ASSERT_EQ(rig().runOnHost(2, "touch /etc/rig-probe/go").status, 0);
    EXPECT_THAT(cl_->WaitDone(task), HasSubstr(R"("status":"success")")) << cl_->lastLogs();
    EXPECT_THAT(NodeStatus(host2_), ::testing::AnyOf("checked", "check_failed"));
  }
}

TEST_F(NodesRoadTest, InitReachesEveryNodeWithTheKeyTheDaemonSetUp) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  ASSERT_NO_FATAL_FAILURE(PlaceNodeInstaller());
  ASSERT_NE(rig().runOnHost(1, std::string("test -e ") + kGeneratedKey).status, 0);
  Check(json::Write(json::object{{"ips", json::array{host2_}}}));
  ASSERT_NO_FATAL_FAILURE(LowerRequirements(host2_));
  Check();
  ASSERT_EQ(NodeStatus(host2_), "checked") << json::Write(Report(host2_));
  ASSERT_EQ(NodeStatus(host3_), "checked") << json::Write(Report(host3_));

  // One login per batch: the two nodes log in differently.
  testing::HttpResponse batch = cl_->Send("POST", "/api/clusters/alpha/nodes/init", "{}");
  EXPECT_EQ(batch.status, 400);
  EXPECT_THAT(batch.body, HasSubstr("batch init requires nodes to use the same SSH credentials"));
  EXPECT_EQ(NodeStatus(host2_), "checked");

  // The first node installs the cluster. Its login is a password, so the
  // daemon first gives host 1 a key that host 2 accepts; the installer then
  // reaches host 2 with that key alone.
  const size_t before = rig().calls(1).size();
  std::string done = cl_->RunTask("/api/clusters/alpha/nodes/init",
                                  json::Write(json::object{{"ips", json::array{host2_}}}));
  ASSERT_THAT(done, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
  EXPECT_THAT(cl_->lastLogs(), Not(HasSubstr(rig().password())));
  std::vector<testing::SshRig::Call> calls = CallsSince(1, before);
  std::vector<testing::SshRig::Call> brandle;
  for (const auto& c : calls) {
    if (c.program == "brandle") brandle.push_back(c);
  }
  ASSERT_EQ(brandle.size(), 1u) << cl_->lastLogs();
  const std::string port = std::to_string(rig().port());
  EXPECT_THAT(brandle[0].args, ElementsAre("install", "--masters", host2_, "--etcds", host2_,
                                           "--workers", host2_, "--ssh-user", rig().passwordUser(),
                                           "--ssh-port", port, "--max-pods", "64"));
  EXPECT_EQ(brandle[0].env["ANSIBLE_PRIVATE_KEY_FILE"], kGeneratedKey);
  EXPECT_EQ(brandle[0].env["FELLWICK_DOCKER_EXEC_TTY"], "0");
  EXPECT_EQ(brandle[0].cwd, kNodeToolDir);
  EXPECT_EQ(brandle[0].user, "root");
  for (const auto& c : calls) {
    for (const std::string& a : c.args) EXPECT_THAT(a, Not(HasSubstr(rig().password())));
  }
  EXPECT_EQ(rig().runOnHost(1, std::string("cat ") + kReachedFile).out,
            host2_ + " " + rig().passwordUser() + " " + kGeneratedKey + " host-2\n");
  // The key host 1 generated is the one host 2's login now accepts.
  const std::string pub = rig().runOnHost(1, std::string("cat ") + kGeneratedKey + ".pub").out;
  ASSERT_FALSE(pub.empty());
  EXPECT_THAT(rig().runOnHost(2, "cat ~" + rig().passwordUser() + "/.ssh/authorized_keys").out,
              HasSubstr(pub));
  json::value ready = Node(host2_);
  EXPECT_EQ(Str(ready, "status"), "ready");
  EXPECT_TRUE(Has(ready, "initialized_at")) << json::Write(ready);
  EXPECT_EQ(Str(Cluster(), "status"), "ready");

  // A node of the cluster is not overwritten by a new addition.
  testing::HttpResponse again =
      cl_->Send("POST", "/api/clusters/alpha/nodes",
                json::Write(json::object{{"workers", json::array{host2_}}, {"ssh", KeyLogin()}}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"node " + host2_ + " is ready\"}\n");
  EXPECT_EQ(Str(Node(host2_), "ssh_user"), rig().passwordUser());

  // The second node joins the existing cluster; the installer fails once.
  ASSERT_EQ(rig().runOnHost(1, std::string("touch ") + kNodeToolDir + "/fail").status, 0);
  const json::value one_ip = json::array{host3_};
  done = cl_->RunTask("/api/clusters/alpha/nodes/init", json::Write(json::object{{"ips", one_ip}}));
  EXPECT_THAT(done, HasSubstr(R"("status":"failed")")) << cl_->lastLogs();
  json::value failed = Node(host3_);
  EXPECT_EQ(Str(failed, "status"), "init_failed");
  EXPECT_FALSE(Has(failed, "initialized_at")) << json::Write(failed);
  EXPECT_EQ(Str(Cluster(), "status"), "ready");
  testing::HttpResponse unforced = cl_->Send("POST", "/api/clusters/alpha/nodes/init",
                                             json::Write(json::object{{"ips", one_ip}}));
  EXPECT_EQ(unforced.status, 400);
  EXPECT_EQ(unforced.body,
            "{\"error\":\"node " + host3_ + " status init_failed is not allowed\"}\n");

  // Forced again, slowly; the node is removed by force while its init runs,
  // and the completion gives it no row back.
  ASSERT_EQ(rig()
                .runOnHost(1, std::string("rm -f ") + kNodeToolDir + "/fail; touch " +
                                  kNodeToolDir + "/slow")
                .status,
            0);
  const size_t before_add = rig().calls(1).size();
  testing::HttpResponse forced =
      cl_->Send("POST", "/api/clusters/alpha/nodes/init",
                json::Write(json::object{{"ips", one_ip}, {"force", true}}));
  ASSERT_EQ(forced.status, 202) << forced.body;
  EXPECT_EQ(NodeStatus(host3_), "initing");
  testing::HttpResponse removed =
      Delete(host3_, {{"confirmation", "force remove " + host3_}, {"force", true}});
  EXPECT_EQ(removed.status, 200) << removed.body;
  done = cl_->WaitDone(testing::TaskIDOf(forced.body));
  EXPECT_THAT(done, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
  EXPECT_EQ(NodeStatus(host3_), "gone");
  EXPECT_EQ(Str(Cluster(), "status"), "ready");
  calls = CallsSince(1, before_add);
  brandle.clear();
  for (const auto& c : calls) {
    if (c.program == "brandle") brandle.push_back(c);
  }
  ASSERT_EQ(brandle.size(), 1u);
  EXPECT_THAT(brandle[0].args, ElementsAre("add", "--workers", host3_, "--ssh-user",
                                           rig().keyUser(), "--ssh-port", port));
  EXPECT_EQ(brandle[0].env["ANSIBLE_PRIVATE_KEY_FILE"], node_key_);
  EXPECT_THAT(rig().runOnHost(1, std::string("cat ") + kReachedFile).out,
              HasSubstr(host3_ + " " + rig().keyUser() + " " + node_key_ + " host-3"));
}

TEST_F(NodesRoadTest, CleanupAndStorageRepairWorkOnTheNodeOnly) {
  LoopDisk disk(data_.file("disk.img"));
  ASSERT_FALSE(disk.device().empty()) << disk.error();
  LoopDisk later(data_.file("later.img"));
  ASSERT_FALSE(later.device().empty()) << later.error();
  // The repair mounts on /data when it is an empty directory or absent,
  // else on /tarsen_data1, and a second repair on the next of them. A host
  // starts with neither, whatever this machine holds there, and what the
  // repair makes stays on the host.
  RepairDirs dirs(rig());
  ASSERT_TRUE(dirs.usable()) << dirs.first << " " << dirs.second;
  const std::string& mount_dir = dirs.first;
  const std::string& later_dir = dirs.second;
  // This machine's own view of both paths, which the repair leaves alone.
  const auto machineView = [] {
    return std::to_string(fs::exists("/data")) + " " + std::to_string(fs::exists("/tarsen_data1"));
  };
  const std::string machine_before = machineView();
  // The package manager is a recording stand-in; a kubelet is left behind.
  ASSERT_TRUE(rig().standIn(3, "/usr/local/sbin/apt-get"));
  ASSERT_TRUE(rig().standIn(3, "/usr/bin/kubelet"));

  ASSERT_NO_FATAL_FAILURE(AddHost3AndCheck());
  ASSERT_EQ(NodeStatus(host3_), "check_failed");
  EXPECT_THAT(RiskCodes(Report(host3_)), ElementsAre("software_conflict_kubernetes"));
  // Both partitions were seen as blank disks that a repair may format.
  std::set<std::string> blank;
  const json::value seen = Report(host3_);
  for (const json::value& d : seen.at("probe").at("disks").as_array()) {
    if (Str(d, "block_type") == "part" && d.at("mountable").as_bool())
      blank.insert(Str(d, "device"));
  }
  EXPECT_THAT(blank, Contains(disk.part(1)));
  EXPECT_THAT(blank, Contains(disk.part(2)));
  const std::string repair = "/api/clusters/alpha/nodes/" + host3_ + "/storage";
  // The whole device carries the partition table: never a candidate.
  testing::HttpResponse whole =
      cl_->Send("POST", repair, json::Write(json::object{{"devices", json::array{disk.device()}}}));
  EXPECT_EQ(whole.status, 400);
  EXPECT_EQ(whole.body, "{\"error\":\"storage device " + disk.device() +
                            " is not an eligible repair candidate\"}\n");

  // Cleanup removes the conflict on host 3 alone and sends it back to a check.
  const size_t before = rig().calls(3).size();
  std::string done = cl_->RunTask("/api/clusters/alpha/nodes/" + host3_ + "/cleanup", "");
  EXPECT_THAT(done, HasSubstr(R"("type":"cleanup-node-env")"));
  EXPECT_THAT(done, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
  EXPECT_EQ(NodeStatus(host3_), "prepared");
  EXPECT_NE(rig().runOnHost(3, "test -e /usr/bin/kubelet").status, 0);
  std::vector<testing::SshRig::Call> calls = CallsSince(3, before);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].program, "apt-get");
  EXPECT_EQ(calls[0].user, "root");
  EXPECT_THAT(calls[0].args, Contains("purge"));
  EXPECT_THAT(calls[0].args, Contains("kubelet"));
  Check();
  ASSERT_EQ(NodeStatus(host3_), "checked") << json::Write(Report(host3_));

  // A partition table written after the check: the node refuses to format.
  ASSERT_TRUE(LoopDisk::WriteTableOn(disk.part(2)));
  done = cl_->RunTask(repair, json::Write(json::object{{"devices", json::array{disk.part(2)}}}));
  EXPECT_THAT(done, HasSubstr(R"("status":"failed")")) << cl_->lastLogs();
  EXPECT_THAT(cl_->lastLogs(), HasSubstr("carries a partition table or a signature"));
  EXPECT_EQ(NodeStatus(host3_), "checked");
  EXPECT_EQ(rig().runOnHost(3, "blkid -p -o value -s TYPE " + disk.part(2)).out, "");

  // The blank partition is formatted and mounted inside host 3 only.
  done = cl_->RunTask(repair, json::Write(json::object{{"devices", json::array{disk.part(1)}}}));
  EXPECT_THAT(done, HasSubstr(R"("type":"repair-node-storage")"));
  ASSERT_THAT(done, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
  EXPECT_EQ(NodeStatus(host3_), "prepared");
  EXPECT_EQ(rig().runOnHost(3, "findmnt -n -o SOURCE,FSTYPE " + mount_dir).out,
            disk.part(1) + " ext4\n");
  EXPECT_EQ(rig().runOnHost(3, "mountpoint -q /var/lib/kubelet").status, 0);
  EXPECT_THAT(rig().runOnHost(3, "cat /etc/fstab").out,
              HasSubstr(" " + mount_dir + " ext4 defaults,nofail"));
  EXPECT_EQ(rig().runClient({"findmnt", "-n", disk.part(1)}).out, "");
  EXPECT_EQ(machineView(), machine_before) << "the repair made its mount point here";
  EXPECT_EQ(rig().runOnHost(2, "findmnt -n " + disk.part(1)).out, "");

  // A second repair mounts its disk but binds /var/lib/kubelet no second
  // time, neither now nor through a second fstab entry.
  const std::string kubelet_mounts = "findmnt -rn -o TARGET | grep -cx /var/lib/kubelet";
  const std::string kubelet_entries = "awk '$2 == \"/var/lib/kubelet\"' /etc/fstab | wc -l";
  done = cl_->RunTask(repair, json::Write(json::object{{"devices", json::array{later.part(1)}}}));
  ASSERT_THAT(done, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
  EXPECT_EQ(rig().runOnHost(3, "findmnt -n -o SOURCE,FSTYPE " + later_dir).out,
            later.part(1) + " ext4\n");
  EXPECT_EQ(rig().runOnHost(3, kubelet_mounts).out, "1\n");
  EXPECT_EQ(rig().runOnHost(3, kubelet_entries).out, "1\n");
  EXPECT_EQ(rig().runOnHost(3, "mount -a && " + kubelet_mounts).out, "1\n");

  // Cleanup of a repaired node lets go of the bind before it removes the
  // directory, and leaves the data disks mounted.
  done = cl_->RunTask("/api/clusters/alpha/nodes/" + host3_ + "/cleanup", "");
  EXPECT_THAT(done, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
  EXPECT_EQ(NodeStatus(host3_), "prepared");
  EXPECT_NE(rig().runOnHost(3, "mountpoint -q /var/lib/kubelet").status, 0);
  EXPECT_NE(rig().runOnHost(3, "test -e /var/lib/kubelet").status, 0);
  EXPECT_EQ(rig().runOnHost(3, "findmnt -n -o SOURCE " + mount_dir).out, disk.part(1) + "\n");
}

// A repair whose mount fails after it has written its fstab line, then a
// repair of another disk on the same directory: the second one mounts the
// disk it was given whatever fstab still says, and the directory keeps one
// entry, for that disk. A mount that reports success and holds nothing fails
// the repair with its reason, and no "Mounted" line claims otherwise.
TEST_F(NodesRoadTest, RepairMountsTheDiskItWasGivenAfterAFailedMount) {
  LoopDisk disk(data_.file("disk.img"));
  ASSERT_FALSE(disk.device().empty()) << disk.error();
  LoopDisk other(data_.file("other.img"));
  ASSERT_FALSE(other.device().empty()) << other.error();
  RepairDirs dirs(rig());
  ASSERT_TRUE(dirs.usable()) << dirs.first << " " << dirs.second;
  ASSERT_NO_FATAL_FAILURE(AddHost3AndCheck());
  ASSERT_EQ(NodeStatus(host3_), "checked") << json::Write(Report(host3_));

  const std::string repair = "/api/clusters/alpha/nodes/" + host3_ + "/storage";
  const std::string mount_stand_in = "/usr/local/sbin/mount";
  const std::string dir_entries = "awk '$2 == \"" + dirs.first + "\"' /etc/fstab";
  auto run_repair = [&](const std::string& device) {
    return cl_->RunTask(repair, json::Write(json::object{{"devices", json::array{device}}}));
  };
  auto uuid_of = [&](const std::string& device) {
    std::string out = rig().runOnHost(3, "blkid -p -o value -s UUID " + device).out;
    return out.substr(0, out.find('\n'));
  };

  // The mount fails once (a disk slow to show up): the repair says so and
  // leaves fstab as it found it.
  ASSERT_TRUE(rig().standIn(3, mount_stand_in, 32));
  std::string done = run_repair(disk.part(1));
  EXPECT_THAT(done, HasSubstr(R"("status":"failed")")) << cl_->lastLogs();
  EXPECT_THAT(cl_->lastLogs(), HasSubstr("unable to mount " + disk.part(1) + " to " + dirs.first +
                                         " (mount exited with status 32)"));
  EXPECT_THAT(cl_->lastLogs(), Not(HasSubstr("Mounted " + disk.part(1))));
  EXPECT_EQ(rig().runOnHost(3, "cat /etc/fstab").out, "");
  const std::string abandoned = uuid_of(disk.part(1));
  ASSERT_FALSE(abandoned.empty());
  // As an earlier repair left it after such a failure: a line for the
  // directory naming the disk the operator gave up on.
  ASSERT_EQ(
      rig()
          .runOnHost(3, "echo 'UUID=" + abandoned + " " + dirs.first +
                            " ext4 defaults,nofail 0 2' >>/etc/fstab; rm -f " + mount_stand_in)
          .status,
      0);

  done = run_repair(disk.part(2));
  ASSERT_THAT(done, HasSubstr(R"("status":"success")")) << cl_->lastLogs();
  EXPECT_THAT(cl_->lastLogs(),
              HasSubstr("Mounted " + disk.part(2) + " to " + dirs.first + " and bind-mounted " +
                        dirs.first + "/lib/kubelet to /var/lib/kubelet"));
  EXPECT_EQ(rig().runOnHost(3, "findmnt -n -o SOURCE " + dirs.first).out, disk.part(2) + "\n");
  EXPECT_EQ(rig().runOnHost(3, dir_entries).out,
            "UUID=" + uuid_of(disk.part(2)) + " " + dirs.first + " ext4 defaults,nofail 0 2\n");
  EXPECT_EQ(rig().runOnHost(3, "findmnt -n -o SOURCE /var/lib/kubelet").out,
            disk.part(2) + "[/lib/kubelet]\n");

  // A mount that exits 0 and mounts nothing.
  ASSERT_TRUE(rig().standIn(3, mount_stand_in, 0));
  const std::string fstab_before = rig().runOnHost(3, "cat /etc/fstab").out;
  done = run_repair(other.part(1));
  rig().runOnHost(3, "rm -f " + mount_stand_in);
  EXPECT_THAT(done, HasSubstr(R"("status":"failed")")) << cl_->lastLogs();
  EXPECT_THAT(cl_->lastLogs(), HasSubstr(other.part(1) + " is not mounted to " + dirs.second +
                                         " after mounting it."));
  EXPECT_THAT(cl_->lastLogs(), Not(HasSubstr("Mounted " + other.part(1))));
  EXPECT_EQ(rig().runOnHost(3, "cat /etc/fstab").out, fstab_before);
  EXPECT_EQ(rig().runOnHost(3, "findmnt -n " + dirs.second).out, "");
}

TEST_F(NodesRoadTest, RemovalThroughTheInstallerKeepsOtherRolesAndForceRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  const std::string tool = std::string(RigCluster::kRemoteInstaller) + "/fellwick";
  EXPECT_EQ(Delete(host3_, {{"confirmation", "remove"}}).body,
            "{\"error\":\"confirmation must be: remove " + host3_ + "\"}\n");

  // Host 2 gives up its worker role and keeps the others.
  size_t before = rig().calls(1).size();
  testing::HttpResponse r =
      Delete(host2_, {{"confirmation", "remove " + host2_}, {"roles", json::array{"worker"}}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_THAT(cl_->WaitDone(testing::TaskIDOf(r.body)), HasSubstr(R"("status":"success")"))
      << cl_->lastLogs();
  std::vector<testing::SshRig::Call> calls = CallsSince(1, before);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "brandle");
  EXPECT_THAT(calls[0].args, ElementsAre("del", "--workers", host2_));
  EXPECT_EQ(calls[0].cwd, tool);
  json::value kept = Node(host2_);
  ASSERT_FALSE(kept.is_null());
  EXPECT_EQ(json::Write(kept.at("roles")), R"(["master","etcd"])");
  testing::HttpResponse twice =
      Delete(host2_, {{"confirmation", "remove " + host2_}, {"roles", json::array{"worker"}}});
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "{\"error\":\"node " + host2_ + " has no role worker\"}\n");

  // Host 3 goes whole through the installer.
  before = rig().calls(1).size();
  r = Delete(host3_, {{"confirmation", "remove " + host3_}});
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_THAT(cl_->WaitDone(testing::TaskIDOf(r.body)), HasSubstr(R"("type":"delete-node")"));
  calls = CallsSince(1, before);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].args, ElementsAre("del", "--workers", host3_));
  EXPECT_EQ(NodeStatus(host3_), "gone");

  // By force the row goes at once and nothing runs anywhere.
  before = rig().calls(1).size();
  r = Delete(host2_, {{"confirmation", "force remove " + host2_}, {"force", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = json::DecodeFirst(r.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("ip").as_string(), host2_);
  EXPECT_TRUE(reply->at("forced").as_bool());
  EXPECT_EQ(NodeStatus(host2_), "gone");
  EXPECT_EQ(rig().calls(1).size(), before);
  EXPECT_EQ(Str(Cluster(), "status"), "inited");
}

TEST_F(NodesRoadTest, TerminalsReachTheNodeThroughTheMaintenanceNode) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  const std::string path = "/api/clusters/alpha/nodes/" + host2_ + "/terminal";
  // The node sees the session come from host 1.
  testing::HttpResponse term = cl_->Send(
      "POST", path,
      R"({"command":"  cat /etc/rig-name; echo from=${SSH_CONNECTION%% *}; echo err >&2; exit 3 ","timeout":0})");
  ASSERT_EQ(term.status, 200) << term.body;
  auto t = json::DecodeFirst(term.body);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at("exit_code").as_int64(), 3);
  EXPECT_THAT(Str(*t, "stdout"), HasSubstr("host-2\nfrom=" + rig().address(1) + "\n"));
  EXPECT_THAT(Str(*t, "stderr"), HasSubstr("err"));
  EXPECT_EQ(Str(*t, "command"),
            "cat /etc/rig-name; echo from=${SSH_CONNECTION%% *}; echo err >&2; exit 3");
  EXPECT_EQ(Str(*t, "ip"), host2_);
  EXPECT_EQ(Str(*t, "error_message"), "exit status 3");
  EXPECT_GE(t->at("duration_ms").as_int64(), 0);
  EXPECT_THAT(term.body, Not(HasSubstr(rig().password())));

  // A command past its limit is stopped there: it would run for ten minutes,
  // far beyond any slowness of the machine on the way to the 2 s limit.
  const auto started = std::chrono::steady_clock::now();
  testing::HttpResponse slow =
      cl_->Send("POST", path, R"({"command":"sleep 600; echo never","timeout":2})");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow.status, 500) << slow.body;
  auto s = json::DecodeFirst(slow.body);
  ASSERT_TRUE(s) << slow.body;
  EXPECT_EQ(Str(*s, "error_message"), "terminal command timed out");
  EXPECT_THAT(Str(*s, "stdout"), Not(HasSubstr("never")));
  EXPECT_GE(s->at("duration_ms").as_int64(), 2000);
  EXPECT_LT(took, 300s);
  // Its sudo, second hop and sleep on both hosts end with it.
  EXPECT_THAT(LeftOnHosts(10s), ::testing::IsEmpty());

  // The session types into a shell on host 3, as its key user; the shell
  // is gone soon after the browser side closes.
  const std::string cookie = "tarsen_clusterd_session=" + cl_->client().cookies().begin()->second;
  testing::TerminalBrowser browser(cl_->daemon().port(),
                                   "/api/clusters/alpha/nodes/" + host3_ + "/terminal/ws", cookie);
  ASSERT_TRUE(browser.connected());
  browser.Type(
      "nohup sleep 302 >/dev/null 2>&1 & cat /etc/rig-name; echo shell=$$ user=$(id -un) "
      "done-$((3+4))\n");
  std::string out = browser.ReadOutputUntil("done-7");
  EXPECT_THAT(out, HasSubstr("host-3"));
  EXPECT_THAT(out, HasSubstr("user=" + rig().keyUser()));
  const size_t at = out.rfind("shell=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t shell = std::atoi(out.c_str() + at + 6);
  ASSERT_GT(shell, 0) << out;
  browser.Close();
  EXPECT_TRUE(testing::ProcessGone(shell, 60s))
      << rig().runClient({"ps", "-eo", "pid,ppid,pgid,sid,stat,cmd", "--forest"}).out;
  // So is the job that ignores hang-up.
  EXPECT_THAT(LeftOnHosts(10s), ::testing::IsEmpty());
}

// Processes on this machine (the rig's hosts share its process table) whose
// arguments hold `needle` and that belong to `rig`: run on one of its hosts,
// or name its port (the management side's ssh and scripts). Other suites'
// rigs run the same programs at the same time.
std::vector<pid_t> ProcessesWith(const testing::SshRig& rig, const std::string& needle) {
  std::set<std::string> hosts;
  for (int n = 1; n <= rig.hosts(); ++n) hosts.insert(rig.hostNamespace(n));
  const std::string port = " -p " + std::to_string(rig.port()) + " ";
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    const std::string args = testing::ProcessArguments(name);
    if (args.find(needle) == std::string::npos) continue;
    std::error_code ec;
    const bool on_host = hosts.contains(fs::read_symlink(e.path() / "ns" / "mnt", ec).string());
    if (on_host || args.find(port) != std::string::npos) out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

// Waits until no process of `rig` holds `needle` in its arguments; false at
// `within`.
bool NoProcessWith(const testing::SshRig& rig, const std::string& needle,
                   std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::vector<pid_t> left = ProcessesWith(rig, needle);
    bool alive = false;
    for (pid_t p : left) alive = alive || !testing::ProcessGone(p, 0ms);
    if (!alive) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// A terminal to the password node goes through the maintenance node, whose
// relay takes the node's password from a stash it removes at once. However
// the browser leaves (a close frame, a dropped connection, the daemon
// stopping), nothing of the session stays on either host: not the relay, not
// the node's shell, not a job started in the background there.
TEST_F(NodesRoadTest, APasswordTerminalEndsWholeOnEveryWayOut) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  const std::string cookie = "tarsen_clusterd_session=" + cl_->client().cookies().begin()->second;
  const std::string path = "/api/clusters/alpha/nodes/" + host2_ + "/terminal/ws";
  enum class Way { close_frame, dropped, daemon_stop };
  for (Way way : {Way::close_frame, Way::dropped, Way::daemon_stop}) {
    SCOPED_TRACE(static_cast<int>(way));
    testing::TerminalBrowser browser(cl_->daemon().port(), path, cookie);
    ASSERT_TRUE(browser.connected());
    browser.Type(
        "sleep 300 & echo bg=$! shell=$$ on-$(cat /etc/rig-name); nohup sleep 301 >/dev/null "
        "2>&1 & echo nohup=$! done-$((3+4))\n");
    std::string out = browser.ReadOutputUntil("done-7");
    ASSERT_THAT(out, HasSubstr("on-host-2")) << out;
    const size_t bg_at = out.rfind("bg=");
    const size_t shell_at = out.rfind("shell=");
    const size_t nohup_at = out.rfind("nohup=");
    ASSERT_NE(nohup_at, std::string::npos) << out;
    const pid_t nohup = std::atoi(out.c_str() + nohup_at + 6);
    ASSERT_GT(nohup, 0) << out;
    ASSERT_NE(bg_at, std::string::npos) << out;
    ASSERT_NE(shell_at, std::string::npos) << out;
    const pid_t bg = std::atoi(out.c_str() + bg_at + 3);
    const pid_t shell = std::atoi(out.c_str() + shell_at + 6);
    ASSERT_GT(bg, 0) << out;
    ASSERT_GT(shell, 0) << out;
    // The relay runs on the maintenance node, and the stash is already gone.
    EXPECT_FALSE(ProcessesWith(rig(), "tarsen-terminal").empty());
    EXPECT_EQ(rig().runOnHost(1, "ls -d /tmp/tarsen-terminal-s* 2>/dev/null").out, "");

    switch (way) {
      case Way::close_frame:
        browser.Close();
        break;
      case Way::dropped:
        browser.Abort();
        break;
      case Way::daemon_stop:
        ASSERT_TRUE(cl_->daemon().Stop(SIGTERM, 20s).has_value());
        break;
    }
    const auto closed_at = std::chrono::steady_clock::now();
    // A quiet machine ends the session in about 0.4 s: the guard on the
    // maintenance node ends the relay, then the node's guard ends the shell,
    // each after two walks of the process table. Three seconds leaves room
    // for those walks on a host of thousands of processes (the rig's hosts
    // share this machine's, beside the whole suite: up to 5.0 s seen at a
    // load of two per core); a crowded machine stretches the hosts' and the
    // daemon's share of a CPU, not the work.
    const std::chrono::milliseconds bound = testing::ScaledByLoad(3s);
    EXPECT_TRUE(testing::ProcessGone(bg, bound))
        << "background job left on the node after " << bound.count() << " ms";
    EXPECT_TRUE(testing::ProcessGone(shell, bound))
        << "shell left on the node after " << bound.count() << " ms";
    EXPECT_TRUE(testing::ProcessGone(nohup, testing::ScaledByLoad(10s)))
        << "nohup job left on the node";
    EXPECT_TRUE(NoProcessWith(rig(), "tarsen-terminal", bound))
        << "relay left after " << bound.count() << " ms\n"
        << rig().runClient({"ps", "-eo", "pid,ppid,pgid,sid,stat,cmd", "--forest"}).out;
    const char* how = way == Way::close_frame ? "a close frame"
                      : way == Way::dropped   ? "a dropped connection"
                                              : "a daemon stop";
    std::printf("terminal ended by %s: its session gone %lld ms after the close (bound %lld ms)\n",
                how, msSince(closed_at), static_cast<long long>(bound.count()));
  }
}

// A maintenance node that stops answering (every process of it frozen) fails
// the running step through ssh's keep-alives within about a minute, so the
// one-task runner is free again; a restart is not needed.
TEST_F(NodesRoadTest, AFrozenMaintenanceNodeFailsTheTaskAndFreesTheRunner) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  // The probe on the node holds, as a long installer run would.
  ASSERT_NO_FATAL_FAILURE(HoldProbe(2));
  testing::HttpResponse r = cl_->Send("POST", "/api/clusters/alpha/nodes/check", "{}");
  ASSERT_EQ(r.status, 202) << r.body;
  auto task = json::DecodeFirst(r.body);
  ASSERT_TRUE(task);
  const int64_t id = task->at("id").to_number<int64_t>();
  // Freeze once the probe runs on the node, that is mid-step: both ssh
  // sessions through host 1 are up.
  ASSERT_TRUE(testing::WaitUntil([&] { return ProbeHeld(2); }, 120s)) << cl_->Logs(id);
  rig().signalHost(1, SIGSTOP);
  const auto frozen_at = std::chrono::steady_clock::now();
  std::string done = cl_->WaitDone(id, 150s);
  const auto took = std::chrono::steady_clock::now() - frozen_at;
  rig().thawHost(1);
  std::printf(
      "frozen maintenance node: the task ended %lld s after the freeze\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  EXPECT_THAT(done, HasSubstr(R"("status":"failed")")) << cl_->lastLogs();
  // Keep-alives of 15 s, four unanswered: a minute and some.
  EXPECT_LT(took, 90s);
  EXPECT_THAT(cl_->lastLogs(), HasSubstr("not responding"));
  // Thawed, host 1 finds its sessions gone and ends the probe on both hosts,
  // one after the other. Each guard walks the process table in shell, and the
  // rig's hosts share this machine's: beside the whole suite that is
  // thousands of processes a walk, so the bound is twice a quiet host's.
  const auto thawed_at = std::chrono::steady_clock::now();
  EXPECT_THAT(LeftOnHosts(20s), ::testing::IsEmpty());
  std::printf("thawed maintenance node: the step's remote work gone %lld ms after the thaw\n",
              msSince(thawed_at));
  cl_->WaitIdle();
  r = cl_->Send("POST", "/api/clusters/alpha/nodes/test", "{}");
  EXPECT_EQ(r.status, 202) << r.body;
  auto next = json::DecodeFirst(r.body);
  if (next) cl_->WaitDone(next->at("id").to_number<int64_t>());
}

// However a task's step ends before its remote work (the daemon stopped, the
// daemon killed, the task's deadline), the work ends on every host it
// reached: here the probe of host 2, reached through host 1 as root by sudo.
TEST_F(NodesRoadTest, RemoteWorkEndsWithItsTaskOnEveryWayOut) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  const std::string only_host2 = json::Write(json::object{{"ips", json::array{host2_}}});
  ASSERT_NO_FATAL_FAILURE(HoldProbe(2));
  enum class Way { stop, kill, deadline };
  // The deadline must fall while the probe runs: it is three times the
  // slowest way to the probe of the two runs before it, and at least the 8 s
  // that are plenty on a quiet machine.
  long long slowest_ms = 0;
  std::chrono::seconds deadline = 8s;
  for (Way way : {Way::stop, Way::kill, Way::deadline}) {
    SCOPED_TRACE(static_cast<int>(way));
    if (way == Way::deadline) {
      deadline = std::max(deadline, std::chrono::seconds(3 * slowest_ms / 1000 + 1));
      cl_->SetEnv("TARSEN_CLUSTERD_COMMAND_TIMEOUT", std::to_string(deadline.count()) + "s");
      ASSERT_NO_FATAL_FAILURE(cl_->Restart());
    }
    ASSERT_EQ(rig().runOnHost(2, "rm -f /etc/rig-probe/held").status, 0);
    const auto posted_at = std::chrono::steady_clock::now();
    testing::HttpResponse started =
        cl_->Send("POST", "/api/clusters/alpha/nodes/check", only_host2);
    ASSERT_EQ(started.status, 202) << started.body;
    ASSERT_TRUE(testing::WaitUntil([&] { return ProbeHeld(2); }, 120s))
        << "no probe " << msSince(posted_at) << " ms after the start (deadline " << deadline.count()
        << " s): "
        << cl_->Send("GET",
                     "/api/tasks/" + std::to_string(testing::TaskIDOf(started.body)) + "/logs", "")
               .body;
    const long long held_ms = msSince(posted_at);
    slowest_ms = std::max(slowest_ms, held_ms);
    std::printf("probe held %lld ms after the start\n", held_ms);
    switch (way) {
      case Way::stop:
        ASSERT_NO_FATAL_FAILURE(cl_->Stop(SIGTERM));
        break;
      case Way::kill:
        ASSERT_NO_FATAL_FAILURE(cl_->Kill());
        break;
      case Way::deadline: {
        std::string done = cl_->WaitDone(testing::TaskIDOf(started.body), deadline + 120s);
        EXPECT_THAT(done, HasSubstr(R"("status":"failed")")) << cl_->lastLogs();
        break;
      }
    }
    const auto ended_at = std::chrono::steady_clock::now();
    EXPECT_THAT(LeftOnHosts(10s), ::testing::IsEmpty());
    const char* how = way == Way::stop   ? "a daemon stop"
                      : way == Way::kill ? "a daemon kill"
                                         : "the task deadline";
    std::printf("step ended by %s: its remote work gone %lld ms later\n", how, msSince(ended_at));
    if (way != Way::deadline) {
      ASSERT_NO_FATAL_FAILURE(cl_->Restart());
    }
  }
}

// A node terminal closed at any moment of its start, the password's stash
// on the maintenance node included, leaves no stash there.
TEST_F(NodesRoadTest, ANodeTerminalClosedWhileItStartsLeavesNoStash) {
  ASSERT_NO_FATAL_FAILURE(AddBothNodes());
  const std::string cookie = "tarsen_clusterd_session=" + cl_->client().cookies().begin()->second;
  const std::string path = "/api/clusters/alpha/nodes/" + host2_ + "/terminal/ws";
  // Closes from 0 to 8 s after the start in steps of 0.5 s, all at once.
  constexpr int kCloses = 17;
  std::vector<std::thread> terminals;
  std::atomic<int> connected{0};
  for (int i = 0; i < kCloses; ++i) {
    terminals.emplace_back([&, i] {
      testing::TerminalBrowser browser(cl_->daemon().port(), path, cookie);
      if (!browser.connected()) return;
      ++connected;
      std::this_thread::sleep_for(i * 500ms);
      browser.Close();
    });
  }
  for (std::thread& t : terminals) t.join();
  EXPECT_EQ(connected.load(), kCloses);
  // What host 1 itself wrote to its /tmp (beneath it shows this machine's).
  const std::string own = rig().dir() + "/hosts/1/upper/_tmp";
  auto stashes = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(own)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("tarsen-terminal-s")) out.push_back(name);
    }
    return out;
  };
  // A stash whose terminal is gone goes when its keeper sees its session
  // end, within a second or two on a quiet machine; the keeper's own limit
  // is a minute. The quiet bound is scaled by the load, as the hosts' other
  // leftovers are: every close crosses the runner's kill, ssh and sshd.
  const auto closed_at = std::chrono::steady_clock::now();
  const std::chrono::milliseconds bound = testing::ScaledByLoad(10s);
  EXPECT_TRUE(testing::WaitUntil([&] { return stashes().empty(); }, bound))
      << ::testing::PrintToString(stashes()) << " left after " << bound.count() << " ms";
  std::printf("stashes gone %lld ms after the last close\n", msSince(closed_at));
  EXPECT_THAT(LeftOnHosts(10s), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarsen
