#include "runner/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace tarsen::runner {

Result<std::string> PrepareStepTempDir(std::string_view data_dir) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(data_dir) / kStepTempDirName;
  std::error_code ec;
  fs::create_directories(fs::path(data_dir), ec);
  if (ec) return Err(fmt::format("create {}: {}", std::string(data_dir), ec.message()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(fmt::format("create {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return Err(fmt::format("stat {}: {}", dir.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Err(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return Err(fmt::format("{} belongs to another user", dir.string()));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Err(fmt::format("chmod {}: {}", dir.string(), std::strerror(errno)));
  }
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    fs::remove_all(it->path(), rm);  // a symbolic link goes, not what it points to
    if (rm) return Err(fmt::format("clean {}: {}", it->path().string(), rm.message()));
  }
  if (ec) return Err(fmt::format("clean {}: {}", dir.string(), ec.message()));
  return dir.string();
}

}  // namespace tarsen::runner
