/*
 * Turns a path into a handler in two steps: Lookup picks a pattern by exact key, then by slashed
 * key, then by longest subtree prefix, and ServeHTTP answers with a 404, a redirect or that
 * pattern's handler.
 */
#include "platform/http_mux.hpp"

namespace tarsen::http {

void ServeMux::Handle(std::string pattern, Handler handler) {
  routes_.insert_or_assign(std::move(pattern), std::move(handler));
}

ServeMux::Match ServeMux::Lookup(std::string_view path) const {
  if (routes_.find(path) != routes_.end()) return {std::string(path), false};
  // Only the subtree exists for this root: send the client to the slashed path.
  if (!path.ends_with('/')) {
    std::string slashed = std::string(path) + "/";
    if (routes_.find(slashed) != routes_.end()) return {std::move(slashed), true};
  }
  const std::string* best = nullptr;
  for (const auto& [pattern, handler] : routes_) {
    if (!pattern.ends_with('/') || !path.starts_with(pattern)) continue;
    if (best == nullptr || pattern.size() > best->size()) best = &pattern;
  }
  if (best == nullptr) return {};
  return {*best, false};
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  Match m = Lookup(r.path);
  if (m.pattern.empty()) {
    NotFound(w);
    return;
  }
  if (m.redirect) {
    std::string location = r.path + "/";
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    Redirect(w, r, location, 301);
    return;
  }
  // Lookup copied this pattern from a key of the map and no method erases routes, so the find
  // needs no check for end().
  routes_.find(m.pattern)->second(w, r);
}

}  // namespace tarsen::http
