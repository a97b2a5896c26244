/*
 * These checks look at a rig host from two sides. The search for leftovers runs a shell command on
 * the host and can be repeated until it finds nothing, while the search for a login shell reads
 * /proc here for the pids the rig lists.
 */
#include "host_leftovers.hpp"

#include <cstdlib>
#include <thread>

#include "temp_dir.hpp"

namespace tarsen::testing {
namespace {

std::string singleQuoted(const std::string& text) {
  std::string out = "'";
  // Closes the quotes, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string HostSecretsLeft(const SshRig& rig, int n) {
  RigRun run = rig.runOnHost(
      n, "grep -rlF -e " + singleQuoted(rig.password()) +
             " /tmp /var/tmp 2>/dev/null; ls -d /tmp/tarsen-* /var/tmp/tarsen-* 2>/dev/null; true");
  return run.out;
}

std::string HostSecretsLeftAfter(const SshRig& rig, int n, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    std::string left = HostSecretsLeft(rig, n);
    // The look comes before the check of the time, so even a zero limit gives one real answer.
    if (left.empty() || std::chrono::steady_clock::now() >= end) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::optional<pid_t> HostLoginShell(const SshRig& rig, int n, const std::string& holding) {
  std::optional<pid_t> found;
  for (pid_t p : rig.hostProcesses(n)) {
    const std::string proc = "/proc/" + std::to_string(p);
    const std::string stat = readFile(proc + "/stat");
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    if (!readFile("/proc/" + std::to_string(parent) + "/comm").starts_with("sshd")) continue;
    // An sshd may itself be the child of an sshd, so only a child with another name counts as the
    // shell.
    if (readFile(proc + "/comm").starts_with("sshd")) continue;
    if (readFile(proc + "/cmdline").find(holding) == std::string::npos) continue;
    if (!found || p > *found) found = p;
  }
  return found;
}

}  // namespace tarsen::testing
