// "/": the console's files, embedded into the program at build time, with the
// single-page fallback: every path outside /api/ that names no file gets the
// console page, which picks its view from the address; unclaimed /api/ paths
// get the plain-text 404. The handler never reads the disk. Safe on any
// thread: the file set is immutable.
//
// Caching: every file carries an entity tag named after its content and
// "Cache-Control: no-cache", so a browser keeps its copy and revalidates it
// on each load (the page itself as well as the vendor files, whose paths
// carry no version); a matching If-None-Match is answered 304 without a
// body. A file compressed at build time is sent in its gzip form to a
// client that accepts gzip (a range request gets the plain bytes).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "api/handler.hpp"

namespace tarsen::api {

struct WebFile {
  std::string_view path;  // as requested below "/", e.g. "vendor/xterm/xterm.css"
  std::string_view content_type;
  std::string_view data;
  std::string_view gzip;  // the gzip form of data; empty when it would not save enough
  std::string_view etag;  // hex digest of data, without quotes
};

struct WebFS {
  std::span<const WebFile> files;
  // The file of that exact name, or null.
  const WebFile* Find(std::string_view name) const;
};

// The file set built from web/ (defined by the generated table; linked into
// the daemon only).
const WebFS& EmbeddedWebFS();

// Whether an Accept-Encoding header admits gzip (a q of 0 refuses it).
bool acceptsGzip(std::string_view accept_encoding);

// Whether an If-None-Match header names tag or gzip_tag (a weak form counts
// too, as the comparison for GET is weak), or is "*". gzip_tag may be "".
bool noneMatchHits(std::string_view header, std::string_view tag, std::string_view gzip_tag);

void handleConsole(const WebFS* fs, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
