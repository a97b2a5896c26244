// /api/system/defaults, /api/dictionary-configs[/{key}] and /api/system-scripts[/{key}]:
// system defaults, dictionaries and the stored system scripts.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include <string_view>

#include "api/server.hpp"
#include "store/settings.hpp"

namespace tarsen::api {

void handleSystemDefaults(Server& s, ResponseWriter& w, const Request& r);
void handleDictionaryConfigs(Server& s, ResponseWriter& w, const Request& r);
void handleDictionaryConfig(Server& s, ResponseWriter& w, const Request& r);
void handleSystemScripts(Server& s, ResponseWriter& w, const Request& r);
void handleSystemScript(Server& s, ResponseWriter& w, const Request& r);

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
