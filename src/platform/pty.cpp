#include "platform/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/internal/fd.hpp"
#include "platform/process.hpp"

namespace tarsen {
namespace {

using internal::ErrnoError;
using internal::Fd;

// Every process id whose parent chain leads to `root` (excluding root).
std::set<pid_t> Descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
      std::string line;
      if (!std::getline(stat_file, line)) continue;
      // The command name is in parentheses and may hold spaces or ")".
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      long ppid = 0;
      if (rest >> state >> ppid) parent_of.emplace_back(static_cast<pid_t>(pid), ppid);
    }
    ::closedir(dir);
  }
  std::set<pid_t> found;
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, ppid] : parent_of) {
      if (ppid == parent && pid != root && found.insert(pid).second) frontier.push_back(pid);
    }
  }
  return found;
}

// How often a wait that cannot watch a process descriptor looks again.
constexpr int kExitPollMillis = 20;

// Waits without reaping until `pid` has ended or `stop` is requested.
Status AwaitExitOrStop(pid_t pid, const std::stop_token& stop) {
  const Error abandoned{"wait: abandoned", ErrorKind::closed};
  Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC));
  if (process && wake) {
    std::stop_callback on_stop(stop, [fd = wake.get()] {
      uint64_t one = 1;
      // Fails only with the counter full, and then the waiter is woken already.
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{process.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(ErrnoError("wait", errno));
      }
      if (fds[0].revents != 0) return Ok();
      if (fds[1].revents != 0) return Err(abandoned);
    }
  }
  // Kernels without process descriptors, or none left: look now and then.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0) {
      if (info.si_pid == pid) return Ok();
    } else if (errno != EINTR) {
      return Err(ErrnoError("wait", errno));
    }
    if (stop.stop_requested()) return Err(abandoned);
    ::usleep(kExitPollMillis * 1000);
  }
}

}  // namespace

PtyProcess::PtyProcess(pid_t pid, int master_fd, int wake_fd)
    : pid_(pid), master_fd_(master_fd), wake_fd_(wake_fd) {}

PtyProcess::~PtyProcess() {
  Close();
  ::close(master_fd_);
  ::close(wake_fd_);
}

Result<std::unique_ptr<PtyProcess>> PtyProcess::Start(const PtyOptions& options) {
  if (options.args.empty()) return Err("no program to start");
  TRY_ASSIGN(std::string program, LookPath(options.args[0]));

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed in a threaded program.
  std::vector<char*> argv;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();

  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return Err(ErrnoError("open pty", errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return Err(ErrnoError("unlock pty", errno));
  }
  char slave_name[128];
  if (::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) {
    return Err(ErrnoError("pty name", errno));
  }
  Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return Err(ErrnoError("open pty slave", errno));
  winsize size{};
  size.ws_col = options.cols;
  size.ws_row = options.rows;
  if (::ioctl(slave.get(), TIOCSWINSZ, &size) != 0) return Err(ErrnoError("set pty size", errno));

  // Standard input from a pipe holding the given bytes, when there are some;
  // the terminal stays the controlling terminal and the output.
  if (options.input.size() > kMaxPtyInput) return Err("terminal input too large");
  int in[2] = {-1, -1};
  if (!options.input.empty() && ::pipe2(in, O_CLOEXEC) != 0) {
    return Err(ErrnoError("pipe", errno));
  }
  Fd input_read(in[0]);
  if (!options.input.empty()) {
    Fd input_write(in[1]);
    TRY(internal::WriteAll(input_write.get(), options.input, "write terminal input"));
  }

  // The child reports an exec failure through this pipe; a successful exec
  // closes it (close-on-exec), so the parent reads end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Err(ErrnoError("pipe", errno));
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Err(ErrnoError("eventfd", errno));

  pid_t pid = ::fork();
  if (pid < 0) return Err(ErrnoError("fork", errno));
  if (pid == 0) {
    // Child: new session with the slave as controlling terminal and stdio.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    int failed_errno = 0;
    if (::setsid() < 0 || ::ioctl(slave.get(), TIOCSCTTY, 0) != 0) failed_errno = errno;
    // Orphans of the session (double forks, daemons started from the shell)
    // stay below the shell instead of going to init, so Kill can find them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (failed_errno == 0) {
      for (int fd = 0; fd < 3; ++fd) {
        const int from = fd == 0 && input_read.get() >= 0 ? input_read.get() : slave.get();
        if (::dup2(from, fd) < 0) failed_errno = errno;
      }
    }
    if (failed_errno == 0 && dir != nullptr && ::chdir(dir) != 0) failed_errno = errno;
    if (failed_errno == 0) {
      // Descriptors the daemon opened without close-on-exec (sockets among
      // them) must not leak into the terminal.
      int keep = report_write.get();
      if (keep > 3) ::close_range(3, keep - 1, 0);
      ::close_range(keep + 1, ~0U, 0);
      ::execve(program.c_str(), argv.data(), envp.data());
      failed_errno = errno;
    }
    // The child is about to exit either way; a parent that misses the report
    // still sees status 127.
    ssize_t ignored = ::write(report_write.get(), &failed_errno, sizeof failed_errno);
    (void)ignored;
    ::_exit(127);
  }

  slave.reset();
  input_read.reset();
  report_write.reset();
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err(ErrnoError(fmt::format("fork/exec {}", program), child_errno));
  }
  return std::unique_ptr<PtyProcess>(new PtyProcess(pid, master.release(), wake.release()));
}

Result<size_t> PtyProcess::Read(char* buffer, size_t size) {
  for (;;) {
    pollfd fds[2] = {{master_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(ErrnoError("read pty", errno));
    }
    if (fds[1].revents != 0) return Err("read pty: terminal closed", ErrorKind::closed);
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(master_fd_, buffer, size);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return size_t{0};
    if (errno == EINTR || errno == EAGAIN) continue;
    // Linux reports EIO on the master once every slave side is closed.
    if (errno == EIO) return size_t{0};
    return Err(ErrnoError("read pty", errno));
  }
}

Status PtyProcess::Write(std::string_view data) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Err("write pty: terminal closed", ErrorKind::closed);
  }
  while (!data.empty()) {
    ssize_t put = ::write(master_fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Err(ErrnoError("write pty", errno));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return Ok();
}

Status PtyProcess::Resize(uint16_t cols, uint16_t rows) {
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(master_fd_, TIOCSWINSZ, &size) != 0) return Err(ErrnoError("resize pty", errno));
  return Ok();
}

void PtyProcess::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  // Fails only with the counter full, and then the reader is woken already.
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void PtyProcess::Kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  // Stop the tree first so that nobody forks or gets re-parented away while
  // it is being walked, then kill every member found.
  std::set<pid_t> tree{pid_};
  ::kill(-pid_, SIGSTOP);
  ::kill(pid_, SIGSTOP);
  for (int round = 0; round < 8; ++round) {
    bool grew = false;
    for (pid_t p : Descendants(pid_)) {
      if (tree.insert(p).second) {
        ::kill(p, SIGSTOP);
        grew = true;
      }
    }
    if (!grew) break;
  }
  ::kill(-pid_, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

Result<PtyExit> PtyProcess::Wait(std::stop_token stop) {
  // Wait without reaping first, so that Kill can still address the process
  // (the pid stays ours while it is a zombie); reap under the lock.
  if (stop.stop_possible()) {
    TRY(AwaitExitOrStop(pid_, stop));
  } else {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno != EINTR) return Err(ErrnoError("wait", errno));
    }
  }
  int status = 0;
  {
    std::lock_guard lock(mu_);
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Err(ErrnoError("wait", errno));
    reaped_ = true;
  }
  PtyExit exit;
  if (WIFSIGNALED(status)) {
    exit.signaled = true;
    exit.signal = WTERMSIG(status);
    exit.core_dumped = WCOREDUMP(status);
  } else {
    exit.status = WEXITSTATUS(status);
  }
  return exit;
}

std::string DescribeExit(const PtyExit& exit) {
  if (!exit.signaled) return exit.status == 0 ? "" : fmt::format("exit status {}", exit.status);
  // Go's signal names, which differ from strsignal's capitalised ones.
  static constexpr std::pair<int, const char*> kNames[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
  };
  std::string name = fmt::format("signal {}", exit.signal);
  for (const auto& [sig, text] : kNames) {
    if (sig == exit.signal) name = text;
  }
  return fmt::format("signal: {}{}", name, exit.core_dumped ? " (core dumped)" : "");
}

int ExitCodeOf(const PtyExit& exit) { return exit.signaled ? -1 : exit.status; }

}  // namespace tarsen
