// SSH logins, the maintenance node and node targets: the rules that turn what
// an operator typed into the values the installer driver receives, the rules
// that turn stored cluster and node rows back into driver values, and the
// password-free maintenance view. Only the functions that take the store or
// the sealed-credential store read rows or open passwords; the rest compute.
// Thread-safe, no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/node_roles.hpp"
#include "fellwick/client.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "security/secrets.hpp"
#include "store/clusters.hpp"
#include "store/store.hpp"

namespace tarsen::cluster {

inline constexpr std::string_view kAuthPassword = "password";
inline constexpr std::string_view kAuthPrivateKey = "private_key";
inline constexpr std::string_view kAuthKey = "key";
inline constexpr std::string_view kAccessOnline = "online";
inline constexpr std::string_view kAccessOffline = "offline";

// The effective auth type: a non-empty value as given ("public_key" read as
// "private_key"); empty gives "password" with a password, else "private_key"
// with a key path, else "key".
std::string authType(const fellwick::SSHOptions& ssh);

// User trimmed ("root" when empty), port 0 made 22, secrets and key path
// trimmed, auth type trimmed, lower-cased and inferred when empty; the
// password auth clears the key path and the key auths clear the password.
fellwick::SSHOptions normalizeSSHOptions(fellwick::SSHOptions ssh);
// On a normalised login; the first failure wins: "ssh port is invalid",
// "ssh user must be a login name ...", "ssh auth_type must be password or
// private_key", "ssh password is required for password auth", "sudo must be
// enabled for non-root ssh user". Errors are of kind `invalid`.
Status validateSSHOptions(const fellwick::SSHOptions& ssh);
// True when any login setting is given (a sudo password alone is none).
bool hasSSHOptions(const fellwick::SSHOptions& ssh);

// True for an IPv4 or IPv6 address or a DNS host name (letters, digits and
// "-" in dot-separated labels of at most 63 bytes, none starting or ending in
// "-", at most 253 bytes in all). Such hosts go unquoted into ssh argument
// vectors and scripts, so nothing else is admitted.
bool validHost(std::string_view host);
// True for a plain login name: letters, digits, ".", "_" and "-", not
// starting with "-", at most 64 bytes.
bool validLoginName(std::string_view user);

// Trims the host and URLs, fills the URL fallback chain from the defaults and
// the built-in resources base URL, the directories, and normalises the login.
fellwick::MaintenanceNode normalizeMaintenance(fellwick::MaintenanceNode m,
                                               std::string_view default_installer_url,
                                               std::string_view default_resources_url,
                                               std::string_view default_kube_resources_base_url);
// On a normalised node; the first failure wins: "maintenance host is
// required", "maintenance host must be an IP address or a DNS host name",
// "maintenance access_mode must be online or offline",
// "kube_resources_base_url is required for online maintenance node", then
// validateSSHOptions. Errors are of kind `invalid`.
Status validateMaintenance(const fellwick::MaintenanceNode& m);

// The stored maintenance settings decoded and normalised with empty
// defaults, the passwords left as stored (sealed or not). "maintenance node
// is not configured" when the text or the host is blank; the JSON reader's
// error when the text is not a maintenance node.
Result<fellwick::MaintenanceNode> storedMaintenance(const store::Cluster& cluster);
// The maintenance view of a cluster, keys sorted, never a password; {} when
// the cluster has no usable maintenance settings.
json::value safeMaintenanceMap(const store::Cluster& cluster);

// The maintenance node's row: roles ["maintenance"], the login's user
// ("root"), port (22), auth type, key path and sudo flag, no passwords.
store::Node maintenanceNode(int64_t cluster_id, const fellwick::MaintenanceNode& m,
                            std::string_view status);
// The node turned into the maintenance node's row when its IP is the
// maintenance host exactly; otherwise unchanged.
store::Node withMaintenanceRole(store::Node n, const std::optional<fellwick::MaintenanceNode>& m);
// A non-empty role list of nothing but "maintenance".
bool onlyMaintenanceNode(const store::Node& n);
std::vector<store::Node> withoutMaintenanceNodes(const std::vector<store::Node>& nodes);
// ---- stored rows into driver values ----

// A copy of the start-up installer client carrying the stored system scripts
// (a later record of a key wins); when they cannot be listed, the start-up
// client unchanged, so every operation uses its built-in texts.
fellwick::Client fellwickWithSystemScripts(store::Store& st, const fellwick::Client& base);
// The cluster's maintenance node (storedMaintenance) with its passwords
// opened: a "v1:" value through the sealed-credential store, any other as
// stored. A fresh value the caller owns. Every error is failed_precondition
// ("maintenance node is not configured", a damaged record, a password that
// does not open).
Result<fellwick::MaintenanceNode> maintenanceFromCluster(security::Secrets& secrets,
                                                         const store::Cluster& cluster);
// The nodes an operation acts on. No IPs (after cleanStrings): every node of
// the cluster whose lower-cased status is admitted, maintenance-only nodes
// left out. Otherwise each named node in order: "node %s not found", "node %s
// status %s is not allowed" (kind `invalid`). An empty set admits every
// status.
Result<std::vector<store::Node>> selectNodes(store::Store& st, int64_t cluster_id,
                                             const std::vector<std::string>& ips,
                                             const std::set<std::string>& allowed_statuses);
// One target per node, in order: a maintenance node takes the maintenance
// login ("maintenance node is not configured" without one); any other node
// its own, with both sealed passwords opened.
Result<std::vector<fellwick::NodeTarget>> nodeTargetsFromStore(
    security::Secrets& secrets, const std::vector<store::Node>& nodes,
    const std::optional<fellwick::MaintenanceNode>& m);
// The target of a terminal: as nodeTargetsFromStore, but for a node other
// than the maintenance node only the SSH password is opened.
Result<fellwick::NodeTarget> terminalTargetFromNode(security::Secrets& secrets,
                                                    const store::Node& n,
                                                    const fellwick::MaintenanceNode& m);
// The node sets of an initialisation, with the first node's login and the
// card mode and type of the first node, else of the first worker that has
// them.
Result<fellwick::NodeOptions> nodeOptionsFromStore(security::Secrets& secrets,
                                                   const std::vector<store::Node>& nodes);
// True when every node has the first node's login (passwords compared
// opened; one that cannot be opened differs).
bool sameNodeSSH(security::Secrets& secrets, const std::vector<store::Node>& nodes);
// A stored node's login (user "root" and port 22 when unset), both sealed
// passwords opened.
Result<fellwick::SSHOptions> storedLogin(security::Secrets& secrets, const store::Node& n);

}  // namespace tarsen::cluster
