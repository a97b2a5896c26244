#include "store/seeds.hpp"

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "store/seed_scripts.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {
namespace {

constexpr std::string_view kNodeCheckRequirementsName = "节点环境检查要求";
constexpr std::string_view kAICardCatalogName = "AI Card / 加速卡型号字典";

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

// ---- JSON values with numbers kept as their literal text ----

struct JValue;
using JObject = std::map<std::string, JValue>;
using JArray = std::vector<JValue>;
struct JNumber {
  std::string text;
  bool operator==(const JNumber&) const = default;
};
struct JValue {
  std::variant<std::nullptr_t, bool, JNumber, std::string, std::shared_ptr<JArray>,
               std::shared_ptr<JObject>>
      v;
};

bool equal(const JValue& a, const JValue& b);

bool equal(const JArray& a, const JArray& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!equal(a[i], b[i])) return false;
  }
  return true;
}

bool equal(const JObject& a, const JObject& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !equal(ia->second, ib->second)) return false;
  }
  return true;
}

bool equal(const JValue& a, const JValue& b) {
  if (a.v.index() != b.v.index()) return false;
  if (auto* x = std::get_if<std::shared_ptr<JArray>>(&a.v)) {
    return equal(**x, *std::get<std::shared_ptr<JArray>>(b.v));
  }
  if (auto* x = std::get_if<std::shared_ptr<JObject>>(&a.v)) {
    return equal(**x, *std::get<std::shared_ptr<JObject>>(b.v));
  }
  return a.v == b.v;
}

// A strict reader of the first JSON value of a text. Nesting is bounded so
// that a hostile stored value cannot exhaust the stack.
class LiteralJSONReader {
 public:
  explicit LiteralJSONReader(std::string_view text) : s_(text) {}

  std::optional<JValue> first() { return value(0); }

 private:
  static constexpr int kMaxDepth = 512;

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::optional<JValue> value(int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    skipSpace();
    if (i_ >= s_.size()) return std::nullopt;
    const char c = s_[i_];
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') {
      auto str = string();
      if (!str) return std::nullopt;
      return JValue{std::move(*str)};
    }
    if (c == 't') return literal("true") ? std::optional<JValue>(JValue{true}) : std::nullopt;
    if (c == 'f') return literal("false") ? std::optional<JValue>(JValue{false}) : std::nullopt;
    if (c == 'n') return literal("null") ? std::optional<JValue>(JValue{nullptr}) : std::nullopt;
    return number();
  }

  std::optional<JValue> object(int depth) {
    ++i_;  // '{'
    auto obj = std::make_shared<JObject>();
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return JValue{obj};
    }
    for (;;) {
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
      ++i_;
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      (*obj)[*key] = std::move(*v);  // a repeated key: the last one wins
      skipSpace();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != '}') return std::nullopt;
      ++i_;
      return JValue{obj};
    }
  }

  std::optional<JValue> array(int depth) {
    ++i_;  // '['
    auto arr = std::make_shared<JArray>();
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return JValue{arr};
    }
    for (;;) {
      auto v = value(depth + 1);
      if (!v) return std::nullopt;
      arr->push_back(std::move(*v));
      skipSpace();
      if (i_ >= s_.size()) return std::nullopt;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != ']') return std::nullopt;
      ++i_;
      return JValue{arr};
    }
  }

  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  std::optional<std::string> string() {
    ++i_;  // '"'
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          uint32_t code = *cp;
          if (code >= 0xD800 && code < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const size_t save = i_;
            i_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              i_ = save;
              code = 0xFFFD;
            }
          } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
          }
          appendUTF8(out, code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<JValue> number() {
    const size_t start = i_;
    auto digits = [&] {
      const size_t from = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      return i_ > from;
    };
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return std::nullopt;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return std::nullopt;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return std::nullopt;
    }
    return JValue{JNumber{std::string(s_.substr(start, i_ - start))}};
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Writes the catalog the way the daemon has always written it: two-space
// indentation, one element per line, empty lists as [].
std::string indentedCatalog(const std::vector<config::AcceleratorConfig>& accelerators) {
  std::string out = "{\n  \"accelerators\": ";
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
  if (!stored) {
    return db.exec(
        "INSERT INTO dictionary_configs (key, name, value_json, default_value_json, system, "
        "updated_at) VALUES (?, ?, ?, ?, 1, ?)",
        key, name, seed_value, seed_value, now);
  }
  std::string value = stored->value_json;
  if (shouldUpgradeDefaultJSON(value, stored->default_value_json, seed_value)) {
    value = std::string(seed_value);
  }
  return db.exec(
      "UPDATE dictionary_configs SET name = ?, value_json = ?, default_value_json = ?, "
      "system = 1, updated_at = ? WHERE key = ?",
      name, value, seed_value, now, key);
}

bool containsJSONString(std::string_view text, std::string_view s) {
  std::string quoted = "\"";
  quoted += s;
  quoted += '"';
  return text.find(quoted) != std::string_view::npos;
}

}  // namespace

Status ensureDefaultProject(Store& store) {
  Time now = NowUTC();
  return store.withDb([&](Db& db) {
    return db.exec(
        "INSERT INTO projects (uid, name, description, status, created_at, updated_at) "
        "VALUES (?, ?, '', 'active', ?, ?) ON CONFLICT(uid) DO NOTHING",
        kDefaultProjectUID, kDefaultProjectName, now, now);
  });
}

Status ensureDefaultSystemDefaults(Store& store) {
  const Time now = NowUTC();
  return store.withDb([&](Db& db) -> Status {
    TRY(db.exec(
        "INSERT INTO system_defaults (id, language, theme, timezone, kube_resources_base_url, "
        "updated_at) VALUES (1, 'en', 'light', 'browser', ?, ?) ON CONFLICT(id) DO NOTHING",
        kBuiltinResourcesBaseURL, now));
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
  });
}

Status ensureDefaultDictionaryConfigs(Store& store) {
  const Time now = NowUTC();
  const std::string catalog = defaultAICardCatalogJSON();
  return store.withDb([&](Db& db) -> Status {
    TRY(ensureDictionary(db, kNodeCheckRequirementsKey, kNodeCheckRequirementsName,
                         kNodeCheckRequirementsJSON, now));
    return ensureDictionary(db, kAICardCatalogKey, kAICardCatalogName, catalog, now);
  });
}

Status ensureDefaultSystemScripts(Store& store, SystemScriptSeedTable seeds) {
  const Time now = NowUTC();
  return store.withDb([&](Db& db) -> Status {
    for (const SystemScriptSeed& seed : seeds) {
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
  });
}

std::string_view defaultNodeCheckRequirementsJSON() { return kNodeCheckRequirementsJSON; }

std::string defaultAICardCatalogJSON() { return indentedCatalog(config::defaultAccelerators()); }

bool shouldUpgradeDefaultJSON(std::string_view value, std::string_view previous_default,
                              std::string_view next_default) {
  value = TrimASCIISpace(value);
  previous_default = TrimASCIISpace(previous_default);
  next_default = TrimASCIISpace(next_default);
  if (value.empty()) return true;
  if (looksLikeLegacyAICardCatalog(value)) return true;
  if (!previous_default.empty() && sameJSON(value, previous_default)) return true;
  return sameJSON(value, next_default);
}

bool looksLikeLegacyAICardCatalog(std::string_view text) {
  if (containsJSONString(text, "nvidia-h200-141g") || containsJSONString(text, "ascend-910b-64g")) {
    return true;
  }
  return containsJSONString(text, "nvidia-a100") && containsJSONString(text, "nvidia-a800") &&
         containsJSONString(text, "nvidia-h100") && containsJSONString(text, "ascend-910b") &&
         !containsJSONString(text, "nvidia-a10080g");
}

bool sameJSON(std::string_view a, std::string_view b) {
  a = TrimASCIISpace(a);
  b = TrimASCIISpace(b);
  if (a == b) return true;
  auto va = LiteralJSONReader(a).first();
  auto vb = LiteralJSONReader(b).first();
  if (!va || !vb) return false;
  return equal(*va, *vb);
}

}  // namespace tarsen::store
