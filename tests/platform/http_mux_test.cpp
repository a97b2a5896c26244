// Path routing rules, cookies and percent-decoding.
#include "platform/http_mux.hpp"

#include <gtest/gtest.h>

#include "support/recording_writer.hpp"

namespace tarsen::http {
namespace {

using testing::RecordingWriter;

// A pattern that ends in a slash covers everything below it, one without matches only that path;
// among those that match, the longest wins.
TEST(ServeMuxTest, LongestMatchExactBeforeSubtreeAndSubtreeRootRedirect) {
  ServeMux mux;
  for (const char* p : {"/", "/api/clusters", "/api/clusters/", "/api/clusters/init",
                        "/api/components/", "/api/images/", "/api/images/copy"}) {
    std::string pattern = p;
    mux.Handle(pattern, [pattern](ResponseWriter& w, const Request&) { w.Write(pattern); });
  }
  struct Case {
    std::string path;
    std::string pattern;
    bool redirect;
  };
  // /api/clusters/init/ does not equal /api/clusters/init and so falls to the subtree
  // /api/clusters/. /api/components has no pattern of its own, only the subtree, and gets the
  // redirect; /api/clusters has one and does not. /api/clustersx lacks the slash and ends at "/".
  const Case cases[] = {
      {"/", "/", false},
      {"/index.html", "/", false},
      {"/api/clusters", "/api/clusters", false},
      {"/api/clusters/", "/api/clusters/", false},
      {"/api/clusters/init", "/api/clusters/init", false},
      {"/api/clusters/init/", "/api/clusters/", false},
      {"/api/clusters/7/nodes", "/api/clusters/", false},
      {"/api/components", "/api/components/", true},
      {"/api/components/x/activate", "/api/components/", false},
      {"/api/images/copy", "/api/images/copy", false},
      {"/api/images/copy2", "/api/images/", false},
      {"/api/images", "/api/images/", true},
      {"/api/nothing", "/", false},
      {"/api/clustersx", "/", false},
  };
  for (const Case& c : cases) {
    auto m = mux.Lookup(c.path);
    EXPECT_EQ(m.pattern, c.pattern) << c.path;
    EXPECT_EQ(m.redirect, c.redirect) << c.path;
  }
}

TEST(ServeMuxTest, RedirectKeepsQueryAndNoRouteGivesPlain404) {
  ServeMux mux;
  mux.Handle("/api/image-copy-tasks/", [](ResponseWriter& w, const Request&) { w.Write("x"); });
  RecordingWriter w;
  Request r;
  r.method = "GET";
  r.path = "/api/image-copy-tasks";
  r.raw_query = "a=1";
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status, 301);
  EXPECT_EQ(w.headers.Get("Location"), "/api/image-copy-tasks/?a=1");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");

  RecordingWriter nf;
  // The request keeps its query, but no "/" pattern is registered here to catch the path.
  r.path = "/elsewhere";
  mux.ServeHTTP(nf, r);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.headers.Get("X-Content-Type-Options"), "nosniff");

  RecordingWriter post;
  r.method = "POST";
  r.path = "/api/image-copy-tasks";
  mux.ServeHTTP(post, r);
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.body, "");  // only GET and HEAD get the small page
}

// The two decoders differ only in the plus sign, which stands for a space in a query and for
// itself in a path. An escape that is cut short or not hexadecimal fails in both.
TEST(HttpTextTest, PercentDecoding) {
  struct Case {
    std::string in;
    std::string path;  // "" with err
    std::string query;
    bool err;
  };
  const Case cases[] = {
      {"a%20b", "a b", "a b", false}, {"a+b", "a+b", "a b", false},
      {"%2F", "/", "/", false},       {"%e4%b8%ad", "\xe4\xb8\xad", "\xe4\xb8\xad", false},
      {"%zz", "", "", true},          {"%2", "", "", true},
      {"abc%", "", "", true},
  };
  for (const Case& c : cases) {
    auto p = PathUnescape(c.in);
    auto q = QueryUnescape(c.in);
    EXPECT_EQ(!p, c.err) << c.in;
    EXPECT_EQ(!q, c.err) << c.in;
    if (p) {
      EXPECT_EQ(*p, c.path) << c.in;
    }
    if (q) {
      EXPECT_EQ(*q, c.query) << c.in;
    }
  }
  EXPECT_EQ(PathUnescape("%zz").error().text(), "invalid URL escape \"%zz\"");
}

// Cookies are looked up across both Cookie headers, and quotes around a value are dropped. The "-"
// fallback tells a missing cookie from an empty one.
TEST(HttpTextTest, CookiesAreParsedAndFormatted) {
  Request r;
  r.headers.Add("Cookie", "a=1; tarsen_clusterd_session=tok; b=\"q\"");
  r.headers.Add("Cookie", "c=3");
  EXPECT_EQ(r.Cookie("tarsen_clusterd_session").value_or("-"), "tok");
  EXPECT_EQ(r.Cookie("b").value_or("-"), "q");
  EXPECT_EQ(r.Cookie("c").value_or("-"), "3");
  EXPECT_FALSE(r.Cookie("missing"));

  Cookie set{"tarsen_clusterd_session", "abc", "/", 0, true, false, Cookie::SameSite::lax};
  EXPECT_EQ(FormatSetCookie(set), "tarsen_clusterd_session=abc; Path=/; HttpOnly; SameSite=Lax");
  set.value = "";
  // A negative max_age is written as Max-Age=0, which makes a browser drop the cookie at once; 0
  // itself, as above, writes no attribute.
  set.max_age = -1;
  EXPECT_EQ(FormatSetCookie(set),
            "tarsen_clusterd_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

// Add() appends under a name and Set() replaces what is there, whatever the case of the letters,
// so two Set() calls leave one value.
TEST(HttpTextTest, HeadersIgnoreCaseAndKeepOrder) {
  Headers h;
  h.Add("Set-Cookie", "a");
  h.Add("set-cookie", "b");
  h.Set("Content-Type", "x");
  h.Set("content-type", "y");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.Get("Content-Type"), "y");
  EXPECT_EQ(h.Values("content-type").size(), 1u);
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
}

// The first pair fails to decode and is passed over, so the lookup goes on to p+1, read as "p 1",
// and does not return p2. A name without "=" counts as present with an empty value, which
// HasQuery() tells from a missing one.
TEST(HttpTextTest, QueryLookupTakesFirstDecodedValueAndSkipsBadPairs) {
  Request r;
  r.raw_query = "project_uid=%zz&project_uid=p+1&project_uid=p2&x&y=";
  EXPECT_EQ(r.Query("project_uid"), "p 1");
  EXPECT_TRUE(r.HasQuery("x"));
  EXPECT_EQ(r.Query("x"), "");
  EXPECT_TRUE(r.HasQuery("y"));
  EXPECT_FALSE(r.HasQuery("z"));
}

}  // namespace
}  // namespace tarsen::http
