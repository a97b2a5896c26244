// The daemon binary for the benchmark programs that measure the process
// itself (its resident memory, its threads): started on a free loopback
// port over a data directory the benchmark may fill beforehand, with its
// standard error in <dir>/daemon.log; stopped with SIGTERM. One owner.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"

extern char** environ;

namespace bench {

class DaemonProcess {
 public:
  // The data directory is dir/data, the configuration path dir/config.yaml
  // (absent unless the caller wrote it).
  static std::unique_ptr<DaemonProcess> Start(const std::filesystem::path& dir,
                                              const std::string& binary = TARSEN_DAEMON_PATH) {
    using namespace std::chrono_literals;
    std::unique_ptr<DaemonProcess> d(new DaemonProcess());
    d->port_ = FreePort();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TARSEN_CLUSTERD_")) env.emplace_back(*e);
    }
    env.push_back(fmt::format("TARSEN_CLUSTERD_ADDR=127.0.0.1:{}", d->port_));
    env.push_back("TARSEN_CLUSTERD_DATA_DIR=" + (dir / "data").string());
    env.push_back("TARSEN_CLUSTERD_CONFIG=" + (dir / "config.yaml").string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = binary;
    std::vector<char*> argv{program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir / "daemon.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&d->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      fmt::print(stderr, "start daemon: error {}\n", rc);
      return nullptr;
    }
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      int fd = Connect(d->port_);
      if (fd >= 0) {
        ::close(fd);
        return d;
      }
      if (waitpid(d->pid_, nullptr, WNOHANG) == d->pid_) {
        d->pid_ = -1;
        break;
      }
    }
    fmt::print(stderr, "the daemon did not listen; its log is in {}\n", log);
    return nullptr;
  }

  ~DaemonProcess() { Stop(); }

  void Stop() {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unknown.
  long StatusKiB(std::string_view field) const {
    FILE* f = fopen(fmt::format("/proc/{}/status", pid_).c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
      std::string_view l(line);
      if (l.starts_with(field) && l.size() > field.size() && l[field.size()] == ':') {
        kib = std::strtol(line + field.size() + 1, nullptr, 10);
      }
    }
    fclose(f);
    return kib;
  }
  long ResidentKiB() const { return StatusKiB("VmRSS"); }
  // The peak resident memory since the last ResetPeak (or the start).
  long PeakKiB() const { return StatusKiB("VmHWM"); }
  // Starts a new peak from the present figure.
  bool ResetPeak() const {
    FILE* f = fopen(fmt::format("/proc/{}/clear_refs", pid_).c_str(), "w");
    if (f == nullptr) return false;
    bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
  }

 private:
  DaemonProcess() = default;
  // A port the kernel just handed out and took back.
  static uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A temporary directory removed at the end.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/tarsen-bench-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  bool ok() const { return !dir_.empty(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace bench
