#include "fellwick/remote_guard.hpp"

#include "fellwick/command.hpp"
#include "fellwick/joined_text.hpp"
#include "platform/strings.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tarsen::fellwick {
namespace {

// The step guard's scripts hold no single quote: quoting a script for each
// hop it travels rewrites every one, and a two-hop step's command must stay
// within what one argument may hold (128 KiB).
//
// Process bookkeeping from /proc with shell builtins, grep and sed only (no
// ps, no pkill: a minimal host may lack both, and a fork per process would
// make a scan of a busy host slow). The fields after a stat line's "(comm)" are:
// state, parent, group, session.
constexpr std::string_view kProcFunctions = R"SH(tarsen_stat() {
  tarsen_l=
  IFS= read -r tarsen_l 2>/dev/null <"/proc/$1/stat" || return 1
  tarsen_l=${tarsen_l##*) }
}
tarsen_fields() {
  set -f
  set -- $tarsen_l
  set +f
  tarsen_state=$1 tarsen_parent=$2 tarsen_sid=$4
}
tarsen_watch() {
  tarsen_stat "$1" || return 1
  tarsen_fields
  tarsen_leader=$tarsen_sid
  tarsen_stat "$tarsen_leader" || return 1
  tarsen_fields
  tarsen_sshd=$tarsen_parent
  [ "$tarsen_sshd" -gt 1 ] 2>/dev/null
}
tarsen_connected() {
  tarsen_stat "$tarsen_leader" || return 1
  tarsen_fields
  [ "$tarsen_parent" = "$tarsen_sshd" ]
}
tarsen_gone() {
  tarsen_g=
  IFS= read -r tarsen_g 2>/dev/null <"/proc/$1/stat" || return 0
  tarsen_g=${tarsen_g##*) }
  case $tarsen_g in Z*) return 0 ;; esac
  return 1
}
tarsen_mine() {
  [ -O "$1" ] && return 0
  [ -n "${SUDO_USER:-}" ] || return 1
  tarsen_o=$(ls -ld "$1" 2>/dev/null) || return 1
  set -f
  set -- $tarsen_o
  set +f
  [ "$3" = "$SUDO_USER" ]
}
tarsen_sweep() {
  for tarsen_d in "${TMPDIR:-/tmp}"/tarsen-terminal-stash.* /tmp/tarsen-terminal-stash.* \
      "${TMPDIR:-/tmp}"/tarsen-ssh-askpass.*.* /tmp/tarsen-ssh-askpass.*.* \
      "${TMPDIR:-/tmp}"/tarsen-sudo-askpass.*.* /tmp/tarsen-sudo-askpass.*.*; do
    [ -d "$tarsen_d" ] && [ ! -L "$tarsen_d" ] || continue
    tarsen_k=${tarsen_d##*/tarsen-}
    tarsen_k=${tarsen_k#*.}
    tarsen_k=${tarsen_k%%.*}
    case $tarsen_k in
      "" | *[!0-9]*) case $tarsen_d in */tarsen-terminal-stash.*) ;; *) continue ;; esac ;;
      *) tarsen_gone "$tarsen_k" || continue ;;
    esac
    tarsen_mine "$tarsen_d" && rm -rf "$tarsen_d" 2>/dev/null
  done
  return 0
})SH";

// tarsen_scan reads every stat line at once through one grep, which names the
// file before each line, and one sed, which keeps "pid:parent:session" of
// each process but zombies and this shell: a shell's read builtin takes a
// byte per system call, and a walk in shell made a scan of a host of a few
// thousand processes take a second or more (now about a tenth). The pid
// comes from the file's name, never from the line, and the fields from after
// the line's last ") ": a name (comm) that holds a newline splits its line in
// two, and whatever it holds can only mislead about its own process. Where
// grep or sed cannot run (missing, too many processes for one argument list)
// the scan reads the files one by one.
//
// tarsen_end ROOT SESSION: every process below ROOT and in SESSION (either may
// be empty), this shell left out. The tree is stopped first, round after
// round until no new member shows, so that nothing forks away while it is
// walked; then hang-up and terminate (traps run: askpass files go), then kill
// what is left after two seconds.
constexpr std::string_view kEndFunctions = R"SH(
tarsen_scan() {
  tarsen_all=$(cd /proc 2>/dev/null && grep -H "" [0-9]*/stat 2>/dev/null |
    sed -n "/^$$\//d; s/^\([0-9]*\)\/stat:.*) [^Z ] \([0-9]*\) [0-9]* \([0-9]*\) .*/\1:\2:\3/p")
  if [ -z "$tarsen_all" ]; then
    for tarsen_f in /proc/[0-9]*/stat; do
      tarsen_p=${tarsen_f#/proc/}
      tarsen_p=${tarsen_p%/stat}
      [ "$tarsen_p" = "$$" ] && continue
      tarsen_stat "$tarsen_p" || continue
      tarsen_fields
      [ "$tarsen_state" = Z ] || tarsen_all="$tarsen_all $tarsen_p:$tarsen_parent:$tarsen_sid"
    done
  fi
  tarsen_tree=" "
  tarsen_more=1
  while [ -n "$tarsen_more" ]; do
    tarsen_more=
    for tarsen_e in $tarsen_all; do
      tarsen_p=${tarsen_e%%:*}
      case $tarsen_tree in *" $tarsen_p "*) continue ;; esac
      tarsen_r=${tarsen_e#*:}
      if [ "$tarsen_p" != "$tarsen_root" ] && [ "${tarsen_r#*:}" != "$tarsen_session" ]; then
        case $tarsen_tree in *" ${tarsen_r%%:*} "*) ;; *) continue ;; esac
      fi
      tarsen_tree="$tarsen_tree$tarsen_p "
      tarsen_more=1
    done
  done
}
tarsen_alive() {
  tarsen_stat "$1" || return 1
  tarsen_fields
  [ "$tarsen_state" != Z ]
}
tarsen_end() {
  tarsen_root=$1 tarsen_session=${2:--}
  tarsen_held=" "
  tarsen_round=0
  while [ "$tarsen_round" -lt 20 ]; do
    tarsen_round=$((tarsen_round + 1))
    tarsen_scan
    tarsen_new=
    for tarsen_p in $tarsen_tree; do
      case $tarsen_held in *" $tarsen_p "*) continue ;; esac
      kill -STOP "$tarsen_p" 2>/dev/null
      tarsen_held="$tarsen_held$tarsen_p "
      tarsen_new=1
    done
    [ -n "$tarsen_new" ] || break
  done
  for tarsen_p in $tarsen_held; do
    kill -HUP "$tarsen_p" 2>/dev/null
    kill -TERM "$tarsen_p" 2>/dev/null
    kill -CONT "$tarsen_p" 2>/dev/null
  done
  tarsen_round=0
  while [ "$tarsen_round" -lt 10 ]; do
    tarsen_left=
    for tarsen_p in $tarsen_held; do
      tarsen_alive "$tarsen_p" && tarsen_left="$tarsen_left $tarsen_p"
    done
    [ -n "$tarsen_left" ] || return 0
    sleep 0.2 2>/dev/null || sleep 1
    tarsen_round=$((tarsen_round + 1))
  done
  for tarsen_p in $tarsen_left; do kill -KILL "$tarsen_p" 2>/dev/null; done
  return 0
})SH";

// $1: a process of the ssh session outside any sudo; the rest: the step.
// A session already gone when the watcher first looks (a step killed at a
// short limit while sudo was still starting the guard on a slow host) ends
// the step at once, as one that goes later does; only a host without /proc
// leaves the step unwatched.
// The step gets a session of its own (setsid when there is one), so that its
// orphans are still found by their session (tarsen_alive leaves the step's
// fields behind for that test). The watcher's output goes nowhere: an open
// copy of the step's output would keep the session open.
// Once it has ended the step, the watcher waits a few seconds for the
// session's login shell to go too, then removes the secret directories that
// shells killed on the way (the login's sudo helper among them) left behind.
constexpr std::string_view kStepGuardMain = R"SH(
tarsen_outer=$1
shift
tarsen_sweep
exec 3<&0
if command -v setsid >/dev/null 2>&1; then
  setsid "$@" <&3 3<&- &
else
  "$@" <&3 3<&- &
fi
tarsen_step=$!
exec 3<&-
(
  if tarsen_watch "$tarsen_outer"; then
    while kill -0 "$tarsen_step" 2>/dev/null; do
      sleep 1
      tarsen_connected || break
    done
  else
    [ -r "/proc/$$/stat" ] || exit 0
  fi
  tarsen_alive "$tarsen_step" || exit 0
  trap "" HUP TERM
  tarsen_own=
  [ "$tarsen_sid" = "$tarsen_step" ] && tarsen_own=$tarsen_step
  tarsen_end "$tarsen_step" "$tarsen_own"
  tarsen_round=0
  while [ -n "${tarsen_leader:-}" ] && ! tarsen_gone "$tarsen_leader" && [ "$tarsen_round" -lt 25 ]; do
    sleep 0.2 2>/dev/null || sleep 1
    tarsen_round=$((tarsen_round + 1))
  done
  tarsen_sweep
) </dev/null >/dev/null 2>&1 &
tarsen_watcher=$!
wait "$tarsen_step"
tarsen_rc=$?
kill "$tarsen_watcher" 2>/dev/null
exit "$tarsen_rc")SH";

// The login shell runs in the background with the terminal as its input and
// is waited for, so that the hang-up trap runs at once (a shell runs traps
// only after a foreground command ends). The traps are set after the start,
// so the login shell keeps the default dispositions.
constexpr std::string_view kTerminalGuardMain = R"SH(
exec 3<&0
"${SHELL:-/bin/sh}" -l <&3 3<&- &
tarsen_shell=$!
exec 3<&-
tarsen_stat "$$" && tarsen_fields
tarsen_own=$tarsen_sid
trap 'trap "" HUP TERM; tarsen_end "$tarsen_shell" "$tarsen_own"; exit 129' HUP
trap 'trap "" HUP TERM; tarsen_end "$tarsen_shell" "$tarsen_own"; exit 143' TERM
wait "$tarsen_shell"
tarsen_rc=$?
trap '' HUP TERM
tarsen_end "$tarsen_shell" "$tarsen_own"
exit "$tarsen_rc")SH";

// The pid in the stash's name tells a later sweep whether its keeper still
// runs. The keeper lives a few seconds, so it looks often. A session that is
// already gone when the keeper first looks (its leader gone, or the leader's
// sshd: a leader's parent is the connection's own sshd process, never the
// listener) will bring no relay, so the keeper leaves at once; only a host
// without /proc keeps the stash for the whole minute. Stashes under the
// name that keeperless versions used are removed at once: nothing reads them
// any more. A write to a local side that is gone must not end the keeper
// before its trap has removed the stash, hence SIGPIPE ignored.
constexpr std::string_view kStashKeeperMain = R"SH(
umask 077
tarsen_sweep
rm -rf "${TMPDIR:-/tmp}"/tarsen-terminal-secret.* 2>/dev/null
stash=$(mktemp -d "${TMPDIR:-/tmp}/tarsen-terminal-stash.$$.XXXXXXXXXX") || exit 1
trap 'rm -rf "$stash"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
trap '' PIPE
IFS= read -r secret || secret=
printf '%s\n' "$secret" >"$stash/secret"
secret=
printf '%s\n' "$stash"
tarsen_watched=
if tarsen_watch "$$"; then
  tarsen_watched=1
elif [ -r "/proc/$$/stat" ]; then
  exit 0
fi
tarsen_round=0
while [ -e "$stash/secret" ] && [ "$tarsen_round" -lt 300 ]; do
  sleep 0.2 2>/dev/null || sleep 1
  [ -z "$tarsen_watched" ] || tarsen_connected || break
  tarsen_round=$((tarsen_round + 1))
done)SH";

constexpr std::string_view kStepGuardScript =
    kJoinedText<kProcFunctions, kEndFunctions, kStepGuardMain>;
constexpr std::string_view kTerminalGuardScript =
    kJoinedText<kProcFunctions, kEndFunctions, kTerminalGuardMain>;
constexpr std::string_view kStashKeeperScript = kJoinedText<kProcFunctions, kStashKeeperMain>;

// The longest stretch of `script` without a single quote. Quoting, at any
// depth, rewrites only single quotes, so every quoted form of the script
// holds this stretch as it is.
std::string_view quoteFreeCore(std::string_view script) {
  std::string_view best;
  for (size_t at = 0; at < script.size();) {
    const size_t quote = std::min(script.find('\'', at), script.size());
    if (quote - at > best.size()) best = script.substr(at, quote - at);
    at = quote + 1;
  }
  return best;
}

// ReplaceAll(text, form, name), with each place found through `core`, which
// the form holds: a plain search for a deeply quoted form, which is nearly
// all quotes and backslashes, compares far at almost every position of a
// text that is the same, and the display text of a step through two hops
// is over 100 KB of it.
void replaceForm(std::string& text, std::string_view form, std::string_view core,
                 std::string_view name) {
  const size_t core_at = form.find(core);
  if (core.empty() || core_at == std::string_view::npos) return ReplaceAll(text, form, name);
  std::string out;
  size_t copied = 0;
  for (size_t p = text.find(core, core_at); p != std::string::npos; p = text.find(core, p + 1)) {
    const size_t start = p - core_at;
    if (start < copied || text.compare(start, form.size(), form) != 0) continue;
    out.append(text, copied, start - copied);
    out += name;
    copied = start + form.size();
    p = copied + core_at - 1;  // the next form starts at `copied` or later
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string stepGuard(std::string_view words) {
  return "sh -c " + shellQuote(kStepGuardScript) + " " + std::string(kStepGuardName) + " \"$$\" " +
         std::string(words);
}

std::string terminalGuard() {
  return "exec sh -c " + shellQuote(kTerminalGuardScript) + " " + std::string(kTerminalGuardName);
}

std::string terminalStashKeeper() { return std::string(kStashKeeperScript); }

std::string abbreviateGuards(std::string_view text) {
  struct Shown {
    std::string_view script;
    std::string_view name;
  };
  static constexpr Shown kShown[] = {{kStepGuardScript, "<tarsen-guard>"},
                                     {kTerminalGuardScript, "<tarsen-terminal-guard>"},
                                     {kStashKeeperScript, "<tarsen-terminal-stash-keeper>"}};
  std::string out(text);
  for (const auto& shown : kShown) {
    // Quoted once by shellQuote, then once more at each hop it travels.
    // Nesting turns each single quote into '\'', which is what quoting the
    // form again writes between its outer quotes.
    std::vector<std::string> forms{shellQuote(shown.script)};
    while (forms.back().size() <= out.size()) {
      const std::string again = shellQuote(forms.back());
      forms.push_back(again.substr(1, again.size() - 2));
    }
    const std::string_view core = quoteFreeCore(shown.script);
    for (auto form = forms.rbegin(); form != forms.rend(); ++form) {
      replaceForm(out, *form, core, shown.name);
    }
  }
  return out;
}

}  // namespace tarsen::fellwick
