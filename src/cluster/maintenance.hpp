// SSH logins, the maintenance node and node targets: the rules that turn what
// an operator typed into the values the installer driver receives, the rules
// that turn stored cluster and node rows back into driver values, and the
// password-free maintenance view, and POST /api/ssh/test. The functions here
// only compute; the Server methods that read nodes or open sealed passwords
// are declared in server.hpp and defined in maintenance.cpp. Thread-safe, no
// state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/node_roles.hpp"
#include "fellwick/client.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "store/clusters.hpp"
#include "store/store.hpp"

namespace tarsen::api {

inline constexpr std::string_view kAuthPassword = "password";
inline constexpr std::string_view kAuthPrivateKey = "private_key";
inline constexpr std::string_view kAuthKey = "key";
inline constexpr std::string_view kAccessOnline = "online";
inline constexpr std::string_view kAccessOffline = "offline";
// The cluster name of the maintenance SSH test, which has no cluster.
inline constexpr std::string_view kSSHTestClusterName = "ssh-test";
inline constexpr std::string_view kTaskTestMaintenanceSSH = "test-maintenance-ssh";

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
using cluster::isMaintenanceNode;
// A non-empty role list of nothing but "maintenance".
bool onlyMaintenanceNode(const store::Node& n);
std::vector<store::Node> withoutMaintenanceNodes(const std::vector<store::Node>& nodes);
// Answers 409 {"error":"maintenance node <ip> does not require <action>"} at
// the first maintenance node and returns true; otherwise writes nothing.
bool rejectMaintenanceSelection(http::ResponseWriter& w, const std::vector<store::Node>& nodes,
                                std::string_view action);

class Server;
// POST /api/ssh/test: starts a task that checks an SSH login to a host.
void handleSSHTest(Server& s, http::ResponseWriter& w, const http::Request& r);

}  // namespace tarsen::api
