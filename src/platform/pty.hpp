// A process running on a pseudo-terminal of its own: the child becomes the
// leader of a new session whose controlling terminal is the pty's slave side,
// and the parent keeps the master side to read the terminal's output, type
// into it and change its size.
//
// Threads: Read may run on one thread while Write, Resize, Close and Kill run
// on others; one reader and one writer at a time. Wait blocks until the child
// has ended and may run on a thread of its own; Kill never signals a process
// that Wait has already reaped. Close wakes a blocked Read, which then fails;
// the descriptor itself is released by the destructor, so no thread can read
// a descriptor number that has been reused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarsen {

// The most bytes PtyOptions::input may hold: less than a pipe's buffer.
inline constexpr size_t kMaxPtyInput = 32 * 1024;

struct PtyOptions {
  // The program (already resolved to a path or looked up on the daemon's
  // search path when it holds no "/") and its arguments; run without a shell.
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" entries.
  std::vector<std::string> env;
  // Working directory; empty keeps the daemon's own.
  std::string dir;
  // Bytes for the child's standard input, which then ends (the terminal stays
  // its controlling terminal and output: a program reads the terminal again
  // from /dev/tty); empty keeps the terminal as standard input too. At most
  // kMaxPtyInput.
  std::string input;
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// How a waited-for child ended.
struct PtyExit {
  bool signaled = false;  // ended by a signal
  int status = 0;         // exit status, when not signaled
  int signal = 0;         // the signal, when signaled
  bool core_dumped = false;
};

class PtyProcess {
 public:
  // Starts the child. Errors: the program was not found ("exec: \"x\":
  // executable file not found in $PATH"), the pty could not be made, or the
  // program could not be executed (the child's exec error, reported back
  // before this returns).
  static Result<std::unique_ptr<PtyProcess>> Start(const PtyOptions& options);

  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads at most `size` bytes of terminal output. Returns 0 when the
  // terminal has no more output (every slave side closed, i.e. the process
  // and its descendants are gone); fails when Close was called or on a read
  // error.
  Result<size_t> Read(char* buffer, size_t size);

  // Types all of `data` into the terminal. Fails once Close was called or the
  // terminal has gone.
  Status Write(std::string_view data);

  // Sets the terminal size; the kernel tells the foreground job (SIGWINCH).
  Status Resize(uint16_t cols, uint16_t rows);

  // Closes the terminal for this side: a blocked or later Read and later
  // Writes fail. Idempotent.
  void Close();

  // Hard-kills the child's process group and every descendant of it, also
  // those that left the group. Does nothing once the child has been reaped.
  void Kill();

  // Blocks until the child ends, then reaps it. Call once. A requested
  // `stop` ends the wait early with ErrorKind::closed and leaves the child
  // unreaped: a process that even a kill does not end cannot hold its
  // waiter, and so the waiter's owner, for ever.
  Result<PtyExit> Wait(std::stop_token stop = {});

 private:
  PtyProcess(pid_t pid, int master_fd, int wake_fd);

  const pid_t pid_;
  const int master_fd_;
  const int wake_fd_;  // eventfd that Close signals to wake a blocked Read

  // Guards reaped_ and closed_ (and reaping the pid under them); taken
  // alone.
  std::mutex mu_;
  bool reaped_ = false;
  bool closed_ = false;
};

// The text Go's os/exec gives for a wait result that is not a clean end:
// "exit status 3", "signal: killed", "signal: segmentation fault (core
// dumped)". Empty for status 0.
std::string DescribeExit(const PtyExit& exit);

// The terminal's exit code: 0, the exit status, or -1 for a signal.
int ExitCodeOf(const PtyExit& exit);

}  // namespace tarsen
