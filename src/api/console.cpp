// Until the console's files are embedded: unclaimed /api/ paths get the
// plain-text 404, everything else a small page saying the API is up.
#include "api/console.hpp"

namespace tarsen::api {

void handleConsole(Server&, ResponseWriter& w, const Request& r) {
  if (r.path.starts_with("/api/")) {
    notFoundText(w);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>tarsen-clusterd</title></head>"
      "<body><h1>tarsen-clusterd</h1><p>The API is available under /api/. The web console is "
      "not part of this build.</p></body></html>\n");
}

}  // namespace tarsen::api
