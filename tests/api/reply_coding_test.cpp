// The entity tags of large JSON replies, which the reply coding keeps by
// request target with their bytes: every reply must carry the tag of its own
// bytes, however the replies before it looked.
#include "api/reply_coding.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recording_writer.hpp"

namespace tarsen::api {
namespace {

using testing::RecordingWriter;

// A handler that answers GET with whatever `body` holds at the time.
http::Handler Serving(std::shared_ptr<std::string> body) {
  return [body](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(*body);
  };
}

struct Reply {
  int status = 0;
  std::string tag;
  std::string body;
};

Reply Get(const http::Handler& h, const std::string& target, const std::string& accept = "",
          const std::string& if_none_match = "") {
  http::Request r;
  r.method = "GET";
  r.target = target;
  r.path = target;
  if (!accept.empty()) r.headers.Set("Accept-Encoding", accept);
  if (!if_none_match.empty()) r.headers.Set("If-None-Match", if_none_match);
  RecordingWriter w;
  h(w, r);
  return {w.status, w.headers.Get("ETag"), w.body};
}

// A JSON text of exactly `size` bytes, `fill` repeated inside a string.
std::string Body(size_t size, char fill) {
  std::string s = "{\"v\":\"";
  s.append(size - s.size() - 2, fill);
  return s + "\"}";
}

TEST(ReplyCodingTest, EveryLargeReplyCarriesTheTagOfItsOwnBytes) {
  const size_t big = kTagMemoMinBytes + 1000;
  const std::string a = Body(big, 'a');
  std::string a_cut = a;  // the same size, one byte apart in the middle
  a_cut[big / 2] = 'b';
  std::string a_end = a;  // the same size, one byte apart at the very end
  a_end[big - 3] = 'c';
  const std::string longer = Body(big + 1, 'a');
  const std::string small = Body(200, 'a');

  // The tag each body gets from a coding that has seen no reply before.
  auto truth = [](const std::string& body, const std::string& accept) {
    auto held = std::make_shared<std::string>(body);
    return Get(jsonReplyCoding(Serving(held)), "/api/truth", accept).tag;
  };

  struct Case {
    std::string target;
    const std::string* body;
    std::string accept;
  };
  const Case cases[] = {
      {"/api/view", &a, ""},      {"/api/view", &a, ""},         {"/api/view", &a_cut, ""},
      {"/api/view", &a, ""},      {"/api/view", &a_end, ""},     {"/api/view", &a_end, "gzip"},
      {"/api/view", &longer, ""}, {"/api/view", &small, ""},     {"/api/view", &a, "gzip"},
      {"/api/other", &a_cut, ""}, {"/api/view?x=1", &a_cut, ""}, {"/api/view", &a_cut, ""},
      {"/api/view", &small, ""},  {"/api/view", &a, ""},
  };
  auto body = std::make_shared<std::string>();
  const http::Handler coded = jsonReplyCoding(Serving(body));
  std::vector<std::string> seen;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    *body = *c.body;
    const Reply r = Get(coded, c.target, c.accept);
    ASSERT_EQ(r.status, 200) << "case " << i;
    EXPECT_EQ(r.tag, truth(*c.body, c.accept)) << "case " << i << " " << c.target;
    seen.push_back(r.tag);
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[0], seen[2]);
  EXPECT_NE(seen[0], seen[4]);
  EXPECT_NE(seen[2], seen[4]);
}

// A handler that answers GET with the shared text `body` points to then.
http::Handler ServingShared(std::shared_ptr<std::shared_ptr<const std::string>> body) {
  return [body](http::ResponseWriter& w, const http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.WriteShared(*body);
  };
}

TEST(ReplyCodingTest, ASharedReplyIsTaggedByItsBytesWhicheverTextHoldsThem) {
  // The same text again, another text of the same bytes, and another text
  // of the same size with other bytes: each reply carries its own bytes'
  // tag and those bytes, plain or compressed.
  const size_t big = kTagMemoMinBytes + 1000;
  const auto a = std::make_shared<const std::string>(Body(big, 'a'));
  const auto a_again = std::make_shared<const std::string>(*a);
  std::string cut = *a;
  cut[big / 2] = 'b';
  const auto b = std::make_shared<const std::string>(cut);
  auto truth = [](const std::string& bytes, const std::string& accept) {
    return Get(jsonReplyCoding(Serving(std::make_shared<std::string>(bytes))), "/api/truth",
               accept);
  };
  auto current = std::make_shared<std::shared_ptr<const std::string>>();
  const http::Handler coded = jsonReplyCoding(ServingShared(current));
  const std::shared_ptr<const std::string> order[] = {a, a, a_again, b, a, b, b};
  for (const std::string accept : {"", "gzip"}) {
    for (size_t i = 0; i < std::size(order); ++i) {
      *current = order[i];
      const Reply want = truth(*order[i], accept);
      const Reply r = Get(coded, "/api/view", accept);
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.tag, want.tag) << "case " << i << " '" << accept << "'";
      EXPECT_TRUE(r.body == want.body) << "case " << i << ": not the reply's bytes";
    }
  }
  EXPECT_EQ(*a, Body(big, 'a')) << "a shared text must not change";
}

TEST(ReplyCodingTest, AKeptTagStillRevalidatesAndAChangedReplyDoesNot) {
  auto body = std::make_shared<std::string>(Body(kTagMemoMinBytes * 2, 'a'));
  const http::Handler coded = jsonReplyCoding(Serving(body));
  const Reply first = Get(coded, "/api/view");
  const Reply again = Get(coded, "/api/view", "", first.tag);
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  (*body)[body->size() / 3] = 'z';
  const Reply changed = Get(coded, "/api/view", "", first.tag);
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.tag, first.tag);
  EXPECT_TRUE(changed.body == *body) << "not the reply's bytes";
}

TEST(ReplyCodingTest, TagsStayRightWhenTheKeptRepliesOutgrowTheirBound) {
  // More targets of large replies than the bound holds, twice over: the
  // oldest are let go, and a target asked again is tagged afresh.
  const size_t size = kTagMemoBytes / 8;
  auto body = std::make_shared<std::string>();
  const http::Handler coded = jsonReplyCoding(Serving(body));
  std::vector<std::string> first;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 12; ++i) {
      *body = Body(size, static_cast<char>('a' + i));
      const Reply r = Get(coded, "/api/view/" + std::to_string(i));
      ASSERT_EQ(r.status, 200);
      if (round == 0) {
        first.push_back(r.tag);
      } else {
        EXPECT_EQ(r.tag, first[static_cast<size_t>(i)]) << i;
      }
    }
  }
  for (size_t i = 1; i < first.size(); ++i) EXPECT_NE(first[i], first[i - 1]) << i;
}

}  // namespace
}  // namespace tarsen::api
