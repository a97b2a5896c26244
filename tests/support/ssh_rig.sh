#!/usr/bin/env bash
# The real-SSH test rig: OpenSSH servers on 127.0.0.2, 127.0.0.3, ... that
# stand in for the maintenance node and the target nodes. Needs root.
#
#   ssh_rig.sh start   DIR COUNT PORT [PATH...]  start COUNT hosts listening on PORT
#   ssh_rig.sh stop    DIR                     stop every process the rig started
#   ssh_rig.sh restart DIR N [--new-key]       restart host N (1-based), optionally
#                                              with a freshly generated host key
#   ssh_rig.sh client  DIR -- CMD [ARG...]     run CMD as the management host: ssh
#                                              uses DIR/client/ssh as ~/.ssh, so
#                                              its known_hosts belongs to the rig
#   ssh_rig.sh exec    DIR N -- CMD [ARG...]   run CMD as root inside host N's files
#   ssh_rig.sh standin DIR N PATH [STATUS]     place a stand-in program at PATH on
#                                              host N that records each call under
#                                              DIR/hosts/N/calls and exits STATUS
#
# Each host runs in a mount namespace of its own, with a root directory of
# its own: the machine's top-level entries are bound into it, but /data and
# /tarsen_dataN are not, and whatever the host makes at the top stays in
# DIR/hosts/N/root. In that namespace /etc, /opt, /root,
# /home, /usr/local, /srv, /tmp and /var/tmp (and any extra PATH given to
# start that exists) are overlays whose changes stay in DIR/hosts/N/upper:
# hosts never see each other's installer files, users or known_hosts, and
# nothing they write there reaches the real machine. The installer's own
# paths (INSTALLER_PATHS) start absent on the hosts and empty for the client,
# /tmp and /var/tmp (EMPTY_PATHS) start empty on the hosts, whatever this
# machine holds there, and root's shell start-up files are the stock ones of
# a fresh system. The users exist only inside the hosts:
#   root        password $ROOT_PASSWORD, and the client key
#   tarsen-pw   password $PW_PASSWORD, sudo that asks for that password
#   tarsen-key  the client key only, sudo without a password
# The passwords hold quotes, blanks, $ and backticks on purpose. DIR/rig.env
# lists the port, addresses, users, passwords and key path. Processes are
# stopped by the ids the rig recorded, together with every process left in
# the host's namespace.
set -euo pipefail

readonly ROOT_PASSWORD="r00t pw'\"\$x"
readonly PW_USER=tarsen-pw
readonly PW_PASSWORD="s3cr'et pw\$HOME \`id\`"
readonly KEY_USER=tarsen-key
readonly PRIVATE_PATHS=(/etc /opt /root /home /usr/local /srv /tmp /var/tmp)
# Where the installer lives on a machine it is installed on. The hosts and
# the management host see none of this machine's own copy: a test lays out
# its own installer tree, and a host starts without one.
readonly INSTALLER_PATHS=(/etc/fellwick /opt/tarsen)
# Scratch paths a host starts with empty, as a freshly booted node: whatever
# this machine keeps there (a directory left by a killed step, another
# suite's files) is not the host's.
readonly EMPTY_PATHS=(/tmp /var/tmp)
# Top-level paths a host starts without, whatever this machine holds there:
# the data mount points a storage repair picks and the image service's
# default home. A host makes its own (see enter_root).
readonly OWN_PATHS=(/data '/tarsen_data*')

die() {
  echo "ssh_rig: $*" >&2
  exit 1
}

host_addr() { echo "127.0.0.$(($1 + 1))"; }

need_root() { [ "$(id -u)" -eq 0 ] || die "must run as root"; }

# The pid of host N's sshd when it is alive and really ours.
host_pid() {
  local dir=$1 n=$2 pid
  pid=$(cat "$dir/hosts/$n/pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$dir/hosts/$n/sshd_config" || return 1
  echo "$pid"
}

write_host_files() {
  local dir=$1 n=$2 port=$3
  local h="$dir/hosts/$n" addr
  addr=$(host_addr "$n")
  mkdir -p "$h/calls" "$h/upper" "$h/work"
  chmod 1777 "$h/calls"
  [ -f "$h/ssh_host_ed25519_key" ] ||
    ssh-keygen -q -t ed25519 -N '' -C "rig-host-$n" -f "$h/ssh_host_ed25519_key"
  cat >"$h/sshd_config" <<EOF
Port $port
ListenAddress $addr
HostKey $h/ssh_host_ed25519_key
PidFile none
UsePAM no
PermitRootLogin yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
StrictModes yes
PrintMotd no
MaxStartups 100:30:200
MaxSessions 100
LoginGraceTime 30
LogLevel VERBOSE
Subsystem sftp internal-sftp
EOF
}

# A top-level path the host never takes from this machine (see OWN_PATHS).
own_path() {
  local own
  for own in "${OWN_PATHS[@]}"; do
    # shellcheck disable=SC2053 # the entries are patterns
    [[ $1 == $own ]] && return 0
  done
  return 1
}

# Inside host N's new mount namespace: its root becomes DIR/hosts/N/root, a
# directory of the rig in which each of this machine's top-level entries is
# bound (symbolic links copied), except the OWN_PATHS. What the host makes at
# the top of its tree (a mount point /data, /tarsen_data1) is made there, so
# it stays the host's, also across a restart, and leaves with the rig.
enter_root() {
  local h=$1 root="$1/root" e name seen=" "
  mkdir -p "$root"
  mount --bind "$root" "$root"
  # /run first: its copy then holds no copy of the binds below.
  for e in /run /* /.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    case "$seen" in *" $e "*) continue ;; esac
    seen+="$e "
    name=${e#/}
    own_path "$e" && continue
    if [ -L "$e" ]; then
      ln -sfn "$(readlink "$e")" "$root/$name"
    elif [ -d "$e" ]; then
      mkdir -p "$root/$name"
      mount --rbind "$e" "$root/$name"
    else
      [ -e "$root/$name" ] || : >"$root/$name"
      mount --bind "$e" "$root/$name"
    fi
  done
  cd "$root"
  pivot_root . .
  umount -l .
  cd /
}

# Runs inside the new mount namespace of host N, then becomes its sshd.
enter_host() {
  local dir=$1 n=$2
  shift 2
  local h="$dir/hosts/$n" p key
  enter_root "$h"
  for p in "${PRIVATE_PATHS[@]}" "$@"; do
    [ -d "$p" ] || continue
    local tag=${p//\//_}
    mkdir -p "$h/upper/$tag" "$h/work/$tag"
    # The merged directory takes the upper one's mode (/tmp stays 1777).
    chmod --reference="$p" "$h/upper/$tag"
    chown --reference="$p" "$h/upper/$tag"
    # A whiteout in the upper layer hides the machine's entry; once the host
    # writes its own, the overlay keeps that one instead (also on restart).
    local hide
    for hide in "${INSTALLER_PATHS[@]}"; do
      [ "${hide%/*}" = "$p" ] || continue
      local entry="$h/upper/$tag/${hide##*/}"
      [ -e "$entry" ] || [ -L "$entry" ] || mknod "$entry" c 0 0
    done
    local lower=$p empty
    for empty in "${EMPTY_PATHS[@]}"; do
      [ "$empty" = "$p" ] || continue
      lower="$h/empty/$tag"
      mkdir -p "$lower"
    done
    mount -t overlay "rig-host-$n" -o "lowerdir=$lower,upperdir=$h/upper/$tag,workdir=$h/work/$tag" "$p"
  done
  key=$(cat "$dir/client/id_ed25519.pub")
  if ! id "$PW_USER" >/dev/null 2>&1; then
    useradd -m -s /bin/bash "$PW_USER"
    printf '%s\n' "root:$ROOT_PASSWORD" "$PW_USER:$PW_PASSWORD" | chpasswd
    useradd -m -s /bin/bash "$KEY_USER"
    usermod -p '*' "$KEY_USER"
    mkdir -p /etc/sudoers.d
    printf '%s\n' "$PW_USER ALL=(ALL:ALL) ALL" "$KEY_USER ALL=(ALL:ALL) NOPASSWD: ALL" \
      "Defaults:$PW_USER !lecture" >/etc/sudoers.d/tarsen-rig
    chmod 440 /etc/sudoers.d/tarsen-rig
    # Root's shell start-up files are the stock ones of a fresh node, not this
    # machine's: a login shell here may start tools (version managers and the
    # like) that take most of a second and lock each other out, and every
    # root step of a test runs in a login shell.
    local dot
    for dot in bashrc profile; do
      if [ -f "/usr/share/base-files/dot.$dot" ]; then
        cp "/usr/share/base-files/dot.$dot" "/root/.$dot"
      else
        cp "/etc/skel/.$dot" "/root/.$dot"
      fi
    done
    rm -f /root/.bash_profile /root/.bash_login
    # sudo looks up the host name; make sure it resolves.
    getent hosts "$(hostname)" >/dev/null || echo "127.0.0.1 $(hostname)" >>/etc/hosts
    local u home
    for u in root "$KEY_USER"; do
      home=$(getent passwd "$u" | cut -d: -f6)
      mkdir -p "$home/.ssh"
      printf '%s\n' "$key" >"$home/.ssh/authorized_keys"
      chmod 700 "$home/.ssh"
      chmod 600 "$home/.ssh/authorized_keys"
      chown -R "$u:" "$home/.ssh"
    done
  fi
  exec /usr/sbin/sshd -D -e -f "$h/sshd_config"
}

# Waits until host N's own sshd (the recorded pid) reports that it listens:
# an answer on the port alone may come from a stray sshd that still holds it.
# (sshd -e ends its lines with CR LF, hence no whole-line match.)
wait_listening() {
  local dir=$1 n=$2 port=$3 from=$4
  local line="Server listening on $(host_addr "$n") port $port."
  # A deadline rather than a count of rounds: a busy machine starts sshd slowly.
  local end=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$end" ]; do
    if [ "$(tail -c +"$from" "$dir/hosts/$n/sshd.log" 2>/dev/null | grep -cF "$line")" != 0 ]; then
      host_pid "$dir" "$n" >/dev/null && return 0
    fi
    # Gone before it listened (for example: the address is in use). Until
    # the background child has exec'd, its command line is still this
    # script's, so only a pid that no longer runs counts as gone.
    case "$(awk '{ print $3 }' "/proc/$(cat "$dir/hosts/$n/pid" 2>/dev/null)/stat" 2>/dev/null)" in
      '' | Z) return 1 ;;
    esac
    sleep 0.05
  done
  return 1
}

start_host() {
  local dir=$1 n=$2 port=$3
  shift 3
  local h="$dir/hosts/$n"
  write_host_files "$dir" "$n" "$port"
  mkdir -p /run/sshd
  chmod 755 /run/sshd
  # setsid, unshare and the shell each exec the next: the recorded pid is
  # sshd's, in a session of its own.
  local from
  from=$(($(stat -c %s "$h/sshd.log" 2>/dev/null || echo 0) + 1))
  setsid unshare -m --propagation private bash "$0" _enter "$dir" "$n" "$@" \
    </dev/null >>"$h/sshd.log" 2>&1 &
  echo $! >"$h/pid"
  if ! wait_listening "$dir" "$n" "$port" "$from"; then
    stop_host "$dir" "$n"
    tail -n 20 "$h/sshd.log" >&2 || true
    die "host $n did not start listening on $(host_addr "$n"):$port"
  fi
}

# A process that still runs (a zombie whose parent does not reap it has
# stopped running).
alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# The recorded pid while it is host N's sshd or still on its way there
# (setsid, unshare and the shell exec each other under that pid).
recorded_pid() {
  local dir=$1 n=$2 pid cmd
  pid=$(cat "$dir/hosts/$n/pid" 2>/dev/null) || return 1
  [ -n "$pid" ] || return 1
  cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  case "$cmd" in
    *"-f $dir/hosts/$n/sshd_config "* | *"_enter $dir $n "*) echo "$pid" ;;
    *) return 1 ;;
  esac
}

# Every sshd listener of the rig in DIR as "PID N", found by its command line
# rather than by pid files: a holder of the slot that was killed, or whose
# directory was removed, leaves listeners no pid file names, and they would
# keep the slot's addresses and port.
rig_listeners() {
  local dir=$1 f pid cmd rest
  for f in $(grep -laF -- "$dir/hosts/" /proc/[0-9]*/cmdline 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/cmdline}
    cmd=$(tr '\0' ' ' 2>/dev/null <"$f") || continue
    case "$cmd" in
      "sshd: /usr/sbin/sshd "*" -f $dir/hosts/"* | "/usr/sbin/sshd "*" -f $dir/hosts/"*) ;;
      *) continue ;;
    esac
    rest=${cmd#*" -f $dir/hosts/"}
    echo "$pid ${rest%%/*}"
  done
}

# Stops `pid` and, once it runs in a mount namespace of its own, every process
# left in that namespace (the sessions it started).
stop_tree() {
  local pid=$1 ns own p i left
  ns=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null) || return 0
  own=$(readlink /proc/self/ns/mnt)
  local pids=("$pid")
  if [ "$ns" != "$own" ]; then
    # One stat over /proc rather than a process per entry: the machine may be
    # busy with many suites, and a slow stop outlives its caller's deadline.
    local ino
    ino=$(stat -L -c %i "/proc/$pid/ns/mnt" 2>/dev/null) || return 0
    while read -r i p; do
      p=${p#/proc/}
      p=${p%/ns/mnt}
      [ "$i" = "$ino" ] && [ "$p" != "$pid" ] && pids+=("$p")
    done < <(stat -L -c '%i %n' /proc/[0-9]*/ns/mnt 2>/dev/null || true)
  fi
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for i in $(seq 1 50); do
    left=0
    for p in "${pids[@]}"; do alive "$p" && left=1; done
    [ "$left" -eq 0 ] && break
    sleep 0.05
  done
  for p in "${pids[@]}"; do
    if [ "$(readlink "/proc/$p/ns/mnt" 2>/dev/null)" = "$ns" ]; then
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
}

stop_host() {
  local dir=$1 n=$2 pid h round found
  # A host caught between setsid and sshd moves to a namespace of its own
  # while being stopped; look again until nothing of it is left.
  for round in 1 2 3 4 5; do
    found=0
    if pid=$(recorded_pid "$dir" "$n"); then
      stop_tree "$pid"
      found=1
    fi
    while read -r pid h; do
      [ "$h" = "$n" ] || continue
      stop_tree "$pid"
      found=1
    done < <(rig_listeners "$dir")
    [ "$found" -eq 0 ] && break
  done
  rm -f "$dir/hosts/$n/pid"
}

cmd_start() {
  need_root
  [ $# -ge 3 ] || die "usage: start DIR COUNT PORT [PATH...]"
  local dir=$1 count=$2 port=$3 n
  shift 3
  mkdir -p "$dir/client/ssh" "$dir/client/upper" "$dir/client/work"
  chmod 700 "$dir/client/ssh"
  [ -f "$dir/client/id_ed25519" ] ||
    ssh-keygen -q -t ed25519 -N '' -C rig-client -f "$dir/client/id_ed25519"
  : >"$dir/client/ssh/known_hosts"
  if [ $# -gt 0 ]; then printf '%s\n' "$@" >"$dir/private_paths"; else : >"$dir/private_paths"; fi
  {
    printf 'PORT=%s\nCOUNT=%s\n' "$port" "$count"
    printf 'ROOT_PASSWORD=%s\n' "$ROOT_PASSWORD"
    printf 'PW_USER=%s\nPW_PASSWORD=%s\nKEY_USER=%s\n' "$PW_USER" "$PW_PASSWORD" "$KEY_USER"
    printf 'CLIENT_KEY=%s\n' "$dir/client/id_ed25519"
    printf 'KNOWN_HOSTS=%s\n' "$dir/client/ssh/known_hosts"
    for n in $(seq 1 "$count"); do printf 'HOST_%s=%s\n' "$n" "$(host_addr "$n")"; done
  } >"$dir/rig.env"
  for n in $(seq 1 "$count"); do start_host "$dir" "$n" "$port" "$@"; done
}

cmd_stop() {
  [ $# -ge 1 ] || die "usage: stop DIR"
  local dir=$1 h pid n
  for h in "$dir"/hosts/*; do
    [ -d "$h" ] && stop_host "$dir" "$(basename "$h")"
  done
  # Listeners of hosts whose directory is already gone.
  while read -r pid n; do stop_tree "$pid"; done < <(rig_listeners "$dir")
  return 0
}

cmd_restart() {
  need_root
  [ $# -ge 2 ] || die "usage: restart DIR N [--new-key]"
  local dir=$1 n=$2 port extra=()
  port=$(sed -n 's/^PORT=//p' "$dir/rig.env")
  stop_host "$dir" "$n"
  if [ "${3:-}" = "--new-key" ]; then rm -f "$dir/hosts/$n/ssh_host_ed25519_key"*; fi
  mapfile -t extra <"$dir/private_paths"
  start_host "$dir" "$n" "$port" ${extra[@]+"${extra[@]}"}
}

cmd_client() {
  need_root
  [ $# -ge 3 ] && [ "$2" = "--" ] || die "usage: client DIR -- CMD [ARG...]"
  local dir=$1
  shift 2
  exec unshare -m --propagation private bash "$0" _client "$dir" "$@"
}

# Inside the client's namespace: the user's home becomes an overlay (so no
# mount point is made in the real home) with the rig's ssh directory over
# ~/.ssh, and the machine's installer directories are empty.
enter_client() {
  local dir=$1 home p
  shift
  mkdir -p "$dir/client/empty"
  for p in "${INSTALLER_PATHS[@]}"; do
    if [ -d "$p" ]; then mount --bind "$dir/client/empty" "$p"; fi
  done
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  chmod --reference="$home" "$dir/client/upper"
  chown --reference="$home" "$dir/client/upper"
  mount -t overlay rig-client -o "lowerdir=$home,upperdir=$dir/client/upper,workdir=$dir/client/work" "$home"
  mkdir -p "$home/.ssh"
  mount --bind "$dir/client/ssh" "$home/.ssh"
  exec "$@"
}

cmd_exec() {
  [ $# -ge 4 ] && [ "$3" = "--" ] || die "usage: exec DIR N -- CMD [ARG...]"
  local dir=$1 n=$2 pid
  shift 3
  pid=$(host_pid "$dir" "$n") || die "host $n is not running"
  exec nsenter -t "$pid" -m -- "$@"
}

cmd_standin() {
  [ $# -ge 3 ] || die "usage: standin DIR N PATH [STATUS]"
  local dir=$1 n=$2 path=$3 status=${4:-0} pid
  local calls="$dir/hosts/$n/calls"
  pid=$(host_pid "$dir" "$n") || die "host $n is not running"
  # Each call leaves NAME.args and NAME.env (NUL-separated), NAME.cwd and, last,
  # NAME.user in the calls directory; names sort in call order.
  nsenter -t "$pid" -m -- sh -c 'mkdir -p "$(dirname "$1")" && cat >"$1" && chmod 755 "$1"' \
    _ "$path" <<EOF
#!/bin/sh
call="$calls/\$(date +%s%N)-\$\$-\$(basename "\$0")"
if [ \$# -gt 0 ]; then printf '%s\0' "\$@" >"\$call.args"; else : >"\$call.args"; fi
pwd >"\$call.cwd"
env -0 >"\$call.env"
id -un >"\$call.user"
echo "stand-in \$(basename "\$0") called with: \$*"
exit $status
EOF
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  restart) shift; cmd_restart "$@" ;;
  client) shift; cmd_client "$@" ;;
  exec) shift; cmd_exec "$@" ;;
  standin) shift; cmd_standin "$@" ;;
  _enter) shift; enter_host "$@" ;;
  _client) shift; enter_client "$@" ;;
  *) die "usage: ssh_rig.sh start|stop|restart|client|exec|standin ..." ;;
esac
