// Process checks for tests that kill process trees.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace tarsen::testing {

// Waits up to `within` (checking at least once) for the process to be gone:
// no longer listed in /proc, or a zombie, which is what a killed process
// re-parented to a non-reaping init stays.
bool ProcessGone(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(2));

}  // namespace tarsen::testing
