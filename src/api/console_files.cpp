/*
 * Serves a fixed set of in-memory files over HTTP. handleConsole turns the request path into a
 * decoded, checked name and swaps whatever names no file or directory for "/". serveStatic then
 * redirects or picks the file, and serveFile settles its coding, cache headers, 304 and byte range
 * before sending. The Accept-Encoding and If-None-Match parsers walk comma lists through views
 * into the header text, so that text has to outlive the call. No state is kept between requests.
 */
#include "api/console_files.hpp"

#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/replies.hpp"
#include "platform/strings.hpp"

namespace tarsen::api {

// Scans the set for an exact, case-sensitive match. The pointer refers into the array behind the
// span, so it is valid as long as that array is.
const WebFile* WebFS::Find(std::string_view name) const {
  for (const WebFile& f : files) {
    if (f.path == name) return &f;
  }
  return nullptr;
}

namespace {

// A name the file server may open: no empty, "." or ".." element, no
// trailing "/", no back slash or NUL.
bool validFileName(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  // The bound is <= so that a trailing "/" is caught: for "a/" the second pass starts at 2, the
  // size, and finds an empty part.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// True when some file lies below `dir` + "/".
bool isDirectory(const WebFS& fs, std::string_view dir) {
  if (dir.empty()) return true;
  for (const WebFile& f : fs.files) {
    // "vendor" matches "vendor/xterm/xterm.css" but not "vendor2/x"; the size test comes first so
    // that the index stays inside the path.
    if (f.path.size() > dir.size() && f.path.starts_with(dir) && f.path[dir.size()] == '/') {
      return true;
    }
  }
  return false;
}

struct ByteRange {
  size_t first = 0;
  size_t length = 0;
};

// One range of a "bytes=" Range header against a body of `size` bytes.
// nullopt: no usable range header (serve the whole body); an error: 416.
Result<std::optional<ByteRange>> parseRange(std::string_view header, size_t size) {
  if (header.empty()) return std::optional<ByteRange>{};
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::optional<ByteRange>{};
  std::string_view spec = TrimASCIISpace(header.substr(kPrefix.size()));
  // Several ranges would need a multipart reply; the whole body is as valid.
  if (spec.find(',') != std::string_view::npos) return std::optional<ByteRange>{};
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return Err("invalid range");
  std::string_view a = TrimASCIISpace(spec.substr(0, dash));
  std::string_view b = TrimASCIISpace(spec.substr(dash + 1));
  auto number = [](std::string_view t) -> std::optional<size_t> {
    size_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be digits: "5x" stops early, and "-5" or a value too large for size_t
    // fails in from_chars.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  };
  ByteRange out;
  if (a.empty()) {  // the last b bytes
    std::optional<size_t> n = number(b);
    if (!n || *n == 0) return Err("invalid range");
    // Of 1000 bytes, "bytes=-200" gives first 800 and length 200; "bytes=-5000" is cut to the
    // whole body.
    out.length = std::min(*n, size);
    out.first = size - out.length;
    return std::optional<ByteRange>{out};
  }
  std::optional<size_t> first = number(a);
  // With an empty body every first is refused here, so size - 1 below cannot wrap.
  if (!first || *first >= size) return Err("invalid range");
  size_t last = size - 1;
  if (!b.empty()) {
    std::optional<size_t> l = number(b);
    if (!l || *l < *first) return Err("invalid range");
    // A last byte past the end is cut, not refused: "bytes=900-5000" of 1000 bytes gives last 999
    // and length 100.
    last = std::min(*l, size - 1);
  }
  out.first = *first;
  out.length = last - *first + 1;
  return std::optional<ByteRange>{out};
}

// One item of an Accept-Encoding header: its coding, and whether its q
// admits it (no q, or one above 0).
struct CodingItem {
  std::string_view coding;
  bool admitted = true;
};

CodingItem parseCodingItem(std::string_view item) {
  CodingItem out;
  size_t semi = item.find(';');
  out.coding = TrimASCIISpace(item.substr(0, semi));
  std::string_view params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
  while (!params.empty()) {
    semi = params.find(';');
    std::string_view p = TrimASCIISpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Parameters other than q are skipped, and the first q found decides.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view q = TrimASCIISpace(p.substr(2));
    // "0", "0.", "0.0", "0.00", "0.000" refuse; anything else admits.
    bool zero = !q.empty() && q[0] == '0';
    for (size_t i = 1; zero && i < q.size(); ++i) {
      if (!(i == 1 ? q[i] == '.' : q[i] == '0')) zero = false;
    }
    out.admitted = !zero;
    break;
  }
  return out;
}

void serveFile(ResponseWriter& w, const Request& r, const WebFile& f) {
  // Each form has its own tag because the bytes differ: with etag ab they are "ab", "ab-gzip" and
  // "ab-br", quotes included.
  const std::string tag = fmt::format("\"{}\"", f.etag);
  const std::string gzip_tag = f.gzip.empty() ? "" : fmt::format("\"{}-gzip\"", f.etag);
  const std::string br_tag = f.brotli.empty() ? "" : fmt::format("\"{}-br\"", f.etag);
  const std::string range_header = r.Header("Range");
  const std::string accept_encoding = r.Header("Accept-Encoding");
  // A range counts in the plain bytes, so a range request is served from
  // them; otherwise the smallest form the client takes: Brotli, then gzip.
  const bool br = !f.brotli.empty() && range_header.empty() && acceptsBrotli(accept_encoding);
  const bool gzip = !br && !f.gzip.empty() && range_header.empty() && acceptsGzip(accept_encoding);
  // Set even when the plain bytes go out, since a shared cache has to know that another client
  // could get a coded form.
  if (!f.gzip.empty() || !f.brotli.empty()) w.Header().Set("Vary", "Accept-Encoding");
  w.Header().Set("Cache-Control",
                 f.digest_named ? "public, max-age=31536000, immutable" : "no-cache");
  w.Header().Set("ETag", br ? br_tag : gzip ? gzip_tag : tag);
  const std::string none_match = r.Header("If-None-Match");
  // The tags of all three forms count, since each stands for the same data. The check comes after
  // Vary, Cache-Control and ETag so that the 304 carries them.
  if (!f.etag.empty() && (r.method == "GET" || r.method == "HEAD") &&
      (noneMatchHits(none_match, tag, gzip_tag) ||
       (!br_tag.empty() && noneMatchHits(none_match, br_tag, "")))) {
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Type", std::string(f.content_type));
  w.Header().Set("Accept-Ranges", "bytes");
  if (br || gzip) {
    const std::string_view coded = br ? f.brotli : f.gzip;
    w.Header().Set("Content-Encoding", br ? "br" : "gzip");
    w.Header().Set("Content-Length", std::to_string(coded.size()));
    w.WriteHeader(200);
    if (r.method != "HEAD") w.WriteStatic(coded);
    return;
  }
  Result<std::optional<ByteRange>> range = parseRange(range_header, f.data.size());
  if (!range) {
    w.Header().Set("Content-Range", fmt::format("bytes */{}", f.data.size()));
    http::PlainError(w, "invalid range: failed to overlap", 416);
    return;
  }
  std::string_view body = f.data;
  int status = 200;
  if (range->has_value()) {
    // This br is the byte range and hides the Brotli flag above. Content-Range ends on the last
    // byte sent: first 800 and length 200 of 1000 read "bytes 800-999/1000".
    const ByteRange& br = **range;
    body = f.data.substr(br.first, br.length);
    status = 206;
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", br.first,
                                                br.first + br.length - 1, f.data.size()));
  }
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") w.WriteStatic(body);
}

// What a standard static file server does with a path over the file set:
// "/index.html" moves to "/", a directory named without its "/" moves to the
// slashed form, "/" serves index.html; a directory itself is never listed.
void serveStatic(ResponseWriter& w, const Request& r, const WebFS& fs, std::string_view path) {
  if (path.ends_with("/index.html")) {
    // "/docs/index.html" goes to "/docs/": the cut leaves the slash.
    std::string to(path.substr(0, path.size() - std::string_view("index.html").size()));
    http::Redirect(w, r, to, 301);
    return;
  }
  // The path must begin with "/", which handleConsole ensures; a file is looked up before a
  // directory of the same name.
  std::string_view name = path.substr(1);
  if (name.empty() || name.ends_with('/')) {
    std::string index = std::string(name) + "index.html";
    if (const WebFile* f = fs.Find(index)) return serveFile(w, r, *f);
    http::NotFound(w);
    return;
  }
  if (const WebFile* f = fs.Find(name)) return serveFile(w, r, *f);
  if (isDirectory(fs, name)) {
    http::Redirect(w, r, std::string(path) + "/", 301);
    return;
  }
  http::NotFound(w);
}

void placeholderPage(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>tarsen-clusterd</title></head>"
      "<body><h1>tarsen-clusterd</h1><p>The API is available under /api/. The web console is "
      "not part of this build.</p></body></html>\n");
}

}  // namespace

bool acceptsGzip(std::string_view accept_encoding) {
  // A coding named outright decides; "*" speaks only for codings not named.
  std::optional<bool> named;
  bool star = false;
  size_t start = 0;
  while (start <= accept_encoding.size()) {
    size_t comma = accept_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    CodingItem item = parseCodingItem(accept_encoding.substr(start, comma - start));
    if (EqualFoldASCII(item.coding, "gzip") || EqualFoldASCII(item.coding, "x-gzip")) {
      // Either spelling is enough: "x-gzip, gzip;q=0" admits, while "gzip;q=0, *" refuses because
      // named is then set and star is not consulted.
      named = named.value_or(false) || item.admitted;
    } else if (item.coding == "*") {
      star = item.admitted;
    }
    start = comma + 1;
  }
  return named.value_or(star);
}

// Starts from refusal, so an empty header gives false; if "br" is listed twice, the last one
// decides.
bool acceptsBrotli(std::string_view accept_encoding) {
  bool admitted = false;
  size_t start = 0;
  while (start <= accept_encoding.size()) {
    size_t comma = accept_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = accept_encoding.size();
    CodingItem item = parseCodingItem(accept_encoding.substr(start, comma - start));
    if (EqualFoldASCII(item.coding, "br")) admitted = item.admitted;
    start = comma + 1;
  }
  return admitted;
}

// Tags are compared with their quotes on, so W/"ab" loses its prefix and matches "ab". An empty
// gzip_tag is skipped, or an empty list item would match it.
bool noneMatchHits(std::string_view header, std::string_view tag, std::string_view gzip_tag) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = TrimASCIISpace(header.substr(start, comma - start));
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag || (!gzip_tag.empty() && item == gzip_tag)) return true;
    start = comma + 1;
  }
  return false;
}

void handleConsole(const WebFS* fs, ResponseWriter& w, const Request& r) {
  if (r.path.size() >= 5 && r.path.starts_with("/api/")) {
    notFoundText(w);
    return;
  }
  if (fs == nullptr) return placeholderPage(w);
  // The path as a file name; escapes decoded like a file server does.
  Result<std::string> decoded = http::PathUnescape(r.path);
  // A path whose escapes cannot be decoded is used as it came.
  std::string path = decoded ? *decoded : r.path;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  std::string_view name = std::string_view(path).substr(1);
  if (name.empty()) name = "index.html";
  // Checked after decoding, so "%2e%2e" is seen as "..". name points into path and must not be
  // used once path is reassigned below.
  const bool opens = validFileName(name) && (fs->Find(name) != nullptr || isDirectory(*fs, name));
  // A trailing "/" fails validFileName, so "/vendor/" lands on the console page.
  if (!opens) path = "/";
  serveStatic(w, r, *fs, path);
}

}  // namespace tarsen::api
