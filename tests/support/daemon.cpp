/*
 * Start builds the environment, spawns the binary with its standard error on a pipe, and hands the
 * read end to a thread that collects the text. That thread shares the text and its closed flag
 * with Stderr, WaitForStderr and Wait under one mutex and condition variable. Running is where the
 * child is reaped and its exit status stored; Wait polls it, and Signal and the destructor rely on
 * the stored status to leave a reaped pid alone.
 */
#include "daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "http_client.hpp"

extern char** environ;

namespace tarsen::testing {
namespace {

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<Daemon>> Daemon::Start(DaemonOptions options) {
  std::unique_ptr<Daemon> d(new Daemon());
  if (options.data_dir.empty()) {
    d->temp_ = std::make_unique<TempDir>();
    d->data_dir_ = d->temp_->path() + "/data";
  } else {
    d->data_dir_ = options.data_dir;
  }
  // With a temporary directory the configuration path lies beside the data directory; with a
  // caller's directory it lies inside it.
  std::string config_dir = d->temp_ ? d->temp_->path() : d->data_dir_;
  // Port 0: the daemon takes a free port itself and names it in its
  // listening line, so no other process can take it in between.
  d->addr_ = "127.0.0.1:0";

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (name.starts_with("TARSEN_CLUSTERD_")) continue;
    env[name] = kv.substr(eq + 1);
  }
  env["TARSEN_CLUSTERD_ADDR"] = d->addr_;
  env["TARSEN_CLUSTERD_DATA_DIR"] = d->data_dir_;
  env["TARSEN_CLUSTERD_CONFIG"] = config_dir + "/config.yaml";
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  // The address may be overridden; follow it when it names a loopback port.
  if (auto it = env.find("TARSEN_CLUSTERD_ADDR"); it != env.end() && it->second != d->addr_) {
    d->addr_ = it->second;
    size_t colon = d->addr_.rfind(':');
    d->port_ = colon == std::string::npos
                   ? 0
                   : static_cast<uint16_t>(std::atoi(d->addr_.c_str() + colon + 1));
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, which must stay unchanged until the spawn.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // Both ends close on exec; the copy that dup2 makes as descriptor 2 lacks that flag and is the
  // one the daemon keeps.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Err("pipe: " + std::string(strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Nothing of the test runner's reaches the daemon: should the test process
  // die without stopping it, no pipe of CTest's is kept open by it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The test may run with signals blocked or ignored; the daemon starts clean.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args = options.wrapper;
  args.push_back(options.binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string binary = args.front();
  int rc = posix_spawnp(&d->pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write end, or the reader would never see the end of the pipe after
  // the daemon is gone.
  close(pipe_fds[1]);
  // posix_spawnp returns the error number itself, so rc is reported and not errno. Setting the pid
  // to -1 keeps the destructor from signalling or waiting.
  if (rc != 0) {
    close(pipe_fds[0]);
    d->pid_ = -1;
    return Err("spawn " + binary + ": " + strerror(rc));
  }
  d->stderr_fd_ = pipe_fds[0];
  // The thread holds a plain pointer. It stays valid because moving the unique_ptr does not move
  // the Daemon, and the destructor joins the thread.
  Daemon* self = d.get();
  d->reader_ = std::thread([self] {
    char buf[4096];
    while (true) {
      ssize_t n = read(self->stderr_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(self->mu_);
      if (n <= 0) {
        // The end of the pipe also wakes the waiters, so a daemon that dies early does not cost
        // them the whole limit.
        self->stderr_closed_ = true;
        self->cv_.notify_all();
        return;
      }
      self->stderr_.append(buf, static_cast<size_t>(n));
      self->cv_.notify_all();
    }
  });

  // Returns without a known port when the address asked for port 0, since only the code below
  // reads it from standard error.
  if (!options.wait_listening) return d;
  auto deadline = std::chrono::steady_clock::now() + options.start_limit;
  const std::string listening = "tarsen-clusterd listening on ";
  bool line = d->WaitForStderr(listening, options.start_limit);
  if (line && d->port_ == 0) {
    std::string err = d->Stderr();
    // The rest of the line may still be on its way.
    while (err.find('\n', err.find(listening)) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      err = d->Stderr();
    }
    size_t at = err.find(listening) + listening.size();
    d->addr_ = err.substr(at, err.find('\n', at) - at);
    size_t colon = d->addr_.rfind(':');
    d->port_ = colon == std::string::npos
                   ? 0
                   : static_cast<uint16_t>(std::atoi(d->addr_.c_str() + colon + 1));
  }
  while (line && std::chrono::steady_clock::now() < deadline) {
    // A daemon that printed its line and then died ends the loop at once instead of being tried
    // until the deadline.
    if (!d->Running()) break;
    if (CanConnect(d->port_)) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A short wait collects the exit status and last output for the message. A daemon that still
  // runs is killed when d goes out of scope.
  auto status = d->Wait(std::chrono::milliseconds(2000));
  return Err("daemon did not start listening (exit " +
             (status ? std::to_string(*status) : std::string("none")) + "): " + d->Stderr());
}

Daemon::~Daemon() {
  if (Running()) {
    kill(pid_, SIGKILL);
    (void)Wait(std::chrono::milliseconds(5000));
  }
  // The order matters: the kill above lets the pipe end so that the reader can return, and the
  // descriptor is closed only when the reader no longer uses it.
  if (reader_.joinable()) reader_.join();
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

void Daemon::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent after the
  // exit status is known.
  if (pid_ > 0 && !exit_status_) kill(pid_, sig);
}

bool Daemon::Running() {
  if (pid_ <= 0 || exit_status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A signal's end is told apart from a plain exit as a shell does it: SIGKILL, number 9,
    // becomes 137. Reaping happens once, so the status must be stored here for later calls.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

Result<int> Daemon::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return Err("daemon still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exit_status_) return Err("daemon never started");
  // Let the reader take the last words.
  std::unique_lock lock(mu_);
  // The wait is bounded because a process that inherited the daemon's standard error can hold the
  // pipe open after the daemon ended.
  cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stderr_closed_; });
  return *exit_status_;
}

Result<int> Daemon::Stop(int sig, std::chrono::milliseconds limit) {
  Signal(sig);
  return Wait(limit);
}

std::string Daemon::Stderr() {
  std::lock_guard lock(mu_);
  return stderr_;
}

bool Daemon::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The wait also succeeds when the pipe closes, so the text is looked for once more to tell the
  // two cases apart.
  return cv_.wait_for(lock, limit, [&] {
    return stderr_.find(text) != std::string::npos || stderr_closed_;
  }) && stderr_.find(text) != std::string::npos;
}

}  // namespace tarsen::testing
