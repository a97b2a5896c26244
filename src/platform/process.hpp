// Local processes for steps: an argument vector run without a shell, its
// standard input on the null device (or a pipe holding a few given bytes), its standard output and
// standard error each on a pipe of its own, read line by line (or in raw pieces) until both pipes
// are closed, and a deadline that ends the process and every process it started.
//
// Each run has a small supervisor process of its own between the daemon and
// the program. The supervisor is a child subreaper: descendants that are
// orphaned, also those that moved to a session of their own with setsid,
// become its children instead of init's. When the deadline passes (or the
// stop token fires) the supervisor kills the program's process group and then
// every remaining descendant, so nothing the step started outlives it and its
// pipes close at once. Without a kill, descendants that do not hold the pipes
// are left running when the program ends, as with any shell.
//
// Threads: RunProcess blocks the calling thread and calls the sinks on that
// thread, in the order the bytes arrive (the two streams interleaved). Any
// number of threads may run processes at the same time. The free functions are
// thread-safe as long as nothing changes the daemon's environment meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarsen {

// Line reading: the buffer starts at 64 KiB and grows up to 1 MiB; a line that
// does not fit into 1 MiB (its line feed included) is a read error.
inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// The text of the read error for a line longer than kMaxLineBytes.
inline constexpr std::string_view kLineTooLong = "token too long";

// The most bytes ProcessOptions::input may hold: less than a pipe's buffer, so
// the whole input is written before the program starts.
inline constexpr size_t kMaxProcessInput = 32 * 1024;

// Variables of the daemon's own environment that no child process receives.
inline constexpr std::string_view kScrubbedEnvironment[] = {
    "TARSEN_CLUSTERD_SECRET_KEY",
    "TARSEN_CLUSTERD_ADMIN_PASSWORD",
    "TARSEN_CLUSTERD_SESSION_SECRET",
};

// Finds `file` on the daemon's PATH when it holds no "/" (an executable
// regular file); a name with "/" comes back unchanged. Fails with kind
// program_not_found and the text `exec: "<file>": executable file not found
// in $PATH`.
Result<std::string> LookPath(std::string_view file);

// The environment for a child: the daemon's own (without kScrubbedEnvironment)
// followed by `extra`; for each name the last entry wins and the duplicates
// are removed, so every name appears once.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra);

// Where the bytes of one output pipe go. With `line` set, the pipe is split at
// line feeds (a carriage return before the line feed is dropped; a last line
// without a line feed counts) and each line is handed over without its end.
// When a line exceeds kMaxLineBytes, `read_error` is called once with
// kLineTooLong (or with the text of a failed read), nothing more of that pipe
// is handed over, and the rest of the pipe is read and discarded so that the
// writer is never blocked. Without `line`, each piece read goes to `chunk` as
// it is. Both may be empty: the pipe is then drained and discarded.
struct OutputSink {
  std::function<void(std::string_view line)> line;
  std::function<void(std::string_view bytes)> chunk;
  std::function<void(const Error& error)> read_error;
};

struct ProcessOptions {
  // Program and arguments; the program is looked up with LookPath.
  std::vector<std::string> args;
  // Working directory; empty keeps the daemon's own.
  std::string dir;
  // Added after the daemon's environment, as ChildEnvironment says.
  std::vector<std::string> env;
  // Bytes for the program's standard input, which then ends; empty gives the
  // null device. Secrets travel here rather than in arguments or the
  // environment, which other local users can list. At most kMaxProcessInput.
  std::string input;
  // When set and passed, the process tree is killed (see the top).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When stop is requested, the process tree is killed in the same way.
  std::stop_token stop;
  OutputSink out;
  OutputSink err;
};

// How a process that was started ended.
struct ProcessExit {
  int status = 0;                  // exit status 0..255 when not signaled
  int signal = 0;                  // the ending signal, 0 when it exited
  bool deadline_exceeded = false;  // killed (or abandoned) because the deadline passed
  bool stopped = false;            // killed because stop was requested

  bool success() const { return signal == 0 && status == 0 && !deadline_exceeded && !stopped; }
  // 0, the exit status, or -1 for a signal, a deadline or a stop.
  int exit_code() const;
  // Go's wording of an unclean end: "exit status 3", "signal: killed";
  // "context deadline exceeded" and "context canceled" for a kill of ours.
  // Empty for a clean end.
  std::string describe() const;
};

// Starts the process and blocks until it has ended and both pipes are closed
// (or, after a kill, until the tree is gone and the pipes are drained).
// Errors are start failures only, no output having been read: the program was
// not found (kind program_not_found), the deadline had already passed (kind
// deadline, "context deadline exceeded"), stop was already requested ("context
// canceled"), the pipes or processes could not be made, or the program could
// not be executed ("fork/exec <path>: <reason>", "chdir <dir>: <reason>").
Result<ProcessExit> RunProcess(const ProcessOptions& options);

}  // namespace tarsen
