// The system defaults, the dictionary configurations and the stored system
// scripts: reads for every signed-in user (the defaults even without a
// session), writes for administrators.
#include "api/settings.hpp"

#include <date/tz.h>

#include <algorithm>

#include <fmt/format.h>

#include "api/frame.hpp"
#include "platform/http_client.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace tarsen::api {
namespace {

constexpr std::string_view kDictionaryPrefix = "/api/dictionary-configs/";
constexpr std::string_view kScriptPrefix = "/api/system-scripts/";
constexpr std::string_view kBrowserZone = "browser";
// The longest name in the zone database is about 30 bytes; anything far
// beyond that is not a zone name and is refused before any lookup.
constexpr size_t kMaxZoneNameBytes = 128;

// ---- request bodies ----

struct systemDefaultsRequest {
  static constexpr std::string_view kJSONName = "SystemDefaults";
  store::SystemDefaults d;
  std::string updated_at;  // accepted and ignored
  void readFields(json::FieldReader& f) {
    f.String("language", d.language)
        .String("theme", d.theme)
        .String("timezone", d.timezone)
        .String("kube_resources_base_url", d.kube_resources_base_url)
        .String("updated_at", updated_at);
  }
};

struct dictionaryConfigRequest {
  static constexpr std::string_view kJSONName = "DictionaryConfig";
  store::DictionaryConfig d;
  std::string updated_at;  // accepted and ignored
  void readFields(json::FieldReader& f) {
    f.Int("id", d.id)
        .String("key", d.key)
        .String("name", d.name)
        .String("value_json", d.value_json)
        .String("default_value_json", d.default_value_json)
        .Bool("system", d.system)
        .String("updated_at", updated_at);
  }
};

struct systemScriptContentRequest {
  static constexpr std::string_view kJSONName = "systemScriptContentRequest";
  std::string content;
  void readFields(json::FieldReader& f) { f.String("content", content); }
};

bool isAdmin(ResponseWriter& w, const store::User& u) {
  if (u.role == store::kRoleAdmin) return true;
  writeErrorText(w, 403, "Admin role required");
  return false;
}

// The key the path gave: "/" trimmed from both ends, then percent-decoded
// as one segment (inner slashes stay part of the key).
std::optional<std::string> keyFromPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  Result<std::string> key = decodeSegment(path);
  if (!key || key->empty()) return std::nullopt;
  return *key;
}

// Names as the zone database spells them: "Area/City_Name", "Etc/GMT+5",
// "UTC". Checked before the database is consulted, so a value such as
// "../../etc/passwd" never reaches any lookup.
bool plausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneNameBytes) return false;
  if (name.front() == '/' || name.back() == '/') return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find("//") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '_' || c == '-' || c == '+';
  });
}

}  // namespace

Status loadTimeZone(std::string_view name) {
  if (!plausibleZoneName(name)) return Err("invalid time zone name", ErrorKind::invalid);
  try {
    // Only whether the zone is known matters here.
    (void)date::locate_zone(name);
  } catch (const std::exception&) {
    return Err(fmt::format("unknown time zone {}", name), ErrorKind::invalid);
  }
  return Ok();
}

// Any scheme is accepted: the URL is only stored here, and fetched by the
// maintenance node's own tools.
bool absoluteURL(std::string_view text) {
  Result<http::URLParts> u = http::ParseURL(text);
  return u && !u->scheme.empty() && !u->host.empty();
}

Status validateSystemDefaults(const store::SystemDefaults& d) {
  if (d.language != "en" && d.language != "fr" && d.language != "zh") {
    return Err("language must be one of en, zh, fr", ErrorKind::invalid);
  }
  if (d.theme != "light" && d.theme != "dark") {
    return Err("theme must be light or dark", ErrorKind::invalid);
  }
  if (TrimUnicodeSpace(d.timezone).empty()) return Err("timezone is required", ErrorKind::invalid);
  if (d.timezone != kBrowserZone) {
    if (Status st = loadTimeZone(d.timezone); !st) {
      return Err("invalid timezone: " + st.error().message, ErrorKind::invalid);
    }
  }
  std::string_view url = TrimUnicodeSpace(d.kube_resources_base_url);
  if (url.empty()) return Err("kube_resources_base_url is required", ErrorKind::invalid);
  if (!absoluteURL(url)) {
    return Err("kube_resources_base_url must be a valid absolute URL", ErrorKind::invalid);
  }
  return Ok();
}

void handleSystemDefaults(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  // The console reads the defaults before sign-in, so the method comes first
  // and GET needs no session.
  if (r.method == "GET") {
    Result<store::SystemDefaults> d = store.settings().GetSystemDefaults();
    if (!d) return writeError(w, d.error());
    return writeJSON(w, 200, store::toJSON(*d));
  }
  if (r.method != "PUT") return methodNotAllowed(w);
  if (!f.require(w, r, store::kRoleAdmin)) return;
  systemDefaultsRequest req;
  if (!decode(w, r, req)) return;
  if (Status st = validateSystemDefaults(req.d); !st) return writeError(w, 400, st.error());
  Result<store::SystemDefaults> saved = store.settings().SaveSystemDefaults(req.d);
  if (!saved) return writeError(w, saved.error());
  writeJSON(w, 200, store::toJSON(*saved));
}

void handleDictionaryConfigs(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return;
  if (r.method == "GET") {
    Result<std::vector<store::DictionaryConfig>> list = store.settings().ListDictionaryConfigs();
    if (!list) return writeError(w, list.error());
    json::array out;
    for (const auto& d : *list) out.push_back(store::toJSON(d));
    return writeJSON(w, 200, out);
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (!isAdmin(w, *user)) return;
  dictionaryConfigRequest req;
  if (!decode(w, r, req)) return;
  if (!withinTextBounds(
          w, {nameText("dictionary key", req.d.key), nameText("dictionary name", req.d.name)})) {
    return;
  }
  // An existing key is updated (name and value only) and still answers 201.
  // Any refused save answers 400 (an empty key, a value that is not JSON, the database).
  Result<store::DictionaryConfig> saved = store.settings().SaveDictionaryConfig(req.d);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 201, store::toJSON(*saved));
}

Opened<SettingKeyScope> handleDictionaryConfig(Frame& f, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return std::nullopt;
  SubtreeMatch<SettingKeyScope> m =
      matchSubtree(dictionaryConfigRoutes(), rawParts(subtreeRest(r.path, kDictionaryPrefix)));
  std::optional<std::string> key = keyFromPath(m.arg("key"));
  if (!key) {
    writeErrorText(w, 400, "invalid dictionary key");
    return std::nullopt;
  }
  return SubtreeOpening<SettingKeyScope>{std::move(m),
                                         SettingKeyScope{std::move(*user), std::move(*key)}};
}

void getDictionaryConfig(store::Store& store, ResponseWriter& w, const Request&,
                         const SettingKeyScope& scope) {
  Result<store::DictionaryConfig> d = store.settings().GetDictionaryConfig(scope.key);
  if (!d) return writeError(w, 404, d.error());
  writeJSON(w, 200, store::toJSON(*d));
}

void saveDictionaryConfig(store::Store& store, ResponseWriter& w, const Request& r,
                          const SettingKeyScope& scope) {
  if (!isAdmin(w, scope.user)) return;
  dictionaryConfigRequest req;
  if (!decode(w, r, req)) return;
  req.d.key = scope.key;
  if (!withinTextBounds(
          w, {nameText("dictionary key", req.d.key), nameText("dictionary name", req.d.name)})) {
    return;
  }
  // Any refused save answers 400 (an empty key, a value that is not JSON, the database).
  Result<store::DictionaryConfig> saved = store.settings().SaveDictionaryConfig(req.d);
  if (!saved) return writeError(w, 400, saved.error());
  writeJSON(w, 200, store::toJSON(*saved));
}

void handleSystemScripts(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  Result<std::vector<store::SystemScript>> list = store.settings().ListSystemScripts();
  if (!list) return writeError(w, list.error());
  json::array out;
  for (const auto& x : *list) out.push_back(store::toJSON(x));
  writeJSON(w, 200, out);
}

Opened<SettingKeyScope> handleSystemScript(Frame& f, ResponseWriter& w, const Request& r) {
  std::optional<store::User> user = f.require(w, r);
  if (!user) return std::nullopt;
  SubtreeMatch<SettingKeyScope> m =
      matchSubtree(systemScriptRoutes(), rawParts(subtreeRest(r.path, kScriptPrefix)));
  std::optional<std::string> key = keyFromPath(m.arg("key"));
  if (!key) {
    writeErrorText(w, 400, "invalid system script key");
    return std::nullopt;
  }
  return SubtreeOpening<SettingKeyScope>{std::move(m),
                                         SettingKeyScope{std::move(*user), std::move(*key)}};
}

void getSystemScript(store::Store& store, ResponseWriter& w, const Request&,
                     const SettingKeyScope& scope) {
  Result<store::SystemScript> x = store.settings().GetSystemScript(scope.key);
  if (!x) return writeError(w, 404, x.error());
  writeJSON(w, 200, store::toJSON(*x));
}

void saveSystemScript(store::Store& store, ResponseWriter& w, const Request& r,
                      const SettingKeyScope& scope) {
  if (!isAdmin(w, scope.user)) return;
  systemScriptContentRequest req;
  if (!decode(w, r, req)) return;
  Result<store::SystemScript> updated =
      store.settings().UpdateSystemScriptContent(scope.key, req.content);
  if (!updated) {
    // Not the shared mapping: every failure but a missing script is answered
    // 400 beside the editor, a database failure included.
    return writeError(w, store::IsNotFound(updated.error()) ? 404 : 400, updated.error());
  }
  writeJSON(w, 200, store::toJSON(*updated));
}

}  // namespace tarsen::api
