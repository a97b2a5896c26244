// Log ingest through the real daemon over a real SSH login: the stored script
// of the maintenance SSH test is replaced by one that prints 200,000 lines
// (`seq 200000`), and POST /api/ssh/test runs it on a host of the test rig
// (tests/support/ssh_rig.sh: an OpenSSH server on 127.0.0.2, password login
// with sudo). Prints the lines per second between the first and the last
// stored line, read from the stored times, beside the sqlite3 tool inserting
// the same rows into a database of the same schema in one transaction, in
// this run.
//
// The log writer stores lines in group commits and every line of one commit
// carries the same time, so the figure counts the lines stored after the
// first commit over the time from the first commit to the last.
//
// Usage: ssh_log_ingest [lines] [daemon]   (needs root, sqlite3 and the rig's
// tools: sshd, sshpass, unshare; the daemon defaults to the one built here)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"
#include "fellwick/command.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"

// Runs one measurement from start to end in Main. A Rig claims a slot and starts the SSH host,
// then a DaemonProcess runs the daemon through the rig's client command, with its data in a
// temporary directory. Over HTTP, Main logs in, stores the script, starts the task and polls until
// the status is no longer running. The daemon has to be stopped before its database is opened
// here. The rows read back serve twice: their times give the daemon's rate, and their contents
// become the input of the sqlite3 tool.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace tarsen;

// The rig's slots, shared with the test suites (tests/support/ssh_rig.cpp):
// holding a slot's lock keeps concurrent tests off its port and directory.
constexpr const char* kRigBase = "/run/tarsen-ssh-rig";
// Slot n uses port 22022 + n, so the eight slots cover 22022 to 22029.
constexpr int kRigBasePort = 22022;
constexpr int kRigSlots = 8;

// Both limits bound polling loops, so a daemon that never listens or a task that never ends cannot
// hang the run.
constexpr auto kDaemonStartLimit = 60s;
constexpr auto kTaskLimit = 600s;
// The daemon gets this account through its environment and Main logs in with the same pair, so the
// two uses must stay in step.
constexpr char kAdmin[] = "bench-admin";
constexpr char kAdminPassword[] = "bench-password-1";

// Any clock's duration in seconds (the steady clock's and stored times').
template <class Duration>
double Seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// Makes a SQL string literal by doubling each single quote: it's becomes 'it''s'. Log text goes
// through here because a lone quote would end the literal early and break the INSERT.
std::string SqlQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string RigScript() { return std::string(TARSEN_SOURCE_DIR) + "/tests/support/ssh_rig.sh"; }

// One host of the rig in a slot of its own, stopped and removed at the end.
class Rig {
 public:
  // Takes the first slot whose lock is free, clears what an earlier run left there, then starts
  // the host. On failure the returned pointer is null, and the half-built Rig's destructor undoes
  // whatever was done.
  static std::unique_ptr<Rig> Start() {
    std::unique_ptr<Rig> rig(new Rig());
    std::error_code ec;
    fs::create_directories(kRigBase, ec);
    for (int slot = 0; slot < kRigSlots && rig->lock_fd_ < 0; ++slot) {
      std::string path = fmt::format("{}/slot-{}.lock", kRigBase, slot);
      // Close-on-exec matters because a flock belongs to the open file: a child that inherited the
      // descriptor would keep the slot locked after this process ended.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      // Non-blocking, so a slot in use is skipped instead of waited for. The descriptor then stays
      // open in lock_fd_, since closing it gives up the lock.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        rig->lock_fd_ = fd;
        rig->port_ = kRigBasePort + slot;
        rig->dir_ = fmt::format("{}/slot-{}", kRigBase, slot);
      } else {
        ::close(fd);
      }
    }
    if (rig->lock_fd_ < 0) {
      fmt::print(stderr, "every ssh rig slot is taken; try again when the tests are done\n");
      return nullptr;
    }
    // Only done once the lock is held; before that, the slot's host and directory may belong to a
    // running test.
    rig->Run("stop");
    fs::remove_all(rig->dir_, ec);
    // The shell appends the script's exit code to the captured output as rc=N, so one string
    // carries both the verdict and the text to print on failure.
    std::string out = bench::Capture(fmt::format("bash {} start {} 1 {} 2>&1; echo rc=$?",
                                                 fellwick::shellQuote(RigScript()),
                                                 fellwick::shellQuote(rig->dir_), rig->port_));
    if (out.find("rc=0") == std::string::npos) {
      fmt::print(stderr, "start ssh rig: {}\n", out);
      return nullptr;
    }
    std::ifstream env(rig->dir_ + "/rig.env");
    for (std::string line; std::getline(env, line);) {
      // Splits at the first equals sign only, so a value may contain more of them: KEY=a=b gives
      // KEY and a=b. Lines without one are skipped.
      size_t eq = line.find('=');
      if (eq != std::string::npos) rig->env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return rig;
  }

  // The order matters: the stop command is given the directory, so that is removed after it, and
  // the lock goes last so that nobody can claim the slot while it is still being torn down.
  ~Rig() {
    Run("stop");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // A missing key gives an empty string, the same as a key with an empty value.
  std::string Env(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }
  int port() const { return port_; }
  // Runs a program as the management host, with the rig's known_hosts.
  std::vector<std::string> ClientCommand(const std::string& program) const {
    return {"bash", RigScript(), "client", dir_, "--", program};
  }

 private:
  Rig() = default;
  void Run(const std::string& what) {
    // An empty dir_ means no slot was ever claimed, so there is nothing to stop.
    if (dir_.empty()) return;
    bench::Capture(fmt::format("bash {} {} {} 2>&1", fellwick::shellQuote(RigScript()), what,
                               fellwick::shellQuote(dir_)));
  }

  // Stays -1 until a slot is locked; Start's loop uses that as its condition to go on.
  int lock_fd_ = -1;
  int port_ = 0;
  std::string dir_;
  std::map<std::string, std::string> env_;
};

// The daemon under the rig's client wrapper, stopped with SIGTERM.
class DaemonProcess {
 public:
  // Spawns the daemon and returns once its port accepts a connection. Null means the spawn failed,
  // the process ended early or the time ran out; in the last case the destructor still stops the
  // process.
  static std::unique_ptr<DaemonProcess> Start(const Rig& rig, const std::string& binary,
                                              const fs::path& dir) {
    std::unique_ptr<DaemonProcess> d(new DaemonProcess());
    d->port_ = FreePort();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // Drops inherited daemon settings, so that the caller's shell cannot change the run or
      // compete with the values added below.
      if (!std::string_view(*e).starts_with("TARSEN_CLUSTERD_")) env.emplace_back(*e);
    }
    env.push_back(fmt::format("TARSEN_CLUSTERD_ADDR=127.0.0.1:{}", d->port_));
    env.push_back("TARSEN_CLUSTERD_DATA_DIR=" + (dir / "data").string());
    env.push_back("TARSEN_CLUSTERD_CONFIG=" + (dir / "config.yaml").string());
    env.push_back(std::string("TARSEN_CLUSTERD_ADMIN_USER=") + kAdmin);
    env.push_back(std::string("TARSEN_CLUSTERD_ADMIN_PASSWORD=") + kAdminPassword);
    // These pointers refer into the strings of env, so env must be complete by now: a later
    // push_back could move the strings and leave the pointers dangling. The same holds for args
    // and argv.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = rig.ClientCommand(binary);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir / "daemon.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&d->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) {
      fmt::print(stderr, "start daemon: error {}\n", rc);
      return nullptr;
    }
    for (auto end = Clock::now() + kDaemonStartLimit; Clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      int fd = bench::Connect(d->port_);
      if (fd >= 0) {
        ::close(fd);
        return d;
      }
      // Notices a daemon that died at startup without waiting out the limit. The child is reaped
      // here, so pid_ is reset to keep Stop from signalling a process id that may be in use again.
      if (waitpid(d->pid_, nullptr, WNOHANG) == d->pid_) {
        d->pid_ = -1;
        break;
      }
    }
    fmt::print(stderr, "the daemon did not listen; its log is in {}\n", log);
    return nullptr;
  }

  ~DaemonProcess() { Stop(); }

  // Ends the daemon and waits for it; the database is then closed.
  void Stop() {
    // Makes a second call harmless, as happens when the destructor follows Main's own Stop. It
    // also keeps -1 away from kill, where it would mean every process this one may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows 30 seconds for an orderly end, checked every 50 ms, before falling back to SIGKILL.
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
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

 private:
  DaemonProcess() = default;
  // A port the kernel just handed out and took back.
  static uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address has port 0, which asks the kernel to choose a free port; getsockname then
    // reads back which one it was, in network byte order.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Folds a missing reply, an unexpected status and a body that is no JSON object into one empty
// result, and prints which step failed, using what as the label.
std::optional<json::object> JsonObject(const std::optional<bench::Reply>& r, int want_status,
                                       std::string_view what) {
  if (!r || r->status != want_status) {
    fmt::print(stderr, "{}: {} {}\n", what, r ? r->status : 0, r ? r->body : "no reply");
    return std::nullopt;
  }
  auto v = json::DecodeFirst(r->body);
  if (!v || !v->is_object()) {
    fmt::print(stderr, "{}: not an object: {}\n", what, r->body);
    return std::nullopt;
  }
  return v->as_object();
}

int Main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  const std::string binary = argc > 2 ? argv[2] : TARSEN_DAEMON_PATH;
  if (::geteuid() != 0) {
    fmt::print(stderr, "the ssh rig needs root\n");
    return 1;
  }
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tarsen-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  // Declared before the rig and the daemon, so it is destroyed after them and the directory
  // outlives the processes that use it.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  auto rig = Rig::Start();
  if (!rig) return 1;
  auto daemon = DaemonProcess::Start(*rig, binary, dir);
  if (!daemon) return 1;
  const uint16_t port = daemon->port();

  // The doubled braces in the format string stand for literal ones. The session cookie from the
  // reply goes with each later request.
  auto login =
      bench::Do(port, "POST", "/api/auth/login", "",
                fmt::format(R"({{"username":"{}","password":"{}"}})", kAdmin, kAdminPassword));
  const std::string cookie = login ? bench::SessionCookie(*login) : "";
  if (cookie.empty()) {
    fmt::print(stderr, "login: {}\n", login ? login->body : "no reply");
    return 1;
  }
  const std::string script = fmt::format("seq {}", lines);
  // Must come before the POST, which runs whatever script is stored at that time.
  auto put = bench::Do(port, "PUT", "/api/system-scripts/test-maintenance-ssh", cookie,
                       json::Write(json::object{{"content", script}}));
  if (!JsonObject(put, 200, "store the script")) return 1;

  json::object ssh{{"ssh_user", rig->Env("PW_USER")},
                   {"ssh_port", rig->port()},
                   {"password", rig->Env("PW_PASSWORD")},
                   {"sudo", true},
                   {"auth_type", "password"}};
  const auto started = Clock::now();
  auto start = JsonObject(bench::Do(port, "POST", "/api/ssh/test", cookie,
                                    json::Write(json::object{{"host", "127.0.0.2"}, {"ssh", ssh}})),
                          202, "POST /api/ssh/test");
  if (!start) return 1;
  const int64_t id = start->at("id").as_int64();
  std::string status = "running";
  // A poll that fails leaves status at running, so it is simply tried again until the limit. Any
  // other status ends the loop.
  while (status == "running" && Clock::now() - started < kTaskLimit) {
    std::this_thread::sleep_for(100ms);
    auto task = JsonObject(bench::Do(port, "GET", fmt::format("/api/tasks/{}", id), cookie), 200,
                           "GET the task");
    if (task) status = std::string(task->at("status").as_string());
  }
  // Includes up to one polling pause of 100 ms after the real end, so it is coarser than the rate
  // below, which comes from stored times.
  const double task_seconds = Seconds(Clock::now() - started);
  daemon->Stop();
  if (status != "success") {
    fmt::print(stderr, "the task ended {} (daemon log: {}/daemon.log)\n", status, dir.string());
    return 1;
  }

  // --- what the daemon stored ---
  std::vector<store::TaskLog> stored;
  {
    auto db = store::OpenDatabase("sqlite", "", (dir / "data" / config::kDefaultDBFile).string());
    if (!db) {
      fmt::print(stderr, "open database: {}\n", db.error().message);
      return 1;
    }
    auto all = (*db)->tasks().ListTaskLogs(id, 0);
    if (!all) {
      fmt::print(stderr, "list: {}\n", all.error().message);
      return 1;
    }
    stored = std::move(*all);
  }
  long printed = 0;
  // One entry per distinct stored time, which stands for one commit. The set is sorted, so its
  // ends are the first and last commit.
  std::set<Time> batch_times;
  for (const auto& l : stored) {
    // Adds 1 for each stdout line. Lines of other streams are stored too, so stored.size() can
    // exceed this count.
    printed += l.stream == "stdout";
    batch_times.insert(l.created_at);
  }
  // With fewer than two distinct times the span below would be zero and the rate a division by
  // zero.
  if (printed != lines || batch_times.size() < 2) {
    fmt::print(stderr, "the task stored {} of {} lines in {} commits\n", printed, lines,
               batch_times.size());
    return 1;
  }
  const Time first = *batch_times.begin(), last = *batch_times.rbegin();
  // Leaves out the first commit, whose own duration is unknown. Three commits of 256 lines at 0.0,
  // 0.1 and 0.2 s give 512 lines in 0.2 s, or 2560 lines/s; counting all 768 would claim 3840.
  long after_first = 0;
  for (const auto& l : stored) after_first += l.created_at > first;
  const double store_seconds = Seconds(last - first);
  const double daemon_rate = static_cast<double>(after_first) / store_seconds;

  // --- the sqlite3 tool, one transaction of the same rows ---
  int64_t tool_task = 0;
  {
    auto tool = store::OpenDatabase("sqlite", "", (dir / "tool.db").string());
    if (!tool) {
      fmt::print(stderr, "open database: {}\n", tool.error().message);
      return 1;
    }
    // Gives the copied rows a task in this database, whose id replaces the daemon's in the
    // INSERTs.
    auto t =
        (*tool)->tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "bench", "seq", "bench");
    if (!t) {
      fmt::print(stderr, "create task: {}\n", t.error().message);
      return 1;
    }
    tool_task = t->id;
  }
  const fs::path sql = dir / "insert.sql";
  {
    // The inner scope closes the file, so all of it is flushed before sqlite3 reads it.
    std::ofstream out(sql);
    out << "PRAGMA synchronous=NORMAL;\nBEGIN;\n";
    for (const auto& l : stored) {
      out << "INSERT INTO task_logs (task_id, seq, stream, line, created_at) VALUES (" << tool_task
          << ", " << l.seq << ", " << SqlQuote(l.stream) << ", " << SqlQuote(l.line) << ", "
          << SqlQuote(FormatStoredTime(l.created_at)) << ");\n";
    }
    out << "COMMIT;\n";
  }
  const std::string cmd =
      fmt::format("sqlite3 {} < {} > /dev/null", fellwick::shellQuote((dir / "tool.db").string()),
                  fellwick::shellQuote(sql.string()));
  // Times the whole tool run, with process start and SQL parsing, but not the writing of the SQL
  // file.
  const auto tool_start = Clock::now();
  int rc = std::system(cmd.c_str());
  const double tool_seconds = Seconds(Clock::now() - tool_start);
  if (rc != 0) {
    fmt::print(stderr, "sqlite3 failed ({})\n", rc);
    return 1;
  }
  const double tool_rate = static_cast<double>(stored.size()) / tool_seconds;

  fmt::print("lines printed over ssh: {}; stored lines: {}; task {:.2f} s from POST to its end\n",
             lines, stored.size(), task_seconds);
  fmt::print("log writer commits: {} ({:.1f} lines a commit)\n", batch_times.size(),
             static_cast<double>(stored.size()) / static_cast<double>(batch_times.size()));
  fmt::print("daemon, first to last stored line: {:.0f} lines/s ({} lines in {:.3f} s)\n",
             daemon_rate, after_first, store_seconds);
  fmt::print("sqlite3 tool, one transaction: {:.0f} lines/s ({} rows in {:.3f} s)\n", tool_rate,
             stored.size(), tool_seconds);
  // Lines at 150,000/s against 300,000/s print 0.50. The goal is only printed: a lower ratio still
  // exits with 0.
  fmt::print("ratio daemon/sqlite3: {:.2f} (goal 0.50 or more)\n", daemon_rate / tool_rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
