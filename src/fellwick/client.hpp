// The installer driver: the client that turns cluster, node, component and
// image-service operations into runner steps, and the records it reads. The
// driver never runs anything; it only describes steps.
//
// One Client is built at start-up and never changed afterwards; requests take
// copies (WithScripts, ForCluster) that live for one request or one task. All
// methods are const and may run on many threads at once.
//
// Where each method lives:
//   client.cpp        construction, copies, directories, JSON of the records
//   command.cpp       remoteStep, remoteTerminalStep, nodeHopStep (command.hpp
//                     holds the free functions of the shell forms)
//   scripts.cpp       system scripts: systemScript, renderSystemScript, the
//                     template data, step, brandleScriptStep
//   component_script.cpp  componentScriptStep
//   the operations of the maintenance node, the nodes, the components and the
//   image service (UploadInstaller .. InstallImageService, componentStep and
//   the preparation blocks) live in their own files of this folder.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/text_template.hpp"
#include "runner/step.hpp"

namespace tarsen::fellwick {

using runner::Step;
using ScriptData = TemplateData;

// Default installer directory on the maintenance node.
inline constexpr std::string_view kDefaultInstallerDir = "/opt/tarsen/installer";

// An SSH login. JSON keys: ssh_user, ssh_port, password, private_key_path,
// sudo, sudo_password, auth_type (the four text keys after ssh_port are left
// out when empty).
struct SSHOptions {
  std::string user{};              // empty means "root"
  int64_t port = 0;                // 0 or below means the ssh default
  std::string password{};          // login password
  std::string private_key_path{};  // key file on the host that runs ssh
  bool sudo = false;               // use sudo when the login is not root
  std::string sudo_password{};     // empty means use `password`
  std::string auth_type{};         // "password", "private_key" or "key"; only written here
};

// The maintenance node, stored as JSON inside a cluster record. JSON keys:
// host, ssh, access_mode, and (left out when empty) resource_url,
// installer_url, resources_url, kube_resources_base_url, installer_dir,
// fellwick_dir.
struct MaintenanceNode {
  std::string host{};
  SSHOptions ssh{};
  std::string access_mode{};  // "online" (trimmed, any case) or anything else for offline
  std::string resource_url{};
  std::string installer_url{};
  std::string resources_url{};            // third choice of the online base URL
  std::string kube_resources_base_url{};  // first choice of the online base URL
  std::string installer_dir{};            // installer directory on the maintenance node
  std::string fellwick_dir{};             // installer-tool directory on the maintenance node
};

// One node reached through the maintenance node (no JSON form).
struct NodeTarget {
  std::string ip{};
  std::vector<std::string> roles{};
  std::string xpu_mode{};
  std::string xpu_type{};
  SSHOptions ssh{};
};

// The node sets of an add, initialise or delete operation. JSON keys:
// masters, etcds, workers, xpu_mode, xpu_type, ssh.
struct NodeOptions {
  std::vector<std::string> masters{};
  std::vector<std::string> etcds{};
  std::vector<std::string> workers{};
  std::string xpu_mode{};
  std::string xpu_type{};
  SSHOptions ssh{};
};

// The cluster install settings. JSON keys: masters, etcds, workers,
// service_cidr, cluster_cidr, port_range, max_pods, ntp_server, external_eip,
// dns_domain, xpu_mode, xpu_type, kubelet_root_data, containerd_root_data,
// ssh; none is left out when empty.
struct ClusterOptions {
  std::vector<std::string> masters{};
  std::vector<std::string> etcds{};
  std::vector<std::string> workers{};
  std::string service_cidr{};
  std::string cluster_cidr{};
  std::string port_range{};
  int64_t max_pods = 0;
  std::string ntp_server{};
  std::string external_eip{};
  std::string dns_domain{};
  std::string xpu_mode{};
  std::string xpu_type{};
  std::string kubelet_root_data{};
  std::string containerd_root_data{};
  SSHOptions ssh{};
};

// A component activation. JSON keys: name, variant, xpu_mode,
// db_influx_conn, db_influx_token, server_port, db_data, install_db,
// kube_conn, proxy_port, rdma_mode, hami_gpu_split, hami_mem_split,
// minio_size, minio_path; none is left out when empty.
struct ComponentOptions {
  std::string name{};
  std::string variant{};
  std::string xpu_mode{};
  std::string db_conn{};
  std::string db_token{};  // a secret
  int64_t server_port = 0;
  std::string db_data{};
  bool install_db = false;
  std::string kube_conn{};
  int64_t proxy_port = 0;
  std::string rdma_mode{};
  int64_t hami_gpu_split = 0;
  int64_t hami_mem_split = 0;
  int64_t minio_size = 0;
  std::string minio_path{};
};

// An image registry service installation (no JSON form).
struct ImageServiceInstallOptions {
  std::string device{};
  std::string mount_dir{};
  std::string listen_host{};
  int64_t listen_port = 0;
  std::string admin_pass{};
  std::string data_volume{};
  bool format = false;
};

// The devices to format and mount on a node. JSON key: devices.
struct NodeStorageRepairOptions {
  std::vector<std::string> devices{};
};

struct SecretCommand;  // command.hpp

// The installer driver. A plain value; copy freely.
struct Client {
  std::string dir;           // local installer-tool directory; working directory of local steps
  std::string cluster_name;  // cluster name given to scripts
  std::optional<MaintenanceNode> maintenance;  // absent or blank host: every step runs locally
  std::string resource_url;                    // carried, not read by any operation
  std::string installer_url;                   // carried, not read by any operation
  std::string resources_url;                   // fourth choice of the online base URL
  std::string kube_resources_base_url;         // second choice of the online base URL
  std::string installer_dir;  // default installer directory on the maintenance node
  std::optional<std::map<std::string, std::string>> scripts;  // stored system scripts by key

  // ---- construction and copies (client.cpp) ----

  // A copy with `cluster_name` and `maintenance` replaced.
  Client ForCluster(std::string_view cluster_name,
                    std::optional<MaintenanceNode> maintenance) const;
  // A copy carrying a fresh copy of `scripts`; an empty map leaves it absent.
  Client WithScripts(const std::map<std::string, std::string>& scripts) const;

  // True when the client has a maintenance node whose host is non-blank.
  bool hasMaintenanceHost() const;

  // ---- directories (client.cpp) ----

  // The maintenance node's installer_dir when non-blank (as stored), else the
  // client's installer_dir when non-blank, else "/opt/tarsen/installer".
  std::string remoteInstallerDir() const;
  // The maintenance node's fellwick_dir when non-blank, else the remote
  // installer directory joined with "fellwick" (cleaned).
  std::string remoteFellwickDir() const;
  // The local directory whose contents are uploaded (see client.cpp).
  std::string localInstallerDir() const;

  // ---- steps to the maintenance node (command.cpp) ----
  // Both require `maintenance` to be present.

  // Runs `command` on the maintenance node through ssh, in the login's sudo
  // form; with a password login through the askpass script. The passwords and
  // the command's own input lines travel in the step's input.
  Step remoteStep(std::string_view name, std::string_view command) const;
  Step remoteStep(std::string_view name, const SecretCommand& command) const;
  // An interactive "ssh -tt" session; `command`, when not blank, is the last
  // argument. No sudo wrapping.
  Step remoteTerminalStep(std::string_view name, std::string_view command) const;
  // An interactive session on `host` through the maintenance node, with the
  // node's login `node` (see targetSSHTerminalInvocation).
  Step remoteTerminalHopStep(std::string_view name, const SSHOptions& node,
                             std::string_view host) const;
  // One command on a target node that is not the maintenance host: with
  // `as_root` first through targetRootCommand, then targetSSHInvocation
  // toward `host`, then remoteStep of "set -e; " + the invocation, with
  // every secret of both hops masked. `input` holds the secret lines that
  // `command` reads first from its standard input.
  Step nodeHopStep(std::string_view name, const SSHOptions& node, std::string_view host,
                   std::string_view command, bool as_root,
                   const std::vector<std::string>& input = {}) const;

  // ---- system scripts (scripts.cpp, component_script.cpp) ----

  // The stored text for `key`, trimmed; empty when absent.
  std::string systemScript(std::string_view key) const;
  // The stored text (else `fallback`) rendered with commonScriptData and
  // `data` over it; a template error gives scriptRenderError instead.
  std::string renderSystemScript(std::string_view key, std::string_view fallback,
                                 const ScriptData& data) const;
  ScriptData commonScriptData() const;
  std::string fellwickDirForScript() const;
  std::string componentFellwickDirForScript() const;

  // The plain installer step: "./brandle ..." in `dir`, or on the
  // maintenance node from the remote fellwick directory.
  Step step(std::string_view name, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env) const;
  // The step that starts the installer tool through the stored script `key`,
  // or `step` when that script is blank.
  Step brandleScriptStep(std::string_view name, std::string_view key,
                         const std::vector<std::string>& args, std::optional<ScriptData> data,
                         const std::vector<std::string>& extra_env,
                         const std::vector<std::string>& secrets) const;
  // The same for components through activate-components-brandle, or
  // componentStep when that script is blank.
  Step componentScriptStep(std::string_view name, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env,
                           std::optional<ScriptData> data,
                           const std::vector<std::string>& secrets) const;

  // ---- operations (their own files in this folder) ----

  std::vector<Step> UploadInstaller() const;
  std::vector<Step> PrepareMaintenance() const;
  std::vector<Step> TestMaintenance() const;
  std::vector<Step> Install(const ClusterOptions& options) const;
  std::vector<Step> PrepareNodeSSHAuth(const NodeOptions& options) const;
  std::vector<Step> InitNodes(const ClusterOptions& cluster, const NodeOptions& nodes,
                              bool existing_cluster) const;
  std::vector<Step> DeleteNodes(const NodeOptions& options) const;
  std::vector<Step> Destroy() const;
  std::string ensureEtcFellwickScript() const;
  std::string nonRootAnsibleConfigScript(bool enabled) const;
  std::string maintenanceDockerBootstrapScript() const;

  std::vector<Step> CheckNodes(const std::vector<NodeTarget>& targets) const;
  std::vector<Step> TestNodes(const std::vector<NodeTarget>& targets) const;
  std::vector<Step> CleanupNodeContainerEnvironment(const NodeTarget& target) const;
  std::vector<Step> RepairNodeStorage(const NodeTarget& target,
                                      const NodeStorageRepairOptions& options) const;
  Step TerminalStep(const NodeTarget& target, std::string_view command) const;
  // The same for a command that reads the secret lines `input` from its
  // standard input first; they travel in the step's input, after the logins'.
  Step TerminalStep(const NodeTarget& target, std::string_view command,
                    const std::vector<std::string>& input) const;
  Step TerminalSessionStep(const NodeTarget& target) const;

  Result<std::vector<Step>> ActivateComponent(const ComponentOptions& options) const;
  Step componentStep(std::string_view name, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env) const;

  Step ProbeImageServiceDisks(const NodeTarget& target) const;
  std::vector<Step> InstallImageService(const NodeTarget& target,
                                        const ImageServiceInstallOptions& options) const;
  Step targetCommandStep(std::string_view name, const NodeTarget& target, std::string_view command,
                         bool as_root, const std::vector<std::string>& input = {}) const;
  Step copyImageServiceSolvaneStep(const NodeTarget& target,
                                   const ImageServiceInstallOptions& options) const;
};

// ---- slash-separated paths, as the forms and the hosts use them ----

// Shortest equivalent path: repeated slashes, "." and ".." resolved, no
// trailing slash; "" gives ".".
std::string pathClean(std::string_view path);
// The elements joined by "/" and cleaned; empty elements are skipped.
std::string pathJoin(std::string_view a, std::string_view b);
// All but the last element, cleaned ("." when there is none).
std::string pathDir(std::string_view path);
// The last element after trailing slashes are removed ("/" for a root, "."
// for the empty path).
std::string pathBase(std::string_view path);

// A client for the local installer-tool directory `dir` and `cluster_name`,
// with installer_dir "/opt/tarsen/installer".
Client New(std::string_view dir, std::string_view cluster_name);

// ---- JSON of the records (client.cpp) ----
// toJSON writes the keys listed at each record. fromJSON decodes an object
// into `out` the way the daemon's JSON decoding works everywhere: keys match
// exactly, else ignoring ASCII case; unknown keys are ignored; null and absent
// keys leave the field as it was; a value of the wrong type is an error
// naming the key ("cannot unmarshal string into field ssh_port of type int64").
boost::json::value toJSON(const SSHOptions& v);
boost::json::value toJSON(const MaintenanceNode& v);
boost::json::value toJSON(const NodeOptions& v);
boost::json::value toJSON(const ClusterOptions& v);
boost::json::value toJSON(const ComponentOptions& v);
boost::json::value toJSON(const NodeStorageRepairOptions& v);
Status fromJSON(const boost::json::value& json, SSHOptions& out);
Status fromJSON(const boost::json::value& json, MaintenanceNode& out);
Status fromJSON(const boost::json::value& json, NodeOptions& out);
Status fromJSON(const boost::json::value& json, ClusterOptions& out);
Status fromJSON(const boost::json::value& json, ComponentOptions& out);
Status fromJSON(const boost::json::value& json, NodeStorageRepairOptions& out);

}  // namespace tarsen::fellwick
