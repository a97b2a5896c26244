/*
 * Checks node and card requests against what a cluster already has, and builds the catalogs and
 * component views. The add and remove checks work on a scratch copy: stored nodes become role
 * sets, the request is applied to them, and the result must satisfy the count rules. Card catalogs
 * are parsed from stored JSON, cleaned, and replaced by a fallback when nothing usable is left;
 * validateXPU then compares a request with such a list. Validators stop at the first broken rule,
 * except the component prerequisite check, which gathers what is missing into one message.
 */
#include "api/catalog.hpp"

#include <fmt/format.h>

#include "api/replies.hpp"
#include "platform/strings.hpp"
#include "store/clusters.hpp"
#include "store/settings.hpp"

namespace tarsen::api {
namespace {

// Keep these lower case: componentActivationReady lower-cases the stored status before comparing,
// so an entry with a capital would never match.
constexpr std::string_view kReadyStatuses[] = {"ready",   "active",  "healthy",
                                               "running", "success", "installed"};

// All three keys must be present from the start, because roleSetsFromNodes recognises a role by
// finding its key and skips the rest.
RoleSets emptyRoleSets() {
  return RoleSets{
      {std::string(kRoleMaster), {}}, {std::string(kRoleEtcd), {}}, {std::string(kRoleWorker), {}}};
}

Status invalid(std::string message) { return Err(std::move(message), ErrorKind::invalid); }

// A JSON list of {"mode", "types"} entries; any entry of the wrong shape fails
// the whole list.
Result<std::vector<config::AcceleratorConfig>> acceleratorList(const json::value& v) {
  std::vector<config::AcceleratorConfig> out;
  // Null counts as an empty list, not as a wrong shape.
  if (v.is_null()) return out;
  if (!v.is_array()) return Err("not a list");
  for (const json::value& e : v.get_array()) {
    config::AcceleratorConfig a;
    json::FieldReader f(e, "AcceleratorConfig");
    f.String("mode", a.mode).Strings("types", a.types);
    if (!f.ok()) return Err(f.status().error());
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

bool hasString(const std::vector<std::string>& values, std::string_view want) {
  for (const std::string& v : values) {
    if (v == want) return true;
  }
  return false;
}

RoleSets roleSetsFromNodes(const std::vector<store::Node>& nodes) {
  RoleSets sets = emptyRoleSets();
  for (const store::Node& n : nodes) {
    if (!n.roles) continue;
    for (const std::string& role : *n.roles) {
      auto it = sets.find(role);
      if (it != sets.end()) it->second.insert(n.ip);
    }
  }
  return sets;
}

// Sets absorb repeats, so naming a node that already holds the role does not raise the count: with
// master "a" stored, a request for " a " and "b" gives two masters, not three.
void addRoleValues(RoleSets& sets, std::string_view role, const std::vector<std::string>& ips) {
  auto& set = sets[std::string(role)];
  for (const std::string& ip : ips) {
    std::string_view t = TrimUnicodeSpace(ip);
    if (!t.empty()) set.emplace(t);
  }
}

Status validateRoleSets(const RoleSets& sets) {
  for (std::string_view role : {kRoleMaster, kRoleEtcd}) {
    auto it = sets.find(std::string(role));
    size_t count = it == sets.end() ? 0 : it->second.size();
    // Zero is even, so it is tested first to get its own message. Four fails as even and five as
    // too many, which leaves one or three.
    if (count == 0) return invalid(fmt::format("at least one {} node is required", role));
    if (count % 2 == 0) return invalid(fmt::format("{} node count must be odd", role));
    if (count > 3) return invalid(fmt::format("{} node count must be <= 3", role));
  }
  return Ok();
}

// The counts are judged after the whole request is applied, so a cluster with one master can go to
// three in one request, while adding a single master gives two and is refused.
Status validateAddOptions(const std::vector<store::Node>& existing,
                          const fellwick::NodeOptions& options,
                          const std::vector<config::AcceleratorConfig>& catalog) {
  RoleSets sets = roleSetsFromNodes(existing);
  addRoleValues(sets, kRoleMaster, options.masters);
  addRoleValues(sets, kRoleEtcd, options.etcds);
  addRoleValues(sets, kRoleWorker, options.workers);
  TRY(validateRoleSets(sets));
  // A worker list of nothing but blanks counts as no workers, and the card fields are then not
  // looked at.
  if (!cleanStrings(options.workers).empty()) {
    TRY(validateXPU(options.xpu_mode, options.xpu_type, catalog));
  }
  return Ok();
}

Status validateRemoveOptions(const std::vector<store::Node>& existing, std::string_view ip,
                             const std::vector<std::string>& roles) {
  std::vector<std::string> remaining;
  // Maintenance is dropped from the list, not refused, as long as another role is named beside it:
  // "maintenance" with "worker" is checked as "worker" alone.
  for (const std::string& role : roles) {
    if (role != kRoleMaintenance) remaining.push_back(role);
  }
  if (remaining.empty()) return invalid("maintenance node cannot be removed from node management");
  RoleSets sets = roleSetsFromNodes(existing);
  for (const std::string& role : remaining) {
    auto it = sets.find(role);
    // The address must equal the stored one exactly, as nothing is trimmed here. All the roles are
    // taken away before the single check below, so their order does not matter; taking one of
    // three masters leaves two, which is refused.
    if (it != sets.end()) it->second.erase(std::string(ip));
  }
  return validateRoleSets(sets);
}

// Looks at the card choice only; master and etcd counts are not checked here.
Status validateInitOptions(const fellwick::ClusterOptions& options,
                           const std::vector<config::AcceleratorConfig>& catalog) {
  if (cleanStrings(options.workers).empty()) return Ok();
  return validateXPU(options.xpu_mode, options.xpu_type, catalog);
}

Status checkClusterOptionsBounds(const fellwick::ClusterOptions& o) {
  TRY(checkNameList("master", o.masters));
  TRY(checkNameList("etcd", o.etcds));
  TRY(checkNameList("worker", o.workers));
  return checkTextBounds(
      {nameText("service_cidr", o.service_cidr), nameText("cluster_cidr", o.cluster_cidr),
       nameText("port_range", o.port_range), nameText("ntp_server", o.ntp_server),
       nameText("external_eip", o.external_eip), nameText("dns_domain", o.dns_domain),
       nameText("xpu_mode", o.xpu_mode), nameText("xpu_type", o.xpu_type),
       pathText("kubelet_root_data", o.kubelet_root_data),
       pathText("containerd_root_data", o.containerd_root_data)});
}

Status checkNodeOptionsBounds(const fellwick::NodeOptions& o) {
  TRY(checkNameList("master", o.masters));
  TRY(checkNameList("etcd", o.etcds));
  TRY(checkNameList("worker", o.workers));
  return checkTextBounds({nameText("xpu_mode", o.xpu_mode), nameText("xpu_type", o.xpu_type)});
}

// The labels are not always the member names: db_conn goes by db_influx_conn and db_token by
// db_influx_token.
Status checkComponentOptionsBounds(const fellwick::ComponentOptions& o) {
  return checkTextBounds(
      {nameText("variant", o.variant), nameText("xpu_mode", o.xpu_mode),
       nameText("rdma_mode", o.rdma_mode), descriptionText("db_influx_conn", o.db_conn),
       pathText("db_data", o.db_data), descriptionText("kube_conn", o.kube_conn),
       pathText("minio_path", o.minio_path), secretText("db_influx_token", o.db_token)});
}

Status validateXPU(std::string_view mode_in, std::string_view type_in,
                   const std::vector<config::AcceleratorConfig>& catalog_in) {
  std::string_view mode = TrimUnicodeSpace(mode_in);
  std::string_view type = TrimUnicodeSpace(type_in);
  // Both blank means no card was asked for, which passes whatever the catalog holds.
  if (mode.empty() && type.empty()) return Ok();
  if (mode.empty()) return invalid("AI Card mode is required when AI Card type is set");
  // Declared outside the branch because catalog may point at it until the function returns.
  std::vector<config::AcceleratorConfig> fallback;
  const std::vector<config::AcceleratorConfig>* catalog = &catalog_in;
  if (catalog->empty()) {
    fallback = config::defaultAccelerators();
    catalog = &fallback;
  }
  for (const config::AcceleratorConfig& entry : *catalog) {
    if (entry.mode != mode) continue;
    // The first entry with the mode decides, and later ones are not consulted. An entry without
    // types accepts any type, and a request without a type accepts the mode alone: with types
    // {"x"}, "" passes and "y" is refused.
    if (type.empty() || entry.types.empty() || hasString(entry.types, type)) return Ok();
    return invalid(fmt::format("AI Card type {} is not allowed for AI Card mode {}", GoQuote(type),
                               GoQuote(mode)));
  }
  return invalid(fmt::format("AI Card mode {} is not configured", GoQuote(mode)));
}

std::vector<config::AcceleratorConfig> sanitizeAcceleratorCatalog(
    const std::vector<config::AcceleratorConfig>& entries) {
  std::vector<config::AcceleratorConfig> out;
  // The transparent comparator lets contains take the string_view without building a string for
  // each lookup.
  std::set<std::string, std::less<>> modes;
  for (const config::AcceleratorConfig& e : entries) {
    std::string_view mode = TrimUnicodeSpace(e.mode);
    // The first entry of a repeated mode wins and types are not merged: mode "m" with "x", then
    // "m" with "y", keeps only "x".
    if (mode.empty() || modes.contains(mode)) continue;
    modes.emplace(mode);
    config::AcceleratorConfig kept;
    kept.mode = std::string(mode);
    kept.types = cleanStrings(e.types);
    out.push_back(std::move(kept));
  }
  return out;
}

// Failures are not reported: malformed JSON, a wrong shape and an empty list all come back as an
// empty catalog, which loadAICardCatalog takes as the signal to fall back.
std::vector<config::AcceleratorConfig> parseAICardCatalog(std::string_view value_json) {
  Result<json::value> v = json::DecodeFirst(value_json);
  if (!v) return {};
  // The object form first.
  {
    json::FieldReader f(*v, "aiCardCatalog");
    json::value list;
    f.Raw("accelerators", list);
    if (f.ok()) {
      auto entries = acceleratorList(list);
      if (entries) {
        auto clean = sanitizeAcceleratorCatalog(*entries);
        // An object without usable entries falls through; being neither array nor null, it then
        // ends in the empty result.
        if (!clean.empty()) return clean;
      }
    }
  }
  if (v->is_array() || v->is_null()) {
    auto entries = acceleratorList(*v);
    if (entries) return sanitizeAcceleratorCatalog(*entries);
  }
  return {};
}

std::vector<config::AcceleratorConfig> loadAICardCatalog(store::Store& store,
                                                         const config::Config& cfg) {
  std::vector<config::AcceleratorConfig> fallback =
      cfg.accelerators.empty() ? config::defaultAccelerators() : cfg.accelerators;
  Result<store::DictionaryConfig> stored = store.settings().GetDictionaryConfig(kAICardCatalogKey);
  // Any failed read, not just a missing entry, gives the fallback. A usable stored catalog
  // replaces the configured list whole; the two are never combined.
  if (!stored) return fallback;
  std::vector<config::AcceleratorConfig> catalog = parseAICardCatalog(stored->value_json);
  return catalog.empty() ? fallback : catalog;
}

json::value acceleratorJSON(const config::AcceleratorConfig& a) {
  json::array types;
  for (const std::string& t : a.types) types.emplace_back(t);
  return json::object{{"mode", a.mode}, {"types", std::move(types)}};
}

json::array acceleratorsJSON(const std::vector<config::AcceleratorConfig>& list) {
  json::array out;
  for (const auto& a : list) out.push_back(acceleratorJSON(a));
  return out;
}

// The names are matched against stored rows in mergeComponents, and three of them are spelled out
// again in validateComponentActivation, so a rename must reach both. The order of variants matters
// too: it settles which active one is shown.
std::vector<ComponentCatalogEntry> availableComponents() {
  return {
      {"device-plugin",
       "Device Plugin",
       {"nvidia", "ascend910", "enflame", "biren", "hygon", "hami"}},
      {"monitor", "Monitor Stack", {}},
      {"pintor", "InfluxDB", {}},
      {"jupyterlab-proxy", "JupyterLab Proxy", {}},
      {"tools", "Tools", {}},
      {"k8s-monitor", "Kubernetes Monitor", {}},
      {"osc", "Object Storage CSI", {}},
      {"rdma", "RDMA", {"roce", "ib"}},
      {"grimhaven", "Object Store", {}},
  };
}

json::array componentCatalogJSON(const std::vector<ComponentCatalogEntry>& catalog) {
  json::array out;
  for (const ComponentCatalogEntry& e : catalog) {
    json::array variants;
    for (const std::string& v : e.variants) variants.emplace_back(v);
    out.push_back(json::object{{"name", e.name}, {"label", e.label}, {"variants", variants}});
  }
  return out;
}

json::array mergeComponents(const std::vector<store::Component>& stored) {
  std::map<std::string, const store::Component*> rows;
  // Keys join name and variant, so a row without a variant ends in a colon, as in "tools:". If two
  // rows share a key the later one wins. The pointers refer into stored, which outlives the map.
  for (const store::Component& c : stored) rows[c.name + ":" + c.variant] = &c;
  json::array out;
  for (const ComponentCatalogEntry& e : availableComponents()) {
    json::array variants;
    for (const std::string& v : e.variants) variants.emplace_back(v);
    json::object view;
    if (!e.variants.empty()) {
      std::string variant;
      std::string status = "inactive";
      // Only the exact status "active" counts here, and the first such variant in catalog order is
      // shown. With "roce" failed and "ib" active, the view says "ib", active; with neither active
      // it says inactive and names no variant.
      for (const std::string& v : e.variants) {
        auto it = rows.find(e.name + ":" + v);
        if (it != rows.end() && it->second->status == "active") {
          variant = v;
          status = "active";
          break;
        }
      }
      view["label"] = e.label;
      view["name"] = e.name;
      view["status"] = status;
      view["variant"] = variant;
      view["variants"] = std::move(variants);
    } else {
      auto it = rows.find(e.name + ":");
      // Unlike components with variants, these show their stored status unchanged, such as
      // "failed"; a missing row or empty status reads as inactive.
      std::string status =
          it == rows.end() || it->second->status.empty() ? "inactive" : it->second->status;
      view["config_json"] = it == rows.end() ? std::string() : it->second->config_json;
      view["label"] = e.label;
      view["name"] = e.name;
      view["status"] = status;
      view["variant"] = "";
      view["variants"] = std::move(variants);
    }
    out.push_back(std::move(view));
  }
  return out;
}

// One ready row is enough, whatever its variant: rows with "failed" and "Running" give true. No
// row at all gives false.
bool componentActivationReady(const std::vector<store::Component>& stored, std::string_view name) {
  for (const store::Component& c : stored) {
    if (c.name != name) continue;
    std::string status = ToLowerASCII(c.status);
    for (std::string_view ready : kReadyStatuses) {
      if (status == ready) return true;
    }
  }
  return false;
}

Status validateComponentActivation(std::string_view name,
                                   const std::vector<store::Component>& stored) {
  if (name != "monitor") return Ok();
  std::vector<std::string> missing;
  if (!componentActivationReady(stored, "device-plugin")) missing.emplace_back("Device Plugin");
  if (!componentActivationReady(stored, "pintor")) missing.emplace_back("InfluxDB service");
  if (missing.empty()) return Ok();
  // Conflict, not invalid, since the request itself is well formed and can succeed once the other
  // components are active.
  return Err(fmt::format("monitor requires active {}", fmt::join(missing, ", ")),
             ErrorKind::conflict);
}

}  // namespace tarsen::api
