// The installer driver's system scripts as the store's seed table, for tests
// that open a store the way the daemon does (main.cpp hands the store the
// same table). Header-only: it needs the store and the driver, which only
// the suites that use it link.
#pragma once

#include <vector>

#include "fellwick/system_scripts.hpp"
#include "store/seed_scripts.hpp"
#include "store/store.hpp"

namespace tarsen::testing {

inline store::SystemScriptSeedTable DriverSystemScriptSeeds() {
  static const std::vector<store::SystemScriptSeed> seeds = [] {
    std::vector<store::SystemScriptSeed> out;
    for (const fellwick::SystemScriptText& t : fellwick::SystemScriptTexts()) {
      out.push_back({t.key, t.name, t.overview_zh, t.overview_en, t.description_zh,
                     t.description_en, t.content});
    }
    return out;
  }();
  return seeds;
}

// OpenDatabase's options as the daemon passes them.
inline store::OpenOptions DaemonOpenOptions() {
  return {.system_scripts = DriverSystemScriptSeeds()};
}

}  // namespace tarsen::testing
