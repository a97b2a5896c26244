/*
 * Exercises the node check from probe text to stored state. JSON printed by a probe is parsed,
 * evaluated against a set of requirements, and turned into a report, a storage plan and a status;
 * the report and plan are then written as JSON text onto a node row, where the gates and the
 * read-time refresh pick them up. Most tests work on strings in memory, the dictionary and refresh
 * tests open a SQLite file in a temporary directory, and the last one runs the real probe over
 * SSH. One fixed check time is shared throughout, so reports can be compared byte for byte.
 */
#include "cluster/node_check.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fellwick/client.hpp"
#include "platform/json.hpp"
#include "ssh_rig.hpp"
#include "store/clusters.hpp"
#include "store/settings.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace tarsen::cluster {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Passed in as the time of the check, so the times in the expected JSON texts are constant. The
// parse result is dereferenced unchecked, so the literal has to stay valid RFC 3339.
const Time kCheckTime = *ParseRFC3339("2026-12-15T10:00:00Z");

// A node that meets every default requirement: x86_64 Ubuntu 22.04 with an
// NVIDIA card, its kubelet directory bind-mounted from a data disk, and an
// empty NVMe device that a storage repair could format.
constexpr std::string_view kReadyProbe = R"({
  "arch": "x86_64", "arch_raw": "x86_64", "cpu_cores": 32, "memory_gb": 256,
  "disk_free_gb": 2048,
  "root_disk": {"filesystem": "/dev/sda2", "type": "ext4", "block_type": "mount",
                "device": "/dev/sda2", "mount_point": "/", "total_gb": 500, "free_gb": 300,
                "formatted": true, "mountable": false},
  "firewalld_active": false,
  "os": {"id": "ubuntu", "version": "22.04", "major": "22", "family": "ubuntu",
         "pretty": "Ubuntu 22.04.4 LTS"},
  "software": [{"name": "kubernetes", "installed": false}, {"name": "docker", "installed": false},
               {"name": "containerd", "installed": false}],
  "accelerator": {"found": true, "brand": "NVIDIA", "model": "NVIDIA A100-SXM4-80GB",
                  "memory": "81920MB", "driver_installed": true, "driver_version": "535.104.05"},
  "rdma": {"found": false, "type": "", "driver_installed": false, "driver_version": ""},
  "kubelet_disk": {"filesystem": "/dev/sdb1", "type": "ext4", "block_type": "mount",
                   "device": "/dev/sdb1", "mount_point": "/var/lib/kubelet", "total_gb": 1800,
                   "free_gb": 1700, "formatted": true, "mountable": false},
  "disks": [
    {"filesystem": "/dev/sda", "type": "", "block_type": "disk", "device": "/dev/sda",
     "mount_point": "", "total_gb": 500, "free_gb": 500, "formatted": false, "mountable": false},
    {"filesystem": "/dev/sda2", "type": "ext4", "block_type": "part", "device": "/dev/sda2",
     "mount_point": "/", "total_gb": 499, "free_gb": 300, "formatted": true, "mountable": false},
    {"filesystem": "/dev/sdb1", "type": "ext4", "block_type": "part", "device": "/dev/sdb1",
     "mount_point": "/data", "total_gb": 1800, "free_gb": 1700, "formatted": true,
     "mountable": false},
    {"filesystem": "/dev/nvme0n1", "type": "", "block_type": "disk", "device": "/dev/nvme0n1",
     "mount_point": "", "total_gb": 3576, "free_gb": 0, "formatted": false, "mountable": true}
  ]
})";

// The line the probe's wrapper prints when the probe itself exits non-zero.
constexpr std::string_view kFailedProbeLine =
    R"({"probe_error":"node environment probe exited with status 3","arch":"","arch_raw":"","cpu_cores":0,"memory_gb":0,"disk_free_gb":0,"root_disk":null,"firewalld_active":false,"os":{"id":"","version":"","major":"","family":"","pretty":""},"software":[],"accelerator":{"found":false,"brand":"","model":"","memory":"","driver_installed":false,"driver_version":""},"rdma":{"found":false,"type":"","driver_installed":false,"driver_version":""},"kubelet_disk":null,"disks":[]})";

// The ready probe with the top-level keys of `patch` put in place.
std::string patchedProbe(std::string_view patch, std::string_view base = kReadyProbe) {
  // boost::json::parse throws on malformed text, so a typing error in a patch ends the test
  // instead of quietly producing a different probe.
  json::value out = boost::json::parse(base);
  const json::value changes = boost::json::parse(patch);
  for (const auto& kv : changes.as_object()) {
    // The replacement is shallow: a patch of "root_disk" swaps the whole object, and keys it
    // leaves out are gone rather than inherited from the base. A key the base lacks, such as
    // "probe_error", is added.
    out.as_object()[kv.key()] = kv.value();
  }
  return json::Write(out);
}

// Decodes a probe that a test needs as a value. The function returns a value, so it can't use
// ASSERT; a text that does not decode is recorded as a failure and the caller goes on with an
// empty probe.
nodeProbeResult probeOf(std::string_view text) {
  auto p = decodeNodeProbeResult(text);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message) << "\n" << text;
  return p ? *p : nodeProbeResult{};
}

// The path starts from the source directory macro, not from the directory the test was started in.
std::string fixture(const std::string& name) {
  return testing::readFile(std::string(TARSEN_SOURCE_DIR) + "/tests/api/fixtures/" + name);
}

// Keeps the order of the report, so a matcher on the result checks the sequence of the risks as
// well as their presence.
std::vector<std::string> riskCodes(const std::vector<nodeCheckRisk>& risks) {
  std::vector<std::string> out;
  for (const auto& r : risks) out.push_back(r.code);
  return out;
}

// Names of the items that did not pass, in report order. Risks without an item of their own, such
// as a software conflict, don't show up here.
std::vector<std::string> failingItems(const nodeCheckReport& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) {
    if (!i.passed) out.push_back(i.name);
  }
  return out;
}

// ---- evaluation over a table of probes ----

struct ProbeCase {
  // Printed through SCOPED_TRACE, so a failed expectation says which row it belongs to.
  const char* what;
  std::string probe;  // JSON text of the probe
  // Counts passed and failed items together. It is 8 when the probe found an accelerator and 7
  // when it did not, because the "Accelerator brand" item exists only for a card that was found.
  size_t items;
  // Item names in report order, empty when all of them pass.
  std::vector<std::string> failing;
  // Risk codes in report order, warnings included. The list can be longer than `failing`: missing
  // drivers, installed software and a small kubelet disk raise a risk but have no item.
  std::vector<std::string> risks;
  // One blocking risk is enough for "check_failed"; a report with warnings alone stays "checked".
  std::string status;
  // Separate from `status`, since the plan judges just the kubelet disk. With firewalld active the
  // status is "check_failed" while the plan still passes.
  bool plan_passed;
  std::string kubelet_mount;  // mount point of the plan's kubelet disk; "" for none
};

// Building the table in a function means the fixture is read and the patches are parsed while the
// test runs, not during static initialisation.
std::vector<ProbeCase> probeCases() {
  // This risk is a warning, so it appears in the expected risks of rows without a card but does
  // not by itself change their status.
  const std::string not_found = "accelerator_not_found";
  // The row at the limits pins down each comparison: 12 cores, 24G of memory and 500G for kubelet
  // are equal to their minimums and pass, 1023G of disk misses 1024G by one, and exactly 100G on
  // /root fails because that rule asks for more than 100G. Where "kubelet_disk" is null, the disk
  // is looked up among the mounted entries of "disks": a mount at /var/lib/kubelet/ beats /var/lib
  // and /, and the plan shows the mount point as the probe wrote it, slash included.
  return {
      {"ready x86_64 host with an NVIDIA card",
       patchedProbe("{}"),
       8,
       {},
       {},
       "checked",
       true,
       "/var/lib/kubelet"},
      {"captured on a rig host (Debian, 8 cores, kubernetes and docker programs present)",
       fixture("rig_probe_output.txt"),
       7,
       {"CPU cores", "Available disk space", "/root available disk space", "Operating system"},
       {"cpu_cores_insufficient", "disk_free_insufficient", "root_disk_insufficient",
        "os_unsupported", "software_conflict_kubernetes", "software_conflict_docker", not_found,
        "kubelet_disk_insufficient"},
       "check_failed",
       false,
       "/"},
      {"arm64 in capitals on openEuler with an Ascend card",
       patchedProbe(R"j({"arch": "AArch64", "arch_raw": "aarch64",
         "os": {"id": "openEuler", "version": "22.03", "major": "22", "family": "openeuler",
                "pretty": "openEuler 22.03 (LTS-SP2)"},
         "accelerator": {"found": true, "brand": "Ascend", "model": "910B", "memory": "",
                         "driver_installed": true, "driver_version": "23.0.3"}})j"),
       8,
       {},
       {},
       "checked",
       true,
       "/var/lib/kubelet"},
      {"no accelerator: a warning only",
       patchedProbe(R"({"accelerator": {"found": false, "brand": "", "model": "", "memory": "",
                         "driver_installed": false, "driver_version": ""}})"),
       7,
       {},
       {not_found},
       "checked",
       true,
       "/var/lib/kubelet"},
      {"unknown accelerator brand without a driver",
       patchedProbe(R"({"accelerator": {"found": true, "brand": "Moore Threads", "model": "S4000",
                         "memory": "", "driver_installed": false, "driver_version": ""}})"),
       8,
       {"Accelerator brand"},
       {"accelerator_brand_unsupported", "accelerator_driver_missing"},
       "check_failed",
       true,
       "/var/lib/kubelet"},
      {"a listed brand whose driver is missing",
       patchedProbe(R"({"accelerator": {"found": true, "brand": "nvidia", "model": "",
                         "memory": "", "driver_installed": false, "driver_version": ""}})"),
       8,
       {},
       {"accelerator_driver_missing"},
       "check_failed",
       true,
       "/var/lib/kubelet"},
      {"at the limits: cores, memory and kubelet equal pass, /root equal fails",
       patchedProbe(R"({"cpu_cores": 12, "memory_gb": 24, "disk_free_gb": 1023,
         "root_disk": {"filesystem": "/dev/sda2", "type": "ext4", "mount_point": "/",
                       "total_gb": 120, "free_gb": 100, "formatted": true},
         "kubelet_disk": {"filesystem": "/dev/sdb1", "type": "ext4", "mount_point": "/data",
                          "total_gb": 600, "free_gb": 500, "formatted": true}})"),
       8,
       {"Available disk space", "/root available disk space"},
       {"disk_free_insufficient", "root_disk_insufficient"},
       "check_failed",
       true,
       "/data"},
      {"small disks, the kubelet path found on the root file system",
       patchedProbe(R"({"disk_free_gb": 80, "kubelet_disk": null,
         "root_disk": {"filesystem": "/dev/vda1", "type": "xfs", "mount_point": "/",
                       "total_gb": 100, "free_gb": 80, "formatted": true},
         "disks": [{"filesystem": "/dev/vda1", "type": "xfs", "block_type": "part",
                    "device": "/dev/vda1", "mount_point": "/", "total_gb": 100, "free_gb": 80,
                    "formatted": true}]})"),
       8,
       {"Available disk space", "/root available disk space"},
       {"disk_free_insufficient", "root_disk_insufficient", "kubelet_disk_insufficient"},
       "check_failed",
       false,
       "/"},
      {"no kubelet disk in the probe and none mounted: free space counts as 0",
       patchedProbe(R"({"kubelet_disk": null, "disks": []})"),
       8,
       {},
       {"kubelet_disk_insufficient"},
       "check_failed",
       false,
       ""},
      {"kubelet directory on its own mount, written with a trailing slash",
       patchedProbe(R"({"kubelet_disk": null, "disks": [
         {"filesystem": "/dev/sda2", "type": "ext4", "mount_point": "/", "total_gb": 100,
          "free_gb": 60, "formatted": true},
         {"filesystem": "/dev/sdb1", "type": "ext4", "mount_point": "/var/lib/kubelet/",
          "total_gb": 900, "free_gb": 880, "formatted": true},
         {"filesystem": "/dev/sdc1", "type": "ext4", "mount_point": "/var/lib", "total_gb": 900,
          "free_gb": 870, "formatted": true}]})"),
       8,
       {},
       {},
       "checked",
       true,
       "/var/lib/kubelet/"},
      {"software conflicts in probe order",
       patchedProbe(R"({"software": [{"name": "kubernetes", "installed": false},
         {"name": "Docker", "installed": true}, {"name": "containerd", "installed": true}]})"),
       8,
       {},
       {"software_conflict_docker", "software_conflict_containerd"},
       "check_failed",
       true,
       "/var/lib/kubelet"},
      {"firewalld active",
       patchedProbe(R"({"firewalld_active": true})"),
       8,
       {"firewalld service"},
       {"firewalld_active"},
       "check_failed",
       true,
       "/var/lib/kubelet"},
      {"RDMA card without a driver: a warning only",
       patchedProbe(R"({"rdma": {"found": true, "type": "mlx5_0", "driver_installed": false,
                                 "driver_version": ""}})"),
       8,
       {},
       {"rdma_driver_missing"},
       "checked",
       true,
       "/var/lib/kubelet"},
      {"Ubuntu 20.04 without a major version matches ubuntu20",
       patchedProbe(R"({"os": {"id": "ubuntu", "version": "20.04", "major": "", "family": "ubuntu",
                               "pretty": ""}})"),
       8,
       {},
       {},
       "checked",
       true,
       "/var/lib/kubelet"},
      {"an architecture without an os_support entry",
       patchedProbe(R"({"arch": "riscv64"})"),
       8,
       {"CPU architecture", "Operating system"},
       {"cpu_arch_unsupported", "os_unsupported"},
       "check_failed",
       true,
       "/var/lib/kubelet"},
      {"a failed probe still yields a full report",
       std::string(kFailedProbeLine),
       7,
       {"CPU architecture", "CPU cores", "Memory capacity", "Available disk space",
        "/root available disk space", "Operating system"},
       {"node_probe_error", "cpu_arch_unsupported", "cpu_cores_insufficient", "memory_insufficient",
        "disk_free_insufficient", "root_disk_insufficient", "os_unsupported", not_found,
        "kubelet_disk_insufficient"},
       "check_failed",
       false,
       ""},
  };
}

// Sends each row through the same path as real output, parse then evaluate, and compares it with
// the table. It then checks rules that hold whatever the probe says: how counts, flags and summary
// relate, and that the stored form can be evaluated again.
TEST(EvaluateNodeProbeTest, ProbeTableGivesItemsRisksPlanAndStatus) {
  const nodeCheckRequirements req = defaultNodeCheckRequirements();
  for (const ProbeCase& c : probeCases()) {
    SCOPED_TRACE(c.what);
    auto parsed = parseNodeProbeOutput(c.probe);
    // The result is dereferenced below, so a row that does not parse has to end the test here; the
    // rows after it are then not run.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    nodeCheckOutcome out = evaluateNodeProbe("10.0.0.5", *parsed, req, kCheckTime);
    const nodeCheckReport& r = out.report;
    EXPECT_EQ(r.items.size(), c.items);
    EXPECT_THAT(failingItems(r), ElementsAreArray(c.failing));
    EXPECT_THAT(riskCodes(r.risks), ElementsAreArray(c.risks));
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.plan.passed, c.plan_passed);
    EXPECT_EQ(out.plan.kubelet_disk ? out.plan.kubelet_disk->mount_point : "", c.kubelet_mount);

    // Recounted from the risks themselves, so the report's counters are held against its own list
    // and not against a number typed into the table.
    int64_t errors = 0;
    for (const auto& risk : r.risks) {
      // `blocking` and `level` state the same fact twice in the JSON; they must not drift apart.
      EXPECT_EQ(risk.blocking, risk.level == kRiskLevelError) << risk.code;
      errors += risk.blocking ? 1 : 0;
    }
    EXPECT_EQ(r.blocking_risk_count, errors);
    // Whatever does not block is a warning. The row captured on a rig host has 8 risks, of which
    // accelerator_not_found is the one warning, so the counters read 7 and 1.
    EXPECT_EQ(r.warnings_count, static_cast<int64_t>(r.risks.size()) - errors);
    EXPECT_EQ(r.passed, errors == 0);
    // The number in the summary covers blocking risks only: the failed probe raises 9 risks, one
    // of them a warning, and its summary says 8.
    EXPECT_EQ(r.summary, errors == 0 ? "Environment check passed; the node can be initialized."
                                     : fmt::format("{} blocking risk(s) found; the node cannot "
                                                   "be initialized.",
                                                   errors));
    // The plan carries risks of its own exactly when it fails. Risks that belong to the report
    // alone must not leak into it.
    EXPECT_EQ(out.plan.risks.empty(), c.plan_passed);

    // The refresh relies on this: the stored probe, evaluated again with the
    // same requirements and time, gives the same texts byte for byte.
    const std::string report_json = nodeCheckReportJSON(r);
    const std::string plan_json = nodeStoragePlanJSON(out.plan);
    auto stored = decodeNodeCheckReport(report_json);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    // Evaluates the probe as the report stored it, which is already normalised: "AArch64" has
    // become "arm64" and an empty device already shows its whole size. Normalising a second time
    // must therefore change nothing, or the two texts would differ.
    nodeCheckOutcome again = evaluateNodeProbe("10.0.0.5", stored->probe, req, kCheckTime);
    EXPECT_EQ(nodeCheckReportJSON(again.report), report_json);
    EXPECT_EQ(nodeStoragePlanJSON(again.plan), plan_json);
  }
}

// Pins the full wording and order of the messages with a probe that fails nearly everywhere, so
// that each message has to show the value found and the value required.
TEST(EvaluateNodeProbeTest, RisksCarryTheFoundAndRequiredValues) {
  // The untidy values are deliberate input for the normalisation: blanks around the probe error
  // and the architecture, capitals in the architecture and the software name, and a quote and a
  // newline in the brand.
  nodeProbeResult p = probeOf(patchedProbe(R"({
    "probe_error": "  node environment probe exited with status 3 ", "arch": " PPC64LE ",
    "cpu_cores": 4, "memory_gb": 8, "disk_free_gb": 100,
    "root_disk": {"filesystem": "/dev/vda1", "type": "ext4", "mount_point": "/", "total_gb": 60,
                  "free_gb": 50, "formatted": true},
    "os": {"id": "debian", "version": "12", "major": "12", "family": "debian", "pretty": ""},
    "software": [{"name": "Docker", "installed": true}],
    "firewalld_active": true,
    "accelerator": {"found": true, "brand": "Moo\"re\n", "model": "", "memory": "",
                    "driver_installed": false, "driver_version": ""},
    "rdma": {"found": true, "type": "", "driver_installed": false, "driver_version": ""},
    "kubelet_disk": {"filesystem": "/dev/vda1", "type": "ext4", "mount_point": "/",
                     "total_gb": 60, "free_gb": 10, "formatted": true}})"));
  nodeCheckOutcome out =
      evaluateNodeProbe("10.0.0.5", p, defaultNodeCheckRequirements(), kCheckTime);
  std::vector<std::string> got;
  // Code, level and message are joined so that a single matcher covers all three and prints them
  // together on a mismatch.
  for (const auto& r : out.report.risks) got.push_back(r.code + " " + r.level + ": " + r.message);
  // The risks follow the order of the evaluation, not their severity. The brand is escaped where
  // the message puts it in quotes and appears raw in the driver message. The software risk
  // lower-cases the name in its code but keeps "Docker" as probed in its message. The operating
  // system is named by "debian" and the major version, giving "debian 12".
  EXPECT_THAT(
      got,
      ElementsAre(
          "node_probe_error error: Node environment probe failed: node environment probe exited "
          "with status 3",
          "cpu_arch_unsupported error: CPU architecture \"ppc64le\" is not supported.",
          "cpu_cores_insufficient error: CPU cores 4 are below the required minimum 12.",
          "memory_insufficient error: Memory 8G is below the required minimum 24G.",
          "disk_free_insufficient error: Total available disk space 100G is below the required "
          "minimum 1024G.",
          "root_disk_insufficient error: /root current filesystem has 50G free space; it requires "
          "more than 100G.",
          "os_unsupported error: Architecture ppc64le does not support operating system "
          "\"debian 12\".",
          "software_conflict_docker error: Docker is already installed or has a service unit; "
          "back up data and manually uninstall kubernetes, docker, and containerd services.",
          "firewalld_active error: firewalld is active; stop or disable the service before "
          "initializing this node.",
          "accelerator_brand_unsupported error: Accelerator brand \"Moo\\\"re\\n\" is not "
          "supported.",
          "accelerator_driver_missing error: Moo\"re\n accelerator driver is not installed; "
          "install the driver manually.",
          "rdma_driver_missing warning: An RDMA NIC was detected, but no driver was found; install "
          "the accelerator driver.",
          "kubelet_disk_insufficient error: /var/lib/kubelet current filesystem has 10G free "
          "space; it requires at least 500G."));
  // 13 risks are listed above; the missing RDMA driver is the one warning, which leaves 12.
  EXPECT_EQ(out.report.summary, "12 blocking risk(s) found; the node cannot be initialized.");
  EXPECT_EQ(out.report.warnings_count, 1);
  // Out of the 13 risks the plan takes over just the one about kubelet space. The size is asserted
  // before the element is read.
  ASSERT_EQ(out.plan.risks.size(), 1u);
  EXPECT_EQ(out.plan.risks[0].code, "kubelet_disk_insufficient");
  EXPECT_EQ(out.report.probe.arch, "ppc64le");  // the report shows the normalised probe
}

// Fixes the order of the items, the JSON kind of each value and the text of each requirement.
// Values are strings or numbers and requirements are strings, lists or null, so both are compared
// in serialised form.
TEST(EvaluateNodeProbeTest, ItemsShowValuesAndRequirementsInFixedOrder) {
  nodeCheckRequirements req = defaultNodeCheckRequirements();
  // With no entry for the architecture there is no list to show, so the item's requirement becomes
  // null, and the item fails although the same system passes under the defaults.
  req.os_support.erase("x86_64");
  nodeCheckOutcome out = evaluateNodeProbe("10.0.0.5", probeOf(kReadyProbe), req, kCheckTime);
  std::vector<std::string> got;
  for (const auto& i : out.report.items) {
    got.push_back(i.name + " | " + boost::json::serialize(i.value) + " | " +
                  boost::json::serialize(i.require));
  }
  // The requirement text carries the comparison that is applied: ">=12" lets 12 cores pass, while
  // ">100G" refuses exactly 100G. The operating system is shown with its major version, so 22.04
  // appears as "ubuntu 22".
  EXPECT_THAT(
      got, ElementsAre(
               R"(CPU architecture | "x86_64" | ["arm64","x86_64"])", R"(CPU cores | 32 | ">=12")",
               R"(Memory capacity | 256 | ">=24G")", R"(Available disk space | 2048 | ">=1024G")",
               R"(/root available disk space | 300 | ">100G")",
               R"(Operating system | "ubuntu 22" | null)",
               R"(firewalld service | "inactive" | "inactive")",
               R"(Accelerator brand | "NVIDIA" | ["NVIDIA","Ascend","Inflame","Biren","Hygon"])"));
  EXPECT_FALSE(out.report.items[5].passed);  // no list for the architecture
}

// A device without a file system reports 0 free although all of it could be used. The evaluation
// puts total_gb in place of that 0, in the plan and in the probe kept inside the report.
TEST(EvaluateNodeProbeTest, EmptyMountableDeviceCountsWithItsWholeSize) {
  nodeCheckOutcome out = evaluateNodeProbe("10.0.0.5", probeOf(kReadyProbe),
                                           defaultNodeCheckRequirements(), kCheckTime);
  // Guards the fixed indexes below, which follow the order of "disks" in the ready probe.
  ASSERT_EQ(out.plan.disks.size(), 4u);
  EXPECT_EQ(out.plan.disks[3].free_gb, 3576);  // free_gb 0 in the probe
  EXPECT_EQ(out.report.probe.disks[3].free_gb, 3576);
  EXPECT_EQ(out.plan.disks[0].free_gb, 500);  // as probed

  // The probe's own kubelet disk gets the same treatment.
  nodeCheckOutcome empty_kubelet = evaluateNodeProbe(
      "10.0.0.5", probeOf(patchedProbe(R"({"kubelet_disk": {"filesystem": "/dev/sdc", "type": "",
        "mount_point": "", "total_gb": 600, "free_gb": 0, "mountable": true}})")),
      defaultNodeCheckRequirements(), kCheckTime);
  ASSERT_TRUE(empty_kubelet.plan.kubelet_disk.has_value());
  // 600 total with 0 free on an empty, mountable device counts as 600, which clears the 500G
  // minimum; taken literally, the 0 would have failed the plan.
  EXPECT_EQ(empty_kubelet.plan.kubelet_disk->free_gb, 600);
  EXPECT_TRUE(empty_kubelet.plan.passed);
}

// ---- JSON forms ----

TEST(NodeCheckJSONTest, FailureReportAndPlanHaveTheirStoredForm) {
  // Builds the outcome for a check that produced no probe at all. There is nothing to judge, so
  // the report holds a single blocking risk with the given message, an empty probe and the
  // requirements that were in force.
  nodeCheckOutcome out = nodeCheckFailure("10.0.0.5", kNoProbeResultMessage,
                                          defaultNodeCheckRequirements(), kCheckTime);
  EXPECT_EQ(out.status, "check_failed");
  // The report and the plan must both carry this same risk, so its text is written once and
  // spliced into both expectations.
  const std::string risk =
      R"({"code":"node_check_failed","level":"error","blocking":true,"message":"node check output did not contain JSON probe result"})";
  // The whole text is compared because stored reports are matched as text. Key order counts, lists
  // that were never filled are written as null and not as [], and the probe leaves out
  // "probe_error", "root_disk" and "kubelet_disk" when they are empty.
  EXPECT_EQ(
      nodeCheckReportJSON(out.report),
      R"({"ip":"10.0.0.5","checked_at":"2026-12-15T10:00:00Z","passed":false,"summary":"Environment check failed; the node cannot be initialized.","items":null,"risks":[)" +
          risk +
          R"(],"probe":{"arch":"","arch_raw":"","cpu_cores":0,"memory_gb":0,"disk_free_gb":0,"firewalld_active":false,"os":{"id":"","version":"","major":"","family":"","pretty":""},"software":null,"accelerator":{"found":false,"brand":"","model":"","memory":"","driver_installed":false,"driver_version":""},"rdma":{"found":false,"type":"","driver_installed":false,"driver_version":""},"disks":null},"requirements":{"cpu_arch":["arm64","x86_64"],"min_cpu_cores":12,"min_memory_gb":24,"min_disk_free_gb":1024,"min_root_free_gb":100,"min_kubelet_free_gb":500,"os_support":{"arm64":["centos 7","hce 2","openeuler 22","ubuntu20","ubuntu 22"],"x86_64":["centos 7","nfs 4","ubuntu20","ubuntu 22"]},"accelerator_brands":["NVIDIA","Ascend","Inflame","Biren","Hygon"]},"blocking_risk_count":1,"warnings_count":0})");
  // The plan names the kubelet path even when it found no disk for it; the "kubelet_disk" key is
  // then missing rather than null.
  EXPECT_EQ(
      nodeStoragePlanJSON(out.plan),
      R"({"ip":"10.0.0.5","generated_at":"2026-12-15T10:00:00Z","passed":false,"kubelet_path":"/var/lib/kubelet","disks":null,"risks":[)" +
          risk + "]}");
  // The failure report never lets a node be initialised, nor re-evaluated.
  store::Node n{.status = "check_failed",
                .check_report_json = nodeCheckReportJSON(out.report),
                .storage_plan_json = nodeStoragePlanJSON(out.plan)};
  EXPECT_TRUE(nodeHasBlockingRisks(n));
  // A probe with nothing filled in counts as having no environment data, which sets a failure
  // report apart from one whose probe did run.
  EXPECT_FALSE(probeHasEnvironmentData(decodeNodeCheckReport(n.check_report_json)->probe));
}

// For a disk, "block_type", "device", "formatted" and "mountable" are left out when empty or
// false, while "filesystem", "type", "mount_point" and both sizes are written even when empty.
TEST(NodeCheckJSONTest, PlanAndDisksLeaveOutEmptyOptionalKeys) {
  // The null kubelet disk makes the plan search the list. The entry mounted at /var/lib holds
  // /var/lib/kubelet and has 800G free, so the plan passes. The null accelerator reads as none
  // found, which gives the report one warning.
  nodeProbeResult p = probeOf(patchedProbe(R"({"kubelet_disk": null, "accelerator": null,
    "disks": [
    {"filesystem": "/dev/sdb", "type": "", "mount_point": "", "total_gb": 600, "free_gb": 0,
     "mountable": true},
    {"filesystem": "tank/kube", "type": "zfs", "block_type": "mount", "mount_point": "/var/lib",
     "total_gb": 900, "free_gb": 800, "formatted": true}]})"));
  // The extra 250 ms show how fractions are written: trailing zeros are dropped, giving ".25", and
  // a whole second has no fraction at all.
  nodeCheckOutcome out = evaluateNodeProbe("10.0.0.5", p, defaultNodeCheckRequirements(),
                                           kCheckTime + std::chrono::milliseconds(250));
  // "risks" is null here although the report has a warning, because the plan lists its own risks
  // only. The first disk shows 600 free in place of the probed 0.
  EXPECT_EQ(
      nodeStoragePlanJSON(out.plan),
      R"({"ip":"10.0.0.5","generated_at":"2026-12-15T10:00:00.25Z","passed":true,"kubelet_path":"/var/lib/kubelet",)"
      R"("kubelet_disk":{"filesystem":"tank/kube","type":"zfs","block_type":"mount","mount_point":"/var/lib","total_gb":900,"free_gb":800,"formatted":true},)"
      R"("disks":[{"filesystem":"/dev/sdb","type":"","mount_point":"","total_gb":600,"free_gb":600,"mountable":true},)"
      R"({"filesystem":"tank/kube","type":"zfs","block_type":"mount","mount_point":"/var/lib","total_gb":900,"free_gb":800,"formatted":true}],"risks":null})");

  json::value report = toJSON(out.report);
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in the order its keys were inserted, so collecting them this way
  // checks the order of the output too.
  for (const auto& kv : report.as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("ip", "checked_at", "passed", "summary", "items", "risks", "probe",
                                "requirements", "blocking_risk_count", "warnings_count"));
  keys.clear();
  for (const auto& kv : report.at("probe").as_object()) keys.emplace_back(kv.key());
  // "root_disk" is present because the probe had one; "probe_error" and "kubelet_disk" are missing
  // because they are empty.
  EXPECT_THAT(keys,
              ElementsAre("arch", "arch_raw", "cpu_cores", "memory_gb", "disk_free_gb", "root_disk",
                          "firewalld_active", "os", "software", "accelerator", "rdma", "disks"));
  // The message states the rule and is there for a passed item as well, so it doesn't tell whether
  // the item failed; "passed" does.
  EXPECT_EQ(
      json::Write(report.at("items").at(0)),
      R"({"name":"CPU architecture","passed":true,"value":"x86_64","require":["arm64","x86_64"],"message":"The CPU architecture must be listed in the requirements dictionary."})");
  EXPECT_EQ(
      json::Write(toJSON(out.report.risks.at(0))),
      R"({"code":"accelerator_not_found","level":"warning","blocking":false,"message":"No supported accelerator was detected on this node."})")
      << "the probe's only risk";
}

// ---- parsing the probe output ----

TEST(ParseNodeProbeOutputTest, TakesTheFirstLineThatDecodes) {
  // One very long line with 20,000 disk entries, to show that the number of disks has no small
  // limit.
  std::string many_disks = R"({"arch":"x86_64","disks":[)";
  for (int i = 0; i < 20000; ++i) {
    // The separator goes in front of every entry but the first, and the doubled braces are fmt's
    // escape for a literal brace.
    many_disks += fmt::format(R"({}{{"filesystem":"/dev/d{}","total_gb":1}})", i ? "," : "", i);
  }
  many_disks += "]}";
  // 100,000 nested arrays under a known key. The parser has to answer with an error instead of
  // running out of stack.
  const std::string deep = "{\"os\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* what;
    std::string output;
    std::string arch;  // "" when no probe is expected
  };
  // A line counts only if the whole of it is one JSON object in which each known key has the right
  // type; numbers are not converted from text or rounded. In the row with noise, {"arch": 5} is
  // passed over, the indented arm64 line is taken despite its blanks and carriage return, and the
  // valid line after it is not used. Null objects and lists are accepted, and so is "ARCH" for
  // "arch".
  const Case cases[] = {
      {"empty output", "", ""},
      {"only blanks and noise", "  \n\r\nWarning: something\n", ""},
      {"not JSON", "{not json}\n", ""},
      {"truncated line", R"({"arch":"x86_64","cpu_cores":8)", ""},
      {"truncated inside a string", R"({"arch":"x86_64","os":{"id":"ubu})", ""},
      {"a number as text", R"({"arch":"x86_64","cpu_cores":"8"})", ""},
      {"a fraction where an integer belongs", R"({"arch":"x86_64","memory_gb":23.5})", ""},
      {"an integer beyond 64 bits", R"({"arch":"x86_64","disk_free_gb":99999999999999999999})", ""},
      {"disks as an object", R"({"arch":"x86_64","disks":{"a":1}})", ""},
      {"a disk of the wrong shape", R"({"arch":"x86_64","disks":["sda"]})", ""},
      {"os as a string", R"({"arch":"x86_64","os":"linux"})", ""},
      {"two values on one line", R"({"arch":"x86_64"} {"arch":"arm64"})", ""},
      {"nesting far too deep", deep, ""},
      {"a top-level array", R"([{"arch":"x86_64"}])", ""},
      {"noise, a bad line, then the probe",
       "Welcome\r\n{\"arch\": 5}\r\n  {\"arch\":\"arm64\",\"cpu_cores\":16}  \r\n{\"arch\":\"x\"}",
       "arm64"},
      {"null objects and lists read as empty", R"({"arch":"x86_64","os":null,"disks":null})",
       "x86_64"},
      {"unknown keys and key case are ignored", R"({"ARCH":"x86_64","extra":[1,2]})", "x86_64"},
      {"twenty thousand disks", many_disks, "x86_64"},
  };
  for (const Case& c : cases) {
    auto got = parseNodeProbeOutput(c.output);
    if (c.arch.empty()) {
      // Has to hold before error() is read, which is not allowed on a result that carries a value.
      ASSERT_FALSE(got.has_value()) << c.what;
      // All rejected outputs give the same message, whatever was wrong with them, so the reason
      // for a single bad line is not reported.
      EXPECT_EQ(got.error().message, "node check output did not contain JSON probe result")
          << c.what;
    } else {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(got->arch, c.arch) << c.what;
    }
  }
  // Parsed once more because the result inside the loop is gone. This part takes the large probe
  // through the evaluation too.
  auto big = parseNodeProbeOutput(many_disks);
  ASSERT_TRUE(big.has_value());
  nodeCheckOutcome out =
      evaluateNodeProbe("10.0.0.5", *big, defaultNodeCheckRequirements(), kCheckTime);
  EXPECT_EQ(out.plan.disks.size(), 20000u);
  // None of the generated disks has a mount point, so none can hold the kubelet path.
  EXPECT_FALSE(out.plan.kubelet_disk.has_value());
}

// A negative number is a valid integer to the parser. It is left to the evaluation, where it falls
// below the minimum like any other small value.
TEST(ParseNodeProbeOutputTest, NegativeSizesAreJudgedNotRejected) {
  auto p = parseNodeProbeOutput(patchedProbe(R"({"cpu_cores": -4, "memory_gb": -1,
    "kubelet_disk": null,
    "disks": [{"filesystem": "/dev/sdb", "mount_point": "", "total_gb": 600, "free_gb": -5,
               "mountable": true}]})"));
  ASSERT_TRUE(p.has_value());
  nodeCheckOutcome out =
      evaluateNodeProbe("10.0.0.5", *p, defaultNodeCheckRequirements(), kCheckTime);
  // The probe has no usable kubelet disk either, but that is a risk without an item, so only two
  // names are expected.
  EXPECT_THAT(failingItems(out.report), ElementsAre("CPU cores", "Memory capacity"));
  // A free_gb of 0 would have been replaced by the total of 600. A negative value is not replaced
  // in the plan's list, although diskUsableGB counts such a device with its whole size.
  EXPECT_EQ(out.plan.disks.at(0).free_gb, -5);  // kept as probed
  EXPECT_EQ(out.report.risks.at(0).message, "CPU cores -4 are below the required minimum 12.");
}

// ---- requirements ----

TEST(NodeCheckRequirementsTest, StoredValuesMergeOverTheDefaults) {
  // Both sides are compared as JSON text, which covers all fields at once without an equality
  // operator on the type.
  const std::string defaults = json::Write(toJSON(defaultNodeCheckRequirements()));
  // Reads a stored text into requirements and writes the result back, so each row can state its
  // complete expected outcome.
  auto merged = [](std::string_view text) {
    return json::Write(toJSON(nodeCheckRequirementsFromJSON(text)));
  };
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // "" means the defaults
  };
  // The minimum of 0 is treated as not set and stays at 12. The arm64 list replaces the default
  // list instead of extending it, and x86_64, which the text doesn't mention, keeps its own.
  const std::string arm_only =
      R"({"cpu_arch":["arm64","x86_64"],"min_cpu_cores":12,"min_memory_gb":24,"min_disk_free_gb":1024,"min_root_free_gb":100,"min_kubelet_free_gb":500,"os_support":{"arm64":["kylin v10"],"x86_64":["centos 7","nfs 4","ubuntu20","ubuntu 22"]},"accelerator_brands":["NVIDIA","Ascend","Inflame","Biren","Hygon"]})";
  // Two levels of tolerance are covered. A text that isn't a single JSON object gives the defaults
  // as a whole. Inside an object each key stands alone: a value of the wrong type, such as "4",
  // 12.5 or a list with one number in it, keeps its default while the keys beside it are read.
  // Empty lists and null also keep the default, but -1 is taken as it stands; among the minimums
  // tried here, only 0 means "not set".
  const Case cases[] = {
      {"empty text", "", ""},
      {"not JSON", "min_cpu_cores: 4", ""},
      {"JSON with text after it", R"({"min_cpu_cores": 4} trailing)", ""},
      {"a top-level array", R"([{"min_cpu_cores": 4}])", ""},
      {"null", "null", ""},
      {"an empty object", "{}", ""},
      {"zero minimum and one architecture",
       R"({"min_cpu_cores": 0, "os_support": {"arm64": ["kylin v10"]}})", arm_only},
      {"empty and null lists", R"({"cpu_arch": [], "accelerator_brands": null, "os_support": {}})",
       ""},
      {"os_support null", R"({"os_support": null})", ""},
      {"wrong types keep their defaults, the rest is read",
       R"({"min_cpu_cores": "4", "min_memory_gb": 12.5, "min_disk_free_gb": 99999999999999999999,
           "cpu_arch": "x86_64", "accelerator_brands": ["NVIDIA", 5], "os_support": ["x"],
           "min_root_free_gb": -1, "min_kubelet_free_gb": 300})",
       R"({"cpu_arch":["arm64","x86_64"],"min_cpu_cores":12,"min_memory_gb":24,"min_disk_free_gb":1024,"min_root_free_gb":-1,"min_kubelet_free_gb":300,"os_support":{"arm64":["centos 7","hce 2","openeuler 22","ubuntu20","ubuntu 22"],"x86_64":["centos 7","nfs 4","ubuntu20","ubuntu 22"]},"accelerator_brands":["NVIDIA","Ascend","Inflame","Biren","Hygon"]})"},
      {"a bad os_support entry keeps its default, a new one is added",
       R"({"os_support": {"x86_64": "ubuntu 22", "riscv64": ["debian 12"]}, "cpu_arch": ["riscv64"]})",
       R"({"cpu_arch":["riscv64"],"min_cpu_cores":12,"min_memory_gb":24,"min_disk_free_gb":1024,"min_root_free_gb":100,"min_kubelet_free_gb":500,"os_support":{"arm64":["centos 7","hce 2","openeuler 22","ubuntu20","ubuntu 22"],"riscv64":["debian 12"],"x86_64":["centos 7","nfs 4","ubuntu20","ubuntu 22"]},"accelerator_brands":["NVIDIA","Ascend","Inflame","Biren","Hygon"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merged(c.text), c.want.empty() ? defaults : c.want) << c.what;
  }
}

// Follows the requirements through a real store: the value a new database starts with, then an
// edited one, which must be merged over the defaults in the same way as a bare text.
TEST(NodeCheckRequirementsTest, LoadsTheSeededAndEditedDictionary) {
  // Declared before the store, so it is destroyed after it and the database file is no longer open
  // when the directory object goes away.
  testing::TempDir dir;
  auto st = store::OpenDatabase("sqlite", "", dir.file("check.db"));
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // The first dereference opens the result, the second the pointer in it. The reference is good as
  // long as `st` lives.
  store::Store& s = **st;
  const std::string defaults = json::Write(toJSON(defaultNodeCheckRequirements()));
  EXPECT_EQ(json::Write(toJSON(loadNodeCheckRequirements(s))), defaults);

  auto seeded = s.settings().GetDictionaryConfig(kNodeCheckRequirementsKey);
  ASSERT_TRUE(seeded.has_value());
  // Parsing and writing the seeded text again removes differences in white space; a difference in
  // key order or in any value would still fail.
  EXPECT_EQ(json::Write(boost::json::parse(seeded->value_json)), defaults)
      << "the seeded dictionary and the built-in requirements are one value";

  // Starts from a copy of the seeded row, so that the save changes nothing but its value.
  store::DictionaryConfig edited = *seeded;
  edited.value_json = R"({"min_memory_gb": 16, "cpu_arch": ["x86_64"]})";
  ASSERT_TRUE(s.settings().SaveDictionaryConfig(edited).has_value());
  // Loading again has to show the edit, so the earlier load from the same store must not be
  // remembered.
  nodeCheckRequirements req = loadNodeCheckRequirements(s);
  EXPECT_EQ(req.min_memory_gb, 16);
  EXPECT_THAT(req.cpu_arch, ElementsAre("x86_64"));
  // The edited text doesn't mention the cores, so the built-in 12 applies.
  EXPECT_EQ(req.min_cpu_cores, 12);
}

// ---- value and disk functions ----

TEST(NodeCheckValuesTest, NormalisationAndMatching) {
  // Blanks and case are dropped first, then known aliases are mapped: "ARMV8L" and "arm64le" both
  // become arm64. A name without an alias, such as armv7l, comes back as it is and is later judged
  // as unsupported.
  const std::pair<const char*, const char*> arches[] = {
      {" AArch64 ", "arm64"}, {"ARMV8L", "arm64"}, {"arm64le", "arm64"}, {"armv8", "arm64"},
      {"AMD64", "x86_64"},    {"x64", "x86_64"},   {"armv7l", "armv7l"}, {"", ""}};
  for (const auto& [in, want] : arches) EXPECT_EQ(normalizeNodeArch(in), want) << in;

  // Case, blanks and separators such as "-" and "_" go away, so "HCE_2" equals "hce 2". For ubuntu
  // the minor version is cut as well, which makes "ubuntu 22.04" and "ubuntu 22" the same value.
  // openEuler keeps its "22.03".
  const std::pair<const char*, const char*> values[] = {
      {" Ubuntu 22.04 ", "ubuntu22"},        {"ubuntu 22", "ubuntu22"},
      {"openEuler-22.03", "openeuler22.03"}, {"x86_64", "x8664"},
      {"ubuntu 20.04", "ubuntu20"},          {"HCE_2", "hce2"}};
  for (const auto& [in, want] : values) EXPECT_EQ(normalizeCheckValue(in), want) << in;

  // The architecture aliases take part in the comparison: after plain normalisation "amd64" and
  // "x8664" would still differ.
  EXPECT_TRUE(containsNormalized({"Amd64"}, "x86_64"));
  EXPECT_TRUE(containsNormalized({"ubuntu 22"}, "Ubuntu 22.04"));
  EXPECT_TRUE(containsNormalized({"NVIDIA"}, " nvidia "));
  EXPECT_FALSE(containsNormalized({"ubuntu 22"}, "ubuntu 20"));
  // An empty list contains nothing, not even the empty value.
  EXPECT_FALSE(containsNormalized({}, ""));
}

TEST(NodeCheckValuesTest, MountPathsAndTheDiskThatHoldsAPath) {
  // The cleaning works on the text alone. ".." at the root stays at the root, so "/../x" gives
  // "/x", while a relative path keeps a leading ".." it can't resolve: "../a/.." becomes "..". A
  // blank path stays empty instead of turning into ".", so it can still mean "not mounted".
  const std::pair<const char*, const char*> paths[] = {{"  ", ""},
                                                       {"/var//lib/./kubelet/", "/var/lib/kubelet"},
                                                       {"/a/b/../c", "/a/c"},
                                                       {"/../x", "/x"},
                                                       {"/", "/"},
                                                       {"data/", "data"},
                                                       {"../a/..", ".."}};
  for (const auto& [in, want] : paths) EXPECT_EQ(cleanMountPath(in), want) << in;

  EXPECT_TRUE(pathWithinMountPoint("/var/lib/kubelet", "/"));
  EXPECT_TRUE(pathWithinMountPoint("/var/lib", "/var/lib"));
  EXPECT_TRUE(pathWithinMountPoint("/var/lib/kubelet", "/var/lib/"));
  // Whole path components are compared. A plain prefix test would wrongly place /var/library under
  // /var/lib.
  EXPECT_FALSE(pathWithinMountPoint("/var/library", "/var/lib"));
  EXPECT_FALSE(pathWithinMountPoint("var/lib", "/"));
  // Without this rule an unmounted device, whose mount point is empty, could be taken for the disk
  // that holds the path.
  EXPECT_FALSE(pathWithinMountPoint("/var/lib", ""));

  auto disk = [](std::string fs, std::string mount) {
    return diskInfo{.filesystem = std::move(fs), .mount_point = std::move(mount)};
  };
  // For /var/lib/kubelet both "/" and "/var/lib" match, and the longer mount wins. "/var//lib/"
  // cleans to the same path and would tie, "/var/libx" shares just its first letters, and the
  // unmounted entry never matches.
  const std::vector<diskInfo> disks = {disk("root", "/"), disk("lib", "/var/lib"),
                                       disk("unmounted", ""), disk("lib-again", "/var//lib/"),
                                       disk("libx", "/var/libx")};
  EXPECT_EQ(mountedDiskForPath(disks, "/var/lib/kubelet/")->filesystem, "lib");  // tie: earlier
  EXPECT_EQ(mountedDiskForPath(disks, "/opt")->filesystem, "root");
  // An empty mount point and a relative one are both passed over, and with no match the result is
  // empty rather than some default disk.
  EXPECT_FALSE(mountedDiskForPath({disk("a", ""), disk("b", "data")}, "/var/lib").has_value());
}

// Free space is used when there is any. Otherwise a device counts with its total size, provided it
// is mountable, unformatted and unmounted; in the remaining cases the answer is 0.
TEST(NodeCheckValuesTest, UsableSpaceOfADisk) {
  struct Case {
    const char* what;
    diskInfo d;
    int64_t want;
  };
  // Each row after the second changes one condition of the empty mountable device. " /x " counts
  // as mounted despite its blanks, and a negative total gives 0, so the result never drops below
  // zero in these rows.
  const Case cases[] = {
      {"free space counts", {.mount_point = "/", .total_gb = 9, .free_gb = 5}, 5},
      {"empty mountable device", {.total_gb = 600, .mountable = true}, 600},
      {"formatted device", {.total_gb = 600, .formatted = true, .mountable = true}, 0},
      {"mounted, nothing free", {.mount_point = " /x ", .total_gb = 600, .mountable = true}, 0},
      {"not mountable", {.total_gb = 600}, 0},
      {"negative size", {.total_gb = -600, .mountable = true}, 0},
      {"negative free space on an empty device",
       {.total_gb = 600, .free_gb = -5, .mountable = true},
       600},
  };
  for (const Case& c : cases) EXPECT_EQ(diskUsableGB(c.d), c.want) << c.what;
}

// ---- gates ----

// A node whose stored check is the evaluation of `probe` under `req`.
store::Node checkedNode(std::string ip, std::string_view probe, const nodeCheckRequirements& req,
                        Time when = kCheckTime) {
  nodeCheckOutcome out = evaluateNodeProbe(ip, probeOf(probe), req, when);
  // `ip` is moved only now because the evaluation above still reads it. Status, both texts and the
  // time come from the same evaluation, which gives callers a consistent node to start from before
  // they change single fields.
  return store::Node{.ip = std::move(ip),
                     .status = out.status,
                     .check_report_json = nodeCheckReportJSON(out.report),
                     .storage_plan_json = nodeStoragePlanJSON(out.plan),
                     .checked_at = when};
}

// Initialisation needs two stored texts that can both be read and that both passed. Each row
// spoils one of them and leaves the other good, so a gate that looked at one alone would be
// caught.
TEST(NodeCheckGateTest, OnlyAPassedReportAndPlanAllowInit) {
  const nodeCheckRequirements req = defaultNodeCheckRequirements();
  const store::Node ready = checkedNode("10.0.0.5", kReadyProbe, req);
  // The baseline: without it, a gate that blocks everything would satisfy all the rows below.
  EXPECT_FALSE(nodeHasBlockingRisks(ready));

  // A report that passed with a plan that did not (the requirements were
  // looser when the report was written).
  nodeCheckRequirements big_kubelet = req;
  // The kubelet disk of the ready probe has 1700G free, so a minimum of 5000G fails the plan while
  // the probe itself stays the same.
  big_kubelet.min_kubelet_free_gb = 5000;
  store::Node plan_failed = ready;
  plan_failed.storage_plan_json =
      checkedNode("10.0.0.5", kReadyProbe, big_kubelet).storage_plan_json;

  struct Case {
    const char* what;
    std::string report, plan;
  };
  // A text that is blank, empty, truncated or wrongly typed blocks just like a failed check.
  // "passed" alone is not enough either: a report that says true but counts one blocking risk
  // still blocks.
  const Case cases[] = {
      {"blank report", "  ", ready.storage_plan_json},
      {"empty object report", "{}", ready.storage_plan_json},
      {"report not JSON", "{\"passed\":true", ready.storage_plan_json},
      {"report with a count of the wrong type", R"({"passed":true,"blocking_risk_count":"0"})",
       ready.storage_plan_json},
      {"report with blocking risks",
       checkedNode("10.0.0.5", patchedProbe(R"({"firewalld_active":true})"), req).check_report_json,
       ready.storage_plan_json},
      {"report passed but counting a blocking risk", R"({"passed":true,"blocking_risk_count":1})",
       ready.storage_plan_json},
      {"empty plan", ready.check_report_json, ""},
      {"plan not JSON", ready.check_report_json, "plan"},
      {"plan not passed", ready.check_report_json, plan_failed.storage_plan_json},
  };
  for (const Case& c : cases) {
    store::Node n = ready;
    n.check_report_json = c.report;
    n.storage_plan_json = c.plan;
    EXPECT_TRUE(nodeHasBlockingRisks(n)) << c.what;
  }
  // The smallest texts that open the gate. A missing "blocking_risk_count" reads as 0, and the
  // other parts of the report and plan are not required.
  EXPECT_FALSE(nodeHasBlockingRisks(store::Node{.check_report_json = R"({"passed":true})",
                                                .storage_plan_json = R"({"passed":true})"}))
      << "only the flags and the count decide";
}

TEST(NodeCheckGateTest, RepairAllowedStatuses) {
  // The spellings differ on purpose: blanks around the status and its case are ignored.
  for (const char* s : {"checked", " Prepared ", "INIT_FAILED", "check_failed"}) {
    EXPECT_TRUE(nodeRepairAllowed(s)) << s;
  }
  // Any status outside the accepted ones is refused here, the empty one included, so repair is
  // closed unless a status is known to allow it.
  for (const char* s : {"ready", "checking", "initializing", "", "active"}) {
    EXPECT_FALSE(nodeRepairAllowed(s)) << s;
  }
}

// Devices may be offered by the plan's disks or by the probe inside the report. The setup gives
// each source devices of its own to show that both are consulted and that the same conditions
// apply to them.
TEST(NodeCheckGateTest, StorageRepairCandidates) {
  const nodeCheckRequirements req = defaultNodeCheckRequirements();
  // The plan lists the ready probe's disks; the report's probe adds one more
  // device that only it knows about.
  store::Node n = checkedNode("10.0.0.5", kReadyProbe, req);
  nodeCheckReport report = *decodeNodeCheckReport(n.check_report_json);
  report.probe.disks.push_back(
      diskInfo{.filesystem = " /dev/sdz ", .total_gb = 800, .mountable = true});
  // 499 is one below the 500G minimum for kubelet, so this device fails on size alone.
  report.probe.disks.push_back(
      diskInfo{.filesystem = "/dev/small", .total_gb = 499, .mountable = true});
  // Empty, mountable and large enough, so that the missing /dev/ prefix is its one reason for
  // refusal.
  report.probe.disks.push_back(diskInfo{.filesystem = "tank", .total_gb = 900, .mountable = true});
  // The plan text is left untouched, which makes the added devices known through the report alone.
  n.check_report_json = nodeCheckReportJSON(report);

  // Requested names are trimmed, blanks are dropped and repeats are merged, with the order of the
  // request kept. /dev/sdz is found although the report stores it with blanks around it.
  auto ok = allowedStorageRepairDevices(n, {" /dev/sdz", "/dev/nvme0n1", "/dev/sdz", ""}, req);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_THAT(*ok, ElementsAre("/dev/sdz", "/dev/nvme0n1"));

  struct Case {
    const char* device;
    const char* why;
  };
  const Case refused[] = {{"/dev/sdb1", "mounted"},
                          {"/dev/sda", "not mountable"},
                          {"tank", "outside /dev/"},
                          {"/dev/small", "below min_kubelet_free_gb"},
                          {"/dev/sdq", "listed nowhere"}};
  for (const Case& c : refused) {
    // An eligible device comes first in each request. One refused name rejects the request as a
    // whole instead of being dropped from it, and the error names that device.
    auto got = allowedStorageRepairDevices(n, {"/dev/nvme0n1", c.device}, req);
    ASSERT_FALSE(got.has_value()) << c.why;
    EXPECT_EQ(got.error().message,
              fmt::format("storage device {} is not an eligible repair candidate", c.device))
        << c.why;
  }
  // Names that are blank after trimming don't count, so this is the same as asking for nothing.
  auto none = allowedStorageRepairDevices(n, {" ", ""}, req);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "select at least one storage device");

  store::Node garbage = n;
  garbage.storage_plan_json = "not json";
  EXPECT_TRUE(allowedStorageRepairDevices(garbage, {"/dev/sdz"}, req).has_value())
      << "the report's probe alone still offers its devices";
  // With the report unreadable as well, no source is left that lists the device, so it is refused.
  garbage.check_report_json = "{";
  EXPECT_FALSE(allowedStorageRepairDevices(garbage, {"/dev/sdz"}, req).has_value());
}

// ---- the read-time refresh over a real store ----

class NodeCheckRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::OpenDatabase("sqlite", "", dir_.file("refresh.db"));
    // Has to hold before the result is moved out of below. A fatal failure in SetUp also keeps the
    // test body from running.
    ASSERT_TRUE(st.has_value()) << st.error().message;
    store_ = std::move(*st);
    store::Cluster cluster;
    cluster.name = "c1";
    cluster.status = "ready";
    auto c = store_->clusters().SaveCluster(cluster);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    // Node rows are stored under a cluster, so the id given to the saved one is kept for all later
    // calls.
    cluster_id_ = c->id;
    // Every UPDATE of a node row leaves a line, from a connection of its own.
    auto db = store::Db::Open(dir_.file("refresh.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message;
    audit_ = std::move(*db);
    // The trigger is part of the database's schema and not a TEMP one, so it also fires for
    // updates made over the store's own connection. It records an UPDATE even if no value changes,
    // which lets the tests detect a needless write.
    ASSERT_TRUE(audit_
                    ->execScript("CREATE TABLE node_writes (ip TEXT);"
                                 "CREATE TRIGGER node_written AFTER UPDATE ON nodes BEGIN "
                                 "INSERT INTO node_writes VALUES (new.ip); END;")
                    .has_value());
  }

  // Stores a node as the starting state of a test. The ASSERTs leave only this function, so
  // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void put(store::Node n) {
    n.cluster_id = cluster_id_;
    ASSERT_TRUE(store_->clusters().UpsertNode(n).has_value());
    // Storing a node again may itself be an UPDATE, so the log is cleared and writes() counts just
    // what happens afterwards.
    ASSERT_TRUE(audit_->execScript("DELETE FROM node_writes").has_value());
  }
  std::vector<store::Node> listed() { return *store_->clusters().ListNodes(cluster_id_); }
  store::Node stored(const std::string& ip) { return *store_->clusters().GetNode(cluster_id_, ip); }
  // Number of node updates since the log was last cleared. count(*) gives one row even for an
  // empty table, so a step without a row is an error.
  int64_t writes() {
    auto s = audit_->prepare("SELECT count(*) FROM node_writes");
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(s->step().value_or(false));
    return s->int64(0);
  }
  // Changes the dictionary alone. Stored reports keep the outcome of the old requirements until a
  // refresh evaluates them again. Callers need ASSERT_NO_FATAL_FAILURE here as well.
  void setRequirements(std::string value_json) {
    auto d = store_->settings().GetDictionaryConfig(kNodeCheckRequirementsKey);
    ASSERT_TRUE(d.has_value());
    d->value_json = std::move(value_json);
    ASSERT_TRUE(store_->settings().SaveDictionaryConfig(*d).has_value());
  }
  // The node list comes from the caller and is not read here, so a test can hand in rows that have
  // since changed in the database.
  std::vector<store::Node> refresh(const std::vector<store::Node>& nodes) {
    return refreshStoredNodeCheckReports(*store_, cluster_id_, nodes, kCheckTime);
  }

  // Declared first and so destroyed last, after both database connections are closed.
  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  // A second connection to the same file, used for the write log and not for the code under test.
  std::unique_ptr<store::Db> audit_;
  int64_t cluster_id_ = 0;
};

// The ready probe with less free disk space than the default minimum: its
// only blocking risk is disk_free_insufficient.
std::string lowDiskProbe() { return patchedProbe(R"({"disk_free_gb": 900})"); }

TEST_F(NodeCheckRefreshTest, UnchangedRequirementsWriteNothing) {
  const nodeCheckRequirements req = defaultNodeCheckRequirements();
  ASSERT_NO_FATAL_FAILURE(put(checkedNode("10.0.0.1", kReadyProbe, req)));
  ASSERT_NO_FATAL_FAILURE(put(checkedNode("10.0.0.2", lowDiskProbe(), req)));
  // A status that the evaluation itself would not give for this probe. Re-evaluating it must not
  // count as a difference worth writing.
  store::Node prepared = checkedNode("10.0.0.3", lowDiskProbe(), req);
  prepared.status = "prepared";
  ASSERT_NO_FATAL_FAILURE(put(prepared));
  const std::vector<store::Node> before = listed();
  ASSERT_EQ(before[1].status, "check_failed");

  std::vector<store::Node> after = refresh(before);
  // Evaluating the stored probe under the same requirements gives identical texts, so nothing is
  // written. Any byte that varied between two evaluations would turn each read into a write.
  EXPECT_EQ(writes(), 0);
  ASSERT_EQ(after.size(), 3u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].status, before[i].status) << after[i].ip;
    EXPECT_EQ(after[i].check_report_json, before[i].check_report_json) << after[i].ip;
    EXPECT_EQ(after[i].storage_plan_json, before[i].storage_plan_json) << after[i].ip;
  }
}

TEST_F(NodeCheckRefreshTest, LoweredMinimumTurnsCheckFailedIntoChecked) {
  ASSERT_NO_FATAL_FAILURE(
      put(checkedNode("10.0.0.2", lowDiskProbe(), defaultNodeCheckRequirements())));
  // The probe has 900G free: below the default 1024G, above the new 800G. Its only blocking risk
  // therefore disappears.
  ASSERT_NO_FATAL_FAILURE(setRequirements(R"({"min_disk_free_gb": 800})"));

  std::vector<store::Node> after = refresh(listed());
  EXPECT_EQ(writes(), 1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].status, "checked");
  const store::Node row = stored("10.0.0.2");
  EXPECT_EQ(row.status, "checked");
  // The returned nodes and the database must agree, so that a caller shows what is actually
  // stored.
  EXPECT_EQ(row.check_report_json, after[0].check_report_json);
  EXPECT_EQ(row.storage_plan_json, after[0].storage_plan_json);
  EXPECT_EQ(row.checked_at, kCheckTime);  // the report's own time, not the read's
  auto report = decodeNodeCheckReport(row.check_report_json);
  ASSERT_TRUE(report.has_value());
  // The report carries the requirements it was judged by, so they have to be replaced together
  // with the verdict.
  EXPECT_EQ(report->requirements.min_disk_free_gb, 800);
  EXPECT_TRUE(report->risks.empty());
  EXPECT_FALSE(nodeHasBlockingRisks(row));

  (void)refresh(listed());
  EXPECT_EQ(writes(), 1) << "a second read finds nothing to change";
}

TEST_F(NodeCheckRefreshTest, PreparedAndInitFailedKeepTheirStatus) {
  for (const char* status : {"prepared", "init_failed"}) {
    // The status's first letter picks the last digit of the address, which gives the two nodes
    // separate rows and puts "prepared" first in the list checked below.
    store::Node n = checkedNode(std::string("10.0.0.") + (status[0] == 'p' ? "3" : "4"),
                                lowDiskProbe(), defaultNodeCheckRequirements());
    n.status = status;
    ASSERT_NO_FATAL_FAILURE(put(n));
  }
  ASSERT_NO_FATAL_FAILURE(setRequirements(R"({"min_disk_free_gb": 800})"));

  std::vector<store::Node> after = refresh(listed());
  // Both rows get new texts because the minimum they quote has changed, even though their statuses
  // are left alone.
  EXPECT_EQ(writes(), 2) << "the texts follow the requirements";
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].status, "prepared");
  EXPECT_EQ(after[1].status, "init_failed");
  for (const store::Node& n : after) {
    const store::Node row = stored(n.ip);
    EXPECT_EQ(row.status, n.status);
    EXPECT_EQ(row.check_report_json, n.check_report_json);
    // The new minimum and the zero count show that the report was evaluated again, and not that
    // the row was merely touched.
    EXPECT_THAT(row.check_report_json, HasSubstr("\"min_disk_free_gb\":800"));
    EXPECT_THAT(row.check_report_json, HasSubstr("\"blocking_risk_count\":0"));
  }
}

TEST_F(NodeCheckRefreshTest, NeverWritesOverANewerState) {
  ASSERT_NO_FATAL_FAILURE(
      put(checkedNode("10.0.0.2", lowDiskProbe(), defaultNodeCheckRequirements())));
  ASSERT_NO_FATAL_FAILURE(setRequirements(R"({"min_disk_free_gb": 800})"));
  // This copy is kept as the reader's view and becomes out of date with the next step.
  const std::vector<store::Node> read = listed();

  // An init completion lands between the read and the refresh's write.
  ASSERT_TRUE(store_->clusters()
                  .MarkNodeInitialized(cluster_id_, "10.0.0.2", "ready", kCheckTime)
                  .has_value());
  // Marking the node as initialised is an update too; it is cleared from the log so that only a
  // write by the refresh would show.
  ASSERT_TRUE(audit_->execScript("DELETE FROM node_writes").has_value());

  std::vector<store::Node> after = refresh(read);
  // The refresh may write only if the row is still as it was read. Here the status has moved on to
  // "ready", and an unconditional write would set it back.
  EXPECT_EQ(writes(), 0);
  const store::Node row = stored("10.0.0.2");
  EXPECT_EQ(row.status, "ready");
  EXPECT_EQ(row.check_report_json, read[0].check_report_json);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].status, "ready") << "the view shows the row as it now stands";

  // A fresh check completion that rewrote the report is not overwritten either.
  ASSERT_NO_FATAL_FAILURE(
      put(checkedNode("10.0.0.2", lowDiskProbe(), defaultNodeCheckRequirements())));
  const std::vector<store::Node> stale = listed();
  // This check ends in "check_failed", the same status as the stale copy. A guard on the status
  // alone would miss the change, so the report text has to be compared too.
  store::Node newer = checkedNode("10.0.0.2", patchedProbe(R"({"firewalld_active": true})"),
                                  defaultNodeCheckRequirements());
  ASSERT_TRUE(store_->clusters()
                  .SaveNodeCheck(cluster_id_, "10.0.0.2", newer.status, newer.check_report_json,
                                 newer.storage_plan_json, kCheckTime)
                  .has_value());
  // Saving the newer check was an update of its own and must not be counted.
  ASSERT_TRUE(audit_->execScript("DELETE FROM node_writes").has_value());
  (void)refresh(stale);
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(stored("10.0.0.2").check_report_json, newer.check_report_json);
}

TEST_F(NodeCheckRefreshTest, SkipsNodesWithoutAUsableStoredProbe) {
  const nodeCheckRequirements req = defaultNodeCheckRequirements();
  // Its report could be evaluated again and would change under the new minimum, so the "ready"
  // status is the one thing that keeps it out of the refresh.
  store::Node ready = checkedNode("10.0.0.1", lowDiskProbe(), req);
  ready.status = "ready";
  ASSERT_NO_FATAL_FAILURE(put(ready));
  ASSERT_NO_FATAL_FAILURE(
      put(store::Node{.ip = "10.0.0.2", .status = "prepared", .check_report_json = "{}"}));
  ASSERT_NO_FATAL_FAILURE(
      put(store::Node{.ip = "10.0.0.3", .status = "checked", .check_report_json = "{\"probe\":"}));
  ASSERT_NO_FATAL_FAILURE(
      put(store::Node{.ip = "10.0.0.4",
                      .status = "checked",
                      .check_report_json = R"({"probe":{"cpu_cores":"many"}})"}));
  // Unlike the broken texts above, this report is valid JSON. It is skipped because its probe is
  // empty; judging that probe would replace the recorded failure with risks about zero cores and
  // zero memory.
  nodeCheckOutcome failed =
      nodeCheckFailure("10.0.0.5", kNodeCheckTaskFailedMessage, req, kCheckTime);
  ASSERT_NO_FATAL_FAILURE(put(store::Node{.ip = "10.0.0.5",
                                          .status = "check_failed",
                                          .check_report_json = nodeCheckReportJSON(failed.report),
                                          .storage_plan_json = nodeStoragePlanJSON(failed.plan)}));
  // Gives the refresh a reason to rewrite. With unchanged requirements, zero writes would prove
  // nothing about skipping.
  ASSERT_NO_FATAL_FAILURE(setRequirements(R"({"min_disk_free_gb": 800})"));

  const std::vector<store::Node> before = listed();
  std::vector<store::Node> after = refresh(before);
  EXPECT_EQ(writes(), 0);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].check_report_json, before[i].check_report_json) << after[i].ip;
    EXPECT_EQ(after[i].status, before[i].status) << after[i].ip;
  }
}

TEST_F(NodeCheckRefreshTest, CheckTimeFallsBackToTheNodesTime) {
  // A report written without a usable time (Go's zero time, or none at all).
  const Time node_time = kCheckTime - std::chrono::hours(5);
  for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
    store::Node n = checkedNode(ip, kReadyProbe, defaultNodeCheckRequirements());
    json::value report = boost::json::parse(n.check_report_json);
    // Index 7 is the last character of these addresses: the first node gets the zero time, the
    // second loses the key altogether.
    if (ip[7] == '1') {
      report.as_object()["checked_at"] = "0001-01-01T00:00:00Z";
    } else {
      report.as_object().erase("checked_at");
    }
    n.check_report_json = json::Write(report);
    n.checked_at = node_time;
    ASSERT_NO_FATAL_FAILURE(put(n));
  }
  std::vector<store::Node> after = refresh(listed());
  // The requirements haven't changed. The rewrite comes from "checked_at" alone, which now holds
  // the node's time, and that makes the text differ.
  EXPECT_EQ(writes(), 2);
  for (const store::Node& n : after) {
    EXPECT_EQ(n.checked_at, node_time) << n.ip;
    EXPECT_THAT(n.check_report_json, HasSubstr(R"("checked_at":")" + FormatRFC3339(node_time)))
        << n.ip;
    EXPECT_EQ(stored(n.ip).checked_at, node_time) << n.ip;
  }
}

// ---- the real probe on a rig host ----

class NodeProbeRigTest : public tarsen::testing::SshRigTest<2> {};

// Runs the real probe and takes its output through the same steps as the table rows. What it
// prints depends on the host, so the test checks structure and consistency instead of fixed
// values.
TEST_F(NodeProbeRigTest, RealProbeOutputEvaluatesAndRoundTrips) {
  fellwick::Client c = fellwick::New("/etc/fellwick", "rig");
  // Host 1 acts as the maintenance node and is reached with a key; the target, host 2, is reached
  // with a user and a password.
  c.maintenance = fellwick::MaintenanceNode{
      .host = rig().address(1),
      .ssh = {.port = rig().port(), .private_key_path = rig().clientKeyPath()}};
  fellwick::NodeTarget t{
      .ip = rig().address(2),
      .ssh = {.user = rig().passwordUser(), .port = rig().port(), .password = rig().password()}};
  // Returns the commands to run, one step for the single target, and the rig carries it out with
  // the step's own arguments, environment, directory and input.
  auto steps = c.CheckNodes({t});
  ASSERT_EQ(steps.size(), 1u);
  // The probe runs about 1,500 short commands on the host: on a loaded
  // machine that takes about a minute, and its speed is not what this checks.
  tarsen::testing::RigRun run = rig().runClient(steps[0].args, steps[0].env, steps[0].dir,
                                                std::chrono::seconds(300), steps[0].input);
  ASSERT_EQ(run.status, 0) << run.err;

  auto probe = parseNodeProbeOutput(run.out);
  ASSERT_TRUE(probe.has_value()) << run.out;
  // An error line from the probe's wrapper parses as a valid probe as well, so parsing alone
  // doesn't show that the probe worked.
  EXPECT_TRUE(probe->probe_error.empty()) << run.out;
  EXPECT_TRUE(probeHasEnvironmentData(*probe)) << run.out;
  // The script lists all three programs whether or not they are installed, and the evaluation
  // reports conflicts in this order.
  ASSERT_EQ(probe->software.size(), 3u);
  EXPECT_EQ(probe->software[0].name, "kubernetes");
  EXPECT_FALSE(probe->arch_raw.empty());
  // The script maps the raw name itself, and this code has a mapping of its own. If the two
  // disagreed, a stored probe could be judged by a name the requirements don't know.
  EXPECT_EQ(probe->arch, normalizeNodeArch(probe->arch_raw))
      << "the script's architecture names are the ones the evaluation knows";

  nodeCheckOutcome out =
      evaluateNodeProbe(t.ip, *probe, defaultNodeCheckRequirements(), kCheckTime);
  // 7 items without an accelerator and 8 with one; either is fine, since the host decides.
  EXPECT_GE(out.report.items.size(), 7u);
  for (const auto& r : out.report.risks) EXPECT_NE(r.code, "node_probe_error");
  auto stored = decodeNodeCheckReport(nodeCheckReportJSON(out.report));
  ASSERT_TRUE(stored.has_value());
  // The stored form of a real probe has to give the same report when evaluated again, as the
  // refresh needs; real output may hold values the hand-written probes don't.
  EXPECT_EQ(nodeCheckReportJSON(
                evaluateNodeProbe(t.ip, stored->probe, defaultNodeCheckRequirements(), kCheckTime)
                    .report),
            nodeCheckReportJSON(out.report));
}

}  // namespace
}  // namespace tarsen::cluster
