// The command lines and fixed scripts behind the installer driver's
// operations (the Client methods UploadInstaller .. InstallImageService):
// the installer tool's argument vectors, the node probe wrapper and the fixed
// node scripts, the component table and the image-service scripts. Pure
// functions of their arguments; thread-safe, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "platform/error.hpp"

namespace tarsen::fellwick {

// ---- Installer tool command lines (maintenance_steps.cpp) ----

// Each value trimmed; blanks and repeats dropped; the rest sorted by bytes.
std::vector<std::string> cleanList(const std::vector<std::string>& values);
// `flag` and the cleaned values joined by "," when any value is left.
void appendNodeFlags(std::vector<std::string>& args, std::string_view flag,
                     const std::vector<std::string>& values);
// "--ssh-user", "--ssh-port" and "--password" for the set fields (untrimmed).
void appendSSH(std::vector<std::string>& args, const SSHOptions& ssh);
// "./brandle install" with the node, SSH, network, AI card and data-path flags.
std::vector<std::string> installArgs(const ClusterOptions& options);
// "./brandle add" with the node, SSH and AI card flags.
std::vector<std::string> addNodesArgs(const NodeOptions& options);
// "./brandle del" with the node flags only.
std::vector<std::string> deleteNodesArgs(const NodeOptions& options);
// "ANSIBLE_PRIVATE_KEY_FILE=<trimmed key path>" when a key path is set.
std::vector<std::string> sshEnv(const SSHOptions& ssh);
// cleanList of masters, etcds and workers together.
std::vector<std::string> nodeOptionTargets(const NodeOptions& options);
// With a password login: the same login through the maintenance node's root
// key (/root/.ssh/id_rsa) and no passwords; otherwise unchanged.
SSHOptions nodeSSHForBrandle(const SSHOptions& ssh);

// What UploadInstaller sends: the directory tar reads, and whether it is the
// installer-tool directory alone (to be unpacked as `fellwick/` under the
// remote installer directory) rather than a whole installer directory. Only
// an installer directory is ever sent whole, so no unrelated parent (such as
// the /etc of "/etc/fellwick") leaves the management host.
struct InstallerUploadSource {
  std::string dir;
  bool tool_dir_only = false;
};
InstallerUploadSource installerUploadSource(const Client& client);

// The receiver for a tool-directory upload: unpacks standard input into
// "<installer_dir>/fellwick" in the login's sudo form and checks it exists.
SecretCommand remoteToolDirUntarCommand(std::string_view installer_dir, const SSHOptions& ssh);

// ---- Node steps (node_steps.cpp) ----

// Bytes of probe output captured per node.
inline constexpr int64_t kNodeProbeCaptureLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kNodeCheckCapturePrefix = "node-check:";

// The JSON line printed in place of the probe's when it exits with `status`.
std::string nodeProbeFallbackLine(int status);
// Runs `probe` with "bash -s" and always ends with status 0 and one JSON
// line: the probe's own, or the fallback line when it failed.
std::string nodeProbeInvocation(std::string_view probe);
// The fixed script that removes Kubernetes, Docker and containerd.
std::string_view nodeCleanupScript();
// The fixed script that formats and mounts the devices listed one per line in
// TARSEN_STORAGE_DEVICES and binds the first one's lib/kubelet directory.
std::string_view nodeStorageRepairScript();

// ---- Image service (image_service_steps.cpp) ----

inline constexpr int64_t kDefaultImageServicePort = 8090;
inline constexpr std::string_view kDefaultImageServiceMountDir = "/data";

// The trimmed value, or `fallback` when blank; an absolute result is cleaned,
// anything else gives `fallback` unchanged.
std::string cleanRemotePath(std::string_view value, std::string_view fallback);
// Trims and fills in defaults; a blank admin password becomes
// `default_admin_password` (the configured image service password).
ImageServiceInstallOptions normalizeImageServiceInstallOptions(
    ImageServiceInstallOptions options, std::string_view default_admin_password);

// The fixed script that prints {"disks":[...]} for the host's block devices.
std::string_view imageServiceDiskProbeScript();
std::string imageServiceStoragePrepareScript(const ImageServiceInstallOptions& options);
// Writes harbor.yml from the template; the values written into it are quoted
// for YAML, and a value holding a line break (or a blank password) makes the
// script refuse before anything is written.
std::string imageServiceConfigureScript(const ImageServiceInstallOptions& options);
std::string imageServiceInstallScript(const ImageServiceInstallOptions& options);

}  // namespace tarsen::fellwick
