/*
 * Walks a registry's paged listings and flattens them into repository and tag pairs.
 * readRegistryCatalog reads the repository listing to its end before it asks for any tags; both
 * kinds of listing go through readListing, which fetches page by page with getJSON and hands each
 * string to a callback that checks it and drops repeats. One RegistryClient serves the whole read,
 * and its init has to succeed before getJSON, because it sets the origin and credentials that
 * requests depend on. The first error returns at once, so a partial catalog does not reach the
 * caller.
 */
#include "images/registry_catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/strings.hpp"

namespace tarsen::images {

Status checkRegistryURL(std::string_view url) {
  const Error not_http{"registry_url must be an http or https URL", ErrorKind::invalid};
  Result<http::URLParts> u = http::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return Err(not_http);
  if (u->has_user_info()) {
    return Err("registry_url must not carry user info; set the username instead",
               ErrorKind::invalid);
  }
  return Ok();
}

namespace {

// The absolute URL of `ref` read against `base`, which must not carry user
// information (every reader of the source would see it).
Result<http::URLParts> resolveURL(const std::string& base, const std::string& ref) {
  // An empty ref, as init passes it, resolves to the base itself, so this one check covers both
  // the configured URL and the next links.
  TRY_ASSIGN(http::URLParts u, http::ResolveURL(base, ref));
  if (u.has_user_info()) {
    return Err(fmt::format("registry URL {} must not carry user info; set the username instead",
                           GoQuote(base)));
  }
  return u;
}

// Names and tags become URL path text and stored catalog text: refuse
// anything that could split a line or change what the URL addresses.
bool plainName(std::string_view s) {
  if (s.empty()) return false;
  // The bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative as signed
  // char and fail the 0x20 test. A slash is allowed, so "team/app" passes.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

// The target of the first Link entry whose rel holds "next", or "".
std::string nextLink(const std::vector<std::string>& links) {
  for (std::string_view v : links) {
    // Each pass consumes one entry. From `</v2/_catalog?last=b>; rel="next"` it takes the text
    // between the angle brackets as target and leaves `; rel="next"` in v. target stays valid
    // because remove_prefix moves only the view, not the header text.
    while (true) {
      size_t open = v.find('<');
      if (open == std::string_view::npos) break;
      size_t close = v.find('>', open);
      if (close == std::string_view::npos) break;
      std::string_view target = v.substr(open + 1, close - open - 1);
      v.remove_prefix(close + 1);
      size_t end = v.find('<');
      // The parameters run to the next "<" or to the end of the value. Lower-casing them lets
      // `REL="Next"` match, while target keeps its case.
      std::string params = ToLowerASCII(v.substr(0, end));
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
          // With `rel="prev next"` the first pass sees "prev" and moves on, and the second
          // matches. An unquoted value was already cut at its first blank, so it holds a single
          // word.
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

// The calls of one read share one HTTP client, and so a kept-alive
// connection.
class RegistryClient {
 public:
  explicit RegistryClient(const RegistryAccess& a) : a_(a) {}
  RegistryClient(const RegistryClient&) = delete;
  RegistryClient& operator=(const RegistryClient&) = delete;

  Status init() {
    TRY_ASSIGN(http::URLParts base, resolveURL(a_.registry_url, ""));
    origin_ = http::OriginOf(base.url);
    // Other types, and bearer with a blank token, leave auth_ at its default. Line breaks are
    // refused here, before any request is built, since they would end the header early.
    if (a_.auth_type == "basic") {
      if (http::BreaksHeader(a_.username) || http::BreaksHeader(a_.password))
        return Err(credentialError());
      auth_ = {http::ClientAuth::Kind::basic, a_.username, a_.password, ""};
    } else if (a_.auth_type == "bearer" && !TrimUnicodeSpace(a_.bearer_token).empty()) {
      if (http::BreaksHeader(a_.bearer_token)) return Err(credentialError());
      auth_ = {http::ClientAuth::Kind::bearer, "", "", a_.bearer_token};
    }
    return Ok();
  }

  Result<RegistryReply> getJSON(const std::string& endpoint) {
    http::ClientRequest req;
    req.url = endpoint;
    req.headers = {{"Accept", "application/json"}};
    req.auth = auth_;
    req.tls_skip_verify = a_.tls_skip_verify;
    req.deadline = a_.request_limit;
    req.body_limit = kMaxRegistryReplyBytes;
    req.failed_body_limit = kRegistryErrorBodyBytes;
    req.stop = a_.stop;
    // The credentials go to the registry's own origin, which an endpoint
    // (a next page) always is; a redirect elsewhere goes without them.
    if (http::OriginOf(endpoint) != origin_) req.auth = {};
    TRY_ASSIGN(http::ClientReply x, client_.Do(req));
    const bool ok = x.status >= 200 && x.status <= 299;
    // Only a successful reply is refused for its length. A failed one may well be cut at
    // kRegistryErrorBodyBytes and is reported by its status below.
    if (ok && x.body_cut) {
      return Err(fmt::format("registry {} reply exceeds {} bytes", x.url, kMaxRegistryReplyBytes));
    }
    // A break inside a failed reply leaves enough of it for the error text.
    if (ok && !x.read_error.empty()) {
      return Err(fmt::format("Get {}: {}", GoQuote(x.url), x.read_error));
    }
    if (!ok) {
      // A reply may come without a reason phrase; a bare 401 then reads "401 Unauthorized". If the
      // standard text is empty as well, the trim below removes the blank left after the number.
      std::string status = x.reason.empty()
                               ? fmt::format("{} {}", x.status, http::StatusText(x.status))
                               : fmt::format("{} {}", x.status, x.reason);
      std::string_view body(x.body);
      body = body.substr(0, kRegistryErrorBodyBytes);
      return Err(fmt::format("registry {} returned {}: {}", endpoint, TrimUnicodeSpace(status),
                             TrimUnicodeSpace(body)));
    }
    Result<json::value> v = json::DecodeFirst(x.body);
    if (!v) return Err(fmt::format("decode {}: {}", endpoint, v.error().text()));
    RegistryReply reply{std::move(*v), ""};
    if (std::string link = nextLink(x.Values("Link")); !link.empty()) {
      auto next = resolveURL(x.url, link);
      if (!next) {
        return Err(fmt::format("decode {}: next page: {}", endpoint, next.error().text()));
      }
      // The comparison needs the resolved URL, since a link can be relative or name its own host.
      // A different scheme or port is a different origin too, so an https registry cannot page on
      // to http.
      if (http::OriginOf(next->url) != origin_) {
        return Err(
            fmt::format("registry {} sent a next page on another host: {}", endpoint, next->url));
      }
      reply.next = std::move(next->url);
    }
    return reply;
  }

 private:
  static Error credentialError() {
    return Error{"registry credentials must not contain CR, LF or NUL", ErrorKind::invalid};
  }

  // Held by reference: the access must outlive the client.
  const RegistryAccess& a_;
  http::Client client_;
  // Set by init. While it is empty no endpoint matches it, so getJSON would drop the credentials
  // and refuse a next link.
  std::string origin_;
  http::ClientAuth auth_;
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
    // Page numbers start at 0, so exactly kMaxRegistryPages pages are allowed. insert reports
    // false for a URL already read, which catches a third page linking back to the first before it
    // is fetched again.
    if (page >= kMaxRegistryPages || !visited.insert(url).second) {
      return Err(fmt::format("registry {} pages do not end (at {})", first, url));
    }
    TRY_ASSIGN(RegistryReply reply, client.getJSON(url));
    // A reply that is not an object is handled like one without the key: an error for the catalog,
    // an empty page for tags.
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
        // The count spans the pages of this listing and includes repeats, because it rises before
        // the callback sees the string. The entry numbered cap still passes; the next one fails.
        if (++count > cap) {
          return Err(fmt::format("registry {} lists more than {} {}", first, cap, key));
        }
        TRY(each(std::string(v.get_string())));
      }
    }
    // Only an empty next ends the loop. A page with no entries but a link is passed over and
    // reading goes on.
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
                    // The set takes its copy before the name is moved into the vector, which keeps
                    // the registry's order; the set is only for the lookup.
                    if (seen.insert(name).second) repositories.push_back(std::move(name));
                    return Ok();
                  }));

  std::vector<RegistryTag> out;
  for (const std::string& repo : repositories) {
    // The slashes of a name such as "team/app" stay path separators. plainName has already refused
    // "?" and "#", which would have cut the path short.
    std::string endpoint = joinURLPath(base, "/v2/" + repo + "/tags/list");
    // A new set for each repository, so "latest" in two repositories gives two pairs.
    std::unordered_set<std::string> tags;
    TRY(readListing(
        client, endpoint, "tags", false, kMaxRegistryTags, [&](std::string tag) -> Status {
          if (!plainName(tag)) {
            return Err(
                fmt::format("registry {} returned an invalid tag {}", endpoint, json::Quote(tag)));
          }
          // Repeats leave before the overall cap is tested, so a repeated tag does not fail a
          // catalog that is exactly full.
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
