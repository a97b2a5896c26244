// The image service (a Harbor registry from the installer package's solvane
// directory) on one host: the disk probe, and the four install steps that
// prepare the storage, copy the package, write harbor.yml and run the
// registry's installer.

#include <string>
#include <utility>

#include "fellwick/client.hpp"
#include "fellwick/command.hpp"
#include "fellwick/joined_text.hpp"
#include "fellwick/remote_guard.hpp"
#include "fellwick/shell_blocks.hpp"
#include "fellwick/steps.hpp"
#include "platform/strings.hpp"

namespace tarsen::fellwick {
namespace {

// Builds the scripts and steps that put a registry on one host, and the probe that reports the
// host's disks as JSON. Options pass through one normaliser, and a short prologue then hands them
// as shell variables to fixed script bodies. A step runs in a local bash when there is no
// maintenance node, on the maintenance node when that is the target, and otherwise over a further
// SSH hop. The install steps must run as storage, copy, configure, install: the copy replaces the
// solvane directory, so harbor.yml has to be written after it and before the installer starts.
bool hasLineBreak(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos;
}

// Takes the place of a real script when the settings cannot be used. The step still runs, prints
// the message on standard error and ends with status 2, so a caller sees an ordinary failed step.
std::string failScript(std::string_view message) {
  return "echo " + shellQuote(message) + " >&2\nexit 2";
}

// A constant of its own because kJoinedText takes its pieces by reference and cannot be given a
// literal.
constexpr std::string_view kDiskProbeHead = "set -e\n";
// Whole GiB, rounded down: 1610612736 bytes give 1, and a device below 1073741824 bytes gives 0.
// The total_gb and free_gb keys carry these numbers.
constexpr std::string_view kDiskProbeUnits = R"SH(gib() {
  printf '%s' "$(($(to_int "$1") / 1073741824))"
}
)SH";
// An unmounted partition is mountable; an unmounted disk is mountable only when lsblk lists no
// more than one name for it. So with an unmounted sdb that holds sdb1, sdb1 is offered and sdb is
// not. A mounted device is available but not mountable, and its free space comes from df; an
// unmounted one reports its total as free. Without lsblk the list falls back to the mounted
// filesystems that df knows, tmpfs and devtmpfs left out.
constexpr std::string_view kDiskProbeBody = R"SH(disks=""
sep=""
if command -v lsblk >/dev/null 2>&1; then
  while IFS= read -r row; do
    if [ -z "$row" ]; then
      continue
    fi
    name=$(lsblk_field NAME "$row")
    kname=$(lsblk_field KNAME "$row")
    btype=$(lsblk_field TYPE "$row")
    fstype=$(lsblk_field FSTYPE "$row")
    mount=$(lsblk_field MOUNTPOINT "$row")
    size=$(lsblk_field SIZE "$row")
    uuid=$(lsblk_field UUID "$row")
    case "$btype" in loop | rom) continue ;; esac
    if [ -z "$kname" ]; then
      kname=$name
    fi
    device="/dev/$kname"
    total=$(gib "$size")
    if [ -n "$mount" ]; then
      free=$(gib "$(df -B1 -P "$mount" 2>/dev/null | awk 'NR == 2 { print $4 }')")
    else
      free=$total
    fi
    formatted=false
    if [ -n "$fstype" ]; then
      formatted=true
    fi
    mountable=false
    if [ -z "$mount" ]; then
      if [ "$btype" = part ]; then
        mountable=true
      elif [ "$btype" = disk ] && [ "$(lsblk -nr -o NAME "$device" 2>/dev/null | wc -l)" -le 1 ]; then
        mountable=true
      fi
    fi
    available=$mountable
    if [ -n "$mount" ]; then
      available=true
    fi
    disks="$disks$sep$(printf '{"device":%s,"filesystem":%s,"block_type":%s,"mount_point":%s,"total_gb":%s,"free_gb":%s,"formatted":%s,"mountable":%s,"available":%s,"uuid":%s}' \
      "$(json_string "$device")" "$(json_string "$fstype")" "$(json_string "$btype")" \
      "$(json_string "$mount")" "$total" "$free" "$formatted" "$mountable" "$available" \
      "$(json_string "$uuid")")"
    sep=","
  done < <(lsblk -b -P -o NAME,KNAME,TYPE,FSTYPE,MOUNTPOINT,SIZE,UUID 2>/dev/null)
else
  while read -r source fstype size used avail pct mount; do
    if [ -z "$source" ]; then
      continue
    fi
    disks="$disks$sep$(printf '{"device":%s,"filesystem":%s,"block_type":"filesystem","mount_point":%s,"total_gb":%s,"free_gb":%s,"formatted":true,"mountable":false,"available":true,"uuid":""}' \
      "$(json_string "$source")" "$(json_string "$fstype")" "$(json_string "$mount")" \
      "$(gib "$size")" "$(gib "$avail")")"
    sep=","
  done < <(df -PT -B1 -x tmpfs -x devtmpfs 2>/dev/null | awk 'NR > 1')
fi
printf '{"disks":[%s]}\n' "$disks")SH";
// The function blocks stand before the body because the shell must have read a definition before
// it is called. The body needs bash: its loops read from process substitutions, which keeps disks
// and sep in the current shell. Behind a pipe they would change in a subshell and the list would
// print empty.
constexpr std::string_view kDiskProbeScript =
    kJoinedText<kDiskProbeHead, shell_block::kJSONHelpers, shell_block::kNewline, kDiskProbeUnits,
                shell_block::kLsblkField, shell_block::kNewline, kDiskProbeBody>;

// Formatting is the last resort and only of a device that nothing uses: the
// mount checks come first, and a device with partitions, a partition table
// or any signature is refused.
// blkid probes the device itself (-p): its cache may still describe an
// earlier device under the same name. Only its TYPE and PTTYPE answers count:
// on a partition it also reports the parent's entry for it (PART_ENTRY_*),
// which says nothing about what the partition holds.
constexpr std::string_view kStorageHead = R"SH(if [ -z "$mount_dir" ]; then
  mount_dir=/data
fi
mkdir -p "$mount_dir"
if [ -n "$device" ]; then
)SH";
// This text sits inside the if that the head opened. A device already mounted at mount_dir is kept
// as it is, with no fstab line added. The lsblk call also lists partitions, so a mounted partition
// counts as a mount of its disk. Before formatting, blkid status 2 with no output means nothing
// was found; other failures, such as 8 for conflicting signatures, refuse the device. The fstab
// search includes the space after the UUID and keeps a rerun from adding the line twice.
constexpr std::string_view kStorageRest = R"SH(
  existing_mount=$(lsblk -nr -o MOUNTPOINT "$device" 2>/dev/null | awk 'NF { print; exit }')
  fs_type=$(blkid -p -o value -s TYPE "$device" 2>/dev/null || true)
  if [ -n "$existing_mount" ]; then
    if [ "$existing_mount" != "$mount_dir" ]; then
      echo "ERROR: $device is already mounted at $existing_mount; select that mount path or another disk." >&2
      exit 2
    fi
  else
    if mountpoint -q "$mount_dir"; then
      echo "ERROR: $mount_dir is already a mount point." >&2
      exit 2
    fi
    if [ -n "$(find "$mount_dir" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
      echo "ERROR: $mount_dir is not empty." >&2
      exit 2
    fi
    if [ -z "$fs_type" ]; then
      if [ "$allow_format" != "true" ]; then
        echo "ERROR: $device is unformatted; explicit format confirmation is required." >&2
        exit 2
      fi
      if [ "$(lsblk -nr -o NAME "$device" 2>/dev/null | wc -l)" -gt 1 ]; then
        echo "ERROR: $device has partitions; refusing to format it." >&2
        exit 2
      fi
      probe_rc=0
      found=$(blkid -p -s TYPE -s PTTYPE -o value "$device" 2>/dev/null) || probe_rc=$?
      if { [ "$probe_rc" -ne 0 ] && [ "$probe_rc" -ne 2 ]; } || [ -n "$found" ] ||
        { command -v wipefs >/dev/null 2>&1 && [ -n "$(wipefs --noheadings "$device" 2>/dev/null)" ]; }; then
        echo "ERROR: $device carries a partition table or a signature; refusing to format it." >&2
        exit 2
      fi
      echo "Formatting $device as ext4"
      mkfs.ext4 -F "$device" </dev/null
      fs_type=ext4
    fi
    uuid=$(blkid -p -o value -s UUID "$device" 2>/dev/null || true)
    if [ -z "$uuid" ]; then
      echo "ERROR: unable to read UUID for $device" >&2
      exit 2
    fi
    touch /etc/fstab
    if ! grep -qF -- "UUID=$uuid " /etc/fstab; then
      printf 'UUID=%s %s %s defaults,nofail 0 2\n' "$uuid" "$mount_dir" "$fs_type" >>/etc/fstab
    fi
    mount "$mount_dir" 2>/dev/null || mount "$device" "$mount_dir"
  fi
fi
mkdir -p "$mount_dir"
echo "image service storage ready: $mount_dir")SH";
// The head opens the test for a non-empty device and the rest closes it, so the shared check has
// to stay between them. With no device the script just creates mount_dir.
constexpr std::string_view kStorageBody =
    kJoinedText<kStorageHead, shell_block::kSelectedDeviceCheck, kStorageRest>;

// Rewrites harbor.yml; the values come already quoted for YAML through the
// environment (awk -v would interpret backslashes in them), but for the
// password, which awk reads from its standard input: an environment is there
// for the whole run of the process, to be read in /proc by its owner, root.
constexpr std::string_view kConfigureBody = R"SH(if [ -z "$listen_host" ]; then
  echo "ERROR: listen host is required." >&2
  exit 2
fi
if [ -z "$admin_pass" ]; then
  echo "ERROR: admin password is required." >&2
  exit 2
fi
yaml_quote() {
  local v=${1//\'/\'\'}
  printf "'%s'" "$v"
}
solvane_dir="$mount_dir/solvane"
test -f "$solvane_dir/harbor.yml.tmpl" || { echo "ERROR: image service template not found: $solvane_dir/harbor.yml.tmpl" >&2; exit 1; }
# harbor.yml holds the administrator password: owner-only before it is
# written. (The folder stays readable: the services listing runs there as the
# node login.)
rm -f "$solvane_dir/harbor.yml" "$solvane_dir/harbor.yml.tmp"
saved_umask=$(umask)
umask 077
cp "$solvane_dir/harbor.yml.tmpl" "$solvane_dir/harbor.yml"
chmod 600 "$solvane_dir/harbor.yml"
printf '%s\n' "$(yaml_quote "$admin_pass")" |
  TARSEN_YAML_HOST=$(yaml_quote "$listen_host") TARSEN_YAML_PORT=$listen_port \
  TARSEN_YAML_VOLUME=$(yaml_quote "$data_volume") awk '
BEGIN {
  host = ENVIRON["TARSEN_YAML_HOST"]; port = ENVIRON["TARSEN_YAML_PORT"]
  volume = ENVIRON["TARSEN_YAML_VOLUME"]
  if ((getline pass < "/dev/stdin") <= 0) pass = ""
  in_http = 0; skipping = 0; seen_volume = 0
}
skipping && /^[A-Za-z0-9_]/ { skipping = 0 }
skipping { print "# " $0; next }
/^[A-Za-z0-9_]/ && !/^http:/ { in_http = 0 }
/^https:/ { print "# https disabled by TARSen image service installer"; print "# " $0; skipping = 1; next }
/^storage_service:/ { print "# storage_service disabled by TARSen image service installer"; print "# " $0; skipping = 1; next }
/^hostname:/ { print "hostname: " host; next }
/^harbor_admin_password:/ { print "harbor_admin_password: " pass; next }
/^#?[ \t]*data_volume:/ { if (!seen_volume) { print "data_volume: " volume; seen_volume = 1 }; next }
in_http && /^[ \t]*port:/ { print "  port: " port; in_http = 0; next }
/^http:/ { print; in_http = 1; next }
{ print }
END { if (!seen_volume) print "data_volume: " volume }
' "$solvane_dir/harbor.yml" >"$solvane_dir/harbor.yml.tmp"
mv -f "$solvane_dir/harbor.yml.tmp" "$solvane_dir/harbor.yml"
umask "$saved_umask"
mkdir -p "$data_volume"
echo "harbor.yml generated at $solvane_dir/harbor.yml")SH";

// The checks of the copy step: each says what is missing before it fails
// with the status of its test.
constexpr std::string_view kPackageDirCheck =
    R"SH(test -d "$installer_dir/solvane" || { echo "ERROR: image service package directory not found: $installer_dir/solvane" >&2; exit 1; })SH";
// The last line of both copy scripts, so that a package without its template fails the copy step
// and not the configure step after it.
constexpr std::string_view kTemplateCheck =
    R"SH(test -f "$mount_dir/solvane/harbor.yml.tmpl" || { echo "ERROR: image service template not found: $mount_dir/solvane/harbor.yml.tmpl" >&2; exit 1; })SH";

std::string pathCleanAbsolute(std::string_view p) { return pathClean(p); }

}  // namespace

// With a fallback of "/data", both a blank value and the relative "data/harbor" give "/data". A
// relative path is replaced, not joined to anything, since its meaning would depend on the
// directory the script happens to start in.
std::string cleanRemotePath(std::string_view value, std::string_view fallback) {
  std::string_view v = TrimASCIISpace(value);
  if (v.empty()) v = fallback;
  if (!v.empty() && v.front() == '/') return pathCleanAbsolute(v);
  return std::string(fallback);
}

// The script builders call this again on options that InstallImageService has already normalised.
// They pass an empty default password, so a blank one stays blank and can be refused by the
// configure script.
ImageServiceInstallOptions normalizeImageServiceInstallOptions(
    ImageServiceInstallOptions o, std::string_view default_admin_password) {
  o.device = std::string(TrimASCIISpace(o.device));
  o.mount_dir = cleanRemotePath(o.mount_dir, kDefaultImageServiceMountDir);
  o.listen_host = std::string(TrimASCIISpace(o.listen_host));
  // Zero, the usual unset value, and negative numbers both take the default.
  if (o.listen_port <= 0) o.listen_port = kDefaultImageServicePort;
  o.admin_pass = std::string(TrimASCIISpace(o.admin_pass));
  // The trim comes first, so a password made only of spaces counts as unset.
  if (o.admin_pass.empty()) o.admin_pass = std::string(default_admin_password);
  // This has to follow mount_dir, from which the default is derived: a mount_dir of "/data" and a
  // blank volume give "/data/solvane/data".
  o.data_volume =
      cleanRemotePath(o.data_volume, pathJoin(pathJoin(o.mount_dir, "solvane"), "data"));
  return o;
}

// The view points to compile-time data and stays valid for the whole run of the program.
std::string_view imageServiceDiskProbeScript() { return kDiskProbeScript; }

// The storage body reads device, mount_dir and allow_format, so these are assigned ahead of it.
// The body compares allow_format with exactly "true"; with "false" an unformatted device ends the
// script with status 2.
std::string imageServiceStoragePrepareScript(const ImageServiceInstallOptions& options) {
  const ImageServiceInstallOptions o = normalizeImageServiceInstallOptions(options, "");
  return "set -e\ndevice=" + shellQuote(o.device) + "\nmount_dir=" + shellQuote(o.mount_dir) +
         "\nallow_format=" + shellQuote(o.format ? "true" : "false") + "\n" +
         std::string(kStorageBody);
}

// The password is not in the returned text. The step that runs this script has to send it as the
// first line of standard input, as InstallImageService does.
std::string imageServiceConfigureScript(const ImageServiceInstallOptions& options) {
  const ImageServiceInstallOptions o = normalizeImageServiceInstallOptions(options, "");
  // These values become single lines of harbor.yml, and awk takes the password with one getline. A
  // line break would cut the password short or start a new YAML line from the rest of a value.
  if (hasLineBreak(o.listen_host) || hasLineBreak(o.admin_pass) || hasLineBreak(o.data_volume)) {
    return failScript("ERROR: image service settings must not contain line breaks.");
  }
  // In the body, yaml_quote doubles single quotes, so it's becomes 'it''s'. The awk program
  // changes the port only under http; an https block is commented out up to the next line that
  // starts with a letter, digit or underscore, its own port included. The result goes to a second
  // file first, because redirecting onto harbor.yml would empty it before awk could read it.
  return "set -e\nmount_dir=" + shellQuote(o.mount_dir) +
         "\nlisten_host=" + shellQuote(o.listen_host) +
         "\nlisten_port=" + std::to_string(o.listen_port) + "\n" + readSecretLine("admin_pass") +
         "\ndata_volume=" + shellQuote(o.data_volume) + "\n" + std::string(kConfigureBody);
}

// The PATH line follows the .bashrc so that the system directories stand first and whatever
// .bashrc added is still searched. The cd is needed because install.sh is then started by its bare
// name, with the listen host in its environment as host.
std::string imageServiceInstallScript(const ImageServiceInstallOptions& options) {
  const ImageServiceInstallOptions o = normalizeImageServiceInstallOptions(options, "");
  return "set -e\nmount_dir=" + shellQuote(o.mount_dir) +
         "\nlisten_host=" + shellQuote(o.listen_host) +
         "\nsolvane_dir=\"$mount_dir/solvane\"\n"
         "test -f \"$solvane_dir/install.sh\" || { echo \"ERROR: image service installer not "
         "found: $solvane_dir/install.sh\" >&2; exit 1; }\n"
         "if [ -f /root/.bashrc ]; then . /root/.bashrc; fi\n"
         "export PATH=\"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH\"\n"
         "cd \"$solvane_dir\"\n"
         "host=\"$listen_host\" bash install.sh";
}

// Picks the place where the command runs. The as_root flag is passed on only to the SSH hop; the
// other two routes do not look at it.
Step Client::targetCommandStep(std::string_view name, const NodeTarget& target,
                               std::string_view command, bool as_root,
                               const std::vector<std::string>& input) const {
  // The address is trimmed on both sides of the comparison, so stray spaces do not turn the
  // maintenance node into a hop to itself. The comparison is by text: a host name and its address
  // count as two hosts.
  const std::string host(TrimASCIISpace(target.ip));
  if (hasMaintenanceHost()) {
    if (host == TrimASCIISpace(maintenance->host)) {
      return remoteStep(name, SecretCommand{std::string(command), {}, input});
    }
    // The hop logs in with the target's own SSH options, not those of the maintenance node.
    return nodeHopStep(name, target.ssh, host, command, as_root, input);
  }
  Step st;
  st.name = std::string(name);
  // bash is named outright because the disk probe uses process substitution, which a plain sh may
  // not have.
  st.args = {"bash", "-lc", std::string(command)};
  st.redacted = abbreviateGuards("bash -lc " + shellQuote(command));
  st.input = secretInput(input);
  return st;
}

// The probe only reads, so it asks for no root rights on the hop.
Step Client::ProbeImageServiceDisks(const NodeTarget& target) const {
  return targetCommandStep("Probe image service disks " + std::string(TrimASCIISpace(target.ip)),
                           target, kDiskProbeScript, false);
}

// There are two routes. When the package and the target are on the same host, a plain copy is
// enough; otherwise the package is streamed by tar through SSH into a temporary file and unpacked
// there as root.
Step Client::copyImageServiceSolvaneStep(const NodeTarget& target,
                                         const ImageServiceInstallOptions& options) const {
  const ImageServiceInstallOptions o = normalizeImageServiceInstallOptions(options, "");
  const std::string host(TrimASCIISpace(target.ip));
  const std::string name = "Copy image service installer " + host;
  const std::string installer = remoteInstallerDir();
  // This must agree with the choice made in targetCommandStep. If the two differed, the plain copy
  // could be sent to a node that does not have the package.
  const bool remote_host = hasMaintenanceHost() && host != TrimASCIISpace(maintenance->host);
  if (!remote_host) {
    // The package check comes before the rm, so a missing package leaves the earlier copy in
    // place. The rm comes before the cp because copying onto an existing directory would create
    // solvane/solvane inside it.
    const std::string script = "set -e\ninstaller_dir=" + shellQuote(installer) +
                               "\nmount_dir=" + shellQuote(o.mount_dir) + "\n" +
                               std::string(kPackageDirCheck) +
                               "\n"
                               "mkdir -p \"$mount_dir\"\n"
                               "rm -rf \"$mount_dir/solvane\"\n"
                               "cp -a \"$installer_dir/solvane\" \"$mount_dir/solvane\"\n" +
                               std::string(kTemplateCheck);
    return targetCommandStep(name, target, script, true);
  }

  // The package travels to a file that mktemp made for the node login (owner
  // only, unpredictable name), and the root extraction that follows in the
  // same session is given that name as its first argument.
  const std::string extract = "set -e\nmount_dir=" + shellQuote(o.mount_dir) +
                              "\narchive=$1\n"
                              "if [ ! -f \"$archive\" ]; then\n"
                              "  echo \"ERROR: solvane archive was not uploaded.\" >&2\n"
                              "  exit 2\n"
                              "fi\n"
                              "mkdir -p \"$mount_dir\"\n"
                              "rm -rf \"$mount_dir/solvane\"\n"
                              "tar -C \"$mount_dir\" -xf \"$archive\"\n"
                              "rm -f \"$archive\"\n" +
                              std::string(kTemplateCheck);
  // targetRootCommand ends with the quoted script as the last word of
  // "bash -lc", so words appended after it become the script's arguments.
  // The sudo password, when there is one, is the first line of the stream
  // and is read before the package; the askpass directory's trap and the
  // archive's share one cleanup.
  const SudoForm sudo = sudoForm(target.ssh);
  // With bash -c, the first word after the script becomes $0 and the next one $1, so
  // tarsen-solvane is only a name and the archive path arrives as $1. "$archive" stands outside
  // the quoted script, so the receiving shell, which ran mktemp, expands it.
  const std::string root_extract =
      (sudoNeeded(target.ssh) ? sudo.prefix + "bash -lc " + shellQuote(extract)
                              : "bash -c " + shellQuote(extract)) +
      " tarsen-solvane \"$archive\"";
  // The trap is set right after mktemp, so a broken transfer or a failed extraction still removes
  // the file. A new EXIT trap replaces the one before it, which is why the sudo form has to call
  // cleanup here as well. The cat takes what is left of the stream once the setup has read its
  // line.
  const std::string receive = "set -e\n" + sudo.setup +
                              "archive=$(mktemp \"${TMPDIR:-/tmp}/tarsen-solvane.XXXXXXXXXX\")\n" +
                              (sudo.input.empty() ? "trap 'rm -f \"$archive\"' EXIT\n"
                                                  : "trap 'rm -f \"$archive\"; cleanup' EXIT\n") +
                              "cat >\"$archive\"\n" + root_extract;
  SecretCommand hop = targetSSHInvocation(target.ssh, host, receive, sudo.input);
  const std::string pack = "tar -C \"$installer_dir\" -cf - solvane";
  // The package check runs before the pipe, so a missing directory is reported without opening a
  // connection. With one secret line the braces send that line first and the tar bytes after it,
  // in the order the receiver reads them. The count given to passSecretLines has to match the
  // input handed to the step below.
  const std::string command =
      "set -e\ninstaller_dir=" + shellQuote(installer) + "\n" + std::string(kPackageDirCheck) +
      "\n" + (hop.input.empty() ? pack : "{ " + passSecretLines(hop.input.size()) + pack + "; }") +
      " | " + hop.command;
  Step st = remoteStep(name, SecretCommand{command, {}, hop.input});
  // The secrets of the hop and of the target's sudo are gathered into one list, so that both are
  // masked in the finished step.
  std::vector<std::string> secrets = hop.secrets;
  for (std::string& s : targetSudoSecrets(target.ssh)) secrets.push_back(std::move(s));
  maskStepSecrets(st, secrets);
  return st;
}

std::vector<Step> Client::InstallImageService(const NodeTarget& target,
                                              const ImageServiceInstallOptions& options) const {
  // Without an address there is nothing to run on, and the caller gets an empty list, not an
  // error.
  if (TrimASCIISpace(target.ip).empty()) return {};
  // The caller fills a blank password from the configured default; one that
  // is still blank here is refused by the configure script.
  const ImageServiceInstallOptions o = normalizeImageServiceInstallOptions(options, "");
  std::vector<Step> steps;
  // Storage has to come before the copy. Its script refuses a mount_dir that is not empty when it
  // has to mount a device there, and files copied earlier would be hidden under the new mount.
  steps.push_back(targetCommandStep("Prepare image service storage " + target.ip, target,
                                    imageServiceStoragePrepareScript(o), true));
  steps.push_back(copyImageServiceSolvaneStep(target, o));
  // The administrator password is the configure script's input line.
  steps.push_back(
      addStepSecrets(targetCommandStep("Configure image service " + target.ip, target,
                                       imageServiceConfigureScript(o), true, {o.admin_pass}),
                     {o.admin_pass}));
  // The installer comes last, because it works in the directory that the copy filled and the
  // configure step completed.
  steps.push_back(targetCommandStep("Install image service " + target.ip, target,
                                    imageServiceInstallScript(o), true));
  return steps;
}

}  // namespace tarsen::fellwick
