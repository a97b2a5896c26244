/*
 * Runs the hosts of a rig through a staged bash script, started as a child process for each
 * command, and reads back what a rig leaves as files in its slot's directory. Start takes a slot
 * lock before anything else, because the slot number fixes the port, the directory and the
 * script's path. It then stages the script, clears leftovers, starts the hosts and loads rig.env,
 * which the accessors for users and passwords read. Commands for hosts go through script() and
 * those for the management side through clientCommand(); both end in runArgs. The destructor
 * undoes this and gives the lock back last.
 */
#include "ssh_rig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "ssh_rig_script.hpp"

namespace tarsen::testing {
namespace {

constexpr const char* kRigBase = "/run/tarsen-ssh-rig";

// The script a rig of `slot` runs: written beside the slot's lock (the slot's
// holder alone writes it) from the copy built into the tests, so that no rig
// reads the checkout, which its hosts (an empty /tmp) or a test may hide.
Result<std::string> stageScript(int slot) {
  // A sibling of the slot's directory, not inside it, so that removing the directory in Start
  // leaves the script in place.
  const std::string path = std::string(kRigBase) + "/slot-" + std::to_string(slot) + ".sh";
  const std::string partial = path + ".new";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << kSshRigScript;
    // Buffered output may fail only when flushed, so the check has to come after the flush.
    if (!out.flush()) return Err("write " + partial);
  }
  std::error_code ec;
  // A rename within one directory replaces the target in one step, so `path` never names a
  // half-written script.
  std::filesystem::rename(partial, path, ec);
  if (ec) return Err("rename " + partial + ": " + ec.message());
  return path;
}

// Folds every way of failing into the RigRun, with the reason appended to `err`, so callers need
// to test only `status`.
RigRun runArgs(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& dir, std::chrono::seconds timeout, const std::string& input = "",
               std::stop_token stop = {}) {
  RigRun run;
  ProcessOptions opts;
  opts.stop = std::move(stop);
  opts.args = args;
  opts.env = env;
  opts.input = input;
  opts.dir = dir;
  opts.deadline = std::chrono::steady_clock::now() + timeout;
  opts.out.chunk = [&](std::string_view b) { run.out.append(b); };
  opts.err.chunk = [&](std::string_view b) { run.err.append(b); };
  Result<ProcessExit> exit = RunProcess(opts);
  if (!exit) {
    run.err += exit.error().message;
    return run;
  }
  run.status = exit->signal == 0 && !exit->deadline_exceeded && !exit->stopped ? exit->status : -1;
  // Keeps 0 for real success: an exit of 3 stays 3, but a run that did not succeed never reports
  // 0.
  if (!exit->success() && run.status == 0) run.status = -1;
  if (exit->deadline_exceeded) run.err += "\n(rig: deadline exceeded)";
  if (exit->stopped) run.err += "\n(rig: stopped)";
  return run;
}

// A missing file reads as an empty string, the same as an empty one.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strips every trailing newline, not just one: "/root\n\n" becomes "/root".
std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Takes a free slot, or waits for one; returns the slot and its locked fd.
Result<std::pair<int, int>> lockSlot() {
  std::error_code ec;
  std::filesystem::create_directories(kRigBase, ec);
  if (ec) return Err("create " + std::string(kRigBase) + ": " + ec.message());
  std::vector<int> fds;
  for (int slot = 0; slot < SshRig::kSlots; ++slot) {
    std::string path = std::string(kRigBase) + "/slot-" + std::to_string(slot) + ".lock";
    // An flock lasts until every copy of its descriptor is closed; close-on-exec keeps the
    // programs the rig starts from holding the slot after it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err("open " + path);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      for (int other : fds) ::close(other);
      return std::pair{slot, fd};
    }
    // A busy slot's descriptor stays open for the wait below. Reaching slot n means slots 0 to n-1
    // were busy, so an index in `fds` equals its slot number.
    fds.push_back(fd);
  }
  // With all slots busy, the pid picks which one to wait for, spreading the waiters: pid 1234
  // waits for slot 2.
  int slot = static_cast<int>(::getpid() % SshRig::kSlots);
  for (int i = 0; i < SshRig::kSlots; ++i) {
    if (i != slot) ::close(fds[static_cast<size_t>(i)]);
  }
  int fd = fds[static_cast<size_t>(slot)];
  // Blocks until the holder lets go; the kernel also drops the lock when the holder dies, so a
  // crash does not keep the slot taken.
  if (::flock(fd, LOCK_EX) != 0) return Err("lock ssh rig slot");
  return std::pair{slot, fd};
}

}  // namespace

Result<std::unique_ptr<SshRig>> SshRig::Start(int hosts,
                                              const std::vector<std::string>& private_paths) {
  if (::geteuid() != 0) return Err("the ssh rig needs root");
  TRY_ASSIGN(auto slot, lockSlot());
  std::unique_ptr<SshRig> rig(new SshRig());
  // The rig owns the lock from here on, so an early return below releases it through the
  // destructor.
  rig->lock_fd_ = slot.second;
  rig->hosts_ = hosts;
  // Slot 3 listens on 22025, for example; all hosts of a rig share the port and differ by address.
  rig->port_ = kBasePort + slot.first;
  rig->dir_ = std::string(kRigBase) + "/slot-" + std::to_string(slot.first);
  TRY_ASSIGN(rig->script_, stageScript(slot.first));

  // Whatever a crashed holder of this slot left behind.
  rig->script({"stop", rig->dir_});
  // The result of the stop is ignored, since a slot may have nothing to stop.
  std::error_code ec;
  std::filesystem::remove_all(rig->dir_, ec);

  std::vector<std::string> args = {"start", rig->dir_, std::to_string(hosts),
                                   std::to_string(rig->port_)};
  args.insert(args.end(), private_paths.begin(), private_paths.end());
  RigRun started = rig->script(args);
  if (started.status != 0) return Err("start ssh rig: " + started.err);

  std::istringstream env(readAll(rig->dir_ + "/rig.env"));
  for (std::string line; std::getline(env, line);) {
    size_t eq = line.find('=');
    // Splits at the first '=', so a value may itself hold one; lines without any are skipped.
    if (eq != std::string::npos) rig->env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return rig;
}

// The lock goes last: once it is free another process may take the slot, and a later removal would
// hit that process's files.
SshRig::~SshRig() {
  if (!dir_.empty()) {
    script({"stop", dir_});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  if (!script_.empty()) {
    std::error_code ec;
    std::filesystem::remove(script_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::string SshRig::address(int n) const { return "127.0.0." + std::to_string(n + 1); }

std::string SshRig::hostNamespace(int n) const {
  std::ifstream pid_file(dir_ + "/hosts/" + std::to_string(n) + "/pid");
  pid_t host = 0;
  // No readable pid, or one that is not positive, gives the empty string, as does a process that
  // has gone.
  if (!(pid_file >> host) || host <= 0) return "";
  std::error_code ec;
  std::string ns =
      std::filesystem::read_symlink("/proc/" + std::to_string(host) + "/ns/mnt", ec).string();
  return ec ? "" : ns;
}

// Finds a host's processes by comparing each process's mount namespace link with that of the
// host's recorded pid, so sessions count whatever their parent is.
std::vector<pid_t> SshRig::hostProcesses(int n) const {
  namespace fs = std::filesystem;
  std::vector<pid_t> out;
  const std::string ns = hostNamespace(n);
  if (ns.empty()) return out;
  const fs::path want = ns;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::error_code rec;
    // A process may exit between the listing and this read; the error then leaves it out.
    if (fs::read_symlink(e.path() / "ns" / "mnt", rec) == want && !rec) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// Works on a snapshot: a process forked after the scan gets no signal.
void SshRig::signalHost(int n, int sig) const {
  for (pid_t p : hostProcesses(n)) ::kill(p, sig);
}

void SshRig::thawHost(int n) const {
  // Four rounds of 250 ms make up the second, and each scans /proc afresh.
  for (int i = 0; i < 4; ++i) {
    signalHost(n, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::string SshRig::env(const std::string& key) const {
  auto it = env_.find(key);
  // An unknown key gives an empty string, so accessors such as password() do not fail on their
  // own.
  return it == env_.end() ? "" : it->second;
}

RigRun SshRig::script(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"bash", script_};
  full.insert(full.end(), args.begin(), args.end());
  return runArgs(full, {}, "", std::chrono::seconds(60));
}

std::vector<std::string> SshRig::clientCommand(const std::vector<std::string>& args) const {
  std::vector<std::string> full = {"bash", script_, "client", dir_, "--"};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

RigRun SshRig::runClient(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& dir, std::chrono::seconds timeout,
                         const std::string& input, std::stop_token stop) const {
  return runArgs(clientCommand(args), env, dir, timeout, input, std::move(stop));
}

RigRun SshRig::runOnHost(int n, const std::string& sh) const {
  // `sh` travels as a single argument, so the host's shell is the one that parses its quotes and
  // spaces.
  return script({"exec", dir_, std::to_string(n), "--", "sh", "-c", sh});
}

Status SshRig::standIn(int n, const std::string& path, int exit_status) const {
  RigRun run = script({"standin", dir_, std::to_string(n), path, std::to_string(exit_status)});
  if (run.status != 0) return Err("stand-in " + path + ": " + run.err);
  return Ok();
}

void SshRig::forgetCalls() const {
  namespace fs = std::filesystem;
  for (int n = 1; n <= hosts_; ++n) {
    std::error_code ec;
    // Paths are collected first, because deleting entries during the iteration leaves it
    // unspecified what the iterator still sees.
    std::vector<fs::path> recorded;
    for (const auto& e :
         fs::directory_iterator(dir_ + "/hosts/" + std::to_string(n) + "/calls", ec)) {
      recorded.push_back(e.path());
    }
    for (const auto& p : recorded) fs::remove(p, ec);
  }
}

std::vector<SshRig::Call> SshRig::calls(int n) const {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator(dir_ + "/hosts/" + std::to_string(n) + "/calls", ec)) {
    std::string name = e.path().filename().string();
    // Each call has several files with one base name; picking only ".user" lists it once.
    if (name.ends_with(".user")) names.push_back(name.substr(0, name.size() - 5));
  }
  // Names begin with the nanosecond time, so while those have equal length, sorting the text sorts
  // by age.
  std::sort(names.begin(), names.end());
  std::vector<Call> out;
  for (const auto& name : names) {
    fs::path base = fs::path(dir_) / "hosts" / std::to_string(n) / "calls" / name;
    Call c;
    // "<nanoseconds>-<pid>-<program>"; the program name may hold dashes.
    size_t first = name.find('-');
    size_t second = first == std::string::npos ? first : name.find('-', first + 1);
    // "170-42-my-tool" gives "my-tool"; a name with fewer than two dashes is kept whole.
    c.program = second == std::string::npos ? name : name.substr(second + 1);
    std::string args = readAll(base.string() + ".args");
    size_t pos = 0;
    // Arguments end in NUL, so empty ones survive: "a\0\0b\0" gives "a", "" and "b", with nothing
    // added after the last NUL.
    while (pos < args.size()) {
      size_t z = args.find('\0', pos);
      if (z == std::string::npos) z = args.size();
      c.args.push_back(args.substr(pos, z - pos));
      pos = z + 1;
    }
    c.cwd = chomp(readAll(base.string() + ".cwd"));
    c.user = chomp(readAll(base.string() + ".user"));
    std::istringstream env(readAll(base.string() + ".env"));
    // Entries are split at NUL, so a value with newlines stays whole.
    for (std::string entry; std::getline(env, entry, '\0');) {
      size_t eq = entry.find('=');
      if (eq != std::string::npos) c.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Opening with trunc empties the file; the temporary stream closes it at once.
void SshRig::forgetHostKeys() const { std::ofstream(knownHostsPath(), std::ios::trunc); }

Status SshRig::restartHost(int n, bool new_host_key) {
  std::vector<std::string> args = {"restart", dir_, std::to_string(n)};
  if (new_host_key) args.push_back("--new-key");
  RigRun run = script(args);
  if (run.status != 0) return Err("restart host " + std::to_string(n) + ": " + run.err);
  return Ok();
}

}  // namespace tarsen::testing
