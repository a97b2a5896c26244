// The temporary directories of steps and terminals. "tmp" under the data
// directory (mode 0700) is the daemon's TMPDIR; every process the daemon
// starts (a task step, a one-shot terminal command, a terminal session) gets
// a directory of its own inside it as its TMPDIR, where its shell keeps the
// askpass helpers and the secrets they print. A shell removes them on its
// way out, but a killed one runs no trap: the daemon removes the process's
// directory itself once the process has ended, whatever the way, empties
// "tmp" at its stop, and again at start-up for what a killed daemon left.
//
// Threads: the free functions run at start-up and stop, before and after the
// other threads; a ProcessTempDir belongs to the thread that runs its process.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace tarsen::runner {

inline constexpr std::string_view kStepTempDirName = "tmp";

// Creates the directory (and the data directory, with kDataDirMode) when
// missing, makes it a 0700 directory owned by the daemon, and removes
// everything in it. Returns its path. A symbolic link or another file in its
// place is refused.
Result<std::string> PrepareStepTempDir(std::string_view data_dir);

// Removes everything inside `dir` (the path PrepareStepTempDir returned),
// also what processes that still run hold there. The error is that of the
// first entry that could not be removed; the others are still tried.
Status ClearStepTempDir(std::string_view dir);

// The private TMPDIR of one process: made 0700 inside the daemon's TMPDIR
// (/tmp when the daemon has none) and removed with all it holds when the
// object goes. Move-only.
class ProcessTempDir {
 public:
  // Errors: "make temporary directory: <reason>".
  static Result<ProcessTempDir> Make();

  ProcessTempDir(ProcessTempDir&& o) noexcept;
  ProcessTempDir& operator=(ProcessTempDir&& o) noexcept;
  ProcessTempDir(const ProcessTempDir&) = delete;
  ProcessTempDir& operator=(const ProcessTempDir&) = delete;
  // Removes the directory; a failure is written to the process log.
  ~ProcessTempDir();

  const std::string& path() const { return path_; }
  // The "TMPDIR=<path>" entry for the process's environment.
  std::string EnvEntry() const { return "TMPDIR=" + path_; }

 private:
  explicit ProcessTempDir(std::string path) : path_(std::move(path)) {}
  void Remove();

  std::string path_;  // empty once moved from
};

}  // namespace tarsen::runner
