// The fourteen built-in system scripts: their keys, names, overviews and
// descriptions in Chinese and English, and their shell templates. The store
// seeds them into every database; the installer driver falls back on the same
// texts where its own built-in script is the seeded one (the node probe and
// the passwordless-SSH bootstrap). Pure constant data, safe from any thread.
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

// The fourteen seeds in seeding order (which is also their row order on a new
// database).
std::span<const SystemScriptSeed> SystemScriptSeeds();

// The seed with this key, or nullptr.
const SystemScriptSeed* FindSystemScriptSeed(std::string_view key);

}  // namespace tarsen::store
