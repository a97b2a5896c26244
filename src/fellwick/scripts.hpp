// System scripts: the keys of the fourteen editable shell templates, the
// names of the template data keys, and the text a step runs when a stored
// template cannot be rendered. The rendering itself and the scripted steps
// are methods of Client (client.hpp). Thread-safe, no state.
//
// Template data: most text values come in two forms, the key without "Raw"
// holding the value through shellQuote (to be placed as one shell word) and
// the key with "Raw" holding it unquoted (for comparisons and messages).
// Numbers are decimal text. A key a script names but the data lacks renders
// empty.
#pragma once

#include <string>
#include <string_view>

#include "fellwick/client.hpp"

namespace tarsen::fellwick {

// System-script keys.
namespace script_key {
inline constexpr std::string_view kUploadInstaller = "upload-installer-to-maintenance";
inline constexpr std::string_view kPrepareMaintenanceOnline = "prepare-maintenance-online";
inline constexpr std::string_view kPrepareMaintenanceOffline = "prepare-maintenance-offline";
inline constexpr std::string_view kTestMaintenanceSSH = "test-maintenance-ssh";
inline constexpr std::string_view kTestNodeSSH = "test-node-ssh";
inline constexpr std::string_view kNodeEnvironmentProbe = "node-environment-probe";
inline constexpr std::string_view kPrepareNodePasswordlessSSH = "prepare-node-passwordless-ssh";
inline constexpr std::string_view kInstallClusterBrandle = "install-cluster-brandle";
inline constexpr std::string_view kAddNodesBrandle = "add-nodes-brandle";
inline constexpr std::string_view kInitNodesViaMaintenance = "init-nodes-via-maintenance";
inline constexpr std::string_view kDeleteNodesBrandle = "delete-nodes-brandle";
inline constexpr std::string_view kDestroyClusterBrandle = "destroy-cluster-brandle";
inline constexpr std::string_view kActivateComponentsBrandle = "activate-components-brandle";
inline constexpr std::string_view kTerminalCommandProxy = "terminal-command-proxy";
}  // namespace script_key

// Template data keys.
namespace data_key {
// Common keys (every rendering).
inline constexpr std::string_view kClusterName = "ClusterName";
inline constexpr std::string_view kClusterNameRaw = "ClusterNameRaw";
inline constexpr std::string_view kFellwickDir = "FellwickDir";
inline constexpr std::string_view kFellwickDirRaw = "FellwickDirRaw";
inline constexpr std::string_view kComponentFellwickDir = "ComponentFellwickDir";
inline constexpr std::string_view kComponentFellwickDirRaw = "ComponentFellwickDirRaw";
inline constexpr std::string_view kRemoteInstallerDir = "RemoteInstallerDir";
inline constexpr std::string_view kRemoteInstallerDirRaw = "RemoteInstallerDirRaw";
inline constexpr std::string_view kRemoteInstallerParent = "RemoteInstallerParent";
inline constexpr std::string_view kMaintenanceHost = "MaintenanceHost";
inline constexpr std::string_view kMaintenanceSSHUser = "MaintenanceSSHUser";
// UploadInstaller.
inline constexpr std::string_view kLocalInstallerDir = "LocalInstallerDir";
inline constexpr std::string_view kLocalInstallerDirRaw = "LocalInstallerDirRaw";
inline constexpr std::string_view kUploadSSHCommand = "UploadSSHCommand";
inline constexpr std::string_view kAskpassSetup = "AskpassSetup";
// PrepareMaintenance, online.
inline constexpr std::string_view kKubeResourcesBaseURL = "KubeResourcesBaseURL";
// TestNodes, CheckNodes, TerminalStep.
inline constexpr std::string_view kTargetIP = "TargetIP";
inline constexpr std::string_view kTargetIPRaw = "TargetIPRaw";
// PrepareNodeSSHAuth.
inline constexpr std::string_view kTargetSSHHosts = "TargetSSHHosts";
inline constexpr std::string_view kTargetSSHUser = "TargetSSHUser";
inline constexpr std::string_view kTargetSSHUserRaw = "TargetSSHUserRaw";
inline constexpr std::string_view kTargetSSHPort = "TargetSSHPort";
inline constexpr std::string_view kTargetSSHPassword = "TargetSSHPassword";
inline constexpr std::string_view kBootstrapPrivateKey = "BootstrapPrivateKey";
// InitNodes.
inline constexpr std::string_view kAddNodesCommand = "AddNodesCommand";
inline constexpr std::string_view kInstallClusterCommand = "InstallClusterCommand";
inline constexpr std::string_view kNodeSSHEnvAssignments = "NodeSSHEnvAssignments";
inline constexpr std::string_view kNodeSSHUserRaw = "NodeSSHUserRaw";
inline constexpr std::string_view kExistingCluster = "ExistingCluster";
// TerminalStep.
inline constexpr std::string_view kCommand = "Command";
inline constexpr std::string_view kCommandRaw = "CommandRaw";
// brandleScriptStep.
inline constexpr std::string_view kEnvAssignments = "EnvAssignments";
inline constexpr std::string_view kBrandleCommand = "BrandleCommand";
inline constexpr std::string_view kBrandleBinary = "BrandleBinary";
inline constexpr std::string_view kBrandleAction = "BrandleAction";
inline constexpr std::string_view kBrandleArgs = "BrandleArgs";
// componentScriptStep and componentScriptData.
inline constexpr std::string_view kComponentCommand = "ComponentCommand";
inline constexpr std::string_view kComponentEnvAssignments = "ComponentEnvAssignments";
inline constexpr std::string_view kComponentName = "ComponentName";
inline constexpr std::string_view kComponentNameRaw = "ComponentNameRaw";
inline constexpr std::string_view kComponentVariant = "ComponentVariant";
inline constexpr std::string_view kComponentVariantRaw = "ComponentVariantRaw";
inline constexpr std::string_view kXPUMode = "XPUMode";
inline constexpr std::string_view kXPUModeRaw = "XPUModeRaw";
inline constexpr std::string_view kDBConn = "DBConn";
inline constexpr std::string_view kDBConnRaw = "DBConnRaw";
inline constexpr std::string_view kDBToken = "DBToken";
inline constexpr std::string_view kDBTokenRaw = "DBTokenRaw";
inline constexpr std::string_view kDBData = "DBData";
inline constexpr std::string_view kDBDataRaw = "DBDataRaw";
inline constexpr std::string_view kServerPort = "ServerPort";
inline constexpr std::string_view kKubeConn = "KubeConn";
inline constexpr std::string_view kKubeConnRaw = "KubeConnRaw";
inline constexpr std::string_view kProxyPort = "ProxyPort";
inline constexpr std::string_view kRDMAMode = "RDMAMode";
inline constexpr std::string_view kRDMAModeRaw = "RDMAModeRaw";
inline constexpr std::string_view kHAMIGPUSplit = "HAMIGPUSplit";
inline constexpr std::string_view kHAMIMemSplit = "HAMIMemSplit";
inline constexpr std::string_view kMinioSize = "MinioSize";
inline constexpr std::string_view kMinioPath = "MinioPath";
inline constexpr std::string_view kMinioPathRaw = "MinioPathRaw";
}  // namespace data_key

// The environment entry every installer-tool step carries first.
inline constexpr std::string_view kDockerExecTTYEnv = "FELLWICK_DOCKER_EXEC_TTY=0";
// Component directory on the maintenance node.
inline constexpr std::string_view kComponentFellwickDir = "/etc/fellwick";

// The script run in place of a template that failed to render: it prints
// "ERROR: system script <key> template render failed: <error>" on standard
// error and exits with status 2.
std::string scriptRenderError(std::string_view key, std::string_view error);

// The component keys of a component activation: each text field quoted with
// its Raw twin; server_port, proxy_port, hami_gpu_split, hami_mem_split and
// minio_size as decimal text.
ScriptData componentScriptData(const ComponentOptions& options);

// The parent of the remote installer directory for scripts: trailing "/"
// removed, then the parent; "/opt/tarsen" when that is "." or empty.
std::string remoteInstallerParent(std::string_view installer_dir);

}  // namespace tarsen::fellwick
