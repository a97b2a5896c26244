// The rules every node request obeys and the catalogs the console shows: the
// cleaning of string lists, the master and etcd counts, the AI card catalog
// and the check of a card mode and type against it, the fixed catalog of
// cluster components with the merge that shows which are active, and the
// prerequisite of component activation. Only loadAICardCatalog reads the
// store. Thread-safe, no state.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/node_roles.hpp"
#include "config/config.hpp"
#include "fellwick/client.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "store/clusters.hpp"
#include "store/store.hpp"

namespace tarsen::api {

// The role words are the cluster rules'.
using cluster::kRoleEtcd;
using cluster::kRoleMaintenance;
using cluster::kRoleMaster;
using cluster::kRoleWorker;
inline constexpr std::string_view kAICardCatalogKey = "ai_card_catalog";

// Role name ("master", "etcd", "worker"; always all three) to node IPs.
using RoleSets = std::map<std::string, std::set<std::string>>;

// Exact, case-sensitive.
bool hasString(const std::vector<std::string>& values, std::string_view want);

// The role sets of the stored nodes: a node's IP (as stored) joins each of
// the three roles it holds exactly; other roles are ignored.
RoleSets roleSetsFromNodes(const std::vector<store::Node>& nodes);
// Each IP, trimmed, joins the role's set when not empty.
void addRoleValues(RoleSets& sets, std::string_view role, const std::vector<std::string>& ips);
// Master, then etcd: "at least one %s node is required", "%s node count must
// be odd", "%s node count must be <= 3". Workers are not limited.
Status validateRoleSets(const RoleSets& sets);
// The stored nodes plus the request's nodes must satisfy validateRoleSets;
// with workers in the request, the card mode and type must pass validateXPU.
Status validateAddOptions(const std::vector<store::Node>& existing,
                          const fellwick::NodeOptions& options,
                          const std::vector<config::AcceleratorConfig>& catalog);
// Removing `roles` from the node `ip` must leave valid role sets; removing
// only "maintenance" (or nothing): "maintenance node cannot be removed from
// node management".
Status validateRemoveOptions(const std::vector<store::Node>& existing, std::string_view ip,
                             const std::vector<std::string>& roles);
// With workers in the request, the card mode and type must pass validateXPU.
Status validateInitOptions(const fellwick::ClusterOptions& options,
                           const std::vector<config::AcceleratorConfig>& catalog);
// The shared text bounds (checkTextBounds) over the text fields of the
// installer's records as requests bring them: addresses, ranges, names and
// modes as names, paths and connection strings within kMaxDescriptionBytes.
Status checkClusterOptionsBounds(const fellwick::ClusterOptions& o);
Status checkNodeOptionsBounds(const fellwick::NodeOptions& o);
Status checkComponentOptionsBounds(const fellwick::ComponentOptions& o);

// "AI Card mode is required when AI Card type is set", "AI Card type %q is not
// allowed for AI Card mode %q", "AI Card mode %q is not configured". An empty
// catalog means the built-in list.
Status validateXPU(std::string_view mode, std::string_view type,
                   const std::vector<config::AcceleratorConfig>& catalog);

// Modes trimmed; entries with an empty or repeated mode dropped; types
// trimmed, blanks and repeats within an entry dropped. Order kept.
std::vector<config::AcceleratorConfig> sanitizeAcceleratorCatalog(
    const std::vector<config::AcceleratorConfig>& entries);
// Reads a stored AI card catalog: {"accelerators": [entries]} or a bare
// array of entries. Empty when neither form yields a usable entry.
std::vector<config::AcceleratorConfig> parseAICardCatalog(std::string_view value_json);
// The AI card catalog in force: the stored ai_card_catalog dictionary when
// it holds usable entries, else the configured accelerators, else the
// built-in list.
std::vector<config::AcceleratorConfig> loadAICardCatalog(store::Store& store,
                                                         const config::Config& cfg);
// {"mode": ..., "types": [...]}
json::value acceleratorJSON(const config::AcceleratorConfig& a);
json::array acceleratorsJSON(const std::vector<config::AcceleratorConfig>& list);

// One entry of the fixed component catalog.
struct ComponentCatalogEntry {
  std::string name;
  std::string label;
  std::vector<std::string> variants;  // empty where there are none
};
// The nine components, in catalog order; a fresh list each call.
std::vector<ComponentCatalogEntry> availableComponents();
// {"name", "label", "variants"} per entry.
json::array componentCatalogJSON(const std::vector<ComponentCatalogEntry>& catalog);

// The merged component view of a cluster: one object per catalog entry, keys
// sorted (config_json only for components without variants, label, name,
// status, variant, variants).
json::array mergeComponents(const std::vector<store::Component>& stored);
// A row with exactly that name whose status, lower-cased, is a ready status.
bool componentActivationReady(const std::vector<store::Component>& stored, std::string_view name);
// Only "monitor" has a prerequisite: "monitor requires active Device Plugin,
// InfluxDB service" (the missing ones).
Status validateComponentActivation(std::string_view name,
                                   const std::vector<store::Component>& stored);

}  // namespace tarsen::api
