// The node environment check: the probe's JSON judged against the
// requirements dictionary into a check report, a kubelet storage plan and a
// node status; the gate that node initialisation asks; the rule that picks
// the block devices a storage repair may format; and the re-evaluation of
// stored reports whenever a cluster is read.
//
// Only loadNodeCheckRequirements and the refreshStoredNodeCheck functions touch
// the store; everything else computes. No state is kept between calls, so every
// function is safe on any thread. No function throws: bad probe output,
// stored texts that do not decode and requirements edited into odd shapes
// give an error value, a "does not decode" answer or the defaults.
//
// All sizes are whole GiB. The JSON forms (toJSON) write their keys in a
// fixed order and leave out the optional parts described beside each field;
// the stored report and plan are compared byte for byte, so the same record
// always gives the same text.
//
// A check completion asks nodeCheckCompletion of each node's captured output
// and stores the outcome with SaveNodeCheck (NodeOperations::CheckNodes).
// Node initialisation admits a node only when nodeHasBlockingRisks is false;
// cleanup and storage repair ask nodeRepairAllowed of its status, and repair
// formats only what allowedStorageRepairDevices returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "store/clusters.hpp"
#include "store/node_status_words.hpp"
#include "store/store.hpp"

namespace tarsen::cluster {

// ---- words and constants ----

inline constexpr std::string_view kNodeCheckRequirementsKey = "node_check_requirements";
inline constexpr std::string_view kKubeletPath = "/var/lib/kubelet";

// Node statuses written with a report (their words live beside the node
// record).
using store::kNodeChecked;
using store::kNodeCheckFailed;

inline constexpr std::string_view kRiskLevelError = "error";
inline constexpr std::string_view kRiskLevelWarning = "warning";

// The risk of a failure report, and the message the check completion gives
// it when the task itself failed.
inline constexpr std::string_view kRiskNodeCheckFailed = "node_check_failed";
inline constexpr std::string_view kNodeCheckTaskFailedMessage = "Environment check task failed.";

// parseNodeProbeOutput's error text.
inline constexpr std::string_view kNoProbeResultMessage =
    "node check output did not contain JSON probe result";

// ---- records ----

// One block device or mounted file system as the probe lists it.
struct diskInfo {
  std::string filesystem{};   // device path, or the file system source
  std::string type{};         // file system type; empty for an unformatted device
  std::string block_type{};   // left out when empty: disk, part, lvm..., "mount"
  std::string device{};       // left out when empty
  std::string mount_point{};  // empty when not mounted
  int64_t total_gb = 0;
  int64_t free_gb = 0;     // for an unmounted device the probe writes its size
  bool formatted = false;  // left out when false
  bool mountable = false;  // left out when false
};

struct nodeProbeOS {
  std::string id{};
  std::string version{};
  std::string major{};
  std::string family{};
  std::string pretty{};
};

struct nodeProbeSoftware {
  std::string name{};
  bool installed = false;
};

struct nodeProbeAccelerator {
  bool found = false;
  std::string brand{};
  std::string model{};
  std::string memory{};
  bool driver_installed = false;
  std::string driver_version{};
};

struct nodeProbeRDMA {
  bool found = false;
  std::string type{};
  bool driver_installed = false;
  std::string driver_version{};
};

// The one JSON line the probe prints.
struct nodeProbeResult {
  std::string probe_error{};  // left out when empty; set by the wrapper of a failed probe
  std::string arch{};
  std::string arch_raw{};
  int64_t cpu_cores = 0;
  int64_t memory_gb = 0;
  int64_t disk_free_gb = 0;
  std::optional<diskInfo> root_disk{};  // left out when absent (JSON null reads as absent)
  bool firewalld_active = false;
  nodeProbeOS os{};
  std::vector<nodeProbeSoftware> software{};  // null when empty
  nodeProbeAccelerator accelerator{};
  nodeProbeRDMA rdma{};
  std::optional<diskInfo> kubelet_disk{};  // left out when absent
  std::vector<diskInfo> disks{};           // null when empty
};

// The requirements in force (dictionary node_check_requirements).
struct nodeCheckRequirements {
  std::vector<std::string> cpu_arch{};
  int64_t min_cpu_cores = 0;
  int64_t min_memory_gb = 0;
  int64_t min_disk_free_gb = 0;
  int64_t min_root_free_gb = 0;
  int64_t min_kubelet_free_gb = 0;
  std::map<std::string, std::vector<std::string>> os_support{};  // architecture keys written sorted
  std::vector<std::string> accelerator_brands{};
};

struct nodeCheckItem {
  std::string name{};
  bool passed = false;
  json::value value{};    // a string or an integer
  json::value require{};  // a list of strings, a text, or null
  std::string message{};
};

struct nodeCheckRisk {
  std::string code{};
  std::string level{};    // kRiskLevelError or kRiskLevelWarning
  bool blocking = false;  // true exactly for level error
  std::string message{};
};

// Stored in the node's check_report_json.
struct nodeCheckReport {
  std::string ip{};
  std::optional<Time> checked_at{};  // absent: the zero time, written "0001-01-01T00:00:00Z"
  bool passed = false;
  std::string summary{};
  std::vector<nodeCheckItem> items{};  // null when empty (a failure report)
  std::vector<nodeCheckRisk> risks{};  // null when empty
  nodeProbeResult probe{};
  nodeCheckRequirements requirements{};
  int64_t blocking_risk_count = 0;
  int64_t warnings_count = 0;
  // "extra" is never filled and never written.
};

// Stored in the node's storage_plan_json.
struct nodeStoragePlan {
  std::string ip{};
  std::optional<Time> generated_at{};
  bool passed = false;
  std::string kubelet_path{};
  std::optional<diskInfo> kubelet_disk{};  // left out when none
  std::vector<diskInfo> disks{};           // null when empty
  std::vector<nodeCheckRisk> risks{};      // null when empty
};

// What a check decides for one node: the report and plan to store and the
// status word (kNodeChecked or kNodeCheckFailed).
struct nodeCheckOutcome {
  nodeCheckReport report{};
  nodeStoragePlan plan{};
  std::string status{};
};

json::value toJSON(const diskInfo& d);
json::value toJSON(const nodeProbeSoftware& s);
json::value toJSON(const nodeProbeResult& p);
json::value toJSON(const nodeCheckRequirements& r);
json::value toJSON(const nodeCheckItem& i);
json::value toJSON(const nodeCheckRisk& r);
json::value toJSON(const nodeCheckReport& r);
json::value toJSON(const nodeStoragePlan& p);

// The compact texts stored on the node row (json::Write of toJSON).
std::string nodeCheckReportJSON(const nodeCheckReport& r);
std::string nodeStoragePlanJSON(const nodeStoragePlan& p);

// Strict readers of the stored texts: the whole text must be one JSON object
// (null reads as the empty record) whose fields have the right types; keys
// match exactly, else without regard to case; unknown keys are ignored.
// Errors name the first mismatch.
Result<nodeProbeResult> decodeNodeProbeResult(std::string_view text);
Result<nodeCheckReport> decodeNodeCheckReport(std::string_view text);
Result<nodeStoragePlan> decodeNodeStoragePlan(std::string_view text);

// ---- requirements ----

// A fresh copy of the built-in requirements (equal to the seeded dictionary).
nodeCheckRequirements defaultNodeCheckRequirements();

// The defaults with a stored dictionary value merged over them: a text that
// is not one whole JSON object leaves the defaults; a field of the wrong type
// keeps its default while the others are read; os_support is merged by
// architecture key; a minimum of 0 takes its default (negative values stay);
// an empty or null list or os_support takes its whole default.
nodeCheckRequirements nodeCheckRequirementsFromJSON(std::string_view value_json);

// The requirements in force: nodeCheckRequirementsFromJSON of the stored
// dictionary; any read error, a missing key included, gives the defaults.
nodeCheckRequirements loadNodeCheckRequirements(store::Store& st);

// ---- probe parsing and evaluation (for the check completion) ----

// The probe in the captured output of one node's probe step: the first line
// that, trimmed, begins with "{", ends with "}" and decodes as a probe. Lines
// that do not decode are skipped. None: kNoProbeResultMessage (kind invalid).
Result<nodeProbeResult> parseNodeProbeOutput(std::string_view output);

// Judges a probe against the requirements at time `now`. The probe's
// architecture and disks are normalised first and the report carries the
// normalised probe. The status is "checked" when no blocking risk was found,
// else "check_failed"; warnings never change it.
nodeCheckOutcome evaluateNodeProbe(std::string_view ip, const nodeProbeResult& probe,
                                   const nodeCheckRequirements& req, Time now);

// The report and plan stored when a node's check cannot be evaluated (no
// probe in the output, or the task failed): one blocking risk
// "node_check_failed" with `message` (the parse error's text, or
// kNodeCheckTaskFailedMessage), an empty probe, no items, no disks; status
// "check_failed".
nodeCheckOutcome nodeCheckFailure(std::string_view ip, std::string_view message,
                                  const nodeCheckRequirements& req, Time now);

// What a check task's completion decides for one node from its captured
// output: the evaluation of the probe when the task succeeded and the output
// holds one; else the failure outcome, worded by the parse error, or by
// kNodeCheckTaskFailedMessage when the probe was there but the task failed.
nodeCheckOutcome nodeCheckCompletion(std::string_view ip, bool task_ok, std::string_view output,
                                     const nodeCheckRequirements& req, Time now);

// ---- gates (for node initialisation, cleanup and storage repair) ----

// True when the node's stored check does not allow initialisation: a blank
// report, a report or plan that does not decode (an empty plan included), a
// report with blocking risks or not passed, or a plan not passed.
bool nodeHasBlockingRisks(const store::Node& n);

// True for the statuses (trimmed, any case) in which cleanup, storage repair
// and re-evaluation are allowed: checked, prepared, init_failed, check_failed.
bool nodeRepairAllowed(std::string_view status);

// The devices a storage repair may format, each once, in request order.
// Candidates come from the disks of the node's stored plan and of its stored
// report's probe (whichever decode): a device path (device, else filesystem,
// trimmed) under "/dev/", not mounted, mountable, with at least
// min_kubelet_free_gb usable. Errors (kind invalid): "select at least one
// storage device" when nothing is left after cleaning the request; "storage
// device %s is not an eligible repair candidate" for the first device that is
// not a candidate.
Result<std::vector<std::string>> allowedStorageRepairDevices(
    const store::Node& n, const std::vector<std::string>& requested,
    const nodeCheckRequirements& req);

// ---- the read-time refresh ----

// A copy of `nodes` with every stored check re-evaluated against the
// requirements in force. Only nodes in a repair-allowed status with a stored
// report that decodes and carries probe data are looked at. The status moves
// only between "checked" and "check_failed"; a node in "prepared" or
// "init_failed" keeps its status and gets fresh texts. A node is written only
// when something changed, and only while its stored status and report are
// still the ones this read; when another writer got there first, the copy
// carries the row as it now stands. Store errors are ignored.
// `now` is the check time of a report that has none and a node never
// checked.
std::vector<store::Node> refreshStoredNodeCheckReports(store::Store& st, int64_t cluster_id,
                                                       const std::vector<store::Node>& nodes,
                                                       Time now);
// The refresh of one node, in place, against requirements loaded by the
// caller. True when the stored row was not what the evaluation gives: the
// read wrote it (or found it changed by another writer and took that row),
// so `n` is not the row as it was read.
bool refreshStoredNodeCheck(store::Store& st, int64_t cluster_id, store::Node& n,
                            const nodeCheckRequirements& req, Time now);

// ---- helpers ----

// True when the probe carries any measurement: an architecture, cores,
// memory or free disk above 0, or a disk.
bool probeHasEnvironmentData(const nodeProbeResult& p);

// free_gb when above 0; else the whole size of an unmounted, unformatted,
// mountable device; else 0.
int64_t diskUsableGB(const diskInfo& d);

// A copy in which each disk whose free_gb is 0 gets its diskUsableGB.
std::vector<diskInfo> normalizeStorageDisks(const std::vector<diskInfo>& disks);

// The disk whose cleaned mount point holds the cleaned path: the longest
// mount point wins, the earlier disk on a tie; none when no disk holds it.
std::optional<diskInfo> mountedDiskForPath(const std::vector<diskInfo>& disks,
                                           std::string_view path);

// Trimmed and cleaned lexically (repeated "/" folded, "." and ".." resolved,
// a trailing "/" dropped); a blank text stays empty.
std::string cleanMountPath(std::string_view path);

// Whether `path` lies on `mount_point` (both already cleaned): "/" holds every
// absolute path; otherwise the path equals the mount point or continues it
// after a "/".
bool pathWithinMountPoint(std::string_view path, std::string_view mount_point);

// Whether an entry equals `want` once both pass through normalizeNodeArch and
// then normalizeCheckValue.
bool containsNormalized(const std::vector<std::string>& values, std::string_view want);

// Trimmed, lower-cased, with the known aliases mapped: x64, amd64, x86_64 to
// "x86_64"; arm64, armv8, armv8l, aarch64, arm64le to "arm64".
std::string normalizeNodeArch(std::string_view arch);

// Trimmed, lower-cased, then every "_", "-", " " and finally ".04" removed,
// so that "Ubuntu 22.04" and "ubuntu 22" compare equal.
std::string normalizeCheckValue(std::string_view value);

}  // namespace tarsen::cluster
