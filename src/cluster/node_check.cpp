/*
 * Judges the probe data collected from a node against the configured requirements and produces a
 * report, a storage plan and the status the node should carry. The outcome of a check task enters
 * at nodeCheckCompletion, which leads either to evaluateNodeProbe or, without usable probe data,
 * to nodeCheckFailure. Report and plan travel as JSON text on the node row; the gates decode them
 * to decide on blocking risks and repair devices. The refresh evaluates the stored probe again
 * under the current requirements and saves only if the row has not changed meanwhile. What the
 * writers emit therefore has to stay readable by the matching readers, and status, report and plan
 * have to change together.
 */
#include "cluster/node_check.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <exception>
#include <set>
#include <utility>

#include "platform/strings.hpp"
#include "store/clusters.hpp"
#include "store/node_status_words.hpp"
#include "store/settings.hpp"

namespace tarsen::cluster {

namespace {

// Stored texts and probe lines nest a few levels at most; anything deeper is
// not one of ours and is refused by the parser instead of being walked.
constexpr size_t kMaxJSONDepth = 64;

// The instants a Time can hold; a text outside them (Go's zero time
// "0001-01-01T00:00:00Z" among them) reads as the zero time.
constexpr int kMinTimeYear = 1678;
// Both bounds are inclusive: timeFromText refuses nothing for a year outside them but yields no
// time, so 1677 and 2262 read as nullopt while 1678 and 2261 are parsed.
constexpr int kMaxTimeYear = 2261;
// Written by timeJSON for a missing time. Its year, 1, is below kMinTimeYear, so timeFromText
// turns it back into nullopt and a missing time survives the round trip.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Used when the evaluation counts no blocking risk; warnings alone do not change it.
constexpr std::string_view kPassedSummary =
    "Environment check passed; the node can be initialized.";
// Used by nodeCheckFailure only. An evaluated probe that fails gets a summary with the number of
// blocking risks instead.
constexpr std::string_view kFailureSummary =
    "Environment check failed; the node cannot be initialized.";

// ---- text helpers ----

std::string trimmed(std::string_view s) { return std::string(TrimASCIISpace(s)); }

// ---- reading JSON ----

void repairStrings(json::value& v) {
  // Recurses into arrays and objects and rewrites a string only when it is invalid. The recursion
  // needs no limit of its own because parseWholeJSON has already capped the nesting at
  // kMaxJSONDepth.
  if (v.is_string()) {
    boost::json::string& s = v.get_string();
    const std::string_view text(s.data(), s.size());
    if (!json::IsValidUTF8(text)) s = json::ValidUTF8(text);
  } else if (v.is_array()) {
    for (json::value& e : v.get_array()) repairStrings(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) repairStrings(kv.value());
  }
}

// One whole JSON text (nothing but white space after the value). Strings with
// invalid UTF-8 are accepted and repaired with U+FFFD.
Result<json::value> parseWholeJSON(std::string_view text) {
  // The error code covers malformed text, but allocation and the string repair can still throw.
  // Both ways of failing become an error of kind invalid, so callers handle a Result and nothing
  // else.
  try {
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    opts.max_depth = kMaxJSONDepth;
    boost::system::error_code ec;
    json::value v = boost::json::parse(text, ec, {}, opts);
    if (ec) return Err(ec.message(), ErrorKind::invalid);
    repairStrings(v);
    return v;
  } catch (const std::exception& e) {
    return Err(e.what(), ErrorKind::invalid);
  }
}

// An RFC 3339 text as a Time; a year outside what a Time holds (Go's zero
// time "0001-01-01T00:00:00Z" among them) reads as the zero time, nullopt.
Result<std::optional<Time>> timeFromText(std::string_view text) {
  // -1 marks a text that does not start with four digits. Such a text skips the range test and
  // goes to ParseRFC3339, which then decides on it.
  int year = -1;
  if (text.size() >= 4) {
    year = 0;
    for (size_t i = 0; i < 4 && year >= 0; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        year = -1;
      } else {
        year = year * 10 + (text[i] - '0');
      }
    }
  }
  // This has to come before the parse, since a Time cannot hold such a year. For example
  // "0001-01-01T00:00:00Z" gives year 1 and returns an empty optional, which is a success and not
  // an error.
  if (year >= 0 && (year < kMinTimeYear || year > kMaxTimeYear)) {
    return std::optional<Time>();
  }
  TRY_ASSIGN(Time t, ParseRFC3339(text));
  return std::optional<Time>(t);
}

// A time field: the text through timeFromText, which refuses what is not
// RFC 3339.
auto timeInto(std::optional<Time>& out) {
  // The lambda keeps a reference to the field, so it may only be used while the record being read
  // is alive. The readers here pass it straight into the FieldReader chain.
  return [&out](std::string_view text) -> Status {
    TRY_ASSIGN(out, timeFromText(text));
    return Ok();
  };
}

// The pattern of all the readers below: a FieldReader walks the object, the chained calls fill the
// fields by key, and status() tells whether anything was refused. The keys must match those the
// toJSON overload for the same type writes, or stored rows lose the field when they are read back.
Status readDisk(const json::value& v, diskInfo& d) {
  json::FieldReader f(v, "diskInfo");
  f.String("filesystem", d.filesystem)
      .String("type", d.type)
      .String("block_type", d.block_type)
      .String("device", d.device)
      .String("mount_point", d.mount_point)
      .Int("total_gb", d.total_gb)
      .Int("free_gb", d.free_gb)
      .Bool("formatted", d.formatted)
      .Bool("mountable", d.mountable);
  return f.status();
}

Status readOS(const json::value& v, nodeProbeOS& o) {
  json::FieldReader f(v, "nodeProbeOS");
  f.String("id", o.id)
      .String("version", o.version)
      .String("major", o.major)
      .String("family", o.family)
      .String("pretty", o.pretty);
  return f.status();
}

Status readSoftware(const json::value& v, nodeProbeSoftware& s) {
  json::FieldReader f(v, "nodeProbeSoftware");
  f.String("name", s.name).Bool("installed", s.installed);
  return f.status();
}

Status readAccelerator(const json::value& v, nodeProbeAccelerator& a) {
  json::FieldReader f(v, "nodeProbeAccelerator");
  f.Bool("found", a.found)
      .String("brand", a.brand)
      .String("model", a.model)
      .String("memory", a.memory)
      .Bool("driver_installed", a.driver_installed)
      .String("driver_version", a.driver_version);
  return f.status();
}

Status readRDMA(const json::value& v, nodeProbeRDMA& r) {
  json::FieldReader f(v, "nodeProbeRDMA");
  f.Bool("found", r.found)
      .String("type", r.type)
      .Bool("driver_installed", r.driver_installed)
      .String("driver_version", r.driver_version);
  return f.status();
}

// The two single disks are optional because a probe may not name them; evaluateNodeProbe treats an
// absent root disk as 0 GB free and looks for an absent kubelet disk among the mounted ones.
Status readProbe(const json::value& v, nodeProbeResult& p) {
  json::FieldReader f(v, "nodeProbeResult");
  f.String("probe_error", p.probe_error)
      .String("arch", p.arch)
      .String("arch_raw", p.arch_raw)
      .Int("cpu_cores", p.cpu_cores)
      .Int("memory_gb", p.memory_gb)
      .Int("disk_free_gb", p.disk_free_gb)
      .Bool("firewalld_active", p.firewalld_active)
      .Optional("root_disk", p.root_disk, readDisk)
      .Record("os", p.os, readOS)
      .Records("software", p.software, readSoftware)
      .Record("accelerator", p.accelerator, readAccelerator)
      .Record("rdma", p.rdma, readRDMA)
      .Optional("kubelet_disk", p.kubelet_disk, readDisk)
      .Records("disks", p.disks, readDisk);
  return f.status();
}

// Fills the requirements from an object, field by field: a field of the
// wrong type is reported and skipped, the others are still read;
// os_support entries are merged into the map by architecture key.
Status readRequirements(const json::value& v, nodeCheckRequirements& r) {
  json::FieldReader f(v, "nodeCheckRequirements");
  f.Strings("cpu_arch", r.cpu_arch)
      .Int("min_cpu_cores", r.min_cpu_cores)
      .Int("min_memory_gb", r.min_memory_gb)
      .Int("min_disk_free_gb", r.min_disk_free_gb)
      .Int("min_root_free_gb", r.min_root_free_gb)
      .Int("min_kubelet_free_gb", r.min_kubelet_free_gb)
      .Strings("accelerator_brands", r.accelerator_brands);
  // Read by hand because the value is a map of lists. An absent or null os_support leaves the map
  // as the caller filled it.
  const json::value* os = f.Find("os_support");
  if (os != nullptr && !os->is_null()) {
    if (!os->is_object()) {
      f.Refuse("os_support", *os, "map[string][]string");
    } else {
      for (const auto& kv : os->get_object()) {
        const json::value& entry = kv.value();
        // A null list skips the architecture, so a list already in the map for that key stays in
        // force.
        if (entry.is_null()) continue;
        std::vector<std::string> list;
        bool strings = entry.is_array();
        if (strings) {
          list.reserve(entry.get_array().size());
          for (const json::value& e : entry.get_array()) {
            // A null element counts as an empty string; any other element that is not a string
            // refuses the whole list for this architecture, never just the element.
            if (e.is_null()) {
              list.emplace_back();
            } else if (e.is_string()) {
              list.emplace_back(e.get_string().data(), e.get_string().size());
            } else {
              strings = false;
              break;
            }
          }
        }
        if (!strings) {
          // The refusal is recorded in the reader's status, but the loop goes on, so one bad
          // architecture does not cost the others their lists.
          f.Refuse("os_support", entry, "[]string");
          continue;
        }
        // Replaces the list of this key as a whole. With the defaults in the map,
        // {"arm64":["centos 7"]} leaves arm64 with one entry and x86_64 with its default list.
        r.os_support[std::string(kv.key().data(), kv.key().size())] = std::move(list);
      }
    }
  }
  return f.status();
}

// The blocking flag is taken as stored and not derived again from the level; only
// CheckBuilder::risk ties the two together.
Status readRisk(const json::value& v, nodeCheckRisk& r) {
  json::FieldReader f(v, "nodeCheckRisk");
  f.String("code", r.code)
      .String("level", r.level)
      .Bool("blocking", r.blocking)
      .String("message", r.message);
  return f.status();
}

// value and require stay raw JSON because their type depends on the item: a number for CPU cores,
// a string such as ">=12", a list of architectures, or null when no operating system list exists.
Status readItem(const json::value& v, nodeCheckItem& i) {
  json::FieldReader f(v, "nodeCheckItem");
  f.String("name", i.name)
      .Bool("passed", i.passed)
      .Raw("value", i.value)
      .Raw("require", i.require)
      .String("message", i.message);
  return f.status();
}

// The passed flag and the risk counts are read as stored, without being checked against the risks.
// nodeHasBlockingRisks therefore looks at both the flag and the count.
Status readReport(const json::value& v, nodeCheckReport& r) {
  json::FieldReader f(v, "nodeCheckReport");
  f.String("ip", r.ip)
      .Bool("passed", r.passed)
      .String("summary", r.summary)
      .Int("blocking_risk_count", r.blocking_risk_count)
      .Int("warnings_count", r.warnings_count)
      .Parsed("checked_at", "time.Time", timeInto(r.checked_at))
      .Records("items", r.items, readItem)
      .Records("risks", r.risks, readRisk)
      .Record("probe", r.probe, readProbe)
      .Record("requirements", r.requirements, readRequirements);
  // An "extra" member is only checked for its type. Its content is not kept in the record, so a
  // report that is decoded and written again no longer has it.
  if (const json::value* extra = f.Find("extra");
      extra != nullptr && !extra->is_null() && !extra->is_object()) {
    f.Refuse("extra", *extra, "map[string]interface {}");
  }
  return f.status();
}

Status readPlan(const json::value& v, nodeStoragePlan& p) {
  json::FieldReader f(v, "nodeStoragePlan");
  f.String("ip", p.ip)
      .Bool("passed", p.passed)
      .String("kubelet_path", p.kubelet_path)
      .Parsed("generated_at", "time.Time", timeInto(p.generated_at))
      .Optional("kubelet_disk", p.kubelet_disk, readDisk)
      .Records("disks", p.disks, readDisk)
      .Records("risks", p.risks, readRisk);
  return f.status();
}

// Decodes strictly: a parse error, a refused field or an exception while reading fails the whole
// decode, and no half-filled record gets out. Requirements do not come through here, because they
// want the fields that could be read.
template <class T, class Fn>
Result<T> decodeWhole(std::string_view text, Fn read) {
  auto v = parseWholeJSON(text);
  if (!v) return Err(v.error());
  T out{};
  try {
    if (Status st = read(*v, out); !st) return Err(st.error());
  } catch (const std::exception& e) {
    return Err(e.what(), ErrorKind::invalid);
  }
  return out;
}

// ---- writing JSON ----

json::value stringsJSON(const std::vector<std::string>& list) {
  // An empty list is written as [], unlike in listOrNull, which writes null.
  json::array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return a;
}

// An empty list becomes null, not []. The refresh compares report and plan texts byte for byte, so
// changing this form would make stored rows with an empty list differ and be written again.
template <class T>
json::value listOrNull(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  json::array a;
  a.reserve(list.size());
  for (const T& e : list) a.push_back(toJSON(e));
  return a;
}

// A missing time is written as the zero time text, so the field is present in the output either
// way.
json::value timeJSON(const std::optional<Time>& t) {
  if (!t) return json::value(kZeroTimeText);
  return json::value(FormatRFC3339(*t));
}

// ---- evaluation ----

// Builds a report and plan in step: failing items and error risks clear the
// report's passed flag, and the counts follow the risks.
class CheckBuilder {
 public:
  // Keeps a reference to the report, which must outlive the builder. The caller sets passed to
  // true beforehand, as the builder only ever clears it.
  explicit CheckBuilder(nodeCheckReport& report) : report_(report) {}

  // A failing item clears the passed flag but adds nothing to the counts. The caller has to raise
  // a matching error risk as well, since the node status follows blocking_risk_count and would
  // otherwise disagree with the flag.
  void item(std::string name, bool passed, json::value value, json::value require,
            std::string message) {
    if (!passed) report_.passed = false;
    report_.items.push_back(nodeCheckItem{.name = std::move(name),
                                          .passed = passed,
                                          .value = std::move(value),
                                          .require = std::move(require),
                                          .message = std::move(message)});
  }

  // Only the error level blocks; any other level counts as a warning and leaves the passed flag
  // alone. The risk is returned as a copy so that the caller can put the same entry into the
  // storage plan too.
  nodeCheckRisk risk(std::string code, std::string_view level, std::string message) {
    nodeCheckRisk r{.code = std::move(code),
                    .level = std::string(level),
                    .blocking = level == kRiskLevelError,
                    .message = std::move(message)};
    if (r.blocking) {
      ++report_.blocking_risk_count;
      report_.passed = false;
    } else {
      ++report_.warnings_count;
    }
    report_.risks.push_back(r);
    return r;
  }

 private:
  nodeCheckReport& report_;
};

// Prefers the major version, since the supported lists name major releases: family "centos" with
// major "7" gives "centos 7". Without a major, version "7.9" gives "centos 7.9", which does not
// match that entry.
std::string osValue(const nodeProbeOS& os) {
  if (!TrimASCIISpace(os.major).empty()) return trimmed(os.family + " " + os.major);
  return trimmed(os.family + " " + os.version);
}

// Fills in only a zero reading. A mounted disk that is really full stays at 0, because
// diskUsableGB grants the total size only to an unmounted, unformatted, mountable device.
void fillFreeSpace(std::optional<diskInfo>& d) {
  if (d && d->free_gb == 0) d->free_gb = diskUsableGB(*d);
}

// The device a repair would format: the device path, else the file system.
std::string repairDevicePath(const diskInfo& d) {
  std::string device = trimmed(d.device);
  return device.empty() ? trimmed(d.filesystem) : device;
}

// True for the two statuses that are themselves the result of a check. Other statuses record a
// later stage, which a mere evaluation of old data must not undo.
bool statusMovesWithCheck(std::string_view status) {
  const std::string word = ToLowerASCII(TrimASCIISpace(status));
  return word == kNodeChecked || word == kNodeCheckFailed;
}

}  // namespace

// ---- JSON forms ----

json::value toJSON(const diskInfo& d) {
  // The descriptive fields are left out when empty and the two flags when false, so a plain
  // mounted disk takes only its file system, type, mount point and sizes. The sizes are written
  // even when zero.
  json::object o;
  o["filesystem"] = d.filesystem;
  o["type"] = d.type;
  if (!d.block_type.empty()) o["block_type"] = d.block_type;
  if (!d.device.empty()) o["device"] = d.device;
  o["mount_point"] = d.mount_point;
  o["total_gb"] = d.total_gb;
  o["free_gb"] = d.free_gb;
  if (d.formatted) o["formatted"] = true;
  if (d.mountable) o["mountable"] = true;
  return o;
}

json::value toJSON(const nodeProbeSoftware& s) {
  json::object o;
  o["name"] = s.name;
  o["installed"] = s.installed;
  return o;
}

// Absent disks are left out as members, while empty software and disk lists are written as null.
// The refresh depends on the same probe giving the same text each time.
json::value toJSON(const nodeProbeResult& p) {
  json::object o;
  if (!p.probe_error.empty()) o["probe_error"] = p.probe_error;
  o["arch"] = p.arch;
  o["arch_raw"] = p.arch_raw;
  o["cpu_cores"] = p.cpu_cores;
  o["memory_gb"] = p.memory_gb;
  o["disk_free_gb"] = p.disk_free_gb;
  if (p.root_disk) o["root_disk"] = toJSON(*p.root_disk);
  o["firewalld_active"] = p.firewalld_active;
  json::object os;
  os["id"] = p.os.id;
  os["version"] = p.os.version;
  os["major"] = p.os.major;
  os["family"] = p.os.family;
  os["pretty"] = p.os.pretty;
  o["os"] = std::move(os);
  o["software"] = listOrNull(p.software);
  json::object acc;
  acc["found"] = p.accelerator.found;
  acc["brand"] = p.accelerator.brand;
  acc["model"] = p.accelerator.model;
  acc["memory"] = p.accelerator.memory;
  acc["driver_installed"] = p.accelerator.driver_installed;
  acc["driver_version"] = p.accelerator.driver_version;
  o["accelerator"] = std::move(acc);
  json::object rdma;
  rdma["found"] = p.rdma.found;
  rdma["type"] = p.rdma.type;
  rdma["driver_installed"] = p.rdma.driver_installed;
  rdma["driver_version"] = p.rdma.driver_version;
  o["rdma"] = std::move(rdma);
  if (p.kubelet_disk) o["kubelet_disk"] = toJSON(*p.kubelet_disk);
  o["disks"] = listOrNull(p.disks);
  return o;
}

// Written into each report as well, so a stored report shows the limits it was judged by, and a
// change of the requirements alone changes its text and lets the refresh notice.
json::value toJSON(const nodeCheckRequirements& r) {
  json::object o;
  o["cpu_arch"] = stringsJSON(r.cpu_arch);
  o["min_cpu_cores"] = r.min_cpu_cores;
  o["min_memory_gb"] = r.min_memory_gb;
  o["min_disk_free_gb"] = r.min_disk_free_gb;
  o["min_root_free_gb"] = r.min_root_free_gb;
  o["min_kubelet_free_gb"] = r.min_kubelet_free_gb;
  json::object os;
  for (const auto& [arch, list] : r.os_support) os[arch] = stringsJSON(list);  // map: sorted
  o["os_support"] = std::move(os);
  o["accelerator_brands"] = stringsJSON(r.accelerator_brands);
  return o;
}

json::value toJSON(const nodeCheckItem& i) {
  json::object o;
  o["name"] = i.name;
  o["passed"] = i.passed;
  o["value"] = i.value;
  o["require"] = i.require;
  o["message"] = i.message;
  return o;
}

json::value toJSON(const nodeCheckRisk& r) {
  json::object o;
  o["code"] = r.code;
  o["level"] = r.level;
  o["blocking"] = r.blocking;
  o["message"] = r.message;
  return o;
}

// The passed flag, the summary and both counts are written as they stand; evaluateNodeProbe or
// nodeCheckFailure must have set them consistently before this.
json::value toJSON(const nodeCheckReport& r) {
  json::object o;
  o["ip"] = r.ip;
  o["checked_at"] = timeJSON(r.checked_at);
  o["passed"] = r.passed;
  o["summary"] = r.summary;
  o["items"] = listOrNull(r.items);
  o["risks"] = listOrNull(r.risks);
  o["probe"] = toJSON(r.probe);
  o["requirements"] = toJSON(r.requirements);
  o["blocking_risk_count"] = r.blocking_risk_count;
  o["warnings_count"] = r.warnings_count;
  return o;
}

json::value toJSON(const nodeStoragePlan& p) {
  json::object o;
  o["ip"] = p.ip;
  o["generated_at"] = timeJSON(p.generated_at);
  o["passed"] = p.passed;
  o["kubelet_path"] = p.kubelet_path;
  if (p.kubelet_disk) o["kubelet_disk"] = toJSON(*p.kubelet_disk);
  o["disks"] = listOrNull(p.disks);
  o["risks"] = listOrNull(p.risks);
  return o;
}

std::string nodeCheckReportJSON(const nodeCheckReport& r) { return json::Write(toJSON(r)); }
std::string nodeStoragePlanJSON(const nodeStoragePlan& p) { return json::Write(toJSON(p)); }

Result<nodeProbeResult> decodeNodeProbeResult(std::string_view text) {
  return decodeWhole<nodeProbeResult>(text, readProbe);
}
Result<nodeCheckReport> decodeNodeCheckReport(std::string_view text) {
  return decodeWhole<nodeCheckReport>(text, readReport);
}
Result<nodeStoragePlan> decodeNodeStoragePlan(std::string_view text) {
  return decodeWhole<nodeStoragePlan>(text, readPlan);
}

// ---- requirements ----

nodeCheckRequirements defaultNodeCheckRequirements() {
  // The starting point for stored requirements and the fallback when there are none. The
  // os_support keys use the spellings normalizeNodeArch returns, because the evaluation looks them
  // up exactly.
  return nodeCheckRequirements{
      .cpu_arch = {"arm64", "x86_64"},
      .min_cpu_cores = 12,
      .min_memory_gb = 24,
      .min_disk_free_gb = 1024,
      .min_root_free_gb = 100,
      .min_kubelet_free_gb = 500,
      .os_support = {{"arm64", {"centos 7", "hce 2", "openeuler 22", "ubuntu20", "ubuntu 22"}},
                     {"x86_64", {"centos 7", "nfs 4", "ubuntu20", "ubuntu 22"}}},
      .accelerator_brands = {"NVIDIA", "Ascend", "Inflame", "Biren", "Hygon"},
  };
}

// Layers the stored text over the defaults, so a partial dictionary is enough. For example
// {"min_cpu_cores":8} lowers that one limit from 12 to 8 and keeps the rest; text that is not JSON
// gives the defaults unchanged.
nodeCheckRequirements nodeCheckRequirementsFromJSON(std::string_view value_json) {
  const nodeCheckRequirements defaults = defaultNodeCheckRequirements();
  auto v = parseWholeJSON(value_json);
  if (!v) return defaults;
  nodeCheckRequirements r = defaults;
  try {
    (void)readRequirements(*v, r);  // mismatched fields keep their defaults
  } catch (const std::exception&) {
    return defaults;
  }
  // A stored 0 means "not set", so a limit cannot be switched off with it: min_root_free_gb 0
  // becomes 100 again. Other values, negative ones included, are taken as given.
  auto minimum = [](int64_t& field, int64_t fallback) {
    if (field == 0) field = fallback;
  };
  minimum(r.min_cpu_cores, defaults.min_cpu_cores);
  minimum(r.min_memory_gb, defaults.min_memory_gb);
  minimum(r.min_disk_free_gb, defaults.min_disk_free_gb);
  minimum(r.min_root_free_gb, defaults.min_root_free_gb);
  minimum(r.min_kubelet_free_gb, defaults.min_kubelet_free_gb);
  // An explicitly empty list is replaced too, since containsNormalized finds nothing in an empty
  // list and every node would fail.
  if (r.cpu_arch.empty()) r.cpu_arch = defaults.cpu_arch;
  if (r.accelerator_brands.empty()) r.accelerator_brands = defaults.accelerator_brands;
  if (r.os_support.empty()) r.os_support = defaults.os_support;
  return r;
}

// Never fails: a missing dictionary entry and a store error both give the defaults, so a check can
// still be evaluated.
nodeCheckRequirements loadNodeCheckRequirements(store::Store& st) {
  auto d = st.settings().GetDictionaryConfig(kNodeCheckRequirementsKey);
  if (!d) return defaultNodeCheckRequirements();
  return nodeCheckRequirementsFromJSON(d->value_json);
}

// ---- parsing and evaluation ----

Result<nodeProbeResult> parseNodeProbeOutput(std::string_view output) {
  // Looks for the result among other output, such as log lines. It must be a JSON object on a
  // single line; the first line that decodes wins, and lines that merely look like an object are
  // passed over. Trimming also removes a carriage return at the end of a line.
  std::string_view rest = output;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = TrimASCIISpace(rest.substr(0, nl));
    if (line.starts_with('{') && line.ends_with('}')) {
      if (auto probe = decodeNodeProbeResult(line)) return probe;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Err(std::string(kNoProbeResultMessage), ErrorKind::invalid);
}

nodeCheckOutcome evaluateNodeProbe(std::string_view ip, const nodeProbeResult& probe_in,
                                   const nodeCheckRequirements& req, Time now) {
  // Works on a copy and normalises it before anything is copied out. Report, plan and the tests
  // below then see the same architecture name and free sizes, and evaluating the stored probe once
  // more gives the same values.
  nodeProbeResult probe = probe_in;
  probe.arch = normalizeNodeArch(probe.arch);
  probe.disks = normalizeStorageDisks(probe.disks);
  fillFreeSpace(probe.root_disk);
  fillFreeSpace(probe.kubelet_disk);

  nodeCheckOutcome out;
  nodeCheckReport& report = out.report;
  report.ip = std::string(ip);
  report.checked_at = now;
  // Both passed flags start true and are only cleared later. The plan's flag depends on the
  // kubelet disk alone, so a node with too few cores can have a failed report and a passed plan.
  report.passed = true;
  report.probe = probe;
  report.requirements = req;
  nodeStoragePlan& plan = out.plan;
  plan.ip = std::string(ip);
  plan.generated_at = now;
  plan.passed = true;
  plan.kubelet_path = std::string(kKubeletPath);
  plan.disks = probe.disks;

  CheckBuilder b(report);
  const std::string& arch = probe.arch;

  // A probe error blocks the node, but the evaluation goes on, so the operator sees the other
  // findings in the same report.
  if (std::string err = trimmed(probe.probe_error); !err.empty()) {
    b.risk("node_probe_error", kRiskLevelError, "Node environment probe failed: " + err);
  }

  // Compares both sides in normalised form, so a dictionary entry "amd64" accepts a node that
  // reports "x86_64". Like the other failing items below, a mismatch is given both as an item and
  // as an error risk to keep flag and count in agreement.
  const bool arch_ok = containsNormalized(req.cpu_arch, arch);
  b.item("CPU architecture", arch_ok, json::value(arch), stringsJSON(req.cpu_arch),
         "The CPU architecture must be listed in the requirements dictionary.");
  if (!arch_ok) {
    b.risk("cpu_arch_unsupported", kRiskLevelError,
           fmt::format("CPU architecture {} is not supported.", GoQuote(arch)));
  }

  // The minimum itself is enough: with the default of 12, a node with 12 cores passes and one with
  // 11 fails. Memory and total disk space follow the same rule.
  const bool cores_ok = probe.cpu_cores >= req.min_cpu_cores;
  b.item("CPU cores", cores_ok, json::value(probe.cpu_cores),
         json::value(fmt::format(">={}", req.min_cpu_cores)),
         "CPU cores must meet the minimum requirement.");
  if (!cores_ok) {
    b.risk("cpu_cores_insufficient", kRiskLevelError,
           fmt::format("CPU cores {} are below the required minimum {}.", probe.cpu_cores,
                       req.min_cpu_cores));
  }

  const bool memory_ok = probe.memory_gb >= req.min_memory_gb;
  b.item("Memory capacity", memory_ok, json::value(probe.memory_gb),
         json::value(fmt::format(">={}G", req.min_memory_gb)),
         "Memory must meet the minimum requirement.");
  if (!memory_ok) {
    b.risk("memory_insufficient", kRiskLevelError,
           fmt::format("Memory {}G is below the required minimum {}G.", probe.memory_gb,
                       req.min_memory_gb));
  }

  const bool disk_ok = probe.disk_free_gb >= req.min_disk_free_gb;
  b.item("Available disk space", disk_ok, json::value(probe.disk_free_gb),
         json::value(fmt::format(">={}G", req.min_disk_free_gb)),
         "Total available disk space must meet the minimum requirement.");
  if (!disk_ok) {
    b.risk("disk_free_insufficient", kRiskLevelError,
           fmt::format("Total available disk space {}G is below the required minimum {}G.",
                       probe.disk_free_gb, req.min_disk_free_gb));
  }

  // Strictly more: /root also holds what the installer unpacks before the
  // kubelet disk is in use.
  const int64_t root_free = probe.root_disk ? probe.root_disk->free_gb : 0;
  // An unknown root disk counts as 0 GB. With the default limit of 100, exactly 100 GB fails and
  // 101 GB passes.
  const bool root_ok = root_free > req.min_root_free_gb;
  b.item("/root available disk space", root_ok, json::value(root_free),
         json::value(fmt::format(">{}G", req.min_root_free_gb)),
         "The filesystem containing /root must have more than the minimum required free space.");
  if (!root_ok) {
    b.risk("root_disk_insufficient", kRiskLevelError,
           fmt::format("/root current filesystem has {}G free space; it requires more than {}G.",
                       root_free, req.min_root_free_gb));
  }

  const std::string os = osValue(probe.os);
  // The lookup is exact on the normalised architecture, so the keys of os_support must be spelled
  // "arm64" or "x86_64". An architecture without an entry supports no operating system, and the
  // item shows null as its requirement.
  const auto supported = req.os_support.find(arch);
  const bool os_ok = supported != req.os_support.end() && containsNormalized(supported->second, os);
  b.item("Operating system", os_ok, json::value(os),
         supported != req.os_support.end() ? stringsJSON(supported->second) : json::value(nullptr),
         "The operating system must match the supported list for the current architecture.");
  if (!os_ok) {
    b.risk("os_unsupported", kRiskLevelError,
           fmt::format("Architecture {} does not support operating system {}.", arch, GoQuote(os)));
  }

  // Conflicting software has no item, only a blocking risk for each installed entry. The name goes
  // normalised into the code, so "Docker-CE" would give "software_conflict_dockerce".
  for (const nodeProbeSoftware& sw : probe.software) {
    if (!sw.installed) continue;
    b.risk("software_conflict_" + normalizeCheckValue(sw.name), kRiskLevelError,
           fmt::format("{} is already installed or has a service unit; back up data and manually "
                       "uninstall kubernetes, docker, and containerd services.",
                       sw.name));
  }

  b.item("firewalld service", !probe.firewalld_active,
         json::value(probe.firewalld_active ? "active" : "inactive"), json::value("inactive"),
         "The firewalld service must not be active on a node that will be initialized.");
  if (probe.firewalld_active) {
    b.risk("firewalld_active", kRiskLevelError,
           "firewalld is active; stop or disable the service before initializing this node.");
  }

  const nodeProbeAccelerator& acc = probe.accelerator;
  // A node without an accelerator gets a warning and can still be initialised. Once one is found,
  // an unlisted brand and a missing driver each block, and both can be reported together.
  if (acc.found) {
    const bool brand_ok = containsNormalized(req.accelerator_brands, acc.brand);
    b.item("Accelerator brand", brand_ok, json::value(acc.brand),
           stringsJSON(req.accelerator_brands),
           "The accelerator brand must be listed in the supported dictionary.");
    if (!brand_ok) {
      b.risk("accelerator_brand_unsupported", kRiskLevelError,
             fmt::format("Accelerator brand {} is not supported.", GoQuote(acc.brand)));
    }
    if (!acc.driver_installed) {
      b.risk("accelerator_driver_missing", kRiskLevelError,
             fmt::format("{} accelerator driver is not installed; install the driver manually.",
                         acc.brand));
    }
  } else {
    b.risk("accelerator_not_found", kRiskLevelWarning,
           "No supported accelerator was detected on this node.");
  }

  if (probe.rdma.found && !probe.rdma.driver_installed) {
    b.risk("rdma_driver_missing", kRiskLevelWarning,
           "An RDMA NIC was detected, but no driver was found; install the accelerator driver.");
  }

  // The disk named by the probe wins; otherwise the deepest mount that covers the kubelet path is
  // taken from the normalised disk list. If neither exists, the free space counts as 0.
  plan.kubelet_disk =
      probe.kubelet_disk ? probe.kubelet_disk : mountedDiskForPath(probe.disks, kKubeletPath);
  const int64_t kubelet_free = plan.kubelet_disk ? plan.kubelet_disk->free_gb : 0;
  if (kubelet_free < req.min_kubelet_free_gb) {
    // The one risk that goes into both report and plan. Unlike the /root test, the limit itself is
    // enough here: with the default of 500, a disk with 500 GB free passes and 499 fails.
    plan.risks.push_back(b.risk(
        "kubelet_disk_insufficient", kRiskLevelError,
        fmt::format("/var/lib/kubelet current filesystem has {}G free space; it requires at least "
                    "{}G.",
                    kubelet_free, req.min_kubelet_free_gb)));
    plan.passed = false;
  }

  // The status follows the blocking count, so this must stay after the last risk. Two error risks
  // and one warning give "2 blocking risk(s) found" and the failed status.
  if (report.blocking_risk_count == 0) {
    report.summary = std::string(kPassedSummary);
    out.status = std::string(kNodeChecked);
  } else {
    report.summary = fmt::format("{} blocking risk(s) found; the node cannot be initialized.",
                                 report.blocking_risk_count);
    out.status = std::string(kNodeCheckFailed);
  }
  return out;
}

nodeCheckOutcome nodeCheckFailure(std::string_view ip, std::string_view message,
                                  const nodeCheckRequirements& req, Time now) {
  // The same blocking risk goes into report and plan, so either text alone shows the failure. The
  // probe is left empty, which makes probeHasEnvironmentData turn it down later; the refresh thus
  // keeps this failure and its message.
  const nodeCheckRisk risk{.code = std::string(kRiskNodeCheckFailed),
                           .level = std::string(kRiskLevelError),
                           .blocking = true,
                           .message = std::string(message)};
  nodeCheckOutcome out;
  out.report = nodeCheckReport{.ip = std::string(ip),
                               .checked_at = now,
                               .passed = false,
                               .summary = std::string(kFailureSummary),
                               .items = {},
                               .risks = {risk},
                               .probe = {},
                               .requirements = req,
                               .blocking_risk_count = 1,
                               .warnings_count = 0};
  out.plan = nodeStoragePlan{.ip = std::string(ip),
                             .generated_at = now,
                             .passed = false,
                             .kubelet_path = std::string(kKubeletPath),
                             .kubelet_disk = std::nullopt,
                             .disks = {},
                             .risks = {risk}};
  out.status = std::string(kNodeCheckFailed);
  return out;
}

// ---- gates ----

bool nodeHasBlockingRisks(const store::Node& n) {
  // Anything that cannot be read counts as blocking: a blank or damaged report, or a missing or
  // damaged plan. A node gets through only with a decoded report and a decoded plan that both
  // passed and a blocking count of zero.
  if (TrimASCIISpace(n.check_report_json).empty()) return true;
  auto report = decodeNodeCheckReport(n.check_report_json);
  if (!report || report->blocking_risk_count > 0 || !report->passed) return true;
  auto plan = decodeNodeStoragePlan(n.storage_plan_json);
  return !plan || !plan->passed;
}

// Also decides which nodes refreshStoredNodeCheck may touch, so a status added here opens both
// repair and re-evaluation for it.
bool nodeRepairAllowed(std::string_view status) {
  const std::string word = ToLowerASCII(TrimASCIISpace(status));
  return word == store::kNodeChecked || word == store::kNodePrepared ||
         word == store::kNodeInitFailed || word == store::kNodeCheckFailed;
}

Result<std::vector<std::string>> allowedStorageRepairDevices(
    const store::Node& n, const std::vector<std::string>& requested,
    const nodeCheckRequirements& req) {
  const std::vector<std::string> wanted = cleanStrings(requested);
  if (wanted.empty()) return Err("select at least one storage device", ErrorKind::invalid);

  // Candidates come from the stored plan and the stored report together, and a text that does not
  // decode simply adds none. With both unreadable, every requested device is refused.
  std::set<std::string> candidates;
  auto collect = [&](const std::vector<diskInfo>& disks) {
    for (const diskInfo& d : disks) {
      std::string path = repairDevicePath(d);
      // A repair formats the device, so it must be an unmounted, mountable path under /dev/ with
      // enough usable space for the kubelet. With the default of 500, an empty, unformatted disk
      // of 800 GB qualifies through its total size and one of 400 GB does not.
      if (path.starts_with("/dev/") && TrimASCIISpace(d.mount_point).empty() && d.mountable &&
          diskUsableGB(d) >= req.min_kubelet_free_gb) {
        candidates.insert(std::move(path));
      }
    }
  };
  if (auto plan = decodeNodeStoragePlan(n.storage_plan_json)) collect(plan->disks);
  if (auto report = decodeNodeCheckReport(n.check_report_json)) collect(report->probe.disks);

  // All or nothing: the first device that is not a candidate fails the whole request, and nothing
  // is returned for the others.
  for (const std::string& device : wanted) {
    if (!candidates.contains(device)) {
      return Err(fmt::format("storage device {} is not an eligible repair candidate", device),
                 ErrorKind::invalid);
    }
  }
  return wanted;
}

// ---- the read-time refresh ----

bool refreshStoredNodeCheck(store::Store& st, int64_t cluster_id, store::Node& n,
                            const nodeCheckRequirements& req, Time now) {
  // Returns false whenever there is nothing to redo: another status, no stored report, one that
  // does not decode, or one without probe data. The row then stays exactly as it was read.
  if (!nodeRepairAllowed(n.status)) return false;
  const std::string_view stored = TrimASCIISpace(n.check_report_json);
  if (stored.empty() || stored == "{}") return false;
  auto report = decodeNodeCheckReport(n.check_report_json);
  if (!report || !probeHasEnvironmentData(report->probe)) return false;

  // Keeps the time of the original check, as no new probe has run. Without one in the report, the
  // row's time is used, then the current time; once saved, the report carries that time, so the
  // next read no longer depends on the clock.
  const Time when = report->checked_at ? *report->checked_at : n.checked_at.value_or(now);
  const nodeCheckOutcome fresh = evaluateNodeProbe(n.ip, report->probe, req, when);
  // A node that cleanup or repair put back to "prepared", or whose
  // initialisation failed, keeps that status: only a new check or a forced
  // init moves it on.
  const std::string status = statusMovesWithCheck(n.status) ? fresh.status : n.status;
  std::string report_json = nodeCheckReportJSON(fresh.report);
  std::string plan_json = nodeStoragePlanJSON(fresh.plan);
  // Without this comparison each read of a node would write to the store. It works because
  // evaluating an already normalised probe under the same requirements and time gives the same
  // texts.
  if (status == n.status && report_json == n.check_report_json &&
      plan_json == n.storage_plan_json) {
    return false;
  }

  // The old status and old report go along as the expected state, and the save reports false when
  // the row no longer matches them. A check that finishes in between is therefore not overwritten
  // by an evaluation of older data.
  auto saved = st.clusters().SaveNodeCheckIfUnchanged(
      cluster_id, n.ip, n.status, n.check_report_json, status, report_json, plan_json, when);
  if (saved && !*saved) {
    // Another writer (a check or an init completion) changed the row since
    // it was read; show the row as the store gives it now (within a held
    // read, as it stood in the held state) rather than this evaluation.
    if (auto now_stored = st.clusters().GetNode(cluster_id, n.ip)) n = std::move(*now_stored);
    return true;
  }
  // All four fields change together so that the row in memory matches the evaluation. An error
  // from the save also ends up here: the caller still sees the fresh evaluation, and a later read
  // can try the save again.
  n.status = status;
  n.check_report_json = std::move(report_json);
  n.storage_plan_json = std::move(plan_json);
  n.checked_at = when;
  return true;
}

std::vector<store::Node> refreshStoredNodeCheckReports(store::Store& st, int64_t cluster_id,
                                                       const std::vector<store::Node>& nodes,
                                                       Time now) {
  // Loaded once for the whole list, so all nodes are judged by the same limits even if the
  // dictionary changes meanwhile.
  const nodeCheckRequirements req = loadNodeCheckRequirements(st);
  std::vector<store::Node> out = nodes;
  // Each row is refreshed in place; which of them changed is not needed here.
  for (store::Node& n : out) (void)refreshStoredNodeCheck(st, cluster_id, n, req, now);
  return out;
}

// ---- helpers ----

bool probeHasEnvironmentData(const nodeProbeResult& p) {
  // One positive reading, an architecture or a disk is enough. A probe error or a software list
  // alone is not, since evaluating such a record would replace its failure with findings about
  // hardware that was never read.
  return !TrimASCIISpace(p.arch).empty() || p.cpu_cores > 0 || p.memory_gb > 0 ||
         p.disk_free_gb > 0 || !p.disks.empty();
}

int64_t diskUsableGB(const diskInfo& d) {
  // A measured free size wins over everything else, even on a formatted disk. Only without one
  // does the device's state matter: an unformatted, unmounted, mountable device of 800 GB counts
  // as 800, while the same device formatted or mounted counts as 0.
  if (d.free_gb > 0) return d.free_gb;
  if (!TrimASCIISpace(d.mount_point).empty() || !d.mountable || d.formatted || d.total_gb <= 0) {
    return 0;
  }
  return d.total_gb;  // an empty device that a repair could format whole
}

std::vector<diskInfo> normalizeStorageDisks(const std::vector<diskInfo>& disks) {
  std::vector<diskInfo> out = disks;
  for (diskInfo& d : out) {
    // Running this twice changes nothing more, because a size filled in the first time is no
    // longer zero.
    if (d.free_gb == 0) d.free_gb = diskUsableGB(d);
  }
  return out;
}

// Picks the longest mount point that contains the path, as the file system mounted deepest is the
// one that holds it. For /var/lib/kubelet with mounts "/" and "/var", the lengths are 1 and 4 and
// "/var" wins; of two equal mounts the first is kept.
std::optional<diskInfo> mountedDiskForPath(const std::vector<diskInfo>& disks,
                                           std::string_view path) {
  const std::string target = cleanMountPath(path);
  const diskInfo* best = nullptr;
  size_t best_len = 0;
  for (const diskInfo& d : disks) {
    const std::string mount = cleanMountPath(d.mount_point);
    // An unmounted disk has a blank mount point, which cleanMountPath leaves empty and does not
    // turn into ".", so it is skipped here.
    if (mount.empty() || !pathWithinMountPoint(target, mount)) continue;
    if (best == nullptr || mount.size() > best_len) {
      best = &d;
      best_len = mount.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Works on the text alone and resolves no symbolic links: "/var//lib/./x/../kubelet/" becomes
// "/var/lib/kubelet". A blank path stays empty, while a relative path that cancels itself out,
// such as "a/..", becomes ".".
std::string cleanMountPath(std::string_view path) {
  const std::string_view p = TrimASCIISpace(path);
  if (p.empty()) return "";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  // The bound includes p.size() so that a path ending in a slash takes one more round with an
  // empty part, which is skipped. After the last part, at moves past the end and the loop stops.
  while (at <= p.size()) {
    size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it. At the root there is nothing above, so "/../a" becomes
      // "/a"; a relative path keeps its leading "..", and a further one is added after it instead
      // of cancelling it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool pathWithinMountPoint(std::string_view path, std::string_view mount_point) {
  if (mount_point.empty()) return false;  // not mounted holds nothing
  std::string_view mount = mount_point;
  while (!mount.empty() && mount.back() == '/') mount.remove_suffix(1);
  if (mount.empty()) return path.starts_with('/');  // the root file system
  if (path == mount_point || path == mount) return true;
  // The character after the mount must be a slash, so that "/var/lib" contains "/var/lib/kubelet"
  // but not "/var/lib2".
  return path.size() > mount.size() && path.starts_with(mount) && path[mount.size()] == '/';
}

bool containsNormalized(const std::vector<std::string>& values, std::string_view want) {
  // The architecture aliases are resolved first, because normalizeCheckValue removes the
  // underscore and "x86_64" would no longer be recognised. Both sides take the same steps, so
  // "amd64" and "x86_64" meet as "x8664"; brands and system names are only lower-cased, trimmed
  // and stripped.
  const std::string target = normalizeCheckValue(normalizeNodeArch(want));
  for (const std::string& v : values) {
    if (normalizeCheckValue(normalizeNodeArch(v)) == target) return true;
  }
  return false;
}

// An unknown name comes back trimmed and in lower case, so it can still match if the dictionary
// lists it.
std::string normalizeNodeArch(std::string_view arch) {
  std::string a = ToLowerASCII(TrimASCIISpace(arch));
  if (a == "x64" || a == "amd64" || a == "x86_64") return "x86_64";
  if (a == "arm64" || a == "armv8" || a == "armv8l" || a == "aarch64" || a == "arm64le") {
    return "arm64";
  }
  return a;
}

// Drops the separators and the ".04" of a release, so "Ubuntu 22.04", "ubuntu-22" and "ubuntu 22"
// all become "ubuntu22". Other minor versions stay: "centos 7.9" becomes "centos7.9" and does not
// equal "centos7".
std::string normalizeCheckValue(std::string_view value) {
  std::string v = ToLowerASCII(TrimASCIISpace(value));
  ReplaceAll(v, "_", "");
  ReplaceAll(v, "-", "");
  ReplaceAll(v, " ", "");
  ReplaceAll(v, ".04", "");
  return v;
}

nodeCheckOutcome nodeCheckCompletion(std::string_view ip, bool task_ok, std::string_view output,
                                     const nodeCheckRequirements& req, Time now) {
  // The output is parsed even if the task failed, because the result picks the message: a readable
  // probe from a failed task gives the task failure text, and unreadable output gives the parser's
  // own error. Only a successful task with a readable probe is evaluated.
  Result<nodeProbeResult> probe = parseNodeProbeOutput(output);
  if (task_ok && probe) return evaluateNodeProbe(ip, *probe, req, now);
  return nodeCheckFailure(
      ip, probe ? std::string(kNodeCheckTaskFailedMessage) : probe.error().message, req, now);
}

}  // namespace tarsen::cluster
