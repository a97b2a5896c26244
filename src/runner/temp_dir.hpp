// The private temporary directory of steps and terminals: "tmp" under the
// data directory, mode 0700, handed to every process the daemon starts as
// TMPDIR. Files a step leaves there (an askpass script after a kill -9 or a
// stop) stay out of the shared /tmp and are removed at the next start-up.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarsen::runner {

inline constexpr std::string_view kStepTempDirName = "tmp";

// Creates the directory (and the data directory) when missing, makes it a
// 0700 directory owned by the daemon, and removes everything in it. Returns
// its path. A symbolic link or another file in its place is refused.
Result<std::string> PrepareStepTempDir(std::string_view data_dir);

}  // namespace tarsen::runner
