// Directories the daemon makes and removes for itself: its data directory
// and the private temporary directories of the processes it starts.
// Thread-safe: system calls only, no state.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/error.hpp"

namespace tarsen {

// The mode of a data directory, or of a database file's directory, that the
// daemon creates: its group may read, others see nothing.
inline constexpr mode_t kDataDirMode = 0750;

// Creates `path` and every missing parent with exactly `mode`, whatever the
// process's umask; levels that exist are left as they are. Errors:
// "mkdir <level>: <reason>".
Status MakeDirectories(std::string_view path, mode_t mode);

// Removes `path` with everything below it; a symbolic link goes, never what
// it points to. A missing path is no error. A process that still writes
// there can make one pass fail, so a few passes are made before the error
// ("remove <path>: <reason>") is returned.
Status RemoveTree(std::string_view path);

}  // namespace tarsen
