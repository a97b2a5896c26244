/*
 * Builds the shell scripts that the installer driver runs, joined at compile time from small
 * shared pieces so that common steps stay identical. Most scripts hold template actions that must
 * be rendered before a shell sees them. Several operations have two forms: the seeded text in
 * kTexts, reached through SystemScriptTexts or FindSystemScriptText, and the driver's own form
 * from builtinSystemScript. Inside each text the pieces depend on order, because later ones read
 * shell variables that earlier ones assign. Everything is constant data, so the lookups share no
 * mutable state and hand out views or pointers that are not owned.
 */
#include "fellwick/system_scripts.hpp"

#include <array>

#include "fellwick/joined_text.hpp"
#include "fellwick/scripts.hpp"
#include "fellwick/shell_blocks.hpp"

namespace tarsen::fellwick {
namespace {

using shell_block::kNewline;

// Shell templates. An inserted value is a quoted shell word, a list of quoted
// words or a number and stands where the shell reads words, never inside
// double quotes; only CommandRaw, AskpassSetup and UploadSSHCommand are shell
// text. The texts hold no braces pair other than template actions.

// ---- pieces shared by several texts of this file ----

constexpr std::string_view kSetE = "set -e\n";
// Stands between commands in the one-line forms where the multi-line forms use kNewline. Under
// `set -e` a failing command still ends the script when `;` follows it, so both forms stop at the
// same places.
constexpr std::string_view kSeparator = "; ";
// The action has no quotes around it because the inserted value is already a quoted shell word;
// adding quotes here would make the value's own quotes part of the path. Later pieces read it as
// "$installer_dir", so a path with spaces stays one word.
constexpr std::string_view kInstallerDirAssignment = "installer_dir={{.RemoteInstallerDir}}\n";

// What both SSH tests print about the host they reached.
constexpr std::string_view kUserFact = R"SH(echo "user=$(whoami)")SH";
// Prints the machine name as the kernel gives it. An ARM host shows `aarch64` here, while the
// preparation scripts map that name to `arm64` for the package file.
constexpr std::string_view kArchFact = R"SH(echo "arch=$(uname -m)")SH";
constexpr std::string_view kHostFact = R"SH(echo "host=$(hostname)")SH";
constexpr std::string_view kMaintenanceConnected = R"SH(echo "maintenance ssh connected")SH";
constexpr std::string_view kNodeConnected = R"SH(echo "node ssh connected")SH";
// Ends without a line break, so it has to be the last piece of a text or be followed by kNewline.
constexpr std::string_view kFactLines =
    kJoinedText<kUserFact, kNewline, kArchFact, kNewline, kHostFact>;
constexpr std::string_view kFactCommands =
    kJoinedText<kUserFact, kSeparator, kArchFact, kSeparator, kHostFact>;

// The non-root setup of a seeded script, for the login its condition names.
constexpr std::string_view kMaintenanceHostAction = "{{.MaintenanceHost}}";
// `{{-` removes the line break before the action, and the one after `}}` belongs to the branch.
// With the condition true the setup therefore starts on its own line; with it false the only line
// break left is the one after the end action in kEndIf. Either way the surrounding commands stay
// on separate lines and no blank line is added.
constexpr std::string_view kIfNodeLoginNotRoot = "{{- if ne .NodeSSHUserRaw \"root\"}}\n";
constexpr std::string_view kIfMaintenanceLoginNotRoot =
    "{{- if ne .MaintenanceSSHUser \"root\"}}\n";
// The first line break ends the last command in the source text but is trimmed when rendered. The
// second one, after `}}`, is kept whether or not the branch was taken, and it separates the next
// piece from what came before.
constexpr std::string_view kEndIf = "\n{{- end}}\n";
// The maintenance host is spliced between the two shared halves, so the halves must stay adjacent
// to it in this order. Both the node initialization and the component activation use this setup;
// only the condition wrapped around it differs.
constexpr std::string_view kNonRootSetup =
    kJoinedText<shell_block::kNonRootSetupHead, kMaintenanceHostAction,
                shell_block::kNonRootSetupTail>;

// ---- upload of the installer directory ----

constexpr std::string_view kInstallerSourceAssignment = "installer_src={{.LocalInstallerDir}}\n";
constexpr std::string_view kRemoteInstallerDirAssignment =
    "remote_installer_dir={{.RemoteInstallerDir}}\n";
// Must run after installer_src is assigned and before the transfer. The transfer is a pipeline,
// whose status is that of its last command, so a missing source directory is reported here with
// its own message and status 2 instead of depending on tar's exit status.
constexpr std::string_view kInstallerSourceCheck = R"SH(if [ ! -d "$installer_src" ]; then
  echo "ERROR: local installer directory not found: $installer_src" >&2
  exit 2
fi
)SH";
// Inserted as shell text, not as a quoted word, so it gets a line of its own and may hold several
// commands. It stands ahead of the transfer so that whatever it sets up exists before ssh starts.
constexpr std::string_view kAskpassSetupLine = "{{.AskpassSetup}}\n";
// `-C` with `.` packs the contents under relative names, so the local directory's own name is not
// part of the archive and the receiver decides where it lands. The archive goes through the pipe
// without a temporary file, which means the ssh command has to leave its standard input free for
// it.
constexpr std::string_view kUploadTransfer =
    R"SH(tar -C "$installer_src" -cf - . | {{.UploadSSHCommand}})SH";

// Both tools are looked up before any data moves. Status 127 is the shell's usual code for a
// command that was not found, which keeps a missing tool apart from the status 2 used for a
// missing directory.
constexpr std::string_view kUploadToolChecks = R"SH(if ! command -v tar >/dev/null 2>&1; then
  echo "ERROR: tar is required on local tarsen-clusterd host." >&2
  exit 127
fi
if ! command -v ssh >/dev/null 2>&1; then
  echo "ERROR: ssh client is required on local tarsen-clusterd host." >&2
  exit 127
fi
)SH";
// Assignments come first because the directory check reads installer_src. The checks precede the
// askpass setup, so a run that cannot succeed stops before anything is set up for the login.
constexpr std::string_view kUploadInstallerText =
    kJoinedText<kSetE, kInstallerSourceAssignment, kRemoteInstallerDirAssignment,
                kInstallerSourceCheck, kUploadToolChecks, kAskpassSetupLine, kUploadTransfer>;

// The driver's own form says what it sends where.
constexpr std::string_view kBuiltinUploadToolChecks = R"SH(if ! command -v tar >/dev/null 2>&1; then
  echo "ERROR: tar is required on local tarsen-clusterd host but was not found." >&2
  exit 127
fi
if ! command -v ssh >/dev/null 2>&1; then
  echo "ERROR: ssh client is required on local tarsen-clusterd host but was not found; please install OpenSSH client." >&2
  exit 127
fi
)SH";
// The text ends with a line break so that the tar pipeline starts as a separate command. The
// message goes to the script's standard output and not into the archive stream, since the echo
// finishes before the pipeline begins.
constexpr std::string_view kUploadAnnouncement =
    R"SH(echo "uploading local installer directory to maintenance node: $installer_src -> $remote_installer_dir"
)SH";
// remote_installer_dir is assigned later than in the seeded text but still ahead of the
// announcement, its reader here. Moving the announcement up would print an empty destination.
constexpr std::string_view kBuiltinUploadInstaller =
    kJoinedText<kSetE, kInstallerSourceAssignment, kInstallerSourceCheck, kBuiltinUploadToolChecks,
                kAskpassSetupLine, kRemoteInstallerDirAssignment, kUploadAnnouncement,
                kUploadTransfer>;

// ---- preparation of the maintenance node ----

constexpr std::string_view kArchPackage = R"SH(arch_raw=$(uname -m)
case "$arch_raw" in
  aarch64 | arm64) arch=arm64 ;;
  x86_64 | amd64) arch=x86_64 ;;
  *)
    echo "ERROR: unsupported maintenance host arch: $arch_raw" >&2
    exit 2
    ;;
esac
package="$installer_dir/kube-resources-$arch.tar.gz"
)SH";
// A bare `test` under `set -e` ends the script with status 1 and no message when the package is
// absent. It has to stand before kInitPackage, which would otherwise start unpacking without a
// package.
constexpr std::string_view kPackagePresent = "test -f \"$package\"\n";
// Unpacks the package once; the marker keeps a later preparation from
// running the unpacker again.
constexpr std::string_view kInitPackage = R"SH(if [ ! -f "$installer_dir/.inited" ]; then
  cd "$installer_dir"
  bash init-package "$arch"
  echo inited >"$installer_dir/.inited"
fi)SH";

// The download step strips one trailing slash with `%/`, so a base of `files/` and a base of
// `files` both lead to `files/kube-resources-arm64.tar.gz` on an ARM host.
constexpr std::string_view kOnlineAssignments =
    R"SH(kube_resources_base_url={{.KubeResourcesBaseURL}}
)SH";
// The parent is passed in ready-made instead of being derived in the shell. `mkdir -p` in the
// download step accepts it together with the installer directory, and existing directories are no
// error there.
constexpr std::string_view kInstallerParentAssignment =
    "installer_parent={{.RemoteInstallerParent}}\n";
// In both forms the package is fetched into a temporary file beside its final
// name and moved into place only after curl succeeded, so an interrupted
// download never leaves a package that a later run would take as present.
constexpr std::string_view kOnlineDownload = R"SH(mkdir -p "$installer_parent" "$installer_dir"
if [ ! -f "$package" ]; then
  if ! command -v curl >/dev/null 2>&1; then
    echo "ERROR: curl is required on maintenance node." >&2
    exit 127
  fi
  base_url=${kube_resources_base_url%/}
  download=$(mktemp "$installer_dir/.kube-resources-$arch.XXXXXX")
  trap 'rm -f "$download"' EXIT
  curl -fL -o "$download" "$base_url/kube-resources-$arch.tar.gz"
  chmod 644 "$download"
  mv -f "$download" "$package"
fi
)SH";
// kArchPackage builds the package path from installer_dir, and the download, test and unpack steps
// all read that path, which fixes this order. For example `aarch64` becomes `arm64` and gives
// `kube-resources-arm64.tar.gz`. When that file already exists, curl is not needed at all. The
// chmod in the download step matters because mktemp creates its file readable by the owner only,
// and the exit trap finds nothing to delete once the file has been moved.
constexpr std::string_view kPrepareMaintenanceOnlineText =
    kJoinedText<kSetE, kOnlineAssignments, kInstallerDirAssignment, kInstallerParentAssignment,
                kArchPackage, kOnlineDownload, kPackagePresent, kInitPackage>;

// `find` prints the first entry and quits, so the non-empty test succeeds with a single entry,
// hidden files included, and does not walk a large tree. Either line ends the script through `set
// -e` when it fails.
constexpr std::string_view kOfflineChecks = R"SH(test -d "$installer_dir"
test -n "$(find "$installer_dir" -mindepth 1 -maxdepth 1 -print -quit)"
)SH";
// Has no download step, so the package must have been placed beforehand. Unlike the driver's own
// offline form it goes on to unpack the package when the marker file is missing, which makes it a
// step that changes the node.
constexpr std::string_view kPrepareMaintenanceOfflineText =
    kJoinedText<kSetE, kInstallerDirAssignment, kArchPackage, kOfflineChecks, kPackagePresent,
                kInitPackage>;

// The driver's own forms: one line each, a message for every failed check,
// and no unpacking.
constexpr std::string_view kBuiltinArchPackage =
    R"SH(arch_raw=$(uname -m); case "$arch_raw" in aarch64|arm64) arch=arm64 ;; x86_64|amd64) arch=x86_64 ;; *) echo "ERROR: unsupported maintenance host arch: $arch_raw" >&2; exit 2 ;; esac; package="$installer_dir/kube-resources-$arch.tar.gz"; )SH";
// Each statement ends in `; ` because the pieces are joined without line breaks; dropping one
// would fuse two commands. installer_dir is set here since kBuiltinArchPackage, which follows,
// uses it in the package path.
constexpr std::string_view kBuiltinOnlineHead =
    R"SH(set -e; kube_resources_base_url={{.KubeResourcesBaseURL}}; installer_dir={{.RemoteInstallerDir}}; installer_parent={{.RemoteInstallerParent}}; )SH";
// The empty-URL check comes before `mkdir`, so a missing setting creates no directories. It
// applies even when the package is already present. The last check runs on both paths, after a
// download and after a skipped one. Status 2 marks a missing setting or file and 127 a missing
// curl. The temporary file is made in the installer directory, so the final `mv` stays on one
// filesystem and is a plain rename.
constexpr std::string_view kBuiltinOnlineDownload =
    R"SH(if [ -z "$kube_resources_base_url" ]; then echo "ERROR: kube_resources_base_url is required for online maintenance node" >&2; exit 2; fi; mkdir -p "$installer_parent" "$installer_dir"; if [ ! -f "$package" ]; then if ! command -v curl >/dev/null 2>&1; then echo "ERROR: curl is required on maintenance node for online resource download" >&2; exit 127; fi; download=$(mktemp "$installer_dir/.kube-resources-$arch.XXXXXX"); trap 'rm -f "$download"' EXIT; curl -fL -o "$download" "${kube_resources_base_url%/}/kube-resources-$arch.tar.gz"; chmod 644 "$download"; mv -f "$download" "$package"; fi; if [ ! -f "$package" ]; then echo "ERROR: missing kube resources package after download: $package" >&2; exit 2; fi)SH";
// The result fits on one line and stops once the package file is in place; init-package is not run
// and the `.inited` marker is neither read nor written.
constexpr std::string_view kBuiltinPrepareMaintenanceOnline =
    kJoinedText<kBuiltinOnlineHead, kBuiltinArchPackage, kBuiltinOnlineDownload>;

constexpr std::string_view kBuiltinOfflineHead =
    R"SH(set -e; installer_dir={{.RemoteInstallerDir}}; )SH";
// The order of the checks decides which message appears. For a directory that does not exist
// `find` prints nothing, so without the first check it would be reported as empty, and an empty
// directory would in turn be reported as a missing package. The last check ends without a
// separator because it closes the script.
constexpr std::string_view kBuiltinOfflineChecks =
    R"SH(if [ ! -d "$installer_dir" ]; then echo "ERROR: installer directory does not exist on maintenance node: $installer_dir" >&2; exit 2; fi; if [ -z "$(find "$installer_dir" -mindepth 1 -maxdepth 1 -print -quit)" ]; then echo "ERROR: installer directory is empty on maintenance node: $installer_dir" >&2; exit 2; fi; if [ ! -f "$package" ]; then echo "ERROR: missing kube resources package for offline mode: $package" >&2; exit 2; fi)SH";
// Inspects the node without writing to it, so it can be repeated freely. The architecture step
// stays in the middle: it needs installer_dir from the head and supplies the package path to the
// checks.
constexpr std::string_view kBuiltinPrepareMaintenanceOffline =
    kJoinedText<kBuiltinOfflineHead, kBuiltinArchPackage, kBuiltinOfflineChecks>;

// ---- SSH tests ----

constexpr std::string_view kTestMaintenanceSSHText =
    kJoinedText<kSetE, kMaintenanceConnected, kNewline, kFactLines>;
// Differs from the maintenance test only in its first line, which tells a reader of the output
// which of the two logins was reached. That line is printed before the facts, so it shows up even
// if a later command fails.
constexpr std::string_view kTestNodeSSHText =
    kJoinedText<kSetE, kNodeConnected, kNewline, kFactLines>;

constexpr std::string_view kSetESeparated = "set -e; ";
// Renders as `set -e; echo "maintenance ssh connected"; echo "user=$(whoami)"` followed by the
// other two facts. It prints the same lines in the same order as the seeded text, so output from
// either form can be read the same way.
constexpr std::string_view kBuiltinTestMaintenanceSSH =
    kJoinedText<kSetESeparated, kMaintenanceConnected, kSeparator, kFactCommands>;
constexpr std::string_view kBuiltinTestNodeSSH =
    kJoinedText<kSetESeparated, kNodeConnected, kSeparator, kFactCommands>;

// ---- node environment probe ----

constexpr std::string_view kProbeHead = R"SH(set +e
# Parsed whole before it runs, with standard input closed, so that no command
# of the probe can read the rest of the script when it arrives through stdin.
{
have() {
  command -v "$1" >/dev/null 2>&1
}
)SH";
// These rely on to_int and json_string, joined in ahead of them. Disk sizes round down, so 1.9 GiB
// counts as 1. Memory rounds up because MemTotal lies somewhat below the fitted amount: 16000000
// KiB is about 15.26 GiB and gives 16. unit_exists falls back to looking for unit files, which
// also works without systemctl. path_disk_json climbs to the nearest existing parent, so an absent
// /var/lib/kubelet is described by the filesystem that would hold it, and prints `null` when df
// gives no row.
constexpr std::string_view kProbeHelpers = R"SH(bytes_to_gb() {
  printf '%s' "$(($(to_int "$1") / 1073741824))"
}
kib_to_gb_ceil() {
  printf '%s' "$((($(to_int "$1") + 1048575) / 1048576))"
}
trim() {
  local s=$1
  s=${s#"${s%%[![:space:]]*}"}
  s=${s%"${s##*[![:space:]]}"}
  printf '%s' "$s"
}
join_lines() {
  awk 'BEGIN { ORS = "" } NF { if (n++) print ","; print }'
}
unit_exists() {
  local unit="$1.service" dir
  if have systemctl; then
    systemctl cat "$unit" >/dev/null 2>&1 && return 0
    systemctl list-unit-files "$unit" --no-legend 2>/dev/null | grep -qF "$unit" && return 0
  fi
  for dir in /etc/systemd/system /usr/lib/systemd/system /lib/systemd/system; do
    [ -e "$dir/$unit" ] && return 0
  done
  return 1
}
any_program() {
  local name
  for name in "$@"; do
    have "$name" && return 0
  done
  return 1
}
any_unit() {
  local name
  for name in "$@"; do
    unit_exists "$name" && return 0
  done
  return 1
}
path_disk_json() {
  local path=$1 line fs type total used avail pct mount
  while [ ! -e "$path" ] && [ "$path" != "/" ]; do
    path=$(dirname "$path")
  done
  line=$(df -PT -B1 "$path" 2>/dev/null | awk 'NR == 2')
  if [ -z "$line" ]; then
    printf 'null'
    return
  fi
  read -r fs type total used avail pct mount <<<"$line"
  printf '{"filesystem":%s,"type":%s,"block_type":"mount","device":%s,"mount_point":%s,"total_gb":%s,"free_gb":%s,"formatted":true,"mountable":false}' \
    "$(json_string "$fs")" "$(json_string "$type")" "$(json_string "$fs")" "$(json_string "$mount")" \
    "$(bytes_to_gb "$total")" "$(bytes_to_gb "$avail")"
}
)SH";
// An unmounted device reports its whole size as free. It counts as mountable if it is a partition,
// or a disk for which lsblk lists at most one line: an empty `sdb` lists itself and qualifies,
// while `sda` with `sda1` lists two and does not. Accelerator detection takes the first tool
// found, and the lspci fallback leaves driver_installed false because it only proves the card is
// there. `%.0f` keeps the summed free bytes as plain digits for the shell arithmetic. Of the
// closing printf calls only the last writes a line break, which makes the report one line.
constexpr std::string_view kProbeReport = R"SH(block_disks_json() {
  local row name kname btype fstype mount size device free formatted mountable children sep=""
  while IFS= read -r row; do
    [ -n "$row" ] || continue
    name=$(lsblk_field NAME "$row")
    kname=$(lsblk_field KNAME "$row")
    btype=$(lsblk_field TYPE "$row")
    fstype=$(lsblk_field FSTYPE "$row")
    mount=$(lsblk_field MOUNTPOINT "$row")
    size=$(lsblk_field SIZE "$row")
    case "$btype" in loop | rom) continue ;; esac
    [ -n "$kname" ] || kname=$name
    device="/dev/$kname"
    if [ -n "$mount" ]; then
      free=$(df -B1 -P "$mount" 2>/dev/null | awk 'NR == 2 { print $4 }')
      free=$(bytes_to_gb "$free")
    else
      free=$(bytes_to_gb "$size")
    fi
    formatted=false
    [ -n "$fstype" ] && formatted=true
    mountable=false
    if [ -z "$mount" ]; then
      if [ "$btype" = part ]; then
        mountable=true
      elif [ "$btype" = disk ]; then
        children=$(lsblk -nr -o NAME "$device" 2>/dev/null | wc -l)
        [ "$(to_int "$(trim "$children")")" -le 1 ] && mountable=true
      fi
    fi
    printf '%s{"filesystem":%s,"type":%s,"block_type":%s,"device":%s,"mount_point":%s,"total_gb":%s,"free_gb":%s,"formatted":%s,"mountable":%s}' \
      "$sep" "$(json_string "$device")" "$(json_string "$fstype")" "$(json_string "$btype")" \
      "$(json_string "$device")" "$(json_string "$mount")" "$(bytes_to_gb "$size")" "$free" \
      "$formatted" "$mountable"
    sep=","
  done < <(lsblk -b -P -o NAME,KNAME,TYPE,FSTYPE,MOUNTPOINT,SIZE 2>/dev/null)
}
mounted_disks_json() {
  local fs type total used avail pct mount sep=""
  while read -r fs type total used avail pct mount; do
    [ -n "$fs" ] || continue
    printf '%s{"filesystem":%s,"type":%s,"mount_point":%s,"total_gb":%s,"free_gb":%s,"formatted":true,"mountable":false}' \
      "$sep" "$(json_string "$fs")" "$(json_string "$type")" "$(json_string "$mount")" \
      "$(bytes_to_gb "$total")" "$(bytes_to_gb "$avail")"
    sep=","
  done < <(df -PT -B1 -x tmpfs -x devtmpfs 2>/dev/null | awk 'NR > 1')
}

arch_raw=$(uname -m 2>/dev/null)
case "$arch_raw" in
  aarch64 | arm64 | armv8 | armv8l | arm64le) arch=arm64 ;;
  x86_64 | amd64 | x64) arch=x86_64 ;;
  *) arch=$arch_raw ;;
esac

cpu_cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null)
case "$cpu_cores" in '' | *[!0-9]*) cpu_cores=$(nproc 2>/dev/null) ;; esac
cpu_cores=$(to_int "$cpu_cores")

memory_gb=$(kib_to_gb_ceil "$(awk '$1 == "MemTotal:" { print $2; exit }' /proc/meminfo 2>/dev/null)")
disk_free_gb=$(bytes_to_gb "$(df -B1 -P -x tmpfs -x devtmpfs 2>/dev/null | awk 'NR > 1 { sum += $4 } END { printf "%.0f", sum }')")
root_disk=$(path_disk_json /root)
kubelet_disk=$(path_disk_json /var/lib/kubelet)

os_field() {
  local value
  value=$(sed -n "s/^$1=//p" /etc/os-release 2>/dev/null | head -n 1)
  value=${value#\"}
  value=${value%\"}
  value=${value#\'}
  value=${value%\'}
  printf '%s' "$value"
}
os_id=""
os_version=""
os_pretty=""
if [ -r /etc/os-release ]; then
  os_id=$(os_field ID)
  os_version=$(os_field VERSION_ID)
  os_pretty=$(os_field PRETTY_NAME)
fi
os_major=${os_version%%.*}
os_family=$os_id
[ "$os_id" = openEuler ] && os_family=openeuler

firewalld_active=false
if have systemctl && systemctl is-active --quiet firewalld 2>/dev/null; then
  firewalld_active=true
fi

kubernetes_installed=false
if any_program kubelet kubeadm kubectl ||
  any_unit kubelet kube-apiserver kube-controller-manager kube-scheduler kube-proxy etcd; then
  kubernetes_installed=true
fi
docker_installed=false
if any_program docker || any_unit docker; then
  docker_installed=true
fi
containerd_installed=false
if any_program containerd ctr || any_unit containerd cri-docker; then
  containerd_installed=true
fi

acc_brand=""
acc_model=""
acc_memory=""
acc_driver_installed=false
acc_driver_version=""
if have nvidia-smi; then
  acc_brand=NVIDIA
  acc_driver_installed=true
  line=$(nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits 2>/dev/null | head -n 1)
  if [ -n "$line" ]; then
    acc_model=$(trim "${line%%,*}")
    case "$line" in *,*) acc_memory=$(trim "${line#*,}") ;; esac
    [ -n "$acc_memory" ] && acc_memory="${acc_memory}MB"
  fi
  acc_driver_version=$(trim "$(nvidia-smi --query-gpu=driver_version --format=csv,noheader 2>/dev/null | head -n 1)")
elif have npu-smi; then
  acc_brand=Ascend
  acc_driver_installed=true
  npu_info=$(npu-smi info 2>/dev/null)
  acc_model=$(trim "$(printf '%s\n' "$npu_info" | awk -F: '$1 ~ /Name|Product/ && NF > 1 { print $2; exit }')")
  acc_driver_version=$(trim "$(printf '%s\n' "$npu_info" | awk -F: '$1 ~ /Driver/ && NF > 1 { print $2; exit }')")
elif have lspci; then
  line=$(lspci 2>/dev/null | grep -iE 'NVIDIA|Ascend|Inflame|Enflame|Biren|Hygon' | head -n 1)
  if [ -n "$line" ]; then
    case "$line" in
      *NVIDIA*) acc_brand=NVIDIA ;;
      *Ascend*) acc_brand=Ascend ;;
      *Inflame* | *Enflame*) acc_brand=Inflame ;;
      *Biren*) acc_brand=Biren ;;
      *Hygon*) acc_brand=Hygon ;;
    esac
    [ -n "$acc_brand" ] && acc_model=$line
  fi
fi
acc_found=false
if [ -n "$acc_brand" ]; then
  acc_found=true
else
  acc_model=""
  acc_memory=""
  acc_driver_version=""
  acc_driver_installed=false
fi

rdma_found=false
rdma_type=""
rdma_driver_installed=false
if [ -d /sys/class/infiniband ] && [ -n "$(ls -A /sys/class/infiniband 2>/dev/null)" ]; then
  rdma_found=true
  rdma_type=$(ls -1 /sys/class/infiniband 2>/dev/null | join_lines)
  rdma_driver_installed=true
elif have ibv_devinfo; then
  rdma_found=true
  rdma_type=$(ibv_devinfo 2>/dev/null | awk '$1 == "hca_id:" { print $2 }' | join_lines)
  rdma_driver_installed=true
elif have lspci; then
  line=$(lspci 2>/dev/null | grep -iE 'Infiniband|RDMA|RoCE' | head -n 1)
  if [ -n "$line" ]; then
    rdma_found=true
    rdma_type=$line
  fi
fi

if have lsblk; then
  disks=$(block_disks_json)
else
  disks=$(mounted_disks_json)
fi

printf '{"arch":%s,"arch_raw":%s,"cpu_cores":%s,"memory_gb":%s,"disk_free_gb":%s,"root_disk":%s,"firewalld_active":%s,' \
  "$(json_string "$arch")" "$(json_string "$arch_raw")" "$cpu_cores" "$memory_gb" "$disk_free_gb" \
  "$root_disk" "$firewalld_active"
printf '"os":{"id":%s,"version":%s,"major":%s,"family":%s,"pretty":%s},' \
  "$(json_string "$os_id")" "$(json_string "$os_version")" "$(json_string "$os_major")" \
  "$(json_string "$os_family")" "$(json_string "$os_pretty")"
printf '"software":[{"name":"kubernetes","installed":%s},{"name":"docker","installed":%s},{"name":"containerd","installed":%s}],' \
  "$kubernetes_installed" "$docker_installed" "$containerd_installed"
printf '"accelerator":{"found":%s,"brand":%s,"model":%s,"memory":%s,"driver_installed":%s,"driver_version":%s},' \
  "$acc_found" "$(json_string "$acc_brand")" "$(json_string "$acc_model")" "$(json_string "$acc_memory")" \
  "$acc_driver_installed" "$(json_string "$acc_driver_version")"
printf '"rdma":{"found":%s,"type":%s,"driver_installed":%s,"driver_version":""},' \
  "$rdma_found" "$(json_string "$rdma_type")" "$rdma_driver_installed"
printf '"kubelet_disk":%s,"disks":[%s]}\n' "$kubelet_disk" "$disks"
} </dev/null)SH";
// kProbeHead opens the brace group that the last line of kProbeReport closes, so these two must
// stay first and last. The helpers in between have to be defined before the report part calls
// them. `set +e` from the head covers the whole group: a missing tool leaves its value empty, or
// on its default, and the probe carries on to print the report.
constexpr std::string_view kNodeEnvironmentProbeText =
    kJoinedText<kProbeHead, shell_block::kJSONHelpers, kNewline, kProbeHelpers,
                shell_block::kLsblkField, kNewline, kProbeReport>;

// ---- passwordless SSH toward the nodes ----

constexpr std::string_view kPrepareNodePasswordlessSSHText = R"SH(set -e
target_user={{.TargetSSHUser}}
target_port={{.TargetSSHPort}}
key_path={{.BootstrapPrivateKey}}
TARSEN_TARGET_SSH_PASSWORD={{.TargetSSHPassword}}
export TARSEN_TARGET_SSH_PASSWORD
if ! command -v ssh >/dev/null 2>&1; then
  echo "ERROR: ssh client is required on maintenance node." >&2
  exit 127
fi
if ! command -v ssh-keygen >/dev/null 2>&1; then
  echo "ERROR: ssh-keygen is required on maintenance node." >&2
  exit 127
fi
key_dir=$(dirname "$key_path")
mkdir -p "$key_dir"
chmod 700 "$key_dir"
if [ ! -f "$key_path" ]; then
  ssh-keygen -t rsa -b 2048 -N '' -f "$key_path" >/dev/null
fi
if [ ! -f "$key_path.pub" ]; then
  ssh-keygen -y -f "$key_path" >"$key_path.pub"
fi
chmod 600 "$key_path"
chmod 644 "$key_path.pub"
public_key=$(head -n 1 "$key_path.pub")
askpass=$(mktemp "${TMPDIR:-/tmp}/tarsen-target-ssh-askpass.XXXXXX")
cleanup() {
  rm -f "$askpass"
}
trap cleanup EXIT
cat >"$askpass" <<'TARSEN_ASKPASS'
#!/bin/sh
printf '%s\n' "$TARSEN_TARGET_SSH_PASSWORD"
TARSEN_ASKPASS
chmod 700 "$askpass"
key_login() {
  ssh -o StrictHostKeyChecking=accept-new -o ConnectTimeout=15 -o NumberOfPasswordPrompts=1 \
    -o BatchMode=yes -i "$key_path" -p "$target_port" "$target_user@$1" "$2"
}
password_login() {
  if command -v setsid >/dev/null 2>&1; then
    SSH_ASKPASS="$askpass" SSH_ASKPASS_REQUIRE=force DISPLAY="${DISPLAY:-tarsen}" setsid \
      ssh -o StrictHostKeyChecking=accept-new -o ConnectTimeout=15 -o NumberOfPasswordPrompts=1 \
      -o BatchMode=no -o PreferredAuthentications=password,keyboard-interactive,publickey \
      -p "$target_port" "$target_user@$1" "$2"
  else
    SSH_ASKPASS="$askpass" SSH_ASKPASS_REQUIRE=force DISPLAY="${DISPLAY:-tarsen}" \
      ssh -o StrictHostKeyChecking=accept-new -o ConnectTimeout=15 -o NumberOfPasswordPrompts=1 \
      -o BatchMode=no -o PreferredAuthentications=password,keyboard-interactive,publickey \
      -p "$target_port" "$target_user@$1" "$2"
  fi
}
append_key='umask 077; mkdir -p ~/.ssh; touch ~/.ssh/authorized_keys; IFS= read -r key; if ! grep -qxF "$key" ~/.ssh/authorized_keys; then if [ -s ~/.ssh/authorized_keys ] && [ -n "$(tail -c 1 ~/.ssh/authorized_keys)" ]; then echo >>~/.ssh/authorized_keys; fi; printf "%s\n" "$key" >>~/.ssh/authorized_keys; fi; chmod 600 ~/.ssh/authorized_keys'
for host in {{.TargetSSHHosts}}; do
  [ -n "$host" ] || continue
  echo "configuring passwordless ssh to $target_user@$host:$target_port"
  if key_login "$host" true </dev/null >/dev/null 2>&1; then
    echo "passwordless ssh already works for $host"
    continue
  fi
  if [ -z "$TARSEN_TARGET_SSH_PASSWORD" ]; then
    echo "ERROR: target SSH password is required to bootstrap passwordless ssh for $host" >&2
    exit 2
  fi
  printf '%s\n' "$public_key" | password_login "$host" "$append_key"
  key_login "$host" true </dev/null
done)SH";

// ---- the installer tool ----

constexpr std::string_view kEnterFellwickDir = "set -e\ncd {{.FellwickDir}}\n";
// `pwd` records in the output which directory the tool runs from. The assignments stand before the
// command on the same line, so they reach this one brandle process and do not stay set in the
// script.
constexpr std::string_view kInstallCommand =
    "pwd\n{{.EnvAssignments}} ./brandle install {{.BrandleArgs}}";
constexpr std::string_view kAddCommand = "{{.EnvAssignments}} ./brandle add {{.BrandleArgs}}";
// Here the inserted list starts with the program itself, unlike the install and add forms, which
// name `./brandle` and its subcommand and insert only the arguments. A relative program name still
// works because kEnterFellwickDir has changed directory first.
constexpr std::string_view kWholeCommand = "{{.EnvAssignments}} {{.BrandleCommand}}";
// If the `cd` fails, `set -e` ends the script, so `./brandle` is not looked up in whatever
// directory the login started in.
constexpr std::string_view kInstallClusterBrandleText =
    kJoinedText<kEnterFellwickDir, kInstallCommand>;
constexpr std::string_view kAddNodesBrandleText = kJoinedText<kEnterFellwickDir, kAddCommand>;
// Delete and destroy run the whole command line the driver built.
constexpr std::string_view kBrandleCommandText = kJoinedText<kEnterFellwickDir, kWholeCommand>;

// A populated /etc/fellwick is left as it is; only a missing or empty one is filled. The source
// directory is tested before `rm -rf`, so a missing source stops the script with the target
// untouched. The removal itself is needed because `cp -a` onto an existing directory would copy
// into it and produce /etc/fellwick/fellwick.
constexpr std::string_view kInitNodesToolDir = R"SH(component_fellwick_dir=/etc/fellwick
test -d "$installer_dir"
if [ ! -d /etc/fellwick ] || [ -z "$(find /etc/fellwick -mindepth 1 -maxdepth 1 -print -quit)" ]; then
  test -d "$installer_dir/fellwick"
  rm -rf /etc/fellwick
  cp -a "$installer_dir/fellwick" /etc/fellwick
fi
)SH";
// Starts with a line break so that `cd` does not join the last line of the block before it. The
// choice is made while rendering, by comparing with the string "true"; every other value selects
// the install branch. The finished script therefore contains just one of the two commands.
constexpr std::string_view kInitNodesChoice = R"SH(
cd /etc/fellwick
{{- if eq .ExistingCluster "true"}}
)SH";
// The leading space separates these words from kDockerExecTTYEnv, which is joined directly in
// front on the same line. The trailing line break is trimmed by the else action that follows.
constexpr std::string_view kNodeEnvAdd = " {{.NodeSSHEnvAssignments}} {{.AddNodesCommand}}\n";
constexpr std::string_view kElse = "{{- else}}\n";
// Has no line break at its end because kEndIfLast brings its own, which is trimmed again when
// rendered.
constexpr std::string_view kNodeEnvInstall =
    " {{.NodeSSHEnvAssignments}} {{.InstallClusterCommand}}";
// Unlike kEndIf nothing follows `}}`, so the rendered script ends right after the command of the
// chosen branch.
constexpr std::string_view kEndIfLast = "\n{{- end}}";
// The tool directory is put in place first because the script later changes into it. The non-root
// setup and the Docker bootstrap both come before the branch, so they apply to add and install
// alike. For an existing cluster the rendering ends with the notice and the add command; otherwise
// it ends with the install command alone.
constexpr std::string_view kInitNodesViaMaintenanceText =
    kJoinedText<kSetE, kInstallerDirAssignment, kInitNodesToolDir, kIfNodeLoginNotRoot,
                kNonRootSetup, kEndIf, shell_block::kDockerBootstrap, kInitNodesChoice,
                shell_block::kExistingClusterNotice, kNewline, kDockerExecTTYEnv, kNodeEnvAdd,
                kElse, kDockerExecTTYEnv, kNodeEnvInstall, kEndIfLast>;

// The target directory is a parameter here, while kInitNodesToolDir fixes it to /etc/fellwick. The
// explicit `||` group prints a reason before exiting with status 1, where a bare `test` under `set
// -e` would stop silently.
constexpr std::string_view kComponentToolDir = R"SH(component_fellwick_dir={{.ComponentFellwickDir}}
test -d "$installer_dir" || { echo "ERROR: installer directory not found: $installer_dir" >&2; exit 1; }
)SH";
// The opening line break closes the block in front. The inserted command brings its own program,
// as the examples show with both `./brandle` and `bash`, so no tool name is written here. The
// example lines are shell comments: they travel with the rendered script but have no effect on it.
constexpr std::string_view kComponentRun = R"SH(
{{.EnvAssignments}} {{.ComponentCommand}}

# Examples:
#   ./brandle activate-osc
#   ./brandle activate-rdma roce
#   ./brandle activate-tools
#   DB_DATA=/data/influxdb ./brandle install-pintor
#   ./brandle activate-monitor --xpu-mode nvidia --db-influx-conn http://10.0.0.10:8086 --db-influx-token TOKEN --server-port 8080
#   MINIO_SIZE=1024 MINIO_PATH=/data/minio ./brandle install-grimhaven
#   ./brandle activate-k8s-monitor
#   bash device-plugin/hami2.4.2/install 4 1
#   ./brandle activate-kdp nvidia
#   KUBE_CONN=https://10.0.0.10:6443 PROXY_PORT=8888 ./brandle activate-jupy-proxy)SH";
// The installer directory is assigned and checked before the copy step, and the environment block
// comes last before the run so that its settings are in force for the component command. The
// condition looks at the maintenance login, since this script runs on that node, whereas node
// initialization tests the node login.
constexpr std::string_view kActivateComponentsBrandleText =
    kJoinedText<kSetE, kInstallerDirAssignment, kComponentToolDir, shell_block::kCopyToolDir,
                kNewline, kIfMaintenanceLoginNotRoot, kNonRootSetup, kEndIf,
                shell_block::kDockerBootstrap, kNewline, shell_block::kComponentEnvironment,
                kComponentRun>;

// The whole script is the inserted command. It must be raw text: quoted as a single word, `ls -l`
// would be looked up as a program of that name. No `set -e` is added, so a command line with
// several parts behaves as it would when typed.
constexpr std::string_view kTerminalCommandProxyText = "{{.CommandRaw}}";

namespace k = script_key;

// Entries are filled by position: key, title, short description in Chinese and in English, longer
// description in Chinese and in English, then the script. Swapping two neighbours still compiles,
// since they are all strings. The size must match the number of entries: a larger one adds blank
// entries at the end without an error, a smaller one fails to compile. Adjacent literals are
// joined as they are, so an English line that continues needs its trailing space. Delete and
// destroy share one script and differ in the command line inserted.
constexpr std::array<SystemScriptText, 14> kTexts = {{
    {k::kUploadInstaller, "Upload installer to maintenance node",
     "将 tarsen-clusterd 本地安装包目录通过 SSH 和 tar 上传到维护节点。",
     "Uploads the local installer directory from tarsen-clusterd to the maintenance node over SSH "
     "and tar.",
     "创建远端安装目录，将本地 installer 内容打包后通过 SSH 管道传输到维护节点，并校验 fellwick "
     "目录存在。非 root 场景会按配置使用 sudo 或 askpass。",
     "Creates the remote installer directory, streams the local installer payload to the "
     "maintenance node, and verifies that the fellwick directory exists. Non-root hosts use sudo "
     "or askpass according to SSH settings.",
     kUploadInstallerText},
    {k::kPrepareMaintenanceOnline, "Prepare maintenance node online resources",
     "在线模式下在维护节点准备 kube-resources 架构包。",
     "Prepares the architecture-specific kube-resources package on the maintenance node in online "
     "mode.",
     "识别维护节点 CPU 架构，创建安装目录；当 kube-resources 包不存在时，通过配置的 "
     "kube_resources_base_url 使用 curl 下载并校验文件存在。",
     "Detects the maintenance-node CPU architecture, creates installer directories, downloads the "
     "kube-resources package from kube_resources_base_url when missing, and verifies the package.",
     kPrepareMaintenanceOnlineText},
    {k::kPrepareMaintenanceOffline, "Prepare maintenance node offline resources",
     "离线模式下校验维护节点安装目录和 kube-resources 架构包。",
     "Validates the maintenance-node installer directory and kube-resources package in offline "
     "mode.",
     "识别维护节点 CPU 架构，确认远端安装目录非空，并检查对应架构的 kube-resources "
     "压缩包已提前放置。",
     "Detects the maintenance-node CPU architecture, checks that the remote installer directory is "
     "populated, and verifies the matching kube-resources package is already present.",
     kPrepareMaintenanceOfflineText},
    {k::kTestMaintenanceSSH, "Test maintenance SSH",
     "验证 tarsen-clusterd 到维护节点的 SSH 连通性。",
     "Verifies SSH connectivity from tarsen-clusterd to the maintenance node.",
     "通过维护节点 SSH 执行基础探测命令，输出当前用户、CPU 架构和主机名，用于快速确认凭据、端口和 "
     "sudo 配置是否可用。",
     "Runs a basic probe through the maintenance-node SSH connection and prints the current user, "
     "CPU architecture, and hostname to validate credentials, port, and sudo behavior.",
     kTestMaintenanceSSHText},
    {k::kTestNodeSSH, "Test target node SSH", "通过维护节点验证目标业务节点的 SSH 连通性。",
     "Verifies SSH connectivity from the maintenance node to a target cluster node.",
     "维护节点作为跳板连接目标节点，执行基础探测命令并输出当前用户、CPU 架构和主机名。",
     "Uses the maintenance node as the jump host to connect to a target node and print the current "
     "user, CPU architecture, and hostname.",
     kTestNodeSSHText},
    {k::kNodeEnvironmentProbe, "Node environment probe",
     "采集目标节点初始化前的硬件、系统、软件、加速卡、RDMA 和磁盘环境。",
     "Collects pre-init hardware, OS, software, accelerator, RDMA, and disk information from a "
     "target node.",
     "通过维护节点 SSH 到目标节点执行探测脚本，输出单行 JSON。tarsen-clusterd 会解析该 "
     "JSON，并结合节点检查字典生成环境检查报告和 kubelet 存储规划。",
     "Runs a probe script on the target node through the maintenance node and emits one JSON line. "
     "tarsen-clusterd parses it with the node-check dictionary to build the check report and "
     "kubelet storage plan.",
     kNodeEnvironmentProbeText},
    {k::kPrepareNodePasswordlessSSH, "Prepare node passwordless SSH",
     "在维护节点上自动配置到待初始化节点的 SSH 免密登录。",
     "Configures passwordless SSH from the maintenance node to target nodes before initialization.",
     "在维护节点生成或复用 /root/.ssh/id_rsa，将公钥写入待初始化节点登录用户的 "
     "authorized_keys，并验证免密登录。kubeasz 容器会挂载维护节点 /root/.ssh，因此后续 brandle "
     "install/add 不再需要传入节点密码。",
     "Generates or reuses /root/.ssh/id_rsa on the maintenance node, appends its public key to "
     "each target user's authorized_keys, and verifies passwordless login. Because the kubeasz "
     "container mounts /root/.ssh, later brandle install/add commands do not need node passwords.",
     kPrepareNodePasswordlessSSHText},
    {k::kInstallClusterBrandle, "Install cluster with brandle",
     "调用 fellwick brandle install 初始化集群。",
     "Initializes a cluster by invoking fellwick brandle install.",
     "在 fellwick 目录中设置 FELLWICK_DOCKER_EXEC_TTY 环境变量，传入 "
     "master、etcd、worker、网络、SSH、XPU 与数据目录参数执行集群安装。",
     "Runs brandle install from the fellwick directory with FELLWICK_DOCKER_EXEC_TTY plus master, "
     "etcd, worker, network, SSH, XPU, and data-path options.",
     kInstallClusterBrandleText},
    {k::kAddNodesBrandle, "Add nodes with brandle",
     "调用 fellwick brandle add 向已有集群添加节点。",
     "Adds nodes to an existing cluster by invoking fellwick brandle add.",
     "在维护节点 fellwick 目录中根据角色列表、SSH 配置和 XPU 信息执行节点扩容。",
     "Runs node expansion from the maintenance-node fellwick directory with role lists, SSH "
     "settings, and XPU options.",
     kAddNodesBrandleText},
    {k::kInitNodesViaMaintenance, "Initialize prepared nodes",
     "在维护节点上判断 fellwick 集群状态后初始化已检查通过的节点。",
     "Initializes checked nodes from the maintenance node after detecting fellwick cluster state.",
     "确保 /etc/fellwick 已准备好；已存在集群时执行 add，首个节点初始化时执行 install。",
     "Ensures /etc/fellwick is ready, then runs add for an existing cluster or install for the "
     "first node initialization based on the tarsen-clusterd cluster state.",
     kInitNodesViaMaintenanceText},
    {k::kDeleteNodesBrandle, "Delete nodes with brandle",
     "调用 fellwick brandle del 从集群移除节点。",
     "Removes nodes from a cluster by invoking fellwick brandle del.",
     "根据节点角色构造 master、etcd、worker 参数执行远端删除。强制删除不会执行该脚本，仅更新 "
     "tarsen-clusterd 本地记录。",
     "Builds master, etcd, and worker flags from node roles and runs remote removal. Force delete "
     "skips this script and only updates tarsen-clusterd local records.",
     kBrandleCommandText},
    {k::kDestroyClusterBrandle, "Destroy cluster with brandle",
     "调用 fellwick brandle destroy 销毁集群。",
     "Destroys a cluster by invoking fellwick brandle destroy.",
     "在 fellwick 目录执行 destroy。该操作高风险，前端要求确认文本后才会触发。",
     "Runs destroy from the fellwick directory. This is a high-risk operation and the UI requires "
     "confirmation text before triggering it.",
     kBrandleCommandText},
    {k::kActivateComponentsBrandle, "Activate cluster components",
     "调用 fellwick 组件命令安装或激活集群支撑组件。",
     "Installs or activates support components by invoking fellwick component commands.",
     "在 /etc/fellwick 执行组件激活，覆盖 "
     "device-plugin、HAMi、pintor、monitor、jupyterlab-proxy、tools、k8s-monitor、osc、rdma 和 "
     "grimhaven 等路径。",
     "Runs component activation from /etc/fellwick and covers device-plugin, HAMi, pintor, "
     "monitor, jupyterlab-proxy, tools, k8s-monitor, osc, rdma, grimhaven, and related options.",
     kActivateComponentsBrandleText},
    {k::kTerminalCommandProxy, "Remote terminal command proxy",
     "通过维护节点或直接 SSH 执行 Web Terminal 命令。",
     "Executes Web Terminal commands through the maintenance node or direct SSH.",
     "当目标是维护节点时直接执行命令；当目标是普通节点时维护节点会再发起到目标节点的 "
     "SSH。交互终端使用 ssh -tt，单次命令使用 bash -lc。",
     "Executes directly on the maintenance node when selected; otherwise the maintenance node "
     "opens a second SSH connection to the target node. Interactive sessions use ssh -tt and "
     "one-shot commands use bash -lc.",
     kTerminalCommandProxyText},
}};

}  // namespace

// The span covers the table in its written order and stays valid for the whole run of the program,
// because the table has static storage.
std::span<const SystemScriptText> SystemScriptTexts() { return kTexts; }

// Scans the table from the start and returns the first exact match, so a duplicated key would hide
// the later entry. The pointer refers into the table itself: callers must not free it and may keep
// it.
const SystemScriptText* FindSystemScriptText(std::string_view key) {
  for (const SystemScriptText& text : kTexts) {
    // The loop variable is a reference, so this is the address of the table entry. With a copy in
    // the loop the pointer would dangle as soon as the function returned.
    if (text.key == key) return &text;
  }
  // An unknown key is an ordinary result and not an error, so callers have to test for null before
  // reading the entry.
  return nullptr;
}

// Answers for seven of the keys. The result is still a template where the text holds actions, so
// it needs the same rendering as a seeded script before it can run.
std::string_view builtinSystemScript(std::string_view key) {
  if (key == k::kUploadInstaller) return kBuiltinUploadInstaller;
  if (key == k::kPrepareMaintenanceOnline) return kBuiltinPrepareMaintenanceOnline;
  if (key == k::kPrepareMaintenanceOffline) return kBuiltinPrepareMaintenanceOffline;
  if (key == k::kTestMaintenanceSSH) return kBuiltinTestMaintenanceSSH;
  if (key == k::kTestNodeSSH) return kBuiltinTestNodeSSH;
  // The probe and the bootstrap have no shorter form: their seeded texts are
  // the driver's own.
  if (key == k::kNodeEnvironmentProbe) return kNodeEnvironmentProbeText;
  // Returns the very text stored in the table, so an edit to the bootstrap changes both forms at
  // once.
  if (key == k::kPrepareNodePasswordlessSSH) return kPrepareNodePasswordlessSSHText;
  // Reached for unknown keys and also for valid ones that have only a table entry, such as the
  // brandle commands. An empty view therefore does not prove that the key is wrong;
  // FindSystemScriptText can tell the two cases apart.
  return {};
}

// Turns plain text into template source that renders back to the same text. Each `{{` becomes an
// action that prints a string constant, so `a{{b` is written as `a{{"{{"}}b`. A `}}` outside an
// action is ordinary text to the template and is copied unchanged.
std::string templateLiteral(std::string_view text) {
  std::string out;
  // The input size is a lower bound: text without a brace pair fits exactly, while each replaced
  // pair grows from two characters to eight and may cause a reallocation.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bounds test comes before the look at the next character, so a single brace at the very
    // end is copied as it is. Pairs are taken from the left: `{{{` becomes one action followed by
    // a lone brace, which keeps a stray brace from landing directly in front of an action's
    // opening.
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      out += "{{\"{{\"}}";
      // Steps onto the second brace, and the loop's own increment then moves past it. Without this
      // the second brace would be examined again and either copied a second time or paired with a
      // following one.
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace tarsen::fellwick
