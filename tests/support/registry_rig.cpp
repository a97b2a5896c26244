/*
 * Runs a local registry as a child process for as long as its owner object lives. The constructor
 * has the script write the configuration and image layout, appends the users, forks the registry
 * and then polls its log for the port. That port goes into the URL and into the later push and
 * mount calls. A failed step leaves its reason in the error text, and a failed constructor step
 * also leaves the object not ok.
 */
#include "registry_rig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace tarsen::testing {
namespace {

using namespace std::chrono_literals;

// A loaded machine can take many seconds to start the registry or to run a
// seeding step.
constexpr auto kStartLimit = 60s;
constexpr auto kScriptLimit = 300s;
constexpr std::string_view kListening = "listening on 127.0.0.1:";

struct Run {
  bool ok = false;
  std::string out;
};

// Output and error text land in one string, so a failure message shows them together. When the
// program cannot be run to an exit, the reason is appended there instead.
Run RunArgs(const std::vector<std::string>& args) {
  Run run;
  ProcessOptions opts;
  opts.args = args;
  opts.deadline = std::chrono::steady_clock::now() + kScriptLimit;
  opts.out.chunk = [&](std::string_view b) { run.out.append(b); };
  opts.err.chunk = [&](std::string_view b) { run.out.append(b); };
  Result<ProcessExit> exit = RunProcess(opts);
  if (!exit) {
    run.out += exit.error().message;
    return run;
  }
  run.ok = exit->success();
  return run;
}

}  // namespace

std::string RegistryRigScript() {
  return std::string(TARSEN_SOURCE_DIR) + "/tests/integration/registry_rig.sh";
}

RegistryRig::RegistryRig(std::string dir, bool tls,
                         const std::vector<std::pair<std::string, std::string>>& users)
    : dir_(std::move(dir)), tls_(tls) {
  std::vector<std::string> config = {"config", dir_, "0"};
  if (tls_) config.push_back("tls");
  if (!Script(config) || !Script({"layout", dir_})) return;
  for (const auto& [user, password] : users) {
    // The password goes as one argument, never through a shell.
    Run entry = RunArgs({"htpasswd", "-Bbn", user, password});
    if (!entry.ok) {
      error_ = "htpasswd: " + entry.out;
      return;
    }
    // Append mode keeps earlier entries, and the temporary stream closes at the end of the
    // statement, so each entry is written out before the registry is forked.
    std::ofstream(dir_ + "/htpasswd", std::ios::app) << entry.out;
  }
  const std::string config_path = dir_ + "/config.yml";
  const std::string log_path = dir_ + "/registry.log";
  pid_ = fork();
  if (pid_ == 0) {
    // The kernel kills the registry if the thread that forked it ends first, so a crashed test,
    // which runs no destructor, leaves none behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null_fd = open("/dev/null", O_RDWR);
    // The log names the port; a file rather than a pipe, since the registry
    // logs every request and nobody drains a pipe after the start.
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(log_fd, 2);
    execlp("docker-registry", "docker-registry", "serve", config_path.c_str(),
           static_cast<char*>(nullptr));
    // Reached only when the exec fails. _exit skips the exit handlers and stream buffers copied
    // from the parent, and WaitListening then sees the child end.
    _exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  ok_ = WaitListening();
}

RegistryRig::~RegistryRig() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string RegistryRig::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

bool RegistryRig::WaitListening() {
  const std::string log_path = dir_ + "/registry.log";
  for (auto end = std::chrono::steady_clock::now() + kStartLimit;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(25ms)) {
    const std::string log = readFile(log_path);
    if (size_t at = log.find(kListening); at != std::string::npos) {
      at += kListening.size();
      size_t digits = log.find_first_not_of("0123456789", at);
      if (digits == std::string::npos) continue;  // the rest of the line is on its way
      port_ = static_cast<uint16_t>(std::stoi(log.substr(at, digits - at)));
      return port_ != 0;
    }
    int status = 0;
    // This call reaps the child, so the pid is cleared: the destructor must not signal a number
    // the system may have given to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "docker-registry exited before it listened: " + log;
      return false;
    }
  }
  error_ = "docker-registry did not listen within the limit: " + readFile(log_path);
  return false;
}

bool RegistryRig::Script(std::vector<std::string> args) {
  args.insert(args.begin(), {"bash", RegistryRigScript()});
  Run run = RunArgs(args);
  // Two arguments were put in front, so index 2 is the script's subcommand, such as "push".
  if (!run.ok) error_ = args[2] + ": " + run.out;
  return run.ok;
}

bool RegistryRig::Push(const std::vector<std::string>& refs) {
  std::vector<std::string> args = {"push", dir_, std::to_string(port_)};
  if (tls_) args.push_back("tls");
  args.insert(args.end(), refs.begin(), refs.end());
  return Script(args);
}

bool RegistryRig::Mount(const std::string& from, const std::vector<std::string>& refs) {
  std::vector<std::string> args = {"mount", dir_, std::to_string(port_), from};
  args.insert(args.end(), refs.begin(), refs.end());
  return Script(args);
}

}  // namespace tarsen::testing
