/*
 * Creates a directory path level by level from the top and removes whole trees, turning system
 * failures into error texts that name the path.
 */
#include "platform/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tarsen {
namespace {

constexpr int kRemovePasses = 3;

}  // namespace

// Stops at the first level that fails; levels made before it stay.
Status MakeDirectories(std::string_view path, mode_t mode) {
  namespace fs = std::filesystem;
  fs::path cur;
  for (const fs::path& part : fs::path(std::string(path))) {
    cur /= part;
    std::error_code ec;
    if (fs::is_directory(cur, ec)) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile, or not a directory: the next level says
      return Err(fmt::format("mkdir {}: {}", cur.string(), std::generic_category().message(errno)));
    }
    // mkdir's mode is narrowed by the umask.
    if (::chmod(cur.c_str(), mode) != 0) {
      return Err(fmt::format("mkdir {}: {}", cur.string(), std::generic_category().message(errno)));
    }
  }
  return Ok();
}

Status RemoveTree(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  std::error_code ec;
  for (int pass = 0; pass < kRemovePasses; ++pass) {
    ec.clear();
    // Each pass goes on with whatever the previous one left; the last pass's error is the one
    // reported.
    std::filesystem::remove_all(p, ec);
    if (!ec) return Ok();
  }
  return Err(fmt::format("remove {}: {}", p.string(), ec.message()));
}

}  // namespace tarsen
