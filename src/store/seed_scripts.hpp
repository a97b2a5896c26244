// The system scripts the store seeds, as its caller hands them over: the
// store defines no script of its own. Each open upserts the rows by key in
// table order (see ensureDefaultSystemScripts in seeds.hpp); a key the table
// no longer has keeps its row. The views are not copied: the texts must
// outlive the store that seeds them (the daemon's are constant data).
#pragma once

#include <span>
#include <string_view>

namespace tarsen::store {

struct SystemScriptSeed {
  std::string_view key;
  std::string_view name;
  std::string_view overview_zh;
  std::string_view overview_en;
  std::string_view description_zh;
  std::string_view description_en;
  std::string_view content;  // template text; the seeded default content equals it
};

using SystemScriptSeedTable = std::span<const SystemScriptSeed>;

}  // namespace tarsen::store
