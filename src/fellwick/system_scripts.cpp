#include "fellwick/system_scripts.hpp"

#include "fellwick/scripts.hpp"
#include "store/seed_scripts.hpp"

namespace tarsen::fellwick {
namespace {

constexpr std::string_view kUploadInstaller = R"SH(set -e
installer_src={{.LocalInstallerDir}}
if [ ! -d "$installer_src" ]; then
  echo "ERROR: local installer directory not found: $installer_src" >&2
  exit 2
fi
if ! command -v tar >/dev/null 2>&1; then
  echo "ERROR: tar is required on local tarsen-clusterd host but was not found." >&2
  exit 127
fi
if ! command -v ssh >/dev/null 2>&1; then
  echo "ERROR: ssh client is required on local tarsen-clusterd host but was not found; please install OpenSSH client." >&2
  exit 127
fi
{{.AskpassSetup}}
remote_installer_dir={{.RemoteInstallerDir}}
echo "uploading local installer directory to maintenance node: $installer_src -> $remote_installer_dir"
tar -C "$installer_src" -cf - . | {{.UploadSSHCommand}})SH";

// The package is fetched into a temporary file beside its final name and
// moved into place only after curl succeeded, so an interrupted download never
// leaves a package that a later run would take as present.
constexpr std::string_view kPrepareMaintenanceOnline =
    R"SH(set -e; kube_resources_base_url={{.KubeResourcesBaseURL}}; installer_dir={{.RemoteInstallerDir}}; installer_parent={{.RemoteInstallerParent}}; arch_raw=$(uname -m); case "$arch_raw" in aarch64|arm64) arch=arm64 ;; x86_64|amd64) arch=x86_64 ;; *) echo "ERROR: unsupported maintenance host arch: $arch_raw" >&2; exit 2 ;; esac; package="$installer_dir/kube-resources-$arch.tar.gz"; if [ -z "$kube_resources_base_url" ]; then echo "ERROR: kube_resources_base_url is required for online maintenance node" >&2; exit 2; fi; mkdir -p "$installer_parent" "$installer_dir"; if [ ! -f "$package" ]; then if ! command -v curl >/dev/null 2>&1; then echo "ERROR: curl is required on maintenance node for online resource download" >&2; exit 127; fi; download=$(mktemp "$installer_dir/.kube-resources-$arch.XXXXXX"); trap 'rm -f "$download"' EXIT; curl -fL -o "$download" "${kube_resources_base_url%/}/kube-resources-$arch.tar.gz"; chmod 644 "$download"; mv -f "$download" "$package"; fi; if [ ! -f "$package" ]; then echo "ERROR: missing kube resources package after download: $package" >&2; exit 2; fi)SH";

constexpr std::string_view kPrepareMaintenanceOffline =
    R"SH(set -e; installer_dir={{.RemoteInstallerDir}}; arch_raw=$(uname -m); case "$arch_raw" in aarch64|arm64) arch=arm64 ;; x86_64|amd64) arch=x86_64 ;; *) echo "ERROR: unsupported maintenance host arch: $arch_raw" >&2; exit 2 ;; esac; package="$installer_dir/kube-resources-$arch.tar.gz"; if [ ! -d "$installer_dir" ]; then echo "ERROR: installer directory does not exist on maintenance node: $installer_dir" >&2; exit 2; fi; if [ -z "$(find "$installer_dir" -mindepth 1 -maxdepth 1 -print -quit)" ]; then echo "ERROR: installer directory is empty on maintenance node: $installer_dir" >&2; exit 2; fi; if [ ! -f "$package" ]; then echo "ERROR: missing kube resources package for offline mode: $package" >&2; exit 2; fi)SH";

constexpr std::string_view kTestMaintenanceSSH =
    R"SH(set -e; echo "maintenance ssh connected"; echo "user=$(whoami)"; echo "arch=$(uname -m)"; echo "host=$(hostname)")SH";

constexpr std::string_view kTestNodeSSH =
    R"SH(set -e; echo "node ssh connected"; echo "user=$(whoami)"; echo "arch=$(uname -m)"; echo "host=$(hostname)")SH";

std::string_view seededContent(std::string_view key) {
  const store::SystemScriptSeed* seed = store::FindSystemScriptSeed(key);
  return seed ? seed->content : std::string_view();
}

}  // namespace

std::string_view builtinSystemScript(std::string_view key) {
  namespace k = script_key;
  if (key == k::kUploadInstaller) return kUploadInstaller;
  if (key == k::kPrepareMaintenanceOnline) return kPrepareMaintenanceOnline;
  if (key == k::kPrepareMaintenanceOffline) return kPrepareMaintenanceOffline;
  if (key == k::kTestMaintenanceSSH) return kTestMaintenanceSSH;
  if (key == k::kTestNodeSSH) return kTestNodeSSH;
  if (key == k::kNodeEnvironmentProbe || key == k::kPrepareNodePasswordlessSSH) {
    return seededContent(key);
  }
  return {};
}

std::string templateLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      out += "{{\"{{\"}}";
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace tarsen::fellwick
