// The maintenance node's operations: upload, preparation and SSH test, the
// passwordless-SSH bootstrap toward the nodes, and the installer tool's
// install, init, delete and destroy steps with their preparation blocks.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "fellwick/remote_guard.hpp"
#include "fellwick/scripts.hpp"
#include "fellwick/shell_blocks.hpp"
#include "fellwick/steps.hpp"
#include "fellwick/system_scripts.hpp"
#include "platform/strings.hpp"

namespace tarsen::fellwick {
namespace {

// Turns cluster and node options into argument lists for ./brandle and wraps these, with the
// upload and preparation scripts, into steps. Upload, preparation, test, key setup and node init
// give an empty list when no maintenance host is set; install, delete and destroy leave that
// matter to brandleScriptStep. With a node password, PrepareNodeSSHAuth has to run before
// InitNodes, which drops the password and logs in with the key at the path below. Values are
// quoted for the shell before they go into a template, except for those stored under a Raw key.
constexpr std::string_view kBootstrapPrivateKey = "/root/.ssh/id_rsa";

// A blank value drops the flag as well, so the tool never sees a flag without its value. A value
// that is not blank is passed as it stands, spaces around it included.
void appendIfSet(std::vector<std::string>& args, std::string_view flag, const std::string& value) {
  if (IsBlank(value)) return;
  args.emplace_back(flag);
  args.push_back(value);
}

// A later put under the same key replaces the earlier value.
void put(ScriptData& data, std::string_view key, std::string value) {
  data[std::string(key)] = std::move(value);
}

}  // namespace

// ---- argument lists ----

std::vector<std::string> cleanList(const std::vector<std::string>& values) {
  // The input " b", "a", "b" and "" gives "a", "b". Trimming comes before the search for
  // duplicates, so " b" and "b" count as one node.
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string t(TrimASCIISpace(v));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The nodes "b" and "a" under --masters become the two arguments "--masters" and "a,b". A list
// with nothing left after cleaning adds no flag.
void appendNodeFlags(std::vector<std::string>& args, std::string_view flag,
                     const std::vector<std::string>& values) {
  std::vector<std::string> cleaned = cleanList(values);
  if (cleaned.empty()) return;
  std::string joined;
  for (const std::string& v : cleaned) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  args.emplace_back(flag);
  args.push_back(std::move(joined));
}

// The private key is not among these flags; sshEnv passes it through the environment. An empty
// user or a port of zero is left out, so the tool's own settings apply.
void appendSSH(std::vector<std::string>& args, const SSHOptions& ssh) {
  if (!ssh.user.empty()) {
    args.emplace_back("--ssh-user");
    args.push_back(ssh.user);
  }
  if (ssh.port > 0) {
    args.emplace_back("--ssh-port");
    args.push_back(std::to_string(ssh.port));
  }
  // From here on the argument list holds the password in plain text. A step built from it has to
  // name the password as a secret, as Install does; InitNodes clears it beforehand.
  if (!ssh.password.empty()) {
    args.emplace_back("--password");
    args.push_back(ssh.password);
  }
}

// The program name is relative, so the command has to be run from the tool's directory.
std::vector<std::string> installArgs(const ClusterOptions& o) {
  std::vector<std::string> args = {"./brandle", "install"};
  appendNodeFlags(args, "--masters", o.masters);
  appendNodeFlags(args, "--etcds", o.etcds);
  appendNodeFlags(args, "--workers", o.workers);
  appendSSH(args, o.ssh);
  appendIfSet(args, "--service-cidr", o.service_cidr);
  appendIfSet(args, "--cluster-cidr", o.cluster_cidr);
  appendIfSet(args, "--port-range", o.port_range);
  appendIfSet(args, "--ntp-server", o.ntp_server);
  appendIfSet(args, "--exter-eip", o.external_eip);
  appendIfSet(args, "--dns-domain", o.dns_domain);
  appendIfSet(args, "--xpu-mode", o.xpu_mode);
  appendIfSet(args, "--xpu-type", o.xpu_type);
  appendIfSet(args, "--kubelet-root-data", o.kubelet_root_data);
  appendIfSet(args, "--containerd-root-data", o.containerd_root_data);
  // Zero and negative values count as unset.
  if (o.max_pods > 0) {
    args.emplace_back("--max-pods");
    args.push_back(std::to_string(o.max_pods));
  }
  return args;
}

// Shares the node, login and xpu flags with installArgs, but none of the network, data directory
// or pod settings of the cluster.
std::vector<std::string> addNodesArgs(const NodeOptions& o) {
  std::vector<std::string> args = {"./brandle", "add"};
  appendNodeFlags(args, "--masters", o.masters);
  appendNodeFlags(args, "--etcds", o.etcds);
  appendNodeFlags(args, "--workers", o.workers);
  appendSSH(args, o.ssh);
  appendIfSet(args, "--xpu-mode", o.xpu_mode);
  appendIfSet(args, "--xpu-type", o.xpu_type);
  return args;
}

// Only the node lists are passed: the login options in o are not used here.
std::vector<std::string> deleteNodesArgs(const NodeOptions& o) {
  std::vector<std::string> args = {"./brandle", "del"};
  appendNodeFlags(args, "--masters", o.masters);
  appendNodeFlags(args, "--etcds", o.etcds);
  appendNodeFlags(args, "--workers", o.workers);
  return args;
}

// Ansible reads this variable as the private key file for its connections. With a blank path no
// variable is set, and Ansible's own settings apply.
std::vector<std::string> sshEnv(const SSHOptions& ssh) {
  std::string_view key = TrimASCIISpace(ssh.private_key_path);
  if (key.empty()) return {};
  return {"ANSIBLE_PRIVATE_KEY_FILE=" + std::string(key)};
}

// A node that is both a master and a worker comes out once, because the joined list goes through
// cleanList.
std::vector<std::string> nodeOptionTargets(const NodeOptions& o) {
  std::vector<std::string> all = o.masters;
  all.insert(all.end(), o.etcds.begin(), o.etcds.end());
  all.insert(all.end(), o.workers.begin(), o.workers.end());
  return cleanList(all);
}

// Replaces a password login by the key that PrepareNodeSSHAuth sets up. Both test the password
// with IsBlank, so the switch happens only where that step had a password to work with. User and
// port stay as they were; without a password the options come back unchanged, their own key path
// included.
SSHOptions nodeSSHForBrandle(const SSHOptions& ssh) {
  if (IsBlank(ssh.password)) return ssh;
  SSHOptions out = ssh;
  out.password.clear();
  out.sudo_password.clear();
  out.private_key_path = std::string(kBootstrapPrivateKey);
  out.auth_type = "private_key";
  return out;
}

// ---- upload ----

InstallerUploadSource installerUploadSource(const Client& client) {
  const std::string source = client.localInstallerDir();
  const std::string_view trimmed = TrimASCIISpace(client.dir);
  if (trimmed.empty()) return {source, false};
  const std::string tool_dir = pathClean(trimmed);
  // Sends only the tool directory when its parent is not a real installer directory. With a dir of
  // "/srv/fellwick" and a source of "/srv", packing the source would take everything in /srv. With
  // "/opt/installer/fellwick" and "/opt/installer", the whole source is sent.
  if (pathBase(tool_dir) == "fellwick" && source == pathDir(tool_dir) &&
      pathBase(source) != "installer") {
    return {tool_dir, true};
  }
  return {source, false};
}

SecretCommand remoteToolDirUntarCommand(std::string_view installer_dir, const SSHOptions& ssh) {
  // Under set -e a failed mkdir or tar stops the command, and the closing test makes sure the
  // directory is there.
  const std::string head = "set -e; installer_dir=" + shellQuote(installer_dir) + "; ";
  const std::string mkdir = "mkdir -p \"$installer_dir/fellwick\"";
  const std::string untar = "tar -C \"$installer_dir/fellwick\" -xf -";
  const std::string check = "test -d \"$installer_dir/fellwick\"";
  if (!sudoNeeded(ssh)) return {head + mkdir + "; " + untar + "; " + check, {}, {}};
  // As in remoteUntarCommand: the sudo password is the stream's first line.
  SudoForm sudo = sudoForm(ssh);
  // sudo covers a single command, so the prefix is repeated for mkdir, tar and test. The setup
  // comes first, because it takes the password line off the stream before tar reads the rest.
  return {head + sudo.setup + sudo.prefix + mkdir + "; " + sudo.prefix + untar + "; " +
              sudo.prefix + check,
          sudo.secrets, sudo.input};
}

std::vector<Step> Client::UploadInstaller() const {
  if (!hasMaintenanceHost()) return {};
  const SSHOptions& ssh = maintenance->ssh;
  const InstallerUploadSource source = installerUploadSource(*this);
  const std::string remote = remoteInstallerDir();
  // The receiver must match the source: the tool directory alone is unpacked into the fellwick
  // folder, not into the installer directory.
  SecretCommand receiver = source.tool_dir_only ? remoteToolDirUntarCommand(remote, ssh)
                                                : remoteUntarCommand(remote, ssh);

  const bool password = passwordLogin(ssh);
  std::vector<std::string> ssh_args = appendSSHClientArgs({"ssh"}, ssh, password);
  ssh_args = appendSSHTarget(std::move(ssh_args), ssh, maintenance->host);
  // ssh joins its arguments with spaces and the remote shell parses the result again, so the
  // receiver is quoted once more and travels as one argument.
  ssh_args.push_back(stepGuard("bash -lc " + shellQuote(receiver.command)));

  Step st;
  st.name = "Upload installer to maintenance node";
  std::vector<std::string> secrets = receiver.secrets;
  std::vector<std::string> input;
  std::string askpass_setup;
  std::string transfer;
  if (password) {
    // The order of input has to match the order of reads in askpass_setup: the login password
    // first, then the receiver's lines.
    input.push_back(ssh.password);
    secrets.push_back(ssh.password);
    askpass_setup = sshAskpassSetup(kSSHPasswordEnv);
    transfer = sshAskpassRun(ssh_args);
  } else {
    transfer = shellJoin(ssh_args);
  }
  // The receiver's own lines (its sudo password) are read here, before the
  // tar stream takes standard input's place, and go ahead of the stream.
  if (!receiver.input.empty()) {
    std::string forward = "{ ";
    // With one receiver line this gives { printf '%s\n' "$tarsen_upload_secret_1"; cat; } in front
    // of the ssh command. The remote side thus gets the sudo password as its first line and the
    // tar stream right after it.
    for (size_t i = 0; i < receiver.input.size(); ++i) {
      const std::string var = fmt::format("tarsen_upload_secret_{}", i + 1);
      if (!askpass_setup.empty()) askpass_setup += "\n";
      askpass_setup += readSecretLine(var);
      forward += "printf '%s\\n' \"$" + var + "\"; ";
    }
    transfer = forward + "cat; } | " + transfer;
    input.insert(input.end(), receiver.input.begin(), receiver.input.end());
  }
  st.input = secretInput(input);

  namespace k = data_key;
  ScriptData data;
  put(data, k::kLocalInstallerDir, shellQuote(source.dir));
  put(data, k::kLocalInstallerDirRaw, source.dir);
  put(data, k::kRemoteInstallerDir, shellQuote(remote));
  put(data, k::kUploadSSHCommand, transfer);
  put(data, k::kAskpassSetup, askpass_setup);
  std::string script = renderSystemScript(script_key::kUploadInstaller,
                                          builtinSystemScript(script_key::kUploadInstaller), data);
  // The secrets are not in this script's text; it reads them from the input set above.
  st.args = {"sh", "-c", std::move(script)};
  st.redacted = RedactedCommand(st.args, st.env);
  maskStepSecrets(st, secrets);
  return {std::move(st)};
}

// ---- preparation and test of the maintenance node ----

std::vector<Step> Client::PrepareMaintenance() const {
  if (!hasMaintenanceHost()) return {};
  const MaintenanceNode& m = *maintenance;
  // Case and outer spaces do not matter, and a value other than "online", a blank one included,
  // selects the offline script.
  const bool online = ToLowerASCII(TrimASCIISpace(m.access_mode)) == "online";
  if (!online) {
    std::string script =
        renderSystemScript(script_key::kPrepareMaintenanceOffline,
                           builtinSystemScript(script_key::kPrepareMaintenanceOffline), {});
    return {remoteStep("Prepare maintenance node", script)};
  }
  std::string base(config::kBuiltinResourcesBaseURL);
  // The first address that is not blank wins: the node's own kube address, then the client's, then
  // the node's general one, then the client's. If the four are blank, the built-in address stays.
  for (const std::string* candidate :
       {&m.kube_resources_base_url, &kube_resources_base_url, &m.resources_url, &resources_url}) {
    if (!IsBlank(*candidate)) {
      base = std::string(TrimASCIISpace(*candidate));
      break;
    }
  }
  ScriptData data;
  put(data, data_key::kKubeResourcesBaseURL, shellQuote(base));
  std::string script =
      renderSystemScript(script_key::kPrepareMaintenanceOnline,
                         builtinSystemScript(script_key::kPrepareMaintenanceOnline), data);
  return {remoteStep("Prepare maintenance node", script)};
}

std::vector<Step> Client::TestMaintenance() const {
  if (!hasMaintenanceHost()) return {};
  std::string script = renderSystemScript(script_key::kTestMaintenanceSSH,
                                          builtinSystemScript(script_key::kTestMaintenanceSSH), {});
  return {remoteStep("Test maintenance SSH", script)};
}

// ---- the installer tool ----

std::vector<Step> Client::Install(const ClusterOptions& options) const {
  // The argument list can hold the SSH password, so both passwords are handed over as secrets
  // along with it.
  return {brandleScriptStep("Install cluster", script_key::kInstallClusterBrandle,
                            installArgs(options), std::nullopt, sshEnv(options.ssh),
                            {options.ssh.password, options.ssh.sudo_password})};
}

std::vector<Step> Client::PrepareNodeSSHAuth(const NodeOptions& options) const {
  if (!hasMaintenanceHost()) return {};
  const std::vector<std::string> targets = nodeOptionTargets(options);
  // Without a password the nodes cannot be logged into to place a key, and nodeSSHForBrandle then
  // keeps the login it was given.
  if (targets.empty() || IsBlank(options.ssh.password)) return {};
  namespace k = data_key;
  const std::string user = sshLoginUser(options.ssh);
  ScriptData data;
  put(data, k::kTargetSSHHosts, shellJoin(targets));
  put(data, k::kTargetSSHUser, shellQuote(user));
  put(data, k::kTargetSSHUserRaw, user);
  // A port of zero means unset and becomes 22, the standard SSH port.
  put(data, k::kTargetSSHPort, std::to_string(options.ssh.port == 0 ? 22 : options.ssh.port));
  // The password is the script's first input line, read where the script
  // assigns it, never written into the script's text.
  put(data, k::kTargetSSHPassword,
      "\"$(IFS= read -r tarsen_secret_line || tarsen_secret_line=; "
      "printf '%s' \"$tarsen_secret_line\")\"");
  // This must be the same path that nodeSSHForBrandle gives to Ansible, or the later steps would
  // log in with a different key.
  put(data, k::kBootstrapPrivateKey, shellQuote(kBootstrapPrivateKey));
  std::string script =
      renderSystemScript(script_key::kPrepareNodePasswordlessSSH,
                         builtinSystemScript(script_key::kPrepareNodePasswordlessSSH), data);
  // The password is named twice: once as the input line the script reads, and once as a secret to
  // be masked in the step.
  return {addStepSecrets(remoteStep("Prepare node passwordless SSH",
                                    SecretCommand{script, {}, {options.ssh.password}}),
                         {options.ssh.password})};
}

std::vector<Step> Client::InitNodes(const ClusterOptions& cluster, const NodeOptions& nodes,
                                    bool existing_cluster) const {
  if (!hasMaintenanceHost()) return {};
  const SSHOptions node_ssh = nodeSSHForBrandle(nodes.ssh);
  const std::string node_user = sshLoginUser(node_ssh);

  // Login and xpu settings come from the node options and replace those of the cluster; network
  // and data settings stay the cluster's.
  ClusterOptions install = cluster;
  install.masters = cleanList(cluster.masters);
  install.etcds = cleanList(cluster.etcds);
  install.workers = cleanList(cluster.workers);
  install.ssh = node_ssh;
  install.xpu_mode = nodes.xpu_mode;
  install.xpu_type = nodes.xpu_type;
  NodeOptions add = nodes;
  add.ssh = node_ssh;

  // Both commands are built whichever one is needed, because the template receives the two of them
  // and the existing_cluster flag and can choose for itself.
  const std::string install_command = shellJoin(installArgs(install));
  const std::string add_command = shellJoin(addNodesArgs(add));
  const std::string node_env = envAssignments(sshEnv(node_ssh));

  // The tool is copied before the cd, since both commands start with ./brandle and are run from
  // /etc/fellwick. Under set -e a failed preparation block stops the script before the tool runs.
  std::string fallback = "set -e\n" + ensureEtcFellwickScript() + "\n" +
                         nonRootAnsibleConfigScript(node_user != "root") + "\n" +
                         maintenanceDockerBootstrapScript() + "\ncd /etc/fellwick\n";
  if (existing_cluster) {
    fallback += std::string(shell_block::kExistingClusterNotice) + "\n";
    // The assignments stand in front of the command and so hold for that command alone. With no
    // key path node_env is empty and leaves only a space.
    fallback += std::string(kDockerExecTTYEnv) + " " + node_env + " " + add_command;
  } else {
    fallback += std::string(kDockerExecTTYEnv) + " " + node_env + " " + install_command;
  }

  namespace k = data_key;
  ScriptData data;
  put(data, k::kAddNodesCommand, add_command);
  put(data, k::kInstallClusterCommand, install_command);
  put(data, k::kNodeSSHEnvAssignments, node_env);
  put(data, k::kNodeSSHUserRaw, node_user);
  put(data, k::kExistingCluster, existing_cluster ? "true" : "false");
  // The fallback is finished shell text with its values filled in, not a template, so it is
  // wrapped by templateLiteral before rendering.
  std::string script =
      renderSystemScript(script_key::kInitNodesViaMaintenance, templateLiteral(fallback), data);
  Step st = remoteStep("Init nodes", script);
  // If a login password was given, node_ssh holds neither password by now. The list still matters
  // for a sudo password that came with a key login.
  maskStepSecrets(st, {node_ssh.password, node_ssh.sudo_password});
  return {std::move(st)};
}

// The arguments carry no login, but the passwords are still handed over for masking.
std::vector<Step> Client::DeleteNodes(const NodeOptions& options) const {
  return {brandleScriptStep("Delete nodes", script_key::kDeleteNodesBrandle,
                            deleteNodesArgs(options), std::nullopt, {},
                            {options.ssh.password, options.ssh.sudo_password})};
}

std::vector<Step> Client::Destroy() const {
  return {brandleScriptStep("Destroy cluster", script_key::kDestroyClusterBrandle,
                            {"./brandle", "destroy"}, std::nullopt, {}, {})};
}

// ---- preparation blocks ----

std::string Client::ensureEtcFellwickScript() const {
  // A missing directory and an empty one are reported apart. Each exit ends the whole script this
  // block is pasted into, so nothing is copied from a bad source. The find stops at the first
  // entry, which is enough to show that the directory is not empty.
  return "installer_dir=" + shellQuote(remoteInstallerDir()) + "\n" +
         "component_fellwick_dir=" + shellQuote(componentFellwickDirForScript()) + "\n" +
         "test -d \"$installer_dir\" || { echo \"ERROR: installer directory not found: "
         "$installer_dir\" >&2; exit 1; }\n"
         "test -n \"$(find \"$installer_dir\" -mindepth 1 -maxdepth 1 -print -quit)\" || { echo "
         "\"ERROR: installer directory is empty: $installer_dir\" >&2; exit 1; }\n" +
         std::string(shell_block::kCopyToolDir);
}

std::string Client::nonRootAnsibleConfigScript(bool enabled) const {
  // A colon is the shell's command that does nothing, so InitNodes can join the blocks in the same
  // way for root and for other users.
  if (!enabled) return ":";
  // Without a maintenance node the host is empty. It still goes through shellQuote, as it is
  // pasted between two pieces of shell text.
  const std::string_view host = maintenance ? TrimASCIISpace(maintenance->host) : "";
  return std::string(shell_block::kNonRootSetupHead) + shellQuote(host) +
         std::string(shell_block::kNonRootSetupTail);
}

std::string Client::maintenanceDockerBootstrapScript() const {
  return std::string(shell_block::kDockerBootstrap);
}

}  // namespace tarsen::fellwick
