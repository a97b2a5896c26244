// Shell blocks that more than one script of the installer driver runs: the
// seeded system scripts (system_scripts.cpp), the built-in texts a step falls
// back on, and the fixed node and image-service scripts. Each block is whole
// lines without the final line break; the scripts that use it put the breaks
// around it. Pure constant data, safe from any thread.
#pragma once

#include <string_view>

#include "fellwick/joined_text.hpp"

namespace tarsen::fellwick::shell_block {

inline constexpr std::string_view kNewline = "\n";

// The copy of the installer tool's directory from the installer directory
// into $component_fellwick_dir, unless a populated one with tallfix is there.
inline constexpr std::string_view kCopyToolDir =
    R"SH(if [ ! -d "$component_fellwick_dir" ] || [ -z "$(find "$component_fellwick_dir" -mindepth 1 -maxdepth 1 -print -quit)" ] || [ ! -f "$component_fellwick_dir/tallfix" ]; then
  test -d "$installer_dir/fellwick" || { echo "ERROR: installer tool directory not found: $installer_dir/fellwick" >&2; exit 1; }
  rm -rf "$component_fellwick_dir"
  cp -a "$installer_dir/fellwick" "$component_fellwick_dir"
fi)SH";

// For a login that is not root: the installer tool's non-root Ansible
// configuration, and its prepare role's host check and hosts entry rewritten
// from the SSH client address to the maintenance node's own. That address is
// the quoted maintenance host placed between the two halves, else the routing
// probe's source address, else the first host address.
inline constexpr std::string_view kNonRootSetupHead =
    R"SH(if [ -f "$component_fellwick_dir/ansible.cfg.not_root" ]; then
  cp -f "$component_fellwick_dir/ansible.cfg.not_root" "$component_fellwick_dir/ansible.cfg"
fi
local_ip=)SH";
inline constexpr std::string_view kNonRootSetupTail = R"SH(
if [ -z "$local_ip" ] && command -v ip >/dev/null 2>&1; then
  local_ip=$(ip route get 8.8.8.8 2>/dev/null | awk '{ for (i = 1; i < NF; i++) if ($i == "src") { print $(i + 1); exit } }')
fi
if [ -z "$local_ip" ] && command -v hostname >/dev/null 2>&1; then
  local_ip=$(hostname -I 2>/dev/null | awk '{ print $1 }')
fi
if [ -f "$component_fellwick_dir/roles/prepare/tasks/main.yml" ] && [ -n "$local_ip" ]; then
  sed_ip=$(printf '%s\n' "$local_ip" | sed -e 's/[\\|&]/\\&/g')
  sed -i \
    -e "s|.*inventory_hostname == ansible_env\.SSH_CLIENT\.split(' ')\[0\].*|  when: 'inventory_hostname in [\"$sed_ip\"]'|" \
    -e "s|.*ansible_env\.SSH_CLIENT\.split(' ')\[0\].*easzlab\.io\.local.*|    line: \"$sed_ip    easzlab.io.local\"|" \
    "$component_fellwick_dir/roles/prepare/tasks/main.yml"
fi)SH";

// The installer container's bootstrap in $component_fellwick_dir: the local
// registry (tallfix -D) and the kubeasz container (tallfix -S), each only
// when it is not already running.
inline constexpr std::string_view kDockerBootstrap = R"SH(cd "$component_fellwick_dir"
if [ ! -f tallfix ]; then
  echo "ERROR: missing $component_fellwick_dir/tallfix; initialize installer package first." >&2
  exit 2
fi
if ! command -v docker >/dev/null 2>&1 || ! docker info >/dev/null 2>&1 || ! docker ps -a | awk '{ print $NF }' | grep -qx local_registry; then
  bash tallfix -D
fi
if ! docker ps | awk '{ print $NF }' | grep -qx kubeasz; then
  bash tallfix -S
fi)SH";

// The search path of a component command: the tool's own binaries and the
// cluster's first, set again after root's profile, which may reset it.
inline constexpr std::string_view kComponentPathLine =
    R"SH(export PATH="$component_fellwick_dir/bin:/opt/kube/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:$PATH")SH";
inline constexpr std::string_view kSourceRootProfile =
    R"SH(if [ -f /root/.bashrc ]; then . /root/.bashrc; fi)SH";
inline constexpr std::string_view kEnterComponentDir = R"SH(cd "$component_fellwick_dir")SH";
inline constexpr std::string_view kComponentEnvironment =
    kJoinedText<kComponentPathLine, kNewline, kSourceRootProfile, kNewline, kComponentPathLine,
                kNewline, kEnterComponentDir>;

// Printed when node init adds to a cluster that already has nodes.
inline constexpr std::string_view kExistingClusterNotice =
    R"SH(echo "tarsen-clusterd state has existing cluster nodes; using brandle add")SH";

// JSON output helpers of the probes: json_string quotes a value (tabs and
// line breaks become spaces), to_int reads a decimal count (anything else
// is 0, leading zeros are not octal).
inline constexpr std::string_view kJSONHelpers = R"SH(json_escape() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\t'/ }
  s=${s//$'\r'/ }
  s=${s//$'\n'/ }
  printf '%s' "$s"
}
json_string() {
  printf '"%s"' "$(json_escape "$1")"
}
to_int() {
  case "$1" in
    '' | *[!0-9]*) printf '0' ;;
    *) printf '%s' "$((10#$1))" ;;
  esac
})SH";

// lsblk_field NAME ROW: one field of a row of `lsblk -P`.
inline constexpr std::string_view kLsblkField = R"SH(lsblk_field() {
  printf '%s\n' "$2" | sed -n -E "s/^(.* )?$1=\"([^\"]*)\".*$/\2/p"
})SH";

// The checks of a selected $device before anything writes to it (indented
// for the loop or branch that holds it): a /dev path of a block device.
inline constexpr std::string_view kSelectedDeviceCheck = R"SH(  case "$device" in
    /dev/*) ;;
    *)
      echo "ERROR: invalid device $device" >&2
      exit 2
      ;;
  esac
  if [ ! -b "$device" ]; then
    echo "ERROR: $device is not a block device." >&2
    exit 2
  fi)SH";

}  // namespace tarsen::fellwick::shell_block
