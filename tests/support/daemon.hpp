// The real tarsen-clusterd binary, started for a test on a free loopback port
// with a temporary data directory and a configuration path that does not
// exist (so no host configuration leaks in). Every TARSEN_CLUSTERD_* variable
// of the test's own environment is dropped; the test names what it wants.
// Standard error is collected on a thread of its own. The destructor kills a
// daemon that still runs. Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "temp_dir.hpp"

namespace tarsen::testing {

struct DaemonOptions {
  // Environment for the daemon on top of the defaults below; a nullopt value
  // removes the variable. Defaults: TARSEN_CLUSTERD_ADDR=127.0.0.1:<free
  // port>, TARSEN_CLUSTERD_DATA_DIR=<temp dir>, TARSEN_CLUSTERD_CONFIG=<temp
  // dir>/config.yaml (absent unless written by the test).
  std::map<std::string, std::optional<std::string>> env;
  // When set, used as the data directory instead of a fresh one (kept).
  std::string data_dir;
  // Wait for the listening line and a connectable port before returning.
  bool wait_listening = true;
  // Generous: a machine running many suites at once can take long to start
  // the daemon (and a wrapper such as the ssh rig's client).
  std::chrono::milliseconds start_limit{60000};
  std::string binary = TARSEN_DAEMON_PATH;
  // A command that starts the binary as its last argument and ends by
  // exec'ing it (so the pid is the daemon's), e.g. SshRig::clientCommand.
  std::vector<std::string> wrapper;
};

class Daemon {
 public:
  // Starts the daemon. With wait_listening, fails (after collecting what the
  // daemon said) when it exits or does not listen within the limit.
  static Result<std::unique_ptr<Daemon>> Start(DaemonOptions options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  uint16_t port() const { return port_; }
  const std::string& addr() const { return addr_; }
  const std::string& data_dir() const { return data_dir_; }
  pid_t pid() const { return pid_; }

  // Sends a signal to the daemon.
  void Signal(int sig);
  // Waits for the daemon to end; its exit status (128 + signal number when a
  // signal ended it), or an error when the limit passed first.
  Result<int> Wait(std::chrono::milliseconds limit);
  // Signal, then Wait.
  Result<int> Stop(int sig, std::chrono::milliseconds limit);
  bool Running();

  // Everything the daemon wrote to standard error so far.
  std::string Stderr();
  // Waits until standard error holds the text; false at the limit.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit);

 private:
  Daemon() = default;

  std::unique_ptr<TempDir> temp_;
  std::string data_dir_;
  std::string addr_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  int stderr_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stderr_;
  bool stderr_closed_ = false;
};

}  // namespace tarsen::testing
