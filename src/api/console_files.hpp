// "/": the console's files, embedded into the program at build time, with the
// single-page fallback: every path outside /api/ that names no file gets the
// console page, which picks its view from the address; unclaimed /api/ paths
// get the plain-text 404. The handler never reads the disk. Safe on any
// thread: the file set is immutable.
//
// Caching: every file carries an entity tag named after its content. A file
// whose name carries a digest of its bytes (the page's modules, which the
// page's import map names) never changes under that name, so a browser may
// keep it a year without asking again ("Cache-Control: public,
// max-age=31536000, immutable"); every other file (the page itself, its
// styles and images) is "no-cache", kept and revalidated on each load. A
// matching If-None-Match is answered 304 without a body. A file compressed
// at build time is sent in its Brotli form to a client that names Brotli,
// else in its gzip form to a client that accepts gzip (a range request gets
// the plain bytes).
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
  std::string_view gzip;      // the gzip form of data; empty when it would not save enough
  std::string_view brotli;    // the Brotli form of data; empty when it would not save enough
  std::string_view etag;      // hex digest of data, without quotes
  bool digest_named = false;  // the path names the content: cached for good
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

// Whether an Accept-Encoding header names Brotli ("br") with a q above 0 ("*"
// does not count: a client that never named it may not decode it).
bool acceptsBrotli(std::string_view accept_encoding);

// Whether an If-None-Match header names tag or gzip_tag (a weak form counts
// too, as the comparison for GET is weak), or is "*". gzip_tag may be "".
bool noneMatchHits(std::string_view header, std::string_view tag, std::string_view gzip_tag);

void handleConsole(const WebFS* fs, ResponseWriter& w, const Request& r);

}  // namespace tarsen::api
