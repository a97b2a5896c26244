// The frame's origin rule and the WebSocket upgrader of the browser
// terminal routes (GET /api/clusters/{key}/nodes/{ip}/terminal/ws and GET
// /api/image-service/repositories/{id}/terminal/ws). The rule also guards
// cross-origin writes (routes.cpp). Thread-safe, no state.
#pragma once

#include <string_view>

#include "platform/http_websocket.hpp"

namespace tarsen::api {

// An Origin that is empty after trimming is admitted; one that does not parse
// as a URL with a host is refused; otherwise it is admitted when its host
// (with its port, if any) equals `host` without regard to case.
bool originAllowed(std::string_view origin, std::string_view host);

// The upgrader of both terminal routes, with the rule above applied to the
// request's Origin and Host headers.
extern const http::WebSocketUpgrader terminalWSUpgrader;

}  // namespace tarsen::api
