// Path routing: exact patterns and subtree patterns (ending in "/"); the
// longest matching pattern wins, so an exact pattern beats a subtree that
// contains it. A request for a subtree's root without its trailing slash,
// where only the subtree pattern exists, is redirected (301) to the slashed
// path with the query kept. Matching uses the path as sent (escapes kept);
// handlers decode the segments they read. Methods are not looked at here.
//
// Threads: register every pattern before serving; ServeHTTP is then safe from
// any number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tarsen::http {

class ServeMux {
 public:
  // Registers a pattern; a second registration of the same pattern replaces
  // the first.
  void Handle(std::string pattern, Handler handler);

  // The pattern that would serve this path ("" when none), and whether the
  // request would be redirected to the slashed subtree root instead.
  struct Match {
    std::string pattern;
    bool redirect = false;
  };
  Match Lookup(std::string_view path) const;

  // Dispatches to the matching handler; without one, the plain-text 404.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace tarsen::http
