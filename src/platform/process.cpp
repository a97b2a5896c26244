#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/internal/fd.hpp"

extern char** environ;

namespace tarsen {
namespace {

using Clock = std::chrono::steady_clock;
using internal::ErrnoError;
using internal::ErrnoText;
using internal::Fd;

// After a kill, how long the pipes may take to reach their end before the run
// stops waiting for them.
constexpr auto kKillGrace = std::chrono::seconds(2);
constexpr size_t kChunkBytes = 64 * 1024;

// Descriptor numbers inside the supervisor.
constexpr int kCtlFd = 3;
constexpr int kReportFd = 4;
constexpr int kOutFd = 5;
constexpr int kErrFd = 6;
constexpr int kInFd = 7;  // the program's standard input: the input pipe or the null device

// Reports from the supervisor to the daemon, written whole (below PIPE_BUF).
struct Report {
  int32_t kind;  // kReportExecFailed or kReportExited
  int32_t a;     // stage, or the wait status
  int32_t b;     // errno
};
constexpr int32_t kReportExecFailed = 'E';
constexpr int32_t kReportExited = 'W';
constexpr int32_t kStageChdir = 1;
constexpr int32_t kStageExec = 2;

// Messages from the daemon to the supervisor.
constexpr char kRelease = 'R';  // done: leave what is left running
constexpr char kKill = 'K';     // kill the whole tree

// Keeps our descriptors off 0..2, which a daemon started with closed standard
// streams might hand out, so that the supervisor's layout stays simple.
int RaiseFd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

Status MakePipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Err(ErrnoError("pipe", errno));
  int r = RaiseFd(p[0]);
  int w = RaiseFd(p[1]);
  read_end = Fd(r);
  write_end = Fd(w);
  if (r < 0 || w < 0) return Err(ErrnoError("pipe", errno));
  return Ok();
}

// ---- code that runs between fork and exec: system calls only ----

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void CloseFrom(int first) {
  if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  for (int fd = first; fd < 65536; ++fd) ::close(fd);
}

void ResetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
}

void OnChild(int) {}

// Parses the parent pid out of /proc/<pid>/stat: "pid (comm) state ppid ...";
// comm may hold blanks and parentheses, so the last ")" is the anchor.
pid_t ParentOf(const char* pid_name) {
  char path[64] = "/proc/";
  size_t len = 6;
  for (const char* p = pid_name; *p && len < 50; ++p) path[len++] = *p;
  const char suffix[] = "/stat";
  for (size_t i = 0; i < sizeof(suffix); ++i) path[len++] = suffix[i];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* close_paren = nullptr;
  for (char* p = buf; *p; ++p)
    if (*p == ')') close_paren = p;
  if (!close_paren) return -1;
  char* p = close_paren + 1;
  while (*p == ' ') ++p;
  if (*p) ++p;  // state
  while (*p == ' ') ++p;
  pid_t ppid = 0;
  bool any = false;
  while (*p >= '0' && *p <= '9') {
    ppid = ppid * 10 + (*p - '0');
    ++p;
    any = true;
  }
  return any ? ppid : -1;
}

// Sends SIGKILL to every process whose parent is `self`.
void KillChildrenOf(pid_t self) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] < '0' || name[0] > '9') continue;
      if (ParentOf(name) != self) continue;
      pid_t pid = 0;
      for (const char* p = name; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
      ::kill(pid, SIGKILL);
    }
  }
  ::close(dir);
}

// Ends the program's group and then every descendant that is left; they all
// come to us as orphans, so the loop ends when we have no child at all.
// Records the program's wait status when it is reaped here.
void KillTree(pid_t program, bool& program_done, int& program_status, const sigset_t& wait_mask) {
  const pid_t self = ::getpid();
  if (!program_done) {
    ::kill(-program, SIGKILL);
    ::kill(program, SIGKILL);
  }
  for (;;) {
    KillChildrenOf(self);
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r > 0) {
        if (r == program && !program_done) {
          program_done = true;
          program_status = st;
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD) return;
      break;
    }
    // Sleep until the next child ends (SIGCHLD), at most a short while.
    timespec nap{0, 20 * 1000 * 1000};
    ::ppoll(nullptr, 0, &nap, &wait_mask);
  }
}

struct Prepared {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: keep the daemon's
};

[[noreturn]] void RunProgram(const Prepared& p, int error_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ResetSignals();
  ::setpgid(0, 0);
  ::dup2(kInFd, 0);
  ::dup2(kOutFd, 1);
  ::dup2(kErrFd, 2);
  ::dup3(error_fd, kCtlFd, O_CLOEXEC);
  CloseFrom(kCtlFd + 1);
  if (p.dir && ::chdir(p.dir) != 0) {
    Report r{kReportExecFailed, kStageChdir, errno};
    WriteAll(kCtlFd, &r, sizeof(r));
    ::_exit(127);
  }
  ::execve(p.path, p.argv, p.envp);
  Report r{kReportExecFailed, kStageExec, errno};
  WriteAll(kCtlFd, &r, sizeof(r));
  ::_exit(127);
}

[[noreturn]] void Supervise(const Prepared& p, int ctl, int report, int out_w, int err_w,
                            int in_r) {
  // Move our descriptors to fixed numbers and close everything else, so that
  // no pipe of another run stays open through us.
  int in = in_r >= 0 ? in_r : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int tmp[5] = {::fcntl(ctl, F_DUPFD, 10), ::fcntl(report, F_DUPFD, 10),
                ::fcntl(out_w, F_DUPFD, 10), ::fcntl(err_w, F_DUPFD, 10),
                in < 0 ? -1 : ::fcntl(in, F_DUPFD, 10)};
  for (int i = 0; i < 5; ++i) {
    if (tmp[i] < 0) ::_exit(126);
    ::dup2(tmp[i], kCtlFd + i);
  }
  CloseFrom(kInFd + 1);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDWR);
  }

  ResetSignals();
  // A report to a daemon that is gone must not end us before the kill below.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction on_child {};
  on_child.sa_handler = OnChild;
  ::sigaction(SIGCHLD, &on_child, nullptr);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);
  sigset_t wait_mask;  // the mask while sleeping: SIGCHLD let through
  sigemptyset(&wait_mask);

  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::setpgid(0, 0);  // away from the daemon's group and its terminal's signals

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    Report r{kReportExecFailed, kStageExec, errno};
    WriteAll(kReportFd, &r, sizeof(r));
    ::_exit(0);
  }
  pid_t program = ::fork();
  if (program < 0) {
    Report r{kReportExecFailed, kStageExec, errno};
    WriteAll(kReportFd, &r, sizeof(r));
    ::_exit(0);
  }
  if (program == 0) {
    ::close(errpipe[0]);
    RunProgram(p, errpipe[1]);
  }
  // Only the program holds the output pipes and its input from here on.
  ::close(kOutFd);
  ::close(kErrFd);
  ::close(kInFd);
  ::close(errpipe[1]);
  Report failed{};
  ssize_t got = 0;
  for (;;) {
    ssize_t n = ::read(errpipe[0], reinterpret_cast<char*>(&failed) + got,
                       sizeof(failed) - static_cast<size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
    if (got == static_cast<ssize_t>(sizeof(failed))) break;
  }
  ::close(errpipe[0]);
  if (got == static_cast<ssize_t>(sizeof(failed))) {
    int st = 0;
    while (::waitpid(program, &st, 0) < 0 && errno == EINTR) {
    }
    WriteAll(kReportFd, &failed, sizeof(failed));
    ::_exit(0);
  }

  bool program_done = false;
  int program_status = 0;
  for (;;) {
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r > 0) {
        if (r == program && !program_done) {
          program_done = true;
          Report rep{kReportExited, st, 0};
          WriteAll(kReportFd, &rep, sizeof(rep));
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      break;
    }
    pollfd pfd{kCtlFd, POLLIN, 0};
    int pr = ::ppoll(&pfd, 1, nullptr, &wait_mask);
    if (pr <= 0) continue;  // SIGCHLD or nothing
    char c = 0;
    ssize_t n = ::read(kCtlFd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 1 && c == kRelease) ::_exit(0);
    // A kill request, or the daemon went away: end everything.
    bool was_done = program_done;
    KillTree(program, program_done, program_status, wait_mask);
    if (!was_done && program_done) {
      Report rep{kReportExited, program_status, 0};
      WriteAll(kReportFd, &rep, sizeof(rep));
    }
    ::_exit(0);
  }
}

// ---- the daemon's side ----

// Splits one pipe into lines with a growing buffer, as described in the header.
class PipeReader {
 public:
  explicit PipeReader(const OutputSink& sink) : sink_(sink) {
    if (sink_.line) buf_.resize(kInitialLineBuffer);
  }

  // Reads once from a readable descriptor. Returns false at the end.
  bool ReadOnce(int fd) {
    if (!sink_.line || failed_) return ReadRaw(fd);
    if (end_ == buf_.size()) {
      if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        scan_ -= begin_;
        begin_ = 0;
      } else if (buf_.size() < kMaxLineBytes) {
        buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
      } else {
        Fail(Error{std::string(kLineTooLong)});
        return ReadRaw(fd);
      }
    }
    ssize_t n = ::read(fd, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return true;
      Fail(ErrnoError("read", errno));
      return false;
    }
    if (n == 0) {
      if (begin_ < end_) Emit(begin_, end_);
      begin_ = end_ = scan_ = 0;
      return false;
    }
    end_ += static_cast<size_t>(n);
    for (;;) {
      const char* start = buf_.data() + scan_;
      const void* nl = std::memchr(start, '\n', end_ - scan_);
      if (!nl) {
        scan_ = end_;
        break;
      }
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
      Emit(begin_, at);
      begin_ = scan_ = at + 1;
    }
    if (begin_ == end_) begin_ = end_ = scan_ = 0;
    return true;
  }

 private:
  void Emit(size_t from, size_t to) {
    if (to > from && buf_[to - 1] == '\r') --to;
    sink_.line(std::string_view(buf_.data() + from, to - from));
  }

  void Fail(const Error& e) {
    failed_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    begin_ = end_ = scan_ = 0;
    if (sink_.read_error) sink_.read_error(e);
  }

  bool ReadRaw(int fd) {
    char scratch[kChunkBytes];
    ssize_t n = ::read(fd, scratch, sizeof(scratch));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return true;
      if (!failed_) {
        failed_ = true;
        if (sink_.read_error) sink_.read_error(ErrnoError("read", errno));
      }
      return false;
    }
    if (n == 0) return false;
    if (!failed_ && sink_.chunk) sink_.chunk(std::string_view(scratch, static_cast<size_t>(n)));
    return true;
  }

  const OutputSink& sink_;
  std::vector<char> buf_;
  size_t begin_ = 0;  // start of the pending line
  size_t end_ = 0;    // end of the bytes read
  size_t scan_ = 0;   // where the search for a line feed goes on
  bool failed_ = false;
};

int PollTimeoutMs(Clock::time_point until) {
  auto now = Clock::now();
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60 * 60 * 1000));
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string_view EnvName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  std::string name(file);
  if (name.find('/') != std::string::npos) return name;
  auto not_found = [&] {
    return Err(fmt::format("exec: \"{}\": executable file not found in $PATH", name),
               ErrorKind::program_not_found);
  };
  if (name.empty()) return not_found();
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      if (candidate[0] != '/') {
        return Err(fmt::format(
            "exec: \"{}\": cannot run executable found relative to current directory", name));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return not_found();
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = EnvName(entry);
    bool scrubbed = std::any_of(std::begin(kScrubbedEnvironment), std::end(kScrubbedEnvironment),
                                [&](std::string_view s) { return s == name; });
    if (!scrubbed) all.emplace_back(entry);
  }
  all.insert(all.end(), extra.begin(), extra.end());
  // Walk backwards keeping the first (that is, the last) entry of each name.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  out.reserve(all.size());
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(EnvName(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

int ProcessExit::exit_code() const {
  if (deadline_exceeded || stopped || signal != 0) return -1;
  return status;
}

std::string ProcessExit::describe() const {
  if (deadline_exceeded) return "context deadline exceeded";
  if (stopped) return "context canceled";
  if (signal != 0) {
    const char* d = sigdescr_np(signal);
    std::string s = d ? d : fmt::format("signal {}", signal);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return "signal: " + s;
  }
  if (status != 0) return fmt::format("exit status {}", status);
  return "";
}

Result<ProcessExit> RunProcess(const ProcessOptions& options) {
  if (options.args.empty()) return Err("exec: no command");
  if (options.stop.stop_requested()) return Err("context canceled", ErrorKind::deadline);
  if (options.deadline && Clock::now() >= *options.deadline) {
    return Err("context deadline exceeded", ErrorKind::deadline);
  }
  TRY_ASSIGN(std::string path, LookPath(options.args[0]));
  std::vector<std::string> env = ChildEnvironment(options.env);

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 1);
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Prepared prepared{path.c_str(), argv.data(), envp.data(),
                    options.dir.empty() ? nullptr : options.dir.c_str()};

  // The input is small (a few lines of secrets): it fits into the pipe's
  // buffer, so it is written whole before the program starts and the write
  // end closed, and the program reads end of file after it.
  if (options.input.size() > kMaxProcessInput) {
    return Err(fmt::format("process input of {} bytes exceeds {}", options.input.size(),
                           kMaxProcessInput));
  }
  Fd in_r, in_w;
  if (!options.input.empty()) {
    TRY(MakePipe(in_r, in_w));
    TRY(internal::WriteAll(in_w.get(), options.input, "write input"));
    in_w.reset();
  }

  Fd out_r, out_w, err_r, err_w, report_r, report_w;
  TRY(MakePipe(out_r, out_w));
  TRY(MakePipe(err_r, err_w));
  TRY(MakePipe(report_r, report_w));
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Err(ErrnoError("socketpair", errno));
  }
  Fd ctl(RaiseFd(sv[0]));
  Fd ctl_child(RaiseFd(sv[1]));
  if (!ctl || !ctl_child) return Err(ErrnoError("socketpair", errno));
  Fd wake;
  if (options.stop.stop_possible()) {
    wake = Fd(RaiseFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
    if (!wake) return Err(ErrnoError("eventfd", errno));
  }

  pid_t supervisor = ::fork();
  if (supervisor < 0) return Err(ErrnoError("fork", errno));
  if (supervisor == 0) {
    Supervise(prepared, ctl_child.get(), report_w.get(), out_w.get(), err_w.get(), in_r.get());
  }
  in_r.reset();
  ctl_child.reset();
  report_w.reset();
  out_w.reset();
  err_w.reset();
  SetNonBlocking(out_r.get());
  SetNonBlocking(err_r.get());
  SetNonBlocking(report_r.get());

  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (wake) {
    int wfd = wake.get();
    on_stop.emplace(options.stop, std::function<void()>([wfd] {
                      uint64_t one = 1;
                      [[maybe_unused]] ssize_t n = ::write(wfd, &one, sizeof(one));
                    }));
  }

  PipeReader out_reader(options.out);
  PipeReader err_reader(options.err);
  bool out_open = true, err_open = true, report_open = true;
  bool have_status = false;
  int wait_status = 0;
  std::optional<Report> exec_failure;
  Report pending{};
  size_t pending_bytes = 0;

  enum class Kill { none, deadline, stop } kill = Kill::none;
  Clock::time_point kill_at{};

  auto send_ctl = [&](char c) {
    if (ctl) {
      [[maybe_unused]] ssize_t n = ::send(ctl.get(), &c, 1, MSG_NOSIGNAL);
      ctl.reset();
    }
  };

  while (out_open || err_open || (report_open && !have_status && !exec_failure)) {
    // After a kill the tree is normally gone at once; a pipe still held after
    // the grace period is abandoned.
    if (kill != Kill::none && Clock::now() >= kill_at + kKillGrace) break;
    if (kill == Kill::none) {
      bool stop_now = options.stop.stop_requested();
      bool late = options.deadline && Clock::now() >= *options.deadline;
      if (stop_now || late) {
        kill = late && !stop_now ? Kill::deadline : Kill::stop;
        kill_at = Clock::now();
        send_ctl(kKill);
      }
    }

    std::array<pollfd, 4> fds{};
    std::array<int, 4> which{};
    nfds_t count = 0;
    auto add = [&](int fd, int tag) {
      fds[count] = pollfd{fd, POLLIN, 0};
      which[count] = tag;
      ++count;
    };
    if (out_open) add(out_r.get(), 0);
    if (err_open) add(err_r.get(), 1);
    if (report_open) add(report_r.get(), 2);
    if (wake && kill == Kill::none) add(wake.get(), 3);

    int timeout = -1;
    if (kill != Kill::none) {
      timeout = PollTimeoutMs(kill_at + kKillGrace);
    } else if (options.deadline) {
      timeout = PollTimeoutMs(*options.deadline);
    }
    int pr = ::poll(fds.data(), count, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; do not spin
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      switch (which[i]) {
        case 0:
          out_open = out_reader.ReadOnce(out_r.get());
          break;
        case 1:
          err_open = err_reader.ReadOnce(err_r.get());
          break;
        case 2: {
          ssize_t n = ::read(report_r.get(), reinterpret_cast<char*>(&pending) + pending_bytes,
                             sizeof(pending) - pending_bytes);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
          if (n <= 0) {
            report_open = false;
            break;
          }
          pending_bytes += static_cast<size_t>(n);
          if (pending_bytes == sizeof(pending)) {
            pending_bytes = 0;
            if (pending.kind == kReportExited) {
              have_status = true;
              wait_status = pending.a;
            } else if (pending.kind == kReportExecFailed) {
              exec_failure = pending;
            }
          }
          break;
        }
        case 3: {
          uint64_t v = 0;
          [[maybe_unused]] ssize_t n = ::read(wake.get(), &v, sizeof(v));
          break;
        }
      }
    }
    // The supervisor is gone without a status: nothing will report one.
    if (!report_open && !have_status && !exec_failure && kill == Kill::none) {
      have_status = true;
      wait_status = SIGKILL;  // as if killed
    }
  }

  send_ctl(kill == Kill::none ? kRelease : kKill);
  int st = 0;
  while (::waitpid(supervisor, &st, 0) < 0 && errno == EINTR) {
  }

  if (exec_failure) {
    int err = exec_failure->b;
    if (exec_failure->a == kStageChdir) {
      return Err(fmt::format("chdir {}: {}", options.dir, ErrnoText(err)));
    }
    return Err(fmt::format("fork/exec {}: {}", path, ErrnoText(err)));
  }

  ProcessExit result;
  if (have_status) {
    if (WIFEXITED(wait_status)) {
      result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
      result.signal = WTERMSIG(wait_status);
    }
  } else {
    result.signal = SIGKILL;
  }
  result.deadline_exceeded = kill == Kill::deadline;
  result.stopped = kill == Kill::stop;
  return result;
}

}  // namespace tarsen
