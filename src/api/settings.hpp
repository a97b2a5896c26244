// /api/system/defaults, /api/dictionary-configs[/{key}] and /api/system-scripts[/{key}]:
// system defaults, dictionaries and the stored system scripts.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleSystemDefaults(Server& s, ResponseWriter& w, const Request& r);
void handleDictionaryConfigs(Server& s, ResponseWriter& w, const Request& r);
void handleDictionaryConfig(Server& s, ResponseWriter& w, const Request& r);
void handleSystemScripts(Server& s, ResponseWriter& w, const Request& r);
void handleSystemScript(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
