// The outgoing HTTP client against real servers on loopback ports: which
// redirects it follows and how, where credentials go, and how an exchange
// ends (its redirect bound, its deadline, its stop, a refused header).
#include "platform/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_server.hpp"

namespace tarsen::http {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// One request as the handler saw it, copied so that it outlives the Request. The tests take an
// empty authorization, own or content_type to mean that the header did not arrive.
struct Seen {
  std::string method, path, body, authorization, own, content_type;
};

// A server on its own loopback port that records every request:
//   /to/<code>  answers <code> with Location: target (set by the test)
//   /ok         answers 200 "ok"
//   /loop       answers 302 to itself
//   /slow       answers 302 to itself after 300 ms
class Peer {
 public:
  // Port 0 lets the system pick a free port. Listen() comes before the serving thread starts, so
  // url() can name the real port once the constructor is done. The handler and the thread both
  // keep `this`, so a Peer must stay where it was built.
  Peer() {
    ServerOptions options;
    options.addr = "127.0.0.1:0";
    options.handler = [this](ResponseWriter& w, const Request& r) { Answer(w, r); };
    server_ = std::make_unique<Server>(std::move(options));
    listened_ = server_->Listen().has_value();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown has to come before the join, which would otherwise wait for a thread still inside
  // Serve(). The join then keeps the members alive until that thread is done with them.
  ~Peer() {
    (void)server_->Shutdown(Clock::now() + 2s);
    serving_.join();
  }

  bool listening() const { return listened_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }
  void redirectTo(std::string target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Answer(ResponseWriter& w, const Request& r) {
    std::string target;
    {
      // The lock covers only the record and the copy of the target; held through the 300 ms sleep
      // below, it would keep seen() and other handlers waiting.
      std::lock_guard lock(mu_);
      seen_.push_back({r.method, r.path, r.body, r.Header("Authorization"), r.Header("X-Own"),
                       r.Header("Content-Type")});
      target = target_;
    }
    if (r.path.starts_with("/to/")) {
      w.Header().Set("Location", target);
      w.WriteHeader(std::stoi(r.path.substr(4)));
    } else if (r.path == "/loop" || r.path == "/slow") {
      if (r.path == "/slow") std::this_thread::sleep_for(300ms);
      // Just a path, so the client has to resolve it against the URL it asked for.
      w.Header().Set("Location", r.path);
      w.WriteHeader(302);
    } else {
      w.Write("ok");
    }
  }

  std::unique_ptr<Server> server_;
  bool listened_ = false;
  std::thread serving_;
  std::mutex mu_;  // guards target_ and seen_ (handlers run on connection threads)
  std::string target_;
  std::vector<Seen> seen_;
};

// The last request the peer saw at a path starting with `prefix`, and how
// many there were.
std::pair<Seen, size_t> lastAt(Peer& peer, std::string_view prefix) {
  std::pair<Seen, size_t> out;
  for (const Seen& s : peer.seen()) {
    if (!s.path.starts_with(prefix)) continue;
    out.first = s;
    ++out.second;
  }
  return out;
}

ClientRequest postWithCredentials(std::string url) {
  ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = R"({"ping":1})";
  req.headers = {{"Content-Type", "application/json"}};
  req.origin_headers = {{"X-Own", "own-secret"}};
  req.auth = {ClientAuth::Kind::basic, "u", "p", ""};
  req.deadline = 10s;
  return req;
}

// The two peers differ only in their port, so the "elsewhere" cases also show that another port on
// the same host counts as another origin.
TEST(HttpClientTest, RedirectsKeepOrDropTheMethodAndCredentialsStayWithTheFirstOrigin) {
  Peer first, other;
  ASSERT_TRUE(first.listening() && other.listening());
  struct Case {
    int code;
    bool elsewhere;
    bool repeats_post;
  };
  // 301, 302 and 303 turn the POST into a GET without a body, 307 and 308 repeat it as it was. The
  // last two cases land on the first peer again, where the credentials must still arrive whatever
  // becomes of the method.
  const Case cases[] = {{301, true, false}, {302, true, false}, {303, true, false},
                        {307, true, true},  {308, true, true},  {307, false, true},
                        {303, false, false}};
  for (const Case& c : cases) {
    Peer& landing = c.elsewhere ? other : first;
    // The peers live through all cases, so landings are counted from here: the fifth case finds 4
    // earlier ones at the other peer and expects 5.
    const size_t landed_before = lastAt(landing, "/ok").second;
    first.redirectTo(landing.url("/ok"));
    Client client;
    Result<ClientReply> reply =
        client.Do(postWithCredentials(first.url("/to/" + std::to_string(c.code))));
    const std::string what = std::to_string(c.code) + (c.elsewhere ? " elsewhere" : " same origin");
    ASSERT_TRUE(reply.has_value()) << what << ": " << reply.error().text();
    EXPECT_EQ(reply->status, 200) << what;
    EXPECT_EQ(reply->body, "ok") << what;
    EXPECT_EQ(reply->url, landing.url("/ok")) << what;

    const Seen asked = lastAt(first, "/to/").first;
    // dTpw is the Base64 form of "u:p".
    EXPECT_EQ(asked.authorization, "Basic dTpw") << what;
    EXPECT_EQ(asked.own, "own-secret") << what;

    const auto [landed, landings] = lastAt(landing, "/ok");
    ASSERT_EQ(landings, landed_before + 1) << what;
    EXPECT_EQ(landed.method, c.repeats_post ? "POST" : "GET") << what;
    EXPECT_EQ(landed.body, c.repeats_post ? R"({"ping":1})" : "") << what;
    // A GET describes no content.
    EXPECT_EQ(landed.content_type, c.repeats_post ? "application/json" : "") << what;
    EXPECT_EQ(landed.authorization, c.elsewhere ? "" : "Basic dTpw") << what;
    EXPECT_EQ(landed.own, c.elsewhere ? "" : "own-secret") << what;
  }
}

TEST(HttpClientTest, ExchangesThatEndWithAnError) {
  Peer peer;
  ASSERT_TRUE(peer.listening());
  struct Case {
    std::string what, path, target, error_end;
    size_t requests;  // reaching the peer
  };
  const std::vector<Case> cases = {
      {"a redirect loop", "/loop", "", "/loop\": stopped after 10 redirects", 11},
      {"a redirect to a login", "/to/302", peer.url("/ok").insert(7, "u:p@"),
       "/to/302\": redirect to a URL with user info", 1},
      {"a redirect out of http", "/to/301", "ftp://127.0.0.1/x",
       "/to/301\": unsupported protocol scheme \"ftp\"", 1},
  };
  for (const Case& c : cases) {
    const size_t before = peer.seen().size();
    peer.redirectTo(c.target);
    ClientRequest req;
    req.url = peer.url(c.path);
    req.deadline = 10s;
    Client client;
    Result<ClientReply> reply = client.Do(req);
    ASSERT_FALSE(reply.has_value()) << c.what;
    // The port changes from run to run, so the text is checked only at its start and its end.
    EXPECT_EQ(reply.error().text().rfind("Get \"http://127.0.0.1:", 0), 0u) << reply.error().text();
    EXPECT_THAT(reply.error().text(), EndsWith(c.error_end)) << c.what;
    EXPECT_EQ(peer.seen().size() - before, c.requests) << c.what;
  }

  // Refused before anything is sent: a header value that would split the
  // request, and a stop requested before the start.
  const size_t before = peer.seen().size();
  ClientRequest split;
  split.url = peer.url("/ok");
  split.origin_headers = {{"X-Own", "a\r\nX-Injected: 1"}};
  Client client;
  Result<ClientReply> refused = client.Do(split);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid);
  EXPECT_EQ(refused.error().text(), "header X-Own value contains CR, LF or NUL");

  std::stop_source stop;
  stop.request_stop();
  ClientRequest stopped;
  stopped.url = peer.url("/ok");
  stopped.stop = stop.get_token();
  Result<ClientReply> canceled = client.Do(stopped);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().text(), "Get \"" + peer.url("/ok") + "\": canceled");
  EXPECT_EQ(peer.seen().size(), before);
}

TEST(HttpClientTest, TheDeadlineCoversTheWholeExchangeRedirectsIncluded) {
  Peer peer;
  ASSERT_TRUE(peer.listening());
  ClientRequest req;
  req.url = peer.url("/slow");
  // One hop takes 300 ms, well within this limit, so a deadline that started anew at each redirect
  // would never strike and the loop would end at its redirect bound instead.
  req.deadline = 1000ms;
  Client client;
  const Clock::time_point start = Clock::now();
  Result<ClientReply> reply = client.Do(req);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  // Eleven hops of 300 ms would take 3.3 s; the exchange ends near its 1 s.
  EXPECT_THAT(reply.error().text(), Not(HasSubstr("redirects"))) << reply.error().text();
  EXPECT_THAT(reply.error().text(), HasSubstr("/slow\": ")) << reply.error().text();
  // The lower bound allows 100 ms of slack; the upper one stays below the 3.3 s of a loop run to
  // its end.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  // Requests start near 0, 300, 600 and 900 ms, so a fifth would fall past the deadline.
  EXPECT_LE(peer.seen().size(), 4u);
}

}  // namespace
}  // namespace tarsen::http
