// /api/system/defaults, /api/dictionary-configs[/{key}] and /api/system-scripts[/{key}]:
// system defaults, dictionaries and the stored system scripts.
// Handlers run on connection threads; they share only what their signatures name.
#pragma once

#include <string_view>

#include "api/handler.hpp"
#include "api/path_pattern.hpp"
#include "store/projects.hpp"
#include "store/settings.hpp"

namespace tarsen::api {

struct SettingKeyScope;

void handleSystemDefaults(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);
void handleDictionaryConfigs(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);
Opened<SettingKeyScope> handleDictionaryConfig(Frame& f, ResponseWriter& w, const Request& r);
void handleSystemScripts(Frame& f, store::Store& store, ResponseWriter& w, const Request& r);
Opened<SettingKeyScope> handleSystemScript(Frame& f, ResponseWriter& w, const Request& r);

// What the rules under /api/dictionary-configs/ and /api/system-scripts/
// receive: any signed-in user, and the key the rest of the path gave ("/"
// trimmed from both ends, decoded once; empty or undecodable is 400). Reads
// serve every user; the writes check for Admin after the method.
struct SettingKeyScope {
  store::User user;
  std::string key;
};
void getDictionaryConfig(store::Store& store, ResponseWriter& w, const Request& r,
                         const SettingKeyScope& scope);
void saveDictionaryConfig(store::Store& store, ResponseWriter& w, const Request& r,
                          const SettingKeyScope& scope);
void getSystemScript(store::Store& store, ResponseWriter& w, const Request& r,
                     const SettingKeyScope& scope);
void saveSystemScript(store::Store& store, ResponseWriter& w, const Request& r,
                      const SettingKeyScope& scope);
const SubtreeTable<SettingKeyScope>& dictionaryConfigRoutes();
const SubtreeTable<SettingKeyScope>& systemScriptRoutes();

// The first broken rule of the defaults, in the order language, theme, time
// zone, resources URL; the messages are the API's 400 texts.
Status validateSystemDefaults(const store::SystemDefaults& d);
// Whether the zone database holds the name. A name with "..", a leading "/",
// NUL or any character a zone name never has is refused without a lookup
// ("invalid time zone name"); an unknown one is "unknown time zone <name>".
Status loadTimeZone(std::string_view name);
// True when the text parses as a URL with a non-empty scheme and host.
bool absoluteURL(std::string_view text);

}  // namespace tarsen::api
