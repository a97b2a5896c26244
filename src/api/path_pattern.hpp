// Path patterns for the rules under a subtree: a pattern is segments split at
// "/", each literal text (empty included), "{x}" (one part), "{x...}" (one or
// more parts, at most one such segment) or a last "**" (any further parts,
// none included). The parts a pattern is fitted to are split by the caller,
// raw or once decoded, as its subtree reads its paths.
//
// A subtree table (SubtreeRoute) is tried in order: the first rule whose
// pattern fits takes the path, together with the rules after it that have
// the same pattern, one per method. The subtree's handler is its opening
// (session, role, ids, project, record): it asks the match for the method's
// rule where its order of errors puts that check, and hands on the match
// and the scope its rules receive (SubtreeOpening), which routes.cpp then
// runs (runSubtree). A rule, like a handler, names the parts it uses
// (handler.hpp), then the writer, the request and the scope.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handler.hpp"
#include "api/replies.hpp"

namespace tarsen::api {

// A part of a path; nullopt where the part could not be decoded.
using PathPart = std::optional<std::string>;

// The text split at every "/", each part as it stands; "" gives one empty part.
std::vector<PathPart> rawParts(std::string_view rest);
// The text split at every "/", each part decoded once; an escaped "/" then
// separates parts too, as it does in the decoded path.
std::vector<PathPart> decodedParts(std::string_view rest);

// The parts [from, to) a parameter of a pattern took.
struct Capture {
  std::string_view name;
  size_t from = 0;
  size_t to = 0;
};

// The parameters of `pattern` when its shape fits `parts` (literal segments
// equal to their parts, the right number of parts), else nullopt. What the
// parameters hold is not looked at here.
std::optional<std::vector<Capture>> fitPattern(std::string_view pattern,
                                               const std::vector<PathPart>& parts);

// Parts [from, to) joined with "/"; nullopt when one of them did not decode.
std::optional<std::string> joinedParts(const std::vector<PathPart>& parts, const Capture& c);
// The same, decoded once more.
std::optional<std::string> parameterValue(const std::vector<PathPart>& parts, const Capture& c);

// A rule as its table holds it: routes.cpp adapts each rule to this, handing
// it its parts from the server.
template <class Scope>
using SubtreeHandlerFn = void (*)(Server& s, ResponseWriter& w, const Request& r,
                                  const Scope& scope);

// One rule of a subtree. `method` "" takes every method: its handler checks
// the method in its own order.
template <class Scope>
struct SubtreeRoute {
  std::string_view pattern;
  std::string_view method;
  std::string_view name;
  SubtreeHandlerFn<Scope> handler;
};

template <class Scope>
using SubtreeTable = std::vector<SubtreeRoute<Scope>>;

// The rules the first fitting pattern names, and what its parameters took
// (joined, as the parts were given; `captures` says which parts each took).
template <class Scope>
struct SubtreeMatch {
  std::span<const SubtreeRoute<Scope>> rules;
  std::vector<std::pair<std::string_view, std::string>> args;
  std::vector<Capture> captures;

  bool found() const { return !rules.empty(); }
  // The rule for the method; nullptr when the pattern does not serve it.
  const SubtreeRoute<Scope>* forMethod(std::string_view method) const {
    for (const SubtreeRoute<Scope>& rule : rules) {
      if (rule.method.empty() || rule.method == method) return &rule;
    }
    return nullptr;
  }
  // What the parameter took; "" when the pattern has none of that name.
  std::string arg(std::string_view name) const {
    for (const auto& [n, v] : args) {
      if (n == name) return v;
    }
    return {};
  }
};

template <class Scope>
SubtreeMatch<Scope> matchSubtree(const SubtreeTable<Scope>& table,
                                 const std::vector<PathPart>& parts) {
  SubtreeMatch<Scope> m;
  for (size_t i = 0; i < table.size(); ++i) {
    std::optional<std::vector<Capture>> captures = fitPattern(table[i].pattern, parts);
    if (!captures) continue;
    size_t end = i + 1;
    while (end < table.size() && table[end].pattern == table[i].pattern) ++end;
    m.rules = std::span<const SubtreeRoute<Scope>>(table).subspan(i, end - i);
    for (const Capture& c : *captures) {
      m.args.emplace_back(c.name, joinedParts(parts, c).value_or(""));
    }
    m.captures = std::move(*captures);
    return m;
  }
  return m;
}

// What an opening hands on once its checks pass: the rules the path fits and
// the scope they receive. An opening that has answered hands on nullopt.
template <class Scope>
struct SubtreeOpening {
  SubtreeMatch<Scope> match;
  Scope scope;
};
template <class Scope>
using Opened = std::optional<SubtreeOpening<Scope>>;

// Whether any rule of the table serves the method, for the subtrees that
// refuse a method before they look at the path.
template <class Scope>
bool subtreeServes(const SubtreeTable<Scope>& table, std::string_view method) {
  for (const SubtreeRoute<Scope>& rule : table) {
    if (rule.method.empty() || rule.method == method) return true;
  }
  return false;
}

// The rest of the subtree's answer once its opening is done (routes.cpp):
// the plain 404 when no pattern fits, 405 when the pattern does not serve
// the method, else the rule's handler.
template <class Scope>
void runSubtree(const SubtreeMatch<Scope>& m, Server& s, ResponseWriter& w, const Request& r,
                const Scope& scope) {
  if (!m.found()) return notFoundText(w);
  const SubtreeRoute<Scope>* rule = m.forMethod(r.method);
  if (rule == nullptr) return methodNotAllowed(w);
  rule->handler(s, w, r, scope);
}

// The rule for sub-paths a subtree names only to refuse: the plain 404 once
// the method has been checked.
template <class Scope>
void subtreeNotFound(ResponseWriter& w, const Request&, const Scope&) {
  notFoundText(w);
}

// The path after the subtree's prefix.
std::string_view subtreeRest(std::string_view path, std::string_view prefix);

}  // namespace tarsen::api
