// The registry API stand-in (fixtures/harbor_standin.py) as a child process
// of the test: started on a loopback address with a login, it stops when the
// object goes (its standard input closes). requests() lists the request
// targets it saw, oldest first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

// Runs a Python script as a child with its standard input and output piped, and learns its port
// from the first line it prints. The constructor blocks until that line or end of file arrives, so
// the port is known once the object exists. If a pipe or the spawn fails, port() stays 0. The
// destructor ends the child through the input pipe, and requests() reads the log file the child
// was told to write.
extern char** environ;

namespace tarsen::testing {

class HarborStandIn {
 public:
  HarborStandIn(const std::string& bind, const std::string& user, const std::string& password)
      : log_(dir_.file("requests.log")) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the child except the two duplicated onto 0 and 1. A
    // child holding the write end of its own input would never see it close.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_text{
        "python3", std::string(TARSEN_SOURCE_DIR) + "/tests/integration/fixtures/harbor_standin.py",
        bind,      user,
        password,  log_};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // Output that ends early or lacks the prefix leaves the port at 0.
    if (line.rfind("port=", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~HarborStandIn() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ <= 0) return;
    // The child gets five seconds to exit by itself before it is killed; either way it is reaped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  HarborStandIn(const HarborStandIn&) = delete;
  HarborStandIn& operator=(const HarborStandIn&) = delete;

  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // Declared before log_, whose initial value is a path inside this directory.
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace tarsen::testing
