/*
 * Runs an HTTP exchange as a loop of single libcurl transfers, and reads URLs with the same
 * library. Do checks the request and fixes the first origin and the end time once; each pass then
 * builds the headers for the current URL, performs one transfer and either returns the reply or
 * moves on to the redirect's target. The callbacks of a pass share one Hop: onHeader fills in the
 * status by which onBody picks its size limit. The curl handle outlives the passes, while its
 * options are set anew on each.
 */
#include "platform/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "platform/base64.hpp"
#include "platform/internal/curl.hpp"
#include "platform/strings.hpp"

namespace tarsen::http {
namespace {

using Clock = std::chrono::steady_clock;

Error malformed(std::string_view url) {
  return Error{fmt::format("parse {}: malformed URL", GoQuote(url))};
}

URLParts partsOf(const CurlURL& u) {
  URLParts p;
  p.url = u.part(CURLUPART_URL);
  p.scheme = ToLowerASCII(u.part(CURLUPART_SCHEME));
  p.host = ToLowerASCII(u.part(CURLUPART_HOST));
  p.port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.user = u.part(CURLUPART_USER);
  p.password = u.part(CURLUPART_PASSWORD);
  return p;
}

bool setURL(CurlURL& u, std::string_view text) {
  // curl reads up to the first NUL; a URL holding one is not the one given.
  if (text.find('\0') != std::string_view::npos) return false;
  // On a handle that already holds a URL, curl resolves a relative text against it, which
  // ResolveURL relies on. The copy supplies the terminating NUL a string_view may lack.
  return curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(),
                      CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

// Removes every entry of that name, whatever its case, then appends, so the last call for a name
// wins and the header moves to the end.
void setHeader(HeaderList& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& e) { return EqualFoldASCII(e.first, name); });
  headers.emplace_back(name, value);
}

Status checkHeaders(const ClientRequest& r) {
  for (const HeaderList* list : {&r.headers, &r.origin_headers}) {
    for (const auto& [name, value] : *list) {
      if (!IsHeaderToken(name)) {
        return Err(fmt::format("header name {} is not a token", GoQuote(name)), ErrorKind::invalid);
      }
      if (BreaksHeader(value)) {
        return Err(fmt::format("header {} value contains CR, LF or NUL", name), ErrorKind::invalid);
      }
    }
  }
  const ClientAuth& a = r.auth;
  // Checked whatever the auth kind is, so a bad token is refused even when basic credentials would
  // be sent.
  if (BreaksHeader(a.username) || BreaksHeader(a.password) || BreaksHeader(a.token)) {
    return Err("credentials contain CR, LF or NUL", ErrorKind::invalid);
  }
  return Ok();
}

// What one request sends: every header, then on the first URL's origin the
// credentials and the origin's own headers over them.
HeaderList hopHeaders(const ClientRequest& r, bool own_origin, bool get) {
  HeaderList out = r.headers;
  if (own_origin) {
    const ClientAuth& a = r.auth;
    if (a.kind == ClientAuth::Kind::basic) {
      setHeader(out, "Authorization", "Basic " + base64::EncodeStd(a.username + ":" + a.password));
    } else if (a.kind == ClientAuth::Kind::bearer) {
      setHeader(out, "Authorization", "Bearer " + a.token);
    }
    // Applied after the credentials, so an "Authorization" among the origin's headers replaces the
    // generated one.
    for (const auto& [name, value] : r.origin_headers) setHeader(out, name, value);
  }
  // Without a body there is no content to describe.
  if (get) {
    std::erase_if(out, [](const auto& h) { return EqualFoldASCII(h.first, "Content-Type"); });
  }
  return out;
}

// One request and what came back of it.
struct Hop {
  const ClientRequest* request = nullptr;
  ClientReply reply;
  bool headers_done = false;  // the final status and its headers arrived
};

// libcurl calls this for each header line, the status line and the closing blank line included.
// Returning anything but the line's full size would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  ClientReply& r = hop->reply;
  std::string_view line(data, size * count);
  std::string_view t = TrimASCIISpace(line);
  if (t.starts_with("HTTP/")) {
    // "HTTP/1.1 204 No Content": a new reply (after 1xx ones) begins.
    hop->headers_done = false;
    r.headers.clear();
    // A status line without a space makes find return npos; the clamp turns that into an empty
    // rest and status 0 instead of an exception.
    std::string_view rest = TrimASCIISpace(t.substr(std::min(t.find(' '), t.size())));
    size_t sp = rest.find(' ');
    r.status = 0;
    for (char c : rest.substr(0, sp)) {
      // The bound is tested before the multiplication, so the status stays below 10000 and cannot
      // overflow: "20401" gives 2, 20, 204, 2040 and stops.
      if (c < '0' || c > '9' || r.status > 999) break;
      r.status = r.status * 10 + (c - '0');
    }
    r.reason = sp == std::string_view::npos ? "" : std::string(TrimASCIISpace(rest.substr(sp)));
    // The reason goes into messages: a peer's control characters (a bare CR)
    // are not passed on.
    std::erase_if(r.reason, [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
    });
    return line.size();
  }
  if (t.empty()) {
    // The blank line after a 1xx reply does not count, since the final reply is still to come.
    if (r.status >= 200) hop->headers_done = true;
    return line.size();
  }
  size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    r.headers.emplace_back(std::string(TrimASCIISpace(t.substr(0, colon))),
                           std::string(TrimUnicodeSpace(t.substr(colon + 1))));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  ClientReply& r = hop->reply;
  size_t n = size * count;
  bool ok = r.status >= 200 && r.status <= 299;
  size_t cap = ok ? hop->request->body_limit : hop->request->failed_body_limit;
  // The min keeps the unsigned subtraction from wrapping. With a cap of 1024 and 1000 bytes held,
  // room is 24: a block of 24 is kept whole, one of 25 is cut. A body that ends exactly at the cap
  // is not marked as cut.
  size_t room = cap - std::min(cap, r.body.size());
  if (n <= room) {
    r.body.append(data, n);
    return n;
  }
  // Enough has been read: refusing the rest ends the transfer without
  // receiving a large body.
  r.body.append(data, room);
  r.body_cut = true;
  // Fewer bytes than were offered make libcurl fail with CURLE_WRITE_ERROR, which Do accepts when
  // body_cut is set.
  return 0;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Do
// reports as "canceled".
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Hop*>(user)->request->stop.stop_requested() ? 1 : 0;
}

struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool followed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  CurlURL u;
  if (!u) return Err("out of memory");
  if (!setURL(u, url)) return Err(malformed(url));
  return partsOf(u);
}

Result<URLParts> ResolveURL(std::string_view base, std::string_view ref) {
  CurlURL u;
  if (!u) return Err("out of memory");
  if (!setURL(u, base)) return Err(malformed(base));
  if (!ref.empty() && !setURL(u, ref)) return Err(malformed(ref));
  URLParts p = partsOf(u);
  // The scheme is checked after resolving, so an http base does not let an absolute ref of another
  // scheme through.
  if (p.scheme != "http" && p.scheme != "https") {
    return Err(fmt::format("unsupported protocol scheme {}", GoQuote(p.scheme)));
  }
  return p;
}

std::string OriginOf(std::string_view url) {
  Result<URLParts> p = ParseURL(url);
  if (!p) return "";
  return fmt::format("{}://{}:{}", p->scheme, p->host, ToLowerASCII(p->port));
}

bool IsHeaderToken(std::string_view name) {
  auto token_char = [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  return !name.empty() && std::all_of(name.begin(), name.end(), token_char);
}

bool BreaksHeader(std::string_view value) {
  // The explicit length of 3 is needed: built from the literal alone, the view would end before
  // the NUL.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::vector<std::string> ClientReply::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

struct Client::Handle {
  CurlEasy easy;
};

Client::Client() : h_(std::make_unique<Handle>()) {}
// Defined here because unique_ptr needs the complete Handle type to delete it.
Client::~Client() = default;

Result<ClientReply> Client::Do(const ClientRequest& request) {
  // Taken once from the request, so errors still say "Post" after a redirect has turned the
  // exchange into a GET.
  const std::string op = request.method == "POST" ? "Post" : "Get";
  TRY(checkHeaders(request));
  // Called for its checks: a URL that does not parse, or is not http or https, fails before
  // anything is sent.
  TRY_ASSIGN(URLParts first, ResolveURL(request.url, ""));
  const std::string origin = OriginOf(first.url);
  const Clock::time_point until = Clock::now() + request.deadline;
  auto failed = [&](const std::string& url, std::string_view cause) {
    return Error{fmt::format("{} {}: {}", op, GoQuote(url), cause)};
  };
  if (!h_->easy) return Err(failed(request.url, "cannot create an HTTP client"));

  std::string url = request.url;
  bool post = request.method == "POST";
  for (int redirects = 0;; ++redirects) {
    if (request.stop.stop_requested()) return Err(failed(url, "canceled"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The cast truncates, so less than a millisecond left counts as none. A zero must not reach
    // CURLOPT_TIMEOUT_MS, where it means no limit at all.
    if (left.count() <= 0) return Err(failed(url, "request time limit exceeded"));

    std::unique_ptr<curl_slist, CurlListDeleter> list;
    for (const auto& [name, value] :
         hopHeaders(request, OriginOf(url) == origin && !origin.empty(), !post)) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      // A failed append leaves the old list intact and still owned by `list`, which frees it on
      // return.
      if (next == nullptr) return Err(failed(url, "out of memory"));
      // The old head is the start of `next`, which now owns it.
      (void)list.release();
      list.reset(next);
    }
    // A fresh Hop per pass drops the headers and body of the redirect reply before it.
    Hop hop;
    hop.request = &request;
    hop.reply.url = url;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = h_->easy.get();
    // A reset keeps the handle's connections, so the requests of one job
    // share a kept-alive one.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which are not usable with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Redirects are left to this loop, which decides per URL what headers go out.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kClientUserAgent.data());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // libcurl leaves the progress callback off by default; without this a stop request would go
    // unnoticed during a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    if (request.tls_skip_verify) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(c, CURLOPT_PROXY, "");
    } else {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // libcurl does not copy the body, so it must stay unchanged until the transfer ends. The
      // size given below lets it contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(c);
    ClientReply& reply = hop.reply;
    // A write error that onBody caused by cutting the body is a usable reply, not a failure.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.body_cut)) {
      std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      if (rc == CURLE_ABORTED_BY_CALLBACK) why = "canceled";
      why = std::string(TrimUnicodeSpace(why));
      // A break after the reply's headers arrived leaves the reply to the
      // caller: its status may be all it needs.
      if (!hop.headers_done) return Err(failed(url, why));
      reply.read_error = std::move(why);
    }
    long code = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) {
      reply.status = static_cast<int>(code);
    }
    std::vector<std::string> location = reply.Values("Location");
    // A redirect status without a usable Location is returned as the reply. Of several Location
    // headers the last one counts.
    if (!followed(reply.status) || location.empty() || location.back().empty()) return reply;
    // The counter is 0 on the first request, so ten redirects are followed in up to eleven
    // requests, and an eleventh redirect fails.
    if (redirects >= kClientMaxRedirects) {
      return Err(failed(url, fmt::format("stopped after {} redirects", kClientMaxRedirects)));
    }
    // Resolved against the URL that gave this reply, not the first one, so relative targets work
    // along a chain.
    Result<URLParts> next = ResolveURL(url, location.back());
    if (!next) return Err(failed(url, next.error().text()));
    if (next->has_user_info()) return Err(failed(url, "redirect to a URL with user info"));
    // 307 and 308 repeat the request; the others turn it into a GET.
    if (reply.status != 307 && reply.status != 308) post = false;
    url = std::move(next->url);
  }
}

}  // namespace tarsen::http
