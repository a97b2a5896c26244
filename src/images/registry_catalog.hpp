// Reading a container registry's catalog over the registry HTTP API v2: the
// repositories from /v2/_catalog, then each repository's tags from
// /v2/<name>/tags/list, following the paging Link headers of both. The only
// registry calls the daemon makes itself. Thread-safe: every read uses its own
// HTTP client; calls block for up to the request limit each.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace tarsen::images {

inline constexpr std::chrono::milliseconds kRegistryRequestLimit{30000};
// A registry larger than this is refused rather than read part-way, so that a
// replacement never silently drops the repositories beyond a cut.
inline constexpr size_t kMaxRegistryRepositories = 100000;
inline constexpr size_t kMaxRegistryTags = 100000;  // per repository
inline constexpr size_t kMaxRegistryCatalogItems = 1000000;
// Pages of one listing; bounds a registry whose next links never end.
inline constexpr size_t kMaxRegistryPages = 20000;
// The body of one successful reply; larger ones are refused, not truncated.
inline constexpr size_t kMaxRegistryReplyBytes = size_t{64} << 20;
// How much of a failed reply's body goes into the error text.
inline constexpr size_t kRegistryErrorBodyBytes = 1024;
inline constexpr int kMaxRegistryRedirects = 10;

// How to reach one registry, with its secrets already opened.
struct RegistryAccess {
  std::string registry_url;  // http(s)://host[:port][/prefix]
  std::string auth_type;     // "none", "basic" or "bearer"
  std::string username;
  std::string password;
  std::string bearer_token;
  bool tls_skip_verify = false;
  std::chrono::milliseconds request_limit = kRegistryRequestLimit;
  // Cancels the read between and during calls (the asking client went away).
  std::stop_token stop;
};

struct RegistryTag {
  std::string repository;
  std::string tag;
};

// One authenticated GET of a registry endpoint decoded as JSON, with the
// URL of the next page when the reply carries a Link rel="next" (resolved
// against the endpoint; "" when there is none).
struct RegistryReply {
  json::value body;
  std::string next;
};

// The registry's whole catalog as (repository, tag) pairs, repositories in
// the registry's order and tags in each listing's order; repeats dropped.
// Errors, each ending the read with nothing kept:
//   "registry <endpoint> returned <status line>: <first 1024 body bytes>"
//   `Get "<url>": <transport error>` (refused, time limit, certificate)
//   a reply that is not JSON, or a catalog without a "repositories" array
//   a next page or redirect chain that leaves http(s), loops or runs too long
//   a next page on another host than the registry's
//   a name or tag with control characters or blanks
//   credentials holding CR, LF or NUL; a registry URL with user info
//   more than the caps above.
Result<std::vector<RegistryTag>> readRegistryCatalog(const RegistryAccess& access);

// Whether `url` may be stored as a source's registry URL: an absolute http or
// https URL without user information (which every reader of the source would
// see). Errors (kind invalid) name the field, never the URL:
//   "registry_url must be an http or https URL"
//   "registry_url must not carry user info; set the username instead"
Status checkRegistryURL(std::string_view url);

// One call of the read above, exposed for its tests.
Result<RegistryReply> registryGetJSON(const RegistryAccess& access, const std::string& endpoint);

}  // namespace tarsen::images
