// The node operations reached through the maintenance node: environment
// probe, SSH test, container-environment cleanup and storage repair, and the
// one-shot and interactive terminal steps.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "fellwick/joined_text.hpp"
#include "fellwick/remote_guard.hpp"
#include "fellwick/scripts.hpp"
#include "fellwick/shell_blocks.hpp"
#include "fellwick/steps.hpp"
#include "fellwick/system_scripts.hpp"
#include "platform/strings.hpp"

namespace tarsen::fellwick {
namespace {

// JSON reported when a node's probe fails. It goes through fmt, so each literal brace is doubled
// and the single {} takes the status. nodeProbeInvocation also turns the result into a printf
// format for the node's shell, so a percent sign or backslash added to this text would be
// interpreted there.
constexpr std::string_view kProbeFallbackFormat =
    R"({{"probe_error":"node environment probe exited with status {}","arch":"","arch_raw":"","cpu_cores":0,"memory_gb":0,"disk_free_gb":0,"root_disk":null,"firewalld_active":false,"os":{{"id":"","version":"","major":"","family":"","pretty":""}},"software":[],"accelerator":{{"found":false,"brand":"","model":"","memory":"","driver_installed":false,"driver_version":""}},"rdma":{{"found":false,"type":"","driver_installed":false,"driver_version":""}},"kubelet_disk":null,"disks":[]}})";

// Most commands end in "|| true" because a node may lack any of these services, packages or tools.
// The umount calls in remove_tree have no such guard: under set -e a mount that is still busy ends
// the script before rm -rf can descend into it. findmnt's targets are matched against the path
// plus a slash, so /var/lib/docker does not match /var/lib/docker2, and the reverse sort unmounts
// /a/b/c before /a/b. When the path is itself a mount point its contents are deleted first, then
// umount repeats until stacked mounts are gone.
constexpr std::string_view kCleanupScript = R"SH(set -e
echo "WARNING: cleaning Kubernetes, Docker, and containerd from this node."
for service in kubelet docker containerd cri-docker kube-apiserver kube-controller-manager kube-scheduler kube-proxy etcd firewalld; do
  systemctl stop "$service" >/dev/null 2>&1 || true
  systemctl disable "$service" >/dev/null 2>&1 || true
  systemctl reset-failed "$service" >/dev/null 2>&1 || true
done
if command -v kubeadm >/dev/null 2>&1; then
  kubeadm reset -f || true
fi
if command -v docker >/dev/null 2>&1; then
  docker ps -aq 2>/dev/null | xargs -r docker rm -f || true
  docker system prune -af --volumes || true
fi
if command -v crictl >/dev/null 2>&1; then
  crictl ps -aq 2>/dev/null | xargs -r crictl rm -f || true
fi
packages="kubelet kubeadm kubectl kubernetes-cni docker docker-ce docker-ce-cli docker-engine docker.io containerd containerd.io cri-dockerd"
if command -v apt-get >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get purge -y $packages || true
  DEBIAN_FRONTEND=noninteractive apt-get autoremove -y || true
elif command -v dnf >/dev/null 2>&1; then
  dnf remove -y $packages || true
elif command -v yum >/dev/null 2>&1; then
  yum remove -y $packages || true
elif command -v rpm >/dev/null 2>&1; then
  rpm -e --nodeps $packages || true
fi
rm -f /etc/systemd/system/kubelet.service /etc/systemd/system/docker.service /etc/systemd/system/containerd.service /etc/systemd/system/cri-docker.service
for dir in /lib/systemd/system /usr/lib/systemd/system; do
  rm -f "$dir/kubelet.service" "$dir/docker.service" "$dir/containerd.service"
done
systemctl daemon-reload >/dev/null 2>&1 || true
remove_tree() {
  for below in $(findmnt -rn -o TARGET 2>/dev/null | awk -v p="$1/" 'index($0, p) == 1' | sort -r); do
    umount "$below"
  done
  if mountpoint -q "$1" 2>/dev/null; then
    find "$1" -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +
    while mountpoint -q "$1"; do
      umount "$1"
    done
  fi
  rm -rf "$1"
}
for path in /etc/kubernetes /etc/docker /etc/containerd /etc/cni /opt/cni /opt/kube /var/lib/kubelet /var/lib/etcd /var/lib/docker /var/lib/containerd /var/lib/cni /run/kubernetes /run/docker /run/containerd /var/run/docker.sock; do
  remove_tree "$path"
done
for dir in /usr/bin /usr/local/bin; do
  for program in kubelet kubeadm kubectl docker dockerd docker-proxy containerd containerd-shim containerd-shim-runc-v2 ctr crictl runc; do
    rm -f "$dir/$program"
  done
done
echo "Container runtime and Kubernetes environment cleanup completed. Re-run environment check before node init.")SH";

// Devices arrive one per line in TARSEN_STORAGE_DEVICES. The loop reads them
// on descriptor 3 so that no command inside it consumes the list. A device is
// formatted only when nothing on it is mounted and it carries no partition
// table, no partitions and no signature of any kind.
// blkid probes the device itself (-p): its cache may still describe an
// earlier device under the same name. Only its TYPE and PTTYPE answers count:
// on a partition it also reports the parent's entry for it (PART_ENTRY_*),
// which says nothing about what the partition holds.
constexpr std::string_view kStorageRepairHead = R"SH(set -e
usable_mount_dir() {
  if [ ! -e "$1" ]; then
    return 0
  fi
  [ -d "$1" ] && ! mountpoint -q "$1" && [ -z "$(find "$1" -mindepth 1 -maxdepth 1 -print -quit)" ]
}
choose_mount_dir() {
  if usable_mount_dir /data; then
    echo /data
    return 0
  fi
  n=1
  while ! usable_mount_dir "/tarsen_data$n"; do
    n=$((n + 1))
  done
  echo "/tarsen_data$n"
}
add_fstab_line() {
  touch /etc/fstab
  if ! grep -qF -- "$1" /etc/fstab; then
    printf '%s\n' "$2" >>/etc/fstab
  fi
}
# The data disk line takes the place of any line an earlier repair wrote for
# the same mount point or the same file system (a repair whose mount failed
# leaves its line behind), so that the directory has one entry and it names
# this disk. Other lines stay as they are, in their order; the file is
# rewritten in place, since it may be a link or a mount of its own.
put_data_fstab_line() {
  touch /etc/fstab
  kept=$(awk -v dir="$1" -v key="$2" -v line="$3" "
    (\$1 == key) || (\$1 ~ /^UUID=/ && \$2 == dir && \$4 == \"defaults,nofail\" && \$5 == 0 && \$6 == 2 && NF == 6) {
      if (!put) print line
      put = 1
      next
    }
    { print }
    END { if (!put) print line }" /etc/fstab)
  printf "%s\n" "$kept" >/etc/fstab
}
# True when the file system at $2 is the one on device $1 (same device number).
holds_device() {
  at=$(mountpoint -d "$2" 2>/dev/null) || return 1
  [ -n "$at" ] && [ "$at" = "$(mountpoint -x "$1" 2>/dev/null)" ]
}
# An earlier repair bound /var/lib/kubelet (or it is mounted some other way):
# a second bind would stack on it, and a second fstab entry again at boot.
kubelet_bound() {
  mountpoint -q /var/lib/kubelet 2>/dev/null && return 0
  [ -f /etc/fstab ] && awk '$1 !~ /^#/ && $2 == "/var/lib/kubelet" { found = 1 } END { exit !found }' /etc/fstab
}
refuse_unless_blank() {
  if [ "$(lsblk -nr -o NAME "$1" 2>/dev/null | wc -l)" -gt 1 ]; then
    echo "ERROR: $1 has partitions; refusing to format it." >&2
    exit 2
  fi
  probe_rc=0
  found=$(blkid -p -s TYPE -s PTTYPE -o value "$1" 2>/dev/null) || probe_rc=$?
  if { [ "$probe_rc" -ne 0 ] && [ "$probe_rc" -ne 2 ]; } || [ -n "$found" ]; then
    echo "ERROR: $1 carries a partition table or a signature; refusing to format it." >&2
    exit 2
  fi
  if command -v wipefs >/dev/null 2>&1 && [ -n "$(wipefs --noheadings "$1" 2>/dev/null)" ]; then
    echo "ERROR: $1 carries a partition table or a signature; refusing to format it." >&2
    exit 2
  fi
}
if [ -z "$TARSEN_STORAGE_DEVICES" ]; then
  echo "ERROR: no storage device selected." >&2
  exit 2
fi
first=1
while IFS= read -r device <&3; do
  if [ -z "$device" ]; then
    continue
  fi
)SH";
// Body of the device loop. A device that already has a file system keeps it and is mounted with
// that type; mkfs runs when blkid reports no TYPE and refuse_unless_blank lets it pass. The fstab
// line is written before the mount, so a failed or wrong mount puts the saved text back before
// exiting. With an empty /data and two devices, the first gets /data and the kubelet bind; the
// second finds /data mounted and gets /tarsen_data1 if that is usable. An error exits at once and
// leaves devices handled earlier mounted.
constexpr std::string_view kStorageRepairRest = R"SH(
  if [ -n "$(lsblk -nr -o MOUNTPOINT "$device" 2>/dev/null | awk 'NF')" ]; then
    echo "ERROR: $device or its child partition is already mounted." >&2
    exit 2
  fi
  fs_type=$(blkid -p -o value -s TYPE "$device" 2>/dev/null || true)
  if [ -z "$fs_type" ]; then
    refuse_unless_blank "$device"
    echo "Formatting $device as ext4"
    mkfs.ext4 -F "$device" </dev/null
    fs_type=ext4
  fi
  uuid=$(blkid -p -o value -s UUID "$device" 2>/dev/null || true)
  if [ -z "$uuid" ]; then
    echo "ERROR: unable to read UUID for $device" >&2
    exit 2
  fi
  mount_dir=$(choose_mount_dir)
  mkdir -p "$mount_dir"
  fstab_before=$(cat /etc/fstab 2>/dev/null || true)
  put_data_fstab_line "$mount_dir" "UUID=$uuid" "UUID=$uuid $mount_dir $fs_type defaults,nofail 0 2"
  # By the device itself: the fstab entry of the directory may still name
  # another disk, and a nofail entry mounts nothing without a word.
  mount_rc=0
  mount "$device" "$mount_dir" || mount_rc=$?
  if [ "$mount_rc" -ne 0 ] || ! holds_device "$device" "$mount_dir"; then
    if [ -n "$fstab_before" ]; then printf "%s\n" "$fstab_before" >/etc/fstab; else : >/etc/fstab; fi
    if [ "$mount_rc" -ne 0 ]; then
      echo "ERROR: unable to mount $device to $mount_dir (mount exited with status $mount_rc)." >&2
      exit "$mount_rc"
    fi
    echo "ERROR: $device is not mounted to $mount_dir after mounting it." >&2
    exit 2
  fi
  if [ "$first" = 1 ] && kubelet_bound; then
    mkdir -p /var/lib/kubelet
    echo "Mounted $device to $mount_dir; /var/lib/kubelet is already bound by /etc/fstab or mounted"
    first=0
  elif [ "$first" = 1 ]; then
    mkdir -p "$mount_dir/lib/kubelet" /var/lib/kubelet
    add_fstab_line "$mount_dir/lib/kubelet /var/lib/kubelet " "$mount_dir/lib/kubelet /var/lib/kubelet none bind 0 0"
    if ! mountpoint -q /var/lib/kubelet; then
      mount --bind "$mount_dir/lib/kubelet" /var/lib/kubelet
    fi
    echo "Mounted $device to $mount_dir and bind-mounted $mount_dir/lib/kubelet to /var/lib/kubelet"
    first=0
  else
    echo "Mounted $device to $mount_dir"
  fi
done 3<<TARSEN_DEVICE_LIST
$TARSEN_STORAGE_DEVICES
TARSEN_DEVICE_LIST
mount -a
echo "Storage repair completed. Re-run environment check before node init.")SH";
// The order of the pieces matters: the head ends inside the while loop, just after empty lines are
// skipped, and the last piece holds the matching done. The selected-device check therefore runs
// once per device, with $device set, before anything is formatted or mounted.
constexpr std::string_view kStorageRepairScript =
    kJoinedText<kStorageRepairHead, shell_block::kSelectedDeviceCheck, kStorageRepairRest>;

// Builds a step from a plain argument list for the terminal steps when there is no maintenance
// host. The display text is passed separately because args holds unquoted arguments; other fields
// keep their defaults, so a caller with input sets it afterwards.
Step localBashStep(std::string name, std::vector<std::string> args, std::string redacted) {
  Step st;
  st.name = std::move(name);
  st.args = std::move(args);
  st.redacted = std::move(redacted);
  return st;
}

}  // namespace

// Gives the same JSON that the node's shell prints, for a status known on this side. Status 7
// yields a probe_error ending in "exited with status 7", with the doubled braces reduced to single
// ones and no newline at the end.
std::string nodeProbeFallbackLine(int status) {
  return fmt::format(fmt::runtime(kProbeFallbackFormat), status);
}

// Wraps the probe so that its failure arrives as data, not as an exit status. The "||
// tarsen_probe_rc=$?" keeps the status, the fallback JSON is printed when it is not 0, and the
// script then exits 0. Whatever the probe printed before failing stays ahead of the fallback. The
// quoted here-document delimiter leaves the probe's $ signs for the inner bash, and the probe must
// hold no line equal to that delimiter.
std::string nodeProbeInvocation(std::string_view probe) {
  // Putting "%d" where the status belongs makes the JSON a printf format, since the status is
  // known only on the node. If the probe exits with 3, printf replaces %d and the message ends in
  // "status 3".
  const std::string fallback = fmt::format(fmt::runtime(kProbeFallbackFormat), "%d");
  // The variable starts at 0 because it is assigned again only on failure; without this the
  // numeric test below would see an empty string after a good probe.
  return "tarsen_probe_rc=0\n"
         "bash -s <<'TARSEN_NODE_PROBE' || tarsen_probe_rc=$?\n" +
         std::string(probe) +
         "\nTARSEN_NODE_PROBE\n"
         "if [ \"$tarsen_probe_rc\" -ne 0 ]; then\n"
         "  printf " +
         shellQuote(fallback + "\n") +
         " \"$tarsen_probe_rc\"\n"
         "fi\n"
         "exit 0";
}

std::string_view nodeCleanupScript() { return kCleanupScript; }
// Run without TARSEN_STORAGE_DEVICES, this script exits with 2 before touching a device;
// RepairNodeStorage sets the variable in front of it.
std::string_view nodeStorageRepairScript() { return kStorageRepairScript; }

// Returns one step per target whose IP is not blank, in the order given, so the result can be
// shorter than targets and positions need not match. Each step feeds the wrapped probe through a
// pipe to a "bash -s" on the node.
std::vector<Step> Client::CheckNodes(const std::vector<NodeTarget>& targets) const {
  std::vector<Step> steps;
  if (!hasMaintenanceHost()) return steps;
  for (const NodeTarget& t : targets) {
    // The trimmed IP serves this test and the SSH destination. The script data, step name and
    // capture key keep t.ip as given, so looking up a result needs the same spelling, spaces
    // included.
    if (TrimASCIISpace(t.ip).empty()) continue;
    ScriptData data;
    data[std::string(data_key::kTargetIP)] = t.ip;
    std::string probe =
        renderSystemScript(script_key::kNodeEnvironmentProbe,
                           builtinSystemScript(script_key::kNodeEnvironmentProbe), data);
    // The remote "bash -s" reads its script from standard input, which is also where the hop's
    // input lines travel. Those lines must come first, or they would be taken as part of the
    // script.
    SecretCommand hop = targetSSHInvocation(t.ssh, TrimASCIISpace(t.ip), "bash -s");
    // The hop's own input lines go first into the pipe, then the probe.
    std::string text = hop.input.empty()
                           ? "cat <<'TARSEN_TARGET_STDIN' | " + hop.command + "\n" +
                                 nodeProbeInvocation(probe) + "\nTARSEN_TARGET_STDIN"
                           : "{ " + passSecretLines(hop.input.size()) +
                                 "cat <<'TARSEN_TARGET_STDIN'\n" + nodeProbeInvocation(probe) +
                                 "\nTARSEN_TARGET_STDIN\n} | " + hop.command;
    // hop.input becomes the step's own input, and passSecretLines forwards as many lines as it
    // holds into the pipe; the two counts must agree.
    Step st = remoteStep("Check node " + t.ip, SecretCommand{"set -e; " + text, {}, hop.input});
    // Two targets with the same IP produce two steps that share this key, since duplicates are not
    // removed here.
    st.capture_key = std::string(kNodeCheckCapturePrefix) + t.ip;
    st.capture_limit = kNodeProbeCaptureLimit;
    // Masking comes after the command text is complete and before the step is moved into the list.
    maskStepSecrets(st, hop.secrets);
    steps.push_back(std::move(st));
  }
  return steps;
}

// Skips blank targets as CheckNodes does, but sets no capture: nodeHopStep carries the rendered
// script and no output is kept under a key.
std::vector<Step> Client::TestNodes(const std::vector<NodeTarget>& targets) const {
  std::vector<Step> steps;
  if (!hasMaintenanceHost()) return steps;
  for (const NodeTarget& t : targets) {
    if (TrimASCIISpace(t.ip).empty()) continue;
    ScriptData data;
    data[std::string(data_key::kTargetIP)] = t.ip;
    std::string script = renderSystemScript(script_key::kTestNodeSSH,
                                            builtinSystemScript(script_key::kTestNodeSSH), data);
    steps.push_back(
        nodeHopStep("Test node SSH " + t.ip, t.ssh, TrimASCIISpace(t.ip), script, false));
  }
  return steps;
}

// Gives one step, or none when there is no maintenance host or the IP is blank. The script needs
// no variables, so it is passed as it is, without the here-document that RepairNodeStorage uses.
std::vector<Step> Client::CleanupNodeContainerEnvironment(const NodeTarget& target) const {
  if (!hasMaintenanceHost() || TrimASCIISpace(target.ip).empty()) return {};
  return {nodeHopStep("Clean container environment " + target.ip, target.ssh,
                      TrimASCIISpace(target.ip), kCleanupScript, true)};
}

// Gives at most one step covering all devices. Their order matters: the first one mounted also
// receives the /var/lib/kubelet bind.
std::vector<Step> Client::RepairNodeStorage(const NodeTarget& target,
                                            const NodeStorageRepairOptions& options) const {
  if (!hasMaintenanceHost() || TrimASCIISpace(target.ip).empty()) return {};
  const std::vector<std::string> devices = cleanList(options.devices);
  // Without devices no step is made, instead of one that would reach the node and exit with 2.
  if (devices.empty()) return {};
  std::string list;
  for (const std::string& d : devices) {
    // The newline goes between entries, so two devices become "/dev/sdb\n/dev/sdc", which the
    // script's loop reads line by line.
    if (!list.empty()) list += '\n';
    list += d;
  }
  // The assignment in front of bash sets the variable for that one process, and quoting keeps its
  // newlines. This bash reads the script itself from standard input, so a command in it that reads
  // input would swallow the lines that follow; that is why mkfs.ext4 gets /dev/null.
  const std::string command = "TARSEN_STORAGE_DEVICES=" + shellQuote(list) +
                              " bash -s <<'TARSEN_STORAGE_REPAIR'\n" +
                              std::string(kStorageRepairScript) + "\nTARSEN_STORAGE_REPAIR";
  return {nodeHopStep("Repair node storage " + target.ip, target.ssh, TrimASCIISpace(target.ip),
                      command, true)};
}

Step Client::TerminalStep(const NodeTarget& target, std::string_view command) const {
  return TerminalStep(target, command, {});
}

// Renders the command once, then picks one of three routes: local bash without a maintenance host,
// the maintenance host itself when it is the target, or a further SSH hop from there. Unlike the
// node operations above, a blank IP is not turned away here.
Step Client::TerminalStep(const NodeTarget& target, std::string_view command,
                          const std::vector<std::string>& input) const {
  namespace k = data_key;
  const std::string ip(TrimASCIISpace(target.ip));
  ScriptData data;
  // Both forms are offered to the template: the quoted one stays a single shell word, the raw one
  // is the text as given. For docker ps these are 'docker ps' and docker ps.
  data[std::string(k::kTargetIP)] = shellQuote(ip);
  data[std::string(k::kTargetIPRaw)] = ip;
  data[std::string(k::kCommand)] = shellQuote(command);
  data[std::string(k::kCommandRaw)] = std::string(command);
  data[std::string(k::kTargetSSHUser)] = sshLoginUser(target.ssh);
  // The typed command is the fallback text; written as a literal so that
  // braces in it (a docker --format template, say) are not read as actions.
  const std::string rendered =
      renderSystemScript(script_key::kTerminalCommandProxy, templateLiteral(command), data);
  const std::string name = "Terminal " + ip;
  if (!hasMaintenanceHost()) {
    // The rendered text is one element of the argument list and needs no quoting there; only the
    // display text quotes it, so that it reads as a single argument.
    Step st = localBashStep(name, {"bash", "-lc", rendered}, "bash -lc " + shellQuote(rendered));
    st.input = secretInput(input);
    return st;
  }
  // This compares text, so a maintenance host configured by name and a target given by IP count as
  // different machines and take the extra hop.
  if (ip == TrimASCIISpace(maintenance->host)) {
    return remoteStep(name, SecretCommand{rendered, {}, input});
  }
  // The caller's input is handed over here and not set on the step afterwards, because the hop can
  // have input lines of its own to carry in the same stream.
  SecretCommand hop = targetSSHInvocation(target.ssh, ip, rendered, input);
  Step st = remoteStep(name, hop);
  maskStepSecrets(st, hop.secrets);
  return st;
}

// Chooses among the same three routes as TerminalStep, but opens an interactive login shell and
// takes no command or input.
Step Client::TerminalSessionStep(const NodeTarget& target) const {
  const std::string ip(TrimASCIISpace(target.ip));
  const std::string name = "Terminal session " + ip;
  if (!hasMaintenanceHost()) return localBashStep(name, {"bash", "-l"}, "bash -l");
  // terminalGuard runs the login shell as a child and waits for it. When the shell ends, or on
  // hang-up or terminate, it ends the processes left in the session, then exits with the shell's
  // status, 129 or 143 respectively.
  if (ip == TrimASCIISpace(maintenance->host)) return remoteTerminalStep(name, terminalGuard());
  return remoteTerminalHopStep(name, target.ssh, ip);
}

}  // namespace tarsen::fellwick
