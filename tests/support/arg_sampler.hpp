// Watches the argument lists of a test's processes on this machine, as a
// hostile local user of the management host or of a node would see them with
// ps, and records each sighting of a secret. The rig's hosts run in mount
// namespaces of their own in this machine's process table, so the processes
// watched are those below a root process (the test itself, whose daemon and
// every step it ran descend from it) and those of the given rig hosts; other
// tests running beside it are not looked at.
//
//   testing::ArgumentSampler sampler({rig().password()},
//                                    {rig().hostNamespace(1), rig().hostNamespace(2)},
//                                    [] { return ::getpid(); });
//   ... run the steps ...
//   EXPECT_THAT(sampler.Stop(), IsEmpty());
//
// A secret counts as seen when any piece of it between quote characters and
// backslashes, at least five bytes long, appears in an argument list (so a
// quoted or escaped form is caught too). Sampling runs on a thread of its own
// until Stop or destruction. Thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarsen::testing {

// The argument list of process `pid` (decimal), NULs turned into blanks;
// empty when the process is gone or has none.
std::string ProcessArguments(const std::string& pid);

class ArgumentSampler {
 public:
  ArgumentSampler(std::vector<std::string> secrets, std::vector<std::string> mount_namespaces,
                  std::function<pid_t()> root_pid,
                  std::chrono::milliseconds every = std::chrono::milliseconds(50));
  ~ArgumentSampler();
  ArgumentSampler(const ArgumentSampler&) = delete;
  ArgumentSampler& operator=(const ArgumentSampler&) = delete;

  // Stops sampling and returns the sightings, one "pid <n>: <arguments>" each.
  std::vector<std::string> Stop();
  // How many full passes over /proc were made so far.
  int passes() const { return passes_.load(); }

 private:
  void Run();
  void Sample();

  std::vector<std::string> pieces_;
  std::vector<std::string> namespaces_;
  std::function<pid_t()> root_pid_;
  std::chrono::milliseconds every_;
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

}  // namespace tarsen::testing
