/*
 * Writes the built-in rows and decides, for a stored value, whether the running build may replace
 * it. The project row is only inserted, the defaults row is inserted and then has its blanks
 * refilled, and scripts are upserted with the keep-or-replace choice made inside the SQL.
 * Dictionaries take a longer path: the stored value and default are read, shouldUpgradeDefaultJSON
 * weighs them against the built-in text, and an insert or update follows. No routine here opens a
 * transaction of its own.
 */
#include "store/seeds.hpp"

#include <optional>
#include <vector>

#include "config/config.hpp"
#include "platform/json.hpp"
#include "platform/json_literal.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "store/projects.hpp"
#include "store/seed_scripts.hpp"
#include "store/settings.hpp"
#include "store/sqlite.hpp"

namespace tarsen::store {
namespace {

constexpr std::string_view kNodeCheckRequirementsName = "节点环境检查要求";
constexpr std::string_view kAICardCatalogName = "AI Card / 加速卡型号字典";

// Stored as written, layout included. Reordering an array makes a different value for sameJSON,
// while reordering object keys or changing the spacing does not.
constexpr std::string_view kNodeCheckRequirementsJSON = R"({
  "cpu_arch": ["arm64", "x86_64"],
  "min_cpu_cores": 12,
  "min_memory_gb": 24,
  "min_disk_free_gb": 1024,
  "min_root_free_gb": 100,
  "min_kubelet_free_gb": 500,
  "os_support": {
    "arm64": ["centos 7", "hce 2", "openeuler 22", "ubuntu20", "ubuntu 22"],
    "x86_64": ["centos 7", "nfs 4", "ubuntu20", "ubuntu 22"]
  },
  "accelerator_brands": ["NVIDIA", "Ascend", "Inflame", "Biren", "Hygon"]
})";

// Writes the catalog the way the daemon has always written it: two-space
// indentation, one element per line, empty lists as [].
std::string indentedCatalog(const std::vector<config::AcceleratorConfig>& accelerators) {
  std::string out = "{\n  \"accelerators\": ";
  // Returning early keeps [] on the line of its key; the loop path below would put a line break
  // between the brackets.
  if (accelerators.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  for (size_t i = 0; i < accelerators.size(); ++i) {
    const auto& a = accelerators[i];
    out += "    {\n      \"mode\": " + json::Quote(a.mode) + ",\n      \"types\": ";
    if (a.types.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (size_t t = 0; t < a.types.size(); ++t) {
        out += "        " + json::Quote(a.types[t]);
        // JSON allows no trailing comma: with two types, t=0 ends in a comma and t=1 in a bare
        // line break.
        out += t + 1 < a.types.size() ? ",\n" : "\n";
      }
      out += "      ]";
    }
    out += "\n    }";
    out += i + 1 < accelerators.size() ? ",\n" : "\n";
  }
  out += "  ]\n}";
  return out;
}

struct StoredDictionary {
  std::string value_json;
  std::string default_value_json;
};

// A missing row is an empty optional inside a successful result, so ensureDictionary can tell it
// from a failed query.
Result<std::optional<StoredDictionary>> readDictionary(Db& db, std::string_view key) {
  TRY_ASSIGN(Stmt s, db.prepare("SELECT value_json, default_value_json FROM dictionary_configs "
                                "WHERE key = ?"));
  s.bindAll(key);
  TRY_ASSIGN(bool row, s.step());
  if (!row) return std::optional<StoredDictionary>();
  StoredDictionary d{s.text(0), s.text(1)};
  return std::optional<StoredDictionary>(std::move(d));
}

Status ensureDictionary(Db& db, std::string_view key, std::string_view name,
                        std::string_view seed_value, Time now) {
  TRY_ASSIGN(std::optional<StoredDictionary> stored, readDictionary(db, key));
  // A new row gets the seed as both value and default; that equality is what later marks it as
  // unedited.
  if (!stored) {
    return db.exec(
        "INSERT INTO dictionary_configs (key, name, value_json, default_value_json, system, "
        "updated_at) VALUES (?, ?, ?, ?, 1, ?)",
        key, name, seed_value, seed_value, now);
  }
  std::string value = stored->value_json;
  // This has to be judged against the old default, before the UPDATE overwrites it. With stored
  // value A, default A and seed B, the row becomes B/B; with an edited value X it becomes X/B.
  if (shouldUpgradeDefaultJSON(value, stored->default_value_json, seed_value)) {
    value = std::string(seed_value);
  }
  return db.exec(
      "UPDATE dictionary_configs SET name = ?, value_json = ?, default_value_json = ?, "
      "system = 1, updated_at = ? WHERE key = ?",
      name, value, seed_value, now, key);
}

// Plain text search with the quotes included, so a name matches only as a whole: looking for
// nvidia-a100 does not hit "nvidia-a10080g".
bool containsJSONString(std::string_view text, std::string_view s) {
  std::string quoted = "\"";
  quoted += s;
  quoted += '"';
  return text.find(quoted) != std::string_view::npos;
}

}  // namespace

Status ensureDefaultProject(Db& db) {
  Time now = NowUTC();
  return db.exec(
      "INSERT INTO projects (uid, name, description, status, created_at, updated_at) "
      "VALUES (?, ?, '', 'active', ?, ?) ON CONFLICT(uid) DO NOTHING",
      kDefaultProjectUID, kDefaultProjectName, now, now);
}

Status ensureDefaultSystemDefaults(Db& db) {
  const Time now = NowUTC();
  TRY(db.exec(
      "INSERT INTO system_defaults (id, language, theme, timezone, kube_resources_base_url, "
      "updated_at) VALUES (1, 'en', 'light', 'browser', ?, ?) ON CONFLICT(id) DO NOTHING",
      kBuiltinResourcesBaseURL, now));
  // SQLite evaluates each right-hand side on the row as it was before the update, so the
  // updated_at test still sees the blanks being filled here. A row without blanks keeps its time.
  return db.exec(
      "UPDATE system_defaults SET "
      "language = CASE WHEN trim(language) = '' THEN 'en' ELSE language END, "
      "theme = CASE WHEN trim(theme) = '' THEN 'light' ELSE theme END, "
      "timezone = CASE WHEN trim(timezone) = '' THEN 'browser' ELSE timezone END, "
      "kube_resources_base_url = CASE WHEN trim(kube_resources_base_url) = '' THEN ? "
      "ELSE kube_resources_base_url END, "
      "updated_at = CASE WHEN trim(language) = '' OR trim(theme) = '' OR trim(timezone) = '' "
      "OR trim(kube_resources_base_url) = '' THEN ? ELSE updated_at END "
      "WHERE id = 1",
      kBuiltinResourcesBaseURL, now);
}

Status ensureDefaultDictionaryConfigs(Db& db) {
  const Time now = NowUTC();
  const std::string catalog = defaultAICardCatalogJSON();
  TRY(ensureDictionary(db, kNodeCheckRequirementsKey, kNodeCheckRequirementsName,
                       kNodeCheckRequirementsJSON, now));
  return ensureDictionary(db, kAICardCatalogKey, kAICardCatalogName, catalog, now);
}

Status ensureDefaultSystemScripts(Db& db, SystemScriptSeedTable seeds) {
  const Time now = NowUTC();
  for (const SystemScriptSeed& seed : seeds) {
    // In the DO UPDATE part, system_scripts.* is the stored row and excluded.* the seed, so
    // content is compared with the previous default although default_content changes in the same
    // statement. The comparison is by exact text, not by JSON value. updated_at is not in the
    // update list: an existing row keeps its time.
    TRY(db.exec(
        "INSERT INTO system_scripts (key, name, overview_zh, overview_en, description_zh, "
        "description_en, content, default_content, system, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?) "
        "ON CONFLICT(key) DO UPDATE SET name = excluded.name, "
        "overview_zh = excluded.overview_zh, overview_en = excluded.overview_en, "
        "description_zh = excluded.description_zh, description_en = excluded.description_en, "
        "system = 1, "
        "content = CASE WHEN trim(system_scripts.content) = '' "
        "OR system_scripts.content = system_scripts.default_content "
        "THEN excluded.content ELSE system_scripts.content END, "
        "default_content = excluded.default_content",
        seed.key, seed.name, seed.overview_zh, seed.overview_en, seed.description_zh,
        seed.description_en, seed.content, seed.content, now));
  }
  return Ok();
}

std::string_view defaultNodeCheckRequirementsJSON() { return kNodeCheckRequirementsJSON; }

std::string defaultAICardCatalogJSON() { return indentedCatalog(config::defaultAccelerators()); }

bool shouldUpgradeDefaultJSON(std::string_view value, std::string_view previous_default,
                              std::string_view next_default) {
  value = TrimASCIISpace(value);
  previous_default = TrimASCIISpace(previous_default);
  next_default = TrimASCIISpace(next_default);
  if (value.empty()) return true;
  // Tested before the defaults, so a catalog recognised as old is replaced even when it differs
  // from both of them.
  if (looksLikeLegacyAICardCatalog(value)) return true;
  // sameJSON treats unreadable text as nothing; without the empty check, an unreadable value would
  // equal an empty previous default and be overwritten.
  if (!previous_default.empty() && sameJSON(value, previous_default)) return true;
  // The value is already the new one; replacing it only brings key order and spacing to the
  // built-in spelling.
  return sameJSON(value, next_default);
}

bool looksLikeLegacyAICardCatalog(std::string_view text) {
  if (containsJSONString(text, "nvidia-h200-141g") || containsJSONString(text, "ascend-910b-64g")) {
    return true;
  }
  // All four names must be present and the fifth absent; either name in the test above is enough
  // by itself.
  return containsJSONString(text, "nvidia-a100") && containsJSONString(text, "nvidia-a800") &&
         containsJSONString(text, "nvidia-h100") && containsJSONString(text, "ascend-910b") &&
         !containsJSONString(text, "nvidia-a10080g");
}

bool sameJSON(std::string_view a, std::string_view b) {
  a = TrimASCIISpace(a);
  b = TrimASCIISpace(b);
  // Identical texts need no parsing, and this also makes two equal texts that are not JSON count
  // as the same.
  if (a == b) return true;
  return json::EqualAsWritten(a, b);
}

}  // namespace tarsen::store
