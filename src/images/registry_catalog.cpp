#include "images/registry_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "platform/base64.hpp"
#include "platform/curl.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"

namespace tarsen::images {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// scheme://host:port of an absolute http(s) URL, with the port filled in, or
// an error naming the URL.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Resolves `ref` against the absolute `base` (RFC 3986) and gives the
// absolute URL and its origin.
Result<std::pair<std::string, Origin>> resolveURL(const std::string& base, const std::string& ref) {
  CurlURL h;
  if (!h) return Err("out of memory");
  if (curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return Err(fmt::format("parse {}: malformed URL", json::Quote(base)));
  }
  if (!ref.empty() && curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) {
    return Err(fmt::format("parse {}: malformed URL", json::Quote(ref)));
  }
  Origin o{lower(h.part(CURLUPART_SCHEME)), lower(h.part(CURLUPART_HOST)),
           h.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (o.scheme != "http" && o.scheme != "https") {
    return Err(fmt::format("unsupported protocol scheme {}", json::Quote(o.scheme)));
  }
  if (!h.part(CURLUPART_USER).empty() || !h.part(CURLUPART_PASSWORD).empty()) {
    return Err(fmt::format("registry URL {} must not carry user info; set the username instead",
                           json::Quote(base)));
  }
  return std::make_pair(h.part(CURLUPART_URL), std::move(o));
}

}  // namespace

Status checkRegistryURL(std::string_view url) {
  const Error not_http{"registry_url must be an http or https URL", ErrorKind::invalid};
  CurlURL h;
  if (!h) return Err("out of memory");
  // curl reads up to the first NUL; a URL holding one is not the one given.
  if (url.find('\0') != std::string_view::npos ||
      curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return Err(not_http);
  }
  const std::string scheme = lower(h.part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return Err(not_http);
  if (!h.part(CURLUPART_USER).empty() || !h.part(CURLUPART_PASSWORD).empty()) {
    return Err("registry_url must not carry user info; set the username instead",
               ErrorKind::invalid);
  }
  return Ok();
}

namespace {

bool headerSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Names and tags become URL path text and stored catalog text: refuse
// anything that could split a line or change what the URL addresses.
bool plainName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

// The target of the first Link entry whose rel holds "next", or "".
std::string nextLink(const std::vector<std::string>& links) {
  for (std::string_view v : links) {
    while (true) {
      size_t open = v.find('<');
      if (open == std::string_view::npos) break;
      size_t close = v.find('>', open);
      if (close == std::string_view::npos) break;
      std::string_view target = v.substr(open + 1, close - open - 1);
      v.remove_prefix(close + 1);
      size_t end = v.find('<');
      std::string params = lower(v.substr(0, end));
      size_t rel = params.find("rel=");
      if (rel != std::string::npos) {
        std::string_view value = std::string_view(params).substr(rel + 4);
        if (!value.empty() && value.front() == '"') {
          value.remove_prefix(1);
          value = value.substr(0, value.find('"'));
        } else {
          value = value.substr(0, value.find_first_of(";, "));
        }
        // rel may hold several space-separated relation types.
        while (!value.empty()) {
          size_t sp = value.find(' ');
          if (value.substr(0, sp) == "next") return std::string(TrimUnicodeSpace(target));
          if (sp == std::string_view::npos) break;
          value.remove_prefix(sp + 1);
        }
      }
      if (end == std::string_view::npos) break;
    }
  }
  return "";
}

// One reused libcurl handle, so that the calls of one read share a kept-alive
// connection.
class RegistryClient {
 public:
  explicit RegistryClient(const RegistryAccess& a) : a_(a) {}
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  Status init() {
    if (!h_) return Err("registry client: curl_easy_init failed");
    TRY_ASSIGN(auto base, resolveURL(a_.registry_url, ""));
    origin_ = std::move(base.second);
    if (a_.auth_type == "basic") {
      if (!headerSafe(a_.username) || !headerSafe(a_.password)) return Err(credentialError());
      authorization_ = "Authorization: Basic " + base64::EncodeStd(a_.username + ":" + a_.password);
    } else if (a_.auth_type == "bearer" && !TrimUnicodeSpace(a_.bearer_token).empty()) {
      if (!headerSafe(a_.bearer_token)) return Err(credentialError());
      authorization_ = "Authorization: Bearer " + a_.bearer_token;
    }
    return Ok();
  }

  const Origin& origin() const { return origin_; }

  Result<RegistryReply> getJSON(const std::string& endpoint) {
    Clock::time_point deadline = Clock::now() + a_.request_limit;
    std::string url = endpoint;
    TRY_ASSIGN(auto first, resolveURL(endpoint, ""));
    Origin at = first.second;
    for (int hop = 0;; ++hop) {
      TRY(perform(url, at == origin_, deadline));
      long code = code_;
      if (code >= 300 && code < 400 && !location_.empty() && code != 304 && code != 300) {
        if (hop >= kMaxRegistryRedirects) {
          return Err(fmt::format("Get {}: stopped after {} redirects", json::Quote(url),
                                 kMaxRegistryRedirects));
        }
        auto next = resolveURL(url, location_);
        if (!next) return Err(fmt::format("Get {}: {}", json::Quote(url), next.error().text()));
        url = std::move(next->first);
        at = std::move(next->second);
        continue;
      }
      if (code < 200 || code > 299) {
        std::string status =
            status_text_.empty()
                ? fmt::format("{} {}", code, http::StatusText(static_cast<int>(code)))
                : fmt::format("{} {}", code, status_text_);
        std::string_view body(body_);
        body = body.substr(0, kRegistryErrorBodyBytes);
        return Err(fmt::format("registry {} returned {}: {}", endpoint, TrimUnicodeSpace(status),
                               TrimUnicodeSpace(body)));
      }
      Result<json::value> v = json::DecodeFirst(body_);
      if (!v) return Err(fmt::format("decode {}: {}", endpoint, v.error().text()));
      RegistryReply reply{std::move(*v), ""};
      if (std::string link = nextLink(links_); !link.empty()) {
        auto next = resolveURL(url, link);
        if (!next)
          return Err(fmt::format("decode {}: next page: {}", endpoint, next.error().text()));
        if (!(next->second == origin_)) {
          return Err(fmt::format("registry {} sent a next page on another host: {}", endpoint,
                                 next->first));
        }
        reply.next = std::move(next->first);
      }
      return reply;
    }
  }

 private:
  static Error credentialError() {
    return Error{"registry credentials must not contain CR, LF or NUL", ErrorKind::invalid};
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self_p) {
    auto* self = static_cast<RegistryClient*>(self_p);
    std::string_view line(data, size * n);
    std::string_view t = TrimUnicodeSpace(line);
    if (t.starts_with("HTTP/")) {
      // A new status line (after a 100 Continue, say) starts a new reply.
      self->links_.clear();
      self->location_.clear();
      self->status_text_.clear();
      size_t sp = t.find(' ');
      long code = 0;
      if (sp != std::string_view::npos) {
        std::string_view rest = t.substr(sp + 1);
        size_t sp2 = rest.find(' ');
        for (char c : rest.substr(0, sp2)) {
          if (c < '0' || c > '9') break;
          code = code * 10 + (c - '0');
        }
        if (sp2 != std::string_view::npos)
          self->status_text_ = TrimUnicodeSpace(rest.substr(sp2 + 1));
      }
      self->code_ = code;
      return line.size();
    }
    size_t colon = t.find(':');
    if (colon == std::string_view::npos) return line.size();
    std::string name = lower(TrimUnicodeSpace(t.substr(0, colon)));
    std::string_view value = TrimUnicodeSpace(t.substr(colon + 1));
    if (name == "link") self->links_.emplace_back(value);
    if (name == "location") self->location_ = value;
    return line.size();
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self_p) {
    auto* self = static_cast<RegistryClient*>(self_p);
    size_t len = size * n;
    bool ok = self->code_ >= 200 && self->code_ <= 299;
    size_t cap = ok ? kMaxRegistryReplyBytes : kRegistryErrorBodyBytes;
    if (self->body_.size() + len > cap) {
      self->body_.append(data, cap - self->body_.size());
      self->cut_ = true;
      return 0;  // stop reading: the rest is never needed
    }
    self->body_.append(data, len);
    return len;
  }

  static int onProgress(void* self_p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<RegistryClient*>(self_p);
    return self->a_.stop.stop_requested() ? 1 : 0;
  }

  Status perform(const std::string& url, bool with_auth, Clock::time_point deadline) {
    if (a_.stop.stop_requested()) return Err(fmt::format("Get {}: canceled", json::Quote(url)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return Err(fmt::format("Get {}: request time limit exceeded", json::Quote(url)));
    }
    code_ = 0;
    cut_ = false;
    body_.clear();
    links_.clear();
    location_.clear();
    status_text_.clear();
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
    if (with_auth && !authorization_.empty()) {
      headers = curl_slist_append(headers, authorization_.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, &curl_slist_free_all);
    CURL* h = h_.get();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tarsen-clusterd");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &RegistryClient::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &RegistryClient::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &RegistryClient::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    if (a_.tls_skip_verify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_WRITE_ERROR && cut_) {
      if (code_ >= 200 && code_ <= 299) {
        return Err(fmt::format("registry {} reply exceeds {} bytes", url, kMaxRegistryReplyBytes));
      }
      return Ok();  // a failed reply's first bytes are all the error text needs
    }
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc);
      if (rc == CURLE_ABORTED_BY_CALLBACK) why = "canceled";
      return Err(fmt::format("Get {}: {}", json::Quote(url), TrimUnicodeSpace(why)));
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    code_ = code;
    return Ok();
  }

  const RegistryAccess& a_;
  CurlEasy h_;
  Origin origin_;
  std::string authorization_;
  long code_ = 0;
  bool cut_ = false;
  std::string body_;
  std::vector<std::string> links_;
  std::string location_;
  std::string status_text_;
};

// Reads every page of one listing: `key` is the array each page carries.
// `required` makes a page without that array an error (the catalog); tag
// lists of null or without the key are empty.
Status readListing(RegistryClient& client, const std::string& first, std::string_view key,
                   bool required, size_t cap, const std::function<Status(std::string)>& each) {
  std::unordered_set<std::string> visited;
  std::string url = first;
  size_t count = 0;
  for (size_t page = 0; !url.empty(); ++page) {
    if (page >= kMaxRegistryPages || !visited.insert(url).second) {
      return Err(fmt::format("registry {} pages do not end (at {})", first, url));
    }
    TRY_ASSIGN(RegistryReply reply, client.getJSON(url));
    const json::object* o = reply.body.if_object();
    const json::value* list = o ? o->if_contains(key) : nullptr;
    if (list == nullptr || list->is_null()) {
      if (required) {
        return Err(fmt::format("decode {}: the reply holds no \"{}\" array", url, key));
      }
    } else if (!list->is_array()) {
      return Err(
          fmt::format("decode {}: \"{}\" is {}, not an array", url, key, json::KindName(*list)));
    } else {
      for (const json::value& v : list->get_array()) {
        if (!v.is_string()) {
          return Err(
              fmt::format("decode {}: \"{}\" holds {}, not a string", url, key, json::KindName(v)));
        }
        if (++count > cap) {
          return Err(fmt::format("registry {} lists more than {} {}", first, cap, key));
        }
        TRY(each(std::string(v.get_string())));
      }
    }
    url = std::move(reply.next);
  }
  return Ok();
}

}  // namespace

Result<RegistryReply> registryGetJSON(const RegistryAccess& access, const std::string& endpoint) {
  RegistryClient client(access);
  TRY(client.init());
  return client.getJSON(endpoint);
}

Result<std::vector<RegistryTag>> readRegistryCatalog(const RegistryAccess& access) {
  RegistryClient client(access);
  TRY(client.init());
  const std::string& base = access.registry_url;

  std::vector<std::string> repositories;
  std::unordered_set<std::string> seen;
  std::string catalog = joinURLPath(base, "/v2/_catalog");
  TRY(readListing(client, catalog, "repositories", true, kMaxRegistryRepositories,
                  [&](std::string name) -> Status {
                    if (!plainName(name)) {
                      return Err(fmt::format("registry {} returned an invalid repository name {}",
                                             catalog, json::Quote(name)));
                    }
                    if (seen.insert(name).second) repositories.push_back(std::move(name));
                    return Ok();
                  }));

  std::vector<RegistryTag> out;
  for (const std::string& repo : repositories) {
    std::string endpoint = joinURLPath(base, "/v2/" + repo + "/tags/list");
    std::unordered_set<std::string> tags;
    TRY(readListing(
        client, endpoint, "tags", false, kMaxRegistryTags, [&](std::string tag) -> Status {
          if (!plainName(tag)) {
            return Err(
                fmt::format("registry {} returned an invalid tag {}", endpoint, json::Quote(tag)));
          }
          if (!tags.insert(tag).second) return Ok();
          if (out.size() >= kMaxRegistryCatalogItems) {
            return Err(fmt::format("registry {} lists more than {} tags in all", base,
                                   kMaxRegistryCatalogItems));
          }
          out.push_back({repo, std::move(tag)});
          return Ok();
        }));
  }
  return out;
}

}  // namespace tarsen::images
