// OpenDatabase's options as the daemon passes them, for tests that open a
// store the way the daemon does. Header-only: it needs the store and the
// driver, which only the suites that use it link.
#pragma once

#include "store/store.hpp"
#include "system_script_seed_table.hpp"

namespace tarsen::testing {

inline store::OpenOptions DaemonOpenOptions() { return {.system_scripts = systemScriptSeeds()}; }

}  // namespace tarsen::testing
