// The installer driver's system scripts in the store's seed form. The store
// and the driver know nothing of each other; the daemon's entry (and the
// tests that open a store the way it does) hands the one to the other here.
// Header-only, so that only what links both includes it.
#pragma once

#include <vector>

#include "fellwick/system_scripts.hpp"
#include "store/seed_scripts.hpp"

namespace tarsen {

// Built once and kept for the whole process, since the store holds views of
// it.
inline store::SystemScriptSeedTable systemScriptSeeds() {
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

}  // namespace tarsen
