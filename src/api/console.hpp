// "/": the console's files, embedded into the program at build time, with the
// single-page fallback: every path outside /api/ that names no file gets the
// console page, which picks its view from the address; unclaimed /api/ paths
// get the plain-text 404. The handler never reads the disk. Safe on any
// thread: the file set is immutable.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "api/server.hpp"

namespace tarsen::api {

struct WebFile {
  std::string_view path;  // as requested below "/", e.g. "vendor/xterm/xterm.css"
  std::string_view content_type;
  std::string_view data;
};

struct WebFS {
  std::span<const WebFile> files;
  // The file of that exact name, or null.
  const WebFile* Find(std::string_view name) const;
};

// The file set built from web/ (defined by the generated table; linked into
// the daemon only).
const WebFS& EmbeddedWebFS();

void handleConsole(Server& s, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
