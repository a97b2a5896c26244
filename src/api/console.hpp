// "/": the console's embedded files with the single-page fallback; unclaimed
// /api/ paths get the plain-text 404.
// Handlers run on connection threads; they share only what Server hands them.
#pragma once

#include "api/server.hpp"

namespace tarsen::api {

void handleConsole(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
