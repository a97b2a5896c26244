/*
 * The constructor cuts the secrets into searchable pieces and starts a thread that repeats a pass
 * over /proc until Stop sets a flag and joins it. A pass first builds a table of parents, then
 * picks the processes below the root or in a listed mount namespace, and searches their arguments
 * for the pieces. Pieces, namespaces and the root callback are set before the thread starts and
 * only read after that, so the mutex guards just the list of sightings.
 */
#include "arg_sampler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace tarsen::testing {

std::string ProcessArguments(const std::string& pid) {
  std::string out;
  int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // the end, or the process is gone
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return out;
}

namespace {

pid_t ParentOf(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string stat(buf, static_cast<size_t>(n));
  // "pid (name) S ppid ...": the name may hold blanks and parentheses.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  // The parent's pid starts four bytes after the last parenthesis: in "7 (a b) S 1 ..." that
  // parenthesis is at 6 and the pid at 10.
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

std::string MountNamespaceOf(pid_t pid) {
  char buf[128];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

ArgumentSampler::ArgumentSampler(std::vector<std::string> secrets,
                                 std::vector<std::string> mount_namespaces,
                                 std::function<pid_t()> root_pid, std::chrono::milliseconds every)
    : namespaces_(std::move(mount_namespaces)), root_pid_(std::move(root_pid)), every_(every) {
  std::set<std::string> pieces;
  for (const std::string& s : secrets) {
    std::string cur;
    // The added quote flushes the last piece. For ab'cdefg the piece "ab" is dropped as too short
    // and "cdefg" is kept.
    for (char c : s + "'") {
      if (c == '\'' || c == '"' || c == '\\') {
        if (cur.size() >= 5) pieces.insert(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
  }
  pieces_.assign(pieces.begin(), pieces.end());
  // Started last, because Run reads the members filled above.
  thread_ = std::thread([this] { Run(); });
}

ArgumentSampler::~ArgumentSampler() { Stop(); }

std::vector<std::string> ArgumentSampler::Stop() {
  stop_ = true;
  // Waits for the pass under way and its sleep; a second call finds nothing to join and returns
  // the same list.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return seen_;
}

void ArgumentSampler::Run() {
  while (!stop_) {
    Sample();
    ++passes_;
    std::this_thread::sleep_for(every_);
  }
}

void ArgumentSampler::Sample() {
  // One pass: every process's parent first, then the watched ones' arguments.
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      parent[pid] = ParentOf(pid);
    }
    ::closedir(proc);
  }
  const pid_t root = root_pid_ ? root_pid_() : 0;
  std::map<pid_t, bool> below;  // memo: pid is below the root
  std::function<bool(pid_t, int)> is_below = [&](pid_t pid, int depth) -> bool {
    // The table is not one instant's picture, so reused pids could form a loop in it; the depth
    // limit ends such a walk.
    if (pid <= 1 || depth > 64) return false;
    if (pid == root) return true;
    auto m = below.find(pid);
    if (m != below.end()) return m->second;
    auto p = parent.find(pid);
    const bool yes = p != parent.end() && is_below(p->second, depth + 1);
    below[pid] = yes;
    return yes;
  };
  for (const auto& [pid, ppid] : parent) {
    bool watched = root > 0 && is_below(pid, 0);
    if (!watched && !namespaces_.empty()) {
      const std::string ns = MountNamespaceOf(pid);
      // An unreadable link also gives an empty string, so an empty namespace from the caller must
      // not match it.
      for (const std::string& n : namespaces_) watched = watched || (!n.empty() && ns == n);
    }
    if (!watched) continue;
    const std::string args = ProcessArguments(std::to_string(pid));
    for (const std::string& piece : pieces_) {
      if (args.find(piece) == std::string::npos) continue;
      std::lock_guard lock(mu_);
      // At most 20 sightings are kept, and the break below allows one per process and pass however
      // many pieces match.
      if (seen_.size() < 20) seen_.push_back("pid " + std::to_string(pid) + ": " + args);
      break;
    }
  }
}

}  // namespace tarsen::testing
