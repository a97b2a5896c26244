// Timing bounds on a shared machine. A bound that a quiet machine meets is
// the behaviour under test; on a crowded one (other suites, sanitizer
// builds, scripts/test-under-load) the same work waits its turn for a CPU.
// Such a bound is scaled by the load average per core of the machine, as the
// console tests scale theirs; it never shrinks below the quiet figure.
// Thread-safe: each call reads the load afresh.
#pragma once

#include <chrono>

namespace tarsen::testing {

// The one-minute load average per online core, and at least 1.
double LoadFactor();

// `quiet` scaled by LoadFactor().
std::chrono::milliseconds ScaledByLoad(std::chrono::milliseconds quiet);

}  // namespace tarsen::testing
