#include "fellwick/image_copy_job.hpp"

#include <charconv>
#include <chrono>
#include <vector>

#include "platform/base64.hpp"
#include "platform/strings.hpp"

namespace tarsen::fellwick {
namespace {

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string trimSlashes(std::string_view s) {
  s = TrimASCIISpace(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Shell functions shared by the status and cancel scripts. job_alive holds
// only while the recorded pid is still the wrapper this job started (same
// start time in /proc/PID/stat), not a zombie, and the job has not marked
// itself done: a pid the kernel handed to another process, or one written
// into the pid file by anybody else, is never counted or signalled.
constexpr std::string_view kJobAliveFn = R"SH(job_alive() {
  [ -e "$task_dir/done" ] && return 1
  case "$pid" in '' | *[!0-9]*) return 1 ;; esac
  want=$(tr -d '[:space:]' 2>/dev/null <"$task_dir/pid_start_time")
  [ -n "$want" ] || return 1
  proc_stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  read -r -a proc_fields <<<"${proc_stat##*) }"
  [ "${proc_fields[19]}" = "$want" ] || return 1
  case "${proc_fields[0]}" in Z*) return 1 ;; esac
  return 0
})SH";

// Runs in its own session: records its own pid and start time, runs the
// copy, and leaves the outcome behind. It never touches the start script's
// streams, so the SSH command that started it can end at once. The copy log
// is written with the job's secrets masked: whatever the copy tool or a
// registry's error echoes, the log is shown to every signed-in user, and the
// daemon no longer holds the source's secrets when it reads the log back.
constexpr std::string_view kWrapper = R"SH(set +e
cd "$1" || exit 1
echo "$$" >pid
proc_stat=$(cat "/proc/$$/stat" 2>/dev/null)
read -r -a proc_fields <<<"${proc_stat##*) }"
echo "${proc_fields[19]}" >pid_start_time.new && mv -f pid_start_time.new pid_start_time
masks=()
while IFS= read -r enc; do
  plain=$(printf '%s' "$enc" | base64 -d 2>/dev/null)
  [ -n "$plain" ] && masks+=("$plain")
done 2>/dev/null <secrets
enc= plain=
mask_secrets() {
  local line m
  while IFS= read -r line || [ -n "$line" ]; do
    for m in "${masks[@]}"; do line=${line//"$m"/"******"}; done
    printf '%s\n' "$line"
  done
}
bash ./run.sh 2>&1 | mask_secrets >copy.log
code=${PIPESTATUS[0]}
masks=()
printf '%s\n' "$code" >exit_code
if [ "$code" -eq 0 ]; then echo success >status; else echo failed >status; fi
date -u +%Y-%m-%dT%H:%M:%SZ >finished_at
rm -f run.sh
rm -rf docker-config
touch done)SH";

constexpr std::string_view kTimeFormat = "+%Y-%m-%dT%H:%M:%SZ";

}  // namespace

std::string shellQuoteAlways(std::string_view text) {
  if (text.empty()) return "''";
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string imageCopyTaskToken() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(ns);
}

std::string imageCopyRemoteTaskDir(std::string_view token) {
  std::string base(kImageCopyJobBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + trimSlashes(token);
}

std::string imageCopyCommand(const imageCopyCommandData& d) {
  const auto q = [](std::string_view v) { return shellQuoteAlways(v); };
  std::vector<std::string> l;
  l.push_back("set -e");
  l.push_back("source_registry=" + q(d.SourceRegistry));
  l.push_back("source_image=" + q(d.SourceImage));
  l.push_back("source_auth_type=" + q(ToLowerASCII(TrimASCIISpace(d.SourceAuthType))));
  l.push_back("source_username=" + q(d.SourceUsername));
  // The passwords and the token are not in this text: the start command
  // stores them, Base64 encoded one a line, in the private job directory,
  // and they are read and the file removed before anything else runs.
  l.push_back(
      R"SH({ IFS= read -r source_password; IFS= read -r source_token; IFS= read -r target_password; } <secrets || true
rm -f secrets
source_password=$(printf '%s' "$source_password" | base64 -d)
source_token=$(printf '%s' "$source_token" | base64 -d)
target_password=$(printf '%s' "$target_password" | base64 -d))SH");
  l.push_back(std::string("source_tls_verify=") + (d.SourceTLSSkip ? "'false'" : "'true'"));
  l.push_back("skopeo_bin=" + q(kImageCopySkopeoBin));
  l.push_back("target_registry=" + q(d.TargetRegistry));
  l.push_back("target_image=" + q(d.TargetImage));
  l.push_back("target_username=" + q(d.TargetUsername));
  l.push_back(R"SH(echo "Copying ${source_image} to ${target_image}")SH");
  // skopeo reads the logins from auth files inside the private job
  // directory, never from its command line, so no password shows in a
  // process listing of the maintenance node. docker's logins go to a
  // configuration directory there too, not to the login's ~/.docker, and
  // leave with the copy.
  l.push_back(R"SH(if [ -x "$skopeo_bin" ]; then
  auth_dir=$(pwd)
  trap 'rm -f "$auth_dir/src-auth.json" "$auth_dir/dest-auth.json"' EXIT
  write_auth() {
    printf '{"auths":{"%s":{"auth":"%s"}}}\n' "$1" "$(printf '%s:%s' "$2" "$3" | base64 -w0)" >"$4"
  }
  src_creds=()
  case "$source_auth_type" in
  basic)
    write_auth "$source_registry" "$source_username" "$source_password" "$auth_dir/src-auth.json"
    src_creds=(--src-authfile "$auth_dir/src-auth.json")
    ;;
  bearer)
    write_auth "$source_registry" oauth2accesstoken "$source_token" "$auth_dir/src-auth.json"
    src_creds=(--src-authfile "$auth_dir/src-auth.json")
    ;;
  esac
  if [ ! -e "${HOME:-/root}/.config/containers/policy.json" ] && [ ! -e /etc/containers/policy.json ] && [ ! -e /usr/share/containers/policy.json ]; then
    mkdir -p /etc/containers
    cat >/etc/containers/policy.json <<'TARSEN_SKOPEO_POLICY'
{"default":[{"type":"insecureAcceptAnything"}]}
TARSEN_SKOPEO_POLICY
  fi
  write_auth "$target_registry" "$target_username" "$target_password" "$auth_dir/dest-auth.json"
  "$skopeo_bin" copy --src-tls-verify="$source_tls_verify" --dest-tls-verify=false "${src_creds[@]}" --dest-authfile "$auth_dir/dest-auth.json" "docker://${source_image}" "docker://${target_image}"
elif command -v docker >/dev/null 2>&1; then
  DOCKER_CONFIG="$(pwd)/docker-config"
  export DOCKER_CONFIG
  trap 'rm -rf "$DOCKER_CONFIG"' EXIT
  mkdir -p -m 700 "$DOCKER_CONFIG"
  case "$source_auth_type" in
  basic) printf '%s' "$source_password" | docker login "$source_registry" -u "$source_username" --password-stdin ;;
  bearer) printf '%s' "$source_token" | docker login "$source_registry" -u oauth2accesstoken --password-stdin ;;
  esac
  printf '%s' "$target_password" | docker login "$target_registry" -u "$target_username" --password-stdin
  docker pull "$source_image"
  docker tag "$source_image" "$target_image"
  docker push "$target_image"
else
  echo "ERROR: /etc/fellwick/bin/skopeo or docker is required on the maintenance node." >&2
  exit 127
fi)SH");
  l.push_back(R"SH(echo "Image copy completed: ${target_image}")SH");
  return join(l);
}

std::vector<std::string> imageCopySecretLines(const imageCopyCommandData& d) {
  return {base64::EncodeStd(d.SourcePassword), base64::EncodeStd(d.SourceToken),
          base64::EncodeStd(d.TargetPassword)};
}

std::string imageCopyRemoteStartCommand(std::string_view dir, std::string_view run_script) {
  std::vector<std::string> l;
  // Private from the first file on: run.sh and the auth files hold secrets.
  l.push_back("umask 077");
  l.push_back("set -e");
  l.push_back("task_dir=" + shellQuoteAlways(dir));
  l.push_back("job_base=" + shellQuoteAlways(kImageCopyJobBase));
  // A base planted by another user (or a link to elsewhere) would put the
  // job's secrets where that user can read or swap them.
  l.push_back(
      R"SH(if [ -L "$job_base" ] || { [ -e "$job_base" ] && { [ ! -d "$job_base" ] || [ ! -O "$job_base" ]; }; }; then
  echo "ERROR: $job_base is not a directory owned by $(id -un)" >&2
  exit 1
fi
mkdir -p "$job_base"
chmod 700 "$job_base"
mkdir -m 700 "$task_dir")SH");
  // The secret lines on standard input go to the job's private secrets file.
  l.push_back(R"SH(IFS= read -r line1 || line1=
IFS= read -r line2 || line2=
IFS= read -r line3 || line3=
printf '%s\n' "$line1" "$line2" "$line3" >"$task_dir/secrets"
line1= line2= line3=)SH");
  l.push_back(R"SH(cat >"$task_dir/run.sh" <<'TARSEN_COPY_SCRIPT')SH");
  l.push_back("#!/usr/bin/env bash");
  l.push_back(std::string(run_script));
  l.push_back("TARSEN_COPY_SCRIPT");
  l.push_back(R"SH(chmod 700 "$task_dir/run.sh"
rm -f "$task_dir/done" "$task_dir/exit_code" "$task_dir/copy.log" "$task_dir/process.txt" "$task_dir/pid_start_time"
date -u )SH" + std::string(kTimeFormat) +
              R"SH( >"$task_dir/started_at"
echo running >"$task_dir/status")SH");
  l.push_back("setsid bash -c " + shellQuoteAlways(kWrapper) +
              R"SH( tarsen-image-copy "$task_dir" </dev/null >/dev/null 2>&1 &)SH");
  // The wrapper records its own pid and start time; wait briefly for them.
  l.push_back(R"SH(for _ in $(seq 1 100); do
  [ -s "$task_dir/pid_start_time" ] && break
  [ -e "$task_dir/done" ] && break
  sleep 0.05
done
pid=$(tr -d '[:space:]' 2>/dev/null <"$task_dir/pid" || true)
ps -o pid=,ppid=,stat=,etime= -p "$pid" >"$task_dir/process.txt" 2>/dev/null || true
echo "Remote image copy started: pid=${pid} task_dir=${task_dir}")SH");
  return join(l);
}

std::string imageCopyRemoteStatusCommand(std::string_view dir) {
  std::vector<std::string> l;
  l.push_back("umask 077");
  l.push_back("set +e");
  l.push_back("task_dir=" + shellQuoteAlways(dir));
  l.push_back(R"SH(if [ ! -d "$task_dir" ]; then
  echo "__TARSEN_COPY_STATUS__=missing"
  exit 2
fi)SH");
  l.push_back(std::string(kJobAliveFn));
  l.push_back(R"SH(status=$(tr -d '[:space:]' 2>/dev/null <"$task_dir/status")
[ -n "$status" ] || status=running
pid=$(tr -d '[:space:]' 2>/dev/null <"$task_dir/pid")
alive=0
if job_alive; then
  alive=1
  ps -o pid=,ppid=,stat=,etime= -p "$pid" >"$task_dir/process.txt" 2>/dev/null
fi
if [ "$status" = running ] && [ "$alive" = 0 ]; then
  if [ -e "$task_dir/exit_code" ]; then
    code=$(tr -d '[:space:]' 2>/dev/null <"$task_dir/exit_code")
    if [ "$code" = 0 ]; then status=success; else status=failed; fi
  else
    status=failed
    rm -rf "$task_dir/docker-config"
    echo 1 >"$task_dir/exit_code"
    echo failed >"$task_dir/status"
    date -u )SH" +
              std::string(kTimeFormat) + R"SH( >"$task_dir/finished_at"
    touch "$task_dir/done"
  fi
fi
exit_code=$(tr -d '[:space:]' 2>/dev/null <"$task_dir/exit_code")
echo "__TARSEN_COPY_STATUS__=${status}"
echo "__TARSEN_COPY_EXIT_CODE__=${exit_code}"
echo "__TARSEN_COPY_LOG_BEGIN__"
[ -f "$task_dir/copy.log" ] && tail -n 1000 "$task_dir/copy.log"
exit 0)SH");
  return join(l);
}

std::string imageCopyRemoteCancelCommand(std::string_view dir) {
  std::vector<std::string> l;
  l.push_back("umask 077");
  l.push_back("set +e");
  l.push_back("task_dir=" + shellQuoteAlways(dir));
  l.push_back(std::string(kJobAliveFn));
  // The wrapper leads its own process group: signalling the group stops the
  // copy tool with it.
  l.push_back(R"SH(pid=$(tr -d '[:space:]' 2>/dev/null <"$task_dir/pid")
if job_alive; then
  kill -TERM -- "-$pid" 2>/dev/null
  sleep 1
  kill -KILL -- "-$pid" 2>/dev/null
  # A killed process lingers until the kernel has torn it down and its
  # parent has reaped it; report the cancel only once the group is gone.
  for _ in $(seq 1 100); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
fi
echo canceled >"$task_dir/status" 2>/dev/null
echo 130 >"$task_dir/exit_code" 2>/dev/null
rm -f "$task_dir/run.sh" "$task_dir/secrets" "$task_dir/src-auth.json" "$task_dir/dest-auth.json" 2>/dev/null
rm -rf "$task_dir/docker-config" 2>/dev/null
touch "$task_dir/done" 2>/dev/null
echo "Remote image copy canceled")SH");
  return join(l);
}

CopyRemoteStatus parseImageCopyRemoteStatus(std::string_view out) {
  CopyRemoteStatus st;
  std::string_view scanned = out;
  if (size_t at = out.find(kCopyLogMarker); at != std::string_view::npos) {
    scanned = out.substr(0, at);
    std::string_view log = out.substr(at + kCopyLogMarker.size());
    while (!log.empty() && (log.front() == '\r' || log.front() == '\n')) log.remove_prefix(1);
    st.log = std::string(log);
  }
  while (!scanned.empty()) {
    size_t nl = scanned.find('\n');
    std::string_view line = TrimASCIISpace(scanned.substr(0, nl));
    scanned = nl == std::string_view::npos ? std::string_view{} : scanned.substr(nl + 1);
    if (line.starts_with(kCopyStatusMarker)) {
      st.status = std::string(TrimASCIISpace(line.substr(kCopyStatusMarker.size())));
    } else if (line.starts_with(kCopyExitCodeMarker)) {
      std::string_view v = TrimASCIISpace(line.substr(kCopyExitCodeMarker.size()));
      if (!v.empty()) {
        int code = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
        st.exit_code = (ec == std::errc{} && p == v.data() + v.size()) ? code : 0;
      }
    }
  }
  return st;
}

}  // namespace tarsen::fellwick
