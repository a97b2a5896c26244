// The path patterns of the subtree tables: which shapes fit which parts and
// what each parameter takes, and how a table picks its rule.
#include "api/path_pattern.hpp"

#include <gtest/gtest.h>

namespace tarsen::api {
namespace {

// "" for no fit; otherwise each parameter as name=value, joined raw, in order.
std::string Fit(std::string_view pattern, const std::vector<PathPart>& parts) {
  // No fit and a fit without parameters stay apart: "**" yields an empty capture list and gives
  // "fits", never "".
  std::optional<std::vector<Capture>> captures = fitPattern(pattern, parts);
  if (!captures) return "";
  std::string out = "fits";
  for (const Capture& c : *captures) {
    out += ' ';
    out += c.name;
    out += '=';
    out += joinedParts(parts, c).value_or("<undecodable>");
  }
  return out;
}

TEST(PathPatternTest, ShapesFitTheirParts) {
  struct Case {
    std::string_view pattern;
    std::string_view rest;
    std::string_view want;
  };
  const Case cases[] = {
      {"{id}", "7", "fits id=7"},
      {"{id}", "", "fits id="},
      {"{id}", "7/", ""},
      {"{id}", "7/x", ""},
      {"{id}/archive/**", "7/archive", "fits id=7"},
      {"{id}/archive/**", "7/archive/", "fits id=7"},
      {"{id}/archive/**", "7/archive/x/y", "fits id=7"},
      {"{id}/archive/**", "7/Archive", ""},
      {"{id}/archive/**", "7", ""},
      {"{id}/**", "7", "fits id=7"},
      {"{id}/**", "7/", "fits id=7"},
      {"{id}//**", "7//disks", "fits id=7"},
      {"{id}//**", "7/x/disks", ""},
      {"**", "", "fits"},
      {"**", "a/b", "fits"},
      {"{key...}", "", "fits key="},
      {"{key...}", "a/b/", "fits key=a/b/"},
      {"{name...}/activate", "x/activate", "fits name=x"},
      {"{name...}/activate", "a/b/activate", "fits name=a/b"},
      {"{name...}/activate", "/activate", "fits name="},
      {"{name...}/activate", "activate", ""},
      {"{name...}/activate", "x/activate/", ""},
      {"{id}/quantizations/{qid}/**", "7/quantizations/5/x", "fits id=7 qid=5"},
      {"{id}/quantizations/{qid}/**", "7/quantizations", ""},
      {"{key}/nodes/{ip...}/terminal/ws", "c/nodes/a/b/terminal/ws", "fits key=c ip=a/b"},
      {"{key}/nodes/{ip...}/terminal/ws", "c/nodes/terminal/ws", ""},
      {"{key}/nodes/{ip...}", "c/nodes/a", "fits key=c ip=a"},
      {"{key}/nodes/{ip...}", "c/nodes", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fit(c.pattern, rawParts(c.rest)), c.want) << c.pattern << " on \"" << c.rest << "\"";
  }
}

TEST(PathPatternTest, PartsSplitRawOrOnceDecoded) {
  struct Case {
    std::string_view rest;
    std::vector<PathPart> raw;
    std::vector<PathPart> decoded;
  };
  // A decoded %2F separates parts, so "a%2Fb" is one raw part but two decoded ones. Decoding runs
  // once: "%2561" becomes "%61", not "a". A bad escape costs only its own part; the neighbours
  // stay usable.
  const Case cases[] = {
      {"", {""}, {""}},
      {"a/", {"a", ""}, {"a", ""}},
      {"a%2Fb", {"a%2Fb"}, {"a", "b"}},
      {"%2561", {"%2561"}, {"%61"}},
      {"a/%zz/b", {"a", "%zz", "b"}, {"a", std::nullopt, "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawParts(c.rest), c.raw) << c.rest;
    EXPECT_EQ(decodedParts(c.rest), c.decoded) << c.rest;
  }
  // A literal never matches a part that did not decode; a parameter takes it
  // and only its value is refused.
  const std::vector<PathPart> parts = decodedParts("k/%zz");
  EXPECT_EQ(Fit("{key}/nodes", parts), "");
  EXPECT_EQ(Fit("{key}/{name}", parts), "fits key=k name=<undecodable>");
  std::optional<std::vector<Capture>> captures = fitPattern("{key}/{name}", parts);
  ASSERT_TRUE(captures);
  EXPECT_EQ(parameterValue(parts, (*captures)[1]), std::nullopt);
  // A capture is not tied to the text it was fitted on, so it can be read against another list of
  // the same shape. parameterValue decodes once more: decodedParts leaves "%61" here, and this
  // call turns it into "a".
  EXPECT_EQ(parameterValue(decodedParts("k/%2561"), (*captures)[1]), "a");
}

struct Scope {};
void First(Server&, ResponseWriter&, const Request&, const Scope&) {}
void Second(Server&, ResponseWriter&, const Request&, const Scope&) {}

TEST(PathPatternTest, TheFirstFittingPatternTakesThePathWithItsMethods) {
  const SubtreeTable<Scope> table = {
      {"{id}", "GET", "get", &First},
      {"{id}", "DELETE", "delete", &Second},
      {"{id}/archive/**", "POST", "archive", &First},
      {"{id}/**", "POST", "other", &Second},
      {"{id}/open/**", "PUT", "unreachable", &First},
  };
  struct Case {
    std::string_view rest;
    std::string_view method;
    std::string_view want;  // the rule's name, "405", or "404"
  };
  const Case cases[] = {
      {"7", "GET", "get"},
      {"7", "DELETE", "delete"},
      {"7", "POST", "405"},
      {"7/archive", "POST", "archive"},
      {"7/archive", "GET", "405"},
      {"7/archive/x", "POST", "archive"},
      {"7/other", "POST", "other"},
      {"7/other", "GET", "405"},
      // An earlier pattern shadows a later one whatever their methods.
      {"7/open", "PUT", "405"},
      // An empty part is still a part: the opening refuses empty ids.
      {"", "GET", "get"},
  };
  for (const Case& c : cases) {
    SubtreeMatch<Scope> m = matchSubtree(table, rawParts(c.rest));
    std::string got = "404";
    if (m.found()) {
      const SubtreeRoute<Scope>* rule = m.forMethod(c.method);
      got = rule ? std::string(rule->name) : "405";
    }
    EXPECT_EQ(got, c.want) << c.method << " " << c.rest;
  }
  // A name the pattern does not have reads as "", the same as a parameter that took an empty part.
  EXPECT_EQ(matchSubtree(table, rawParts("7/archive")).arg("id"), "7");
  EXPECT_EQ(matchSubtree(table, rawParts("7/archive")).arg("name"), "");
  // This asks about the table as a whole, with no path: one row listing the method is enough.
  EXPECT_TRUE(subtreeServes(table, "DELETE"));
  EXPECT_FALSE(subtreeServes(table, "PATCH"));
}

}  // namespace
}  // namespace tarsen::api
