/*
 * Prepares and empties one shared directory and hands out subdirectories that delete themselves
 * with their owner. PrepareStepTempDir runs all its checks before it calls ClearStepTempDir, so
 * nothing is deleted under a path that failed one. ProcessTempDir::Make takes its root from
 * TMPDIR, so its directories land inside the prepared one only while that variable names it.
 */
#include "runner/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "platform/log.hpp"

namespace tarsen::runner {

namespace {

// Names of the per-process directories: mkdtemp fills in the X's.
constexpr std::string_view kProcessDirTemplate = "proc.XXXXXX";

}  // namespace

Result<std::string> PrepareStepTempDir(std::string_view data_dir) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(data_dir) / kStepTempDirName;
  if (Status made = MakeDirectories(data_dir, kDataDirMode); !made) {
    return Err(wrap(fmt::format("create {}", std::string(data_dir)), made.error()));
  }
  // An existing entry of whatever type passes here; the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(fmt::format("create {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test and its
  // target is never emptied.
  if (::lstat(dir.c_str(), &st) != 0) {
    return Err(fmt::format("stat {}: {}", dir.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Err(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return Err(fmt::format("{} belongs to another user", dir.string()));
  }
  // The mask includes the setuid, setgid and sticky bits, so a mode of 01700 is also reset.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Err(fmt::format("chmod {}: {}", dir.string(), std::strerror(errno)));
  }
  if (Status cleared = ClearStepTempDir(dir.string()); !cleared) return Err(cleared.error());
  return dir.string();
}

Status ClearStepTempDir(std::string_view dir) {
  namespace fs = std::filesystem;
  std::optional<Error> first;
  std::error_code ec;
  // The error_code overloads report through ec instead of throwing, and a failed open or step ends
  // the loop.
  for (fs::directory_iterator it(fs::path(std::string(dir)), ec), end; !ec && it != end;
       it.increment(ec)) {
    Status removed = RemoveTree(it->path().string());
    if (!removed && !first) first = removed.error();
  }
  if (first) return Err(*first);
  // A directory that does not exist counts as empty. A removal error takes precedence over a
  // listing error.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Err(fmt::format("clean {}: {}", std::string(dir), ec.message()));
  }
  return Ok();
}

Result<ProcessTempDir> ProcessTempDir::Make() {
  const char* root = std::getenv("TMPDIR");
  std::string path = (root != nullptr && *root != '\0') ? root : "/tmp";
  path += '/';
  path += kProcessDirTemplate;
  // mkdtemp makes it 0700 whatever the umask.
  if (::mkdtemp(path.data()) == nullptr) {
    return Err(fmt::format("make temporary directory: {}", std::generic_category().message(errno)));
  }
  return ProcessTempDir(std::move(path));
}

// The source must end up empty, or its destructor would remove the directory the new object now
// owns.
ProcessTempDir::ProcessTempDir(ProcessTempDir&& o) noexcept
    : path_(std::exchange(o.path_, std::string())) {}

ProcessTempDir& ProcessTempDir::operator=(ProcessTempDir&& o) noexcept {
  // Without this test a self-move would delete the directory still in use.
  if (this != &o) {
    Remove();
    path_ = std::exchange(o.path_, std::string());
  }
  return *this;
}

ProcessTempDir::~ProcessTempDir() { Remove(); }

// The path is cleared even when removal fails, so the removal is tried once.
void ProcessTempDir::Remove() {
  if (path_.empty()) return;
  if (Status removed = RemoveTree(path_); !removed) LogLine(removed.error().message);
  path_.clear();
}

}  // namespace tarsen::runner
