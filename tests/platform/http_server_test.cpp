// The HTTP server against real loopback connections.
#include "platform/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "http_client.hpp"
#include "platform/http_internal.hpp"

namespace tarsen::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpRequestSpec;

// A server on an ephemeral loopback port, serving on a thread of its own.
class TestServer {
 public:
  // The port is bound here, on the caller's thread, so port() is valid as soon as the object
  // exists and a client can connect before Serve has begun accepting. EXPECT is used because an
  // ASSERT macro returns from its function, which a constructor doesn't allow.
  explicit TestServer(Handler h, std::chrono::milliseconds header_limit = kReadHeaderTimeout,
                      size_t max_body = kMaxRequestBodyBytes)
      : server_(ServerOptions{"127.0.0.1:0", std::move(h), header_limit, max_body}) {
    Status st = server_.Listen();
    EXPECT_TRUE(st) << st.error().text();
    // Serve blocks until shutdown, so it gets a thread of its own, and its final status waits in
    // the future for ServeResult. The lambda holds this, so the object must stay where it was
    // built.
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  // After this body the members go in reverse order. The future comes from std::async, so its
  // destructor waits for Serve to return, and only then is server_ destroyed.
  ~TestServer() {
    if (!stopped_) (void)Stop(std::chrono::steady_clock::now() + 5s);
  }
  uint16_t port() const { return server_.Port(); }
  Status Stop(std::chrono::steady_clock::time_point deadline) {
    // Set before the outcome is known, so after a failed shutdown the destructor doesn't try a
    // second one.
    stopped_ = true;
    return server_.Shutdown(deadline);
  }
  // Waits until Serve returns, so call it after Stop. The future gives up its value, which makes
  // this good for one call per server.
  Status ServeResult() { return serve_.get(); }

 private:
  Server server_;
  // Must stay declared after server_: the thread behind it uses server_ until Serve returns.
  std::future<Status> serve_;
  bool stopped_ = false;
};

// The path and raw query reach the handler undecoded, while Query decodes one value and takes the
// first of duplicates. For "a=1+2&b=%3D&a=3", Query("a") gives "1 2" and not "3", and Query("b")
// gives "=", which shows as "b==" in the echoed text. Header and cookie lookups are covered by the
// same reply, with the header asked for in lower case.
TEST(HttpServerTest, KeepAliveRequestCarriesPathQueryHeadersCookiesAndBody) {
  std::atomic<int> calls{0};
  TestServer srv([&](ResponseWriter& w, const Request& r) {
    ++calls;
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("X-Echo-Method", r.method);
    w.WriteHeader(r.method == "POST" ? 201 : 200);
    w.Write("path=" + r.path + ";q=" + r.raw_query + ";a=" + r.Query("a") + ";b=" + r.Query("b") +
            ";hdr=" + r.Header("x-custom") + ";cookie=" + r.Cookie("sid").value_or("<none>") +
            ";body=" + r.body +
            ";remote=" + (r.remote_addr.starts_with("127.0.0.1:") ? "ok" : r.remote_addr));
  });
  HttpClient c(srv.port());
  c.cookies()["sid"] = "tok";
  auto r1 = c.Do({"POST", "/a/b%20c?a=1+2&b=%3D&a=3", "payload", {{"X-Custom", "v1"}}});
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->status, 201);
  EXPECT_EQ(r1->header("x-echo-method"), "POST");
  EXPECT_EQ(r1->body,
            "path=/a/b%20c;q=a=1+2&b=%3D&a=3;a=1 2;b==;hdr=v1;cookie=tok;body=payload;remote=ok");
  // The handler sets neither a length nor a date, so both of these headers come from the server.
  EXPECT_EQ(r1->header("Content-Length"), std::to_string(r1->body.size()));
  EXPECT_FALSE(r1->header("Date").empty());
  auto r2 = c.Get("/second");
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->status, 200);
  EXPECT_TRUE(r2->keep_alive);
  EXPECT_EQ(calls.load(), 2);
}

// The first WriteHeader wins: the later 500 is ignored, and X-After is dropped even though no body
// had been written when it was set.
TEST(HttpServerTest, StatusAndHeadersAreFixedByWriteHeader) {
  TestServer srv([](ResponseWriter& w, const Request&) {
    w.Header().Set("X-Before", "1");
    w.WriteHeader(404);
    w.WriteHeader(500);
    w.Header().Set("X-After", "1");
    w.Write("gone");
  });
  HttpClient c(srv.port());
  auto r = c.Get("/");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("X-Before"), "1");
  EXPECT_EQ(r->header("X-After"), "");
  // The handler named no type, so this is the default for a text body.
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(HttpServerTest, HeadReplyHasLengthButNoBody) {
  TestServer srv([](ResponseWriter& w, const Request&) { w.Write("twelve bytes"); });
  HttpClient c(srv.port());
  auto r = c.Do({"HEAD", "/", "", {}});
  ASSERT_TRUE(r) << r.error().text();
  // The handler runs as it would for a GET, and the length counts what it wrote, although those
  // bytes are not sent.
  EXPECT_EQ(r->header("Content-Length"), "12");
  EXPECT_EQ(r->body, "");
  // The connection is still in step: a second request reads its own reply.
  auto r2 = c.Get("/");
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->body, "twelve bytes");
}

TEST(HttpServerTest, HeadReplyThatStreamsSendsNoBodyNotEvenItsEnd) {
  TestServer srv([](ResponseWriter& w, const Request&) {
    w.Write("first,");
    w.Flush();
    w.Write("second");
  });
  // Both requests go out in one string, so a stray byte after the first head would show up in
  // front of the second reply. The second request asks for a close, which ends the exchange
  // without waiting for its limit.
  auto raw = testing::RawExchange(
      srv.port(),
      "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      10s);
  ASSERT_TRUE(raw) << raw.error().text();
  // The second reply follows the first one's head at once.
  const size_t head_end = raw->find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << *raw;
  EXPECT_EQ(raw->substr(head_end + 4, 8), "HTTP/1.1") << *raw;
  // The GET gets the full chunked form: each piece is six bytes long, hence the two "6" size
  // lines, and the zero chunk ends the body.
  EXPECT_TRUE(raw->ends_with("6\r\nfirst,\r\n6\r\nsecond\r\n0\r\n\r\n")) << *raw;
}

// A body handed over whole, or shared, joins whatever was written before or
// after it, and a reply that may carry no body drops it.
TEST(HttpServerTest, HandedOverBodyJoinsOtherWrites) {
  const auto shared = std::make_shared<const std::string>("abcd");
  TestServer srv([shared](ResponseWriter& w, const Request& r) {
    // Built anew for each request, unlike the captured string, which serves several requests and
    // is checked for changes at the end.
    auto ab = std::make_shared<const std::string>("ab");
    if (r.path == "/shared") {
      w.WriteShared(shared);
    } else if (r.path == "/shared-then-write") {
      w.WriteShared(ab);
      w.Write("cd");
    } else if (r.path == "/shared-then-owned") {
      w.WriteShared(ab);
      w.WriteOwned("cd");
    } else if (r.path == "/write-then-shared") {
      w.Write("ab");
      w.WriteShared(std::make_shared<const std::string>("cd"));
    } else if (r.path == "/shared-then-flushed") {
      // The flush sends the head and "ab" before the length is known, so the reply goes on in
      // chunks. The client puts them together, and the body is still "abcd".
      w.WriteShared(ab);
      w.Flush();
      w.WriteShared(std::make_shared<const std::string>("cd"));
    } else if (r.path == "/shared-no-content") {
      // A 204 reply has no body by definition, so the shared string must be dropped and not sent.
      w.WriteHeader(204);
      w.WriteShared(shared);
    } else if (r.path == "/owned") {
      w.WriteOwned("abcd");
    } else if (r.path == "/write-then-owned") {
      w.Write("ab");
      w.WriteOwned("cd");
    } else if (r.path == "/owned-then-write") {
      w.WriteOwned("ab");
      w.Write("cd");
    } else if (r.path == "/flushed") {
      w.Write("ab");
      w.Flush();
      w.WriteOwned("cd");
    } else if (r.path == "/no-content") {
      w.WriteHeader(204);
      w.WriteOwned("abcd");
    }
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {{"/owned", 200, "abcd"},
                        {"/write-then-owned", 200, "abcd"},
                        {"/owned-then-write", 200, "abcd"},
                        {"/flushed", 200, "abcd"},
                        {"/no-content", 204, ""},
                        {"/shared", 200, "abcd"},
                        {"/shared-then-write", 200, "abcd"},
                        {"/shared-then-owned", 200, "abcd"},
                        {"/write-then-shared", 200, "abcd"},
                        {"/shared-then-flushed", 200, "abcd"},
                        {"/shared-no-content", 204, ""}};
  HttpClient c(srv.port());
  for (const Case& k : cases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path << ": " << r.error().text();
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(r->body, k.body) << k.path;
  }
  for (const std::string path : {"/owned", "/shared"}) {
    auto head = c.Do({"HEAD", path, "", {}});
    ASSERT_TRUE(head) << path << ": " << head.error().text();
    // Neither way of handing over a body may lose its length on HEAD: "abcd" still counts as 4
    // although nothing follows the head.
    EXPECT_EQ(head->header("Content-Length"), "4") << path;
    EXPECT_EQ(head->body, "") << path;
  }
  // A shared body leaves with the same head as a written one.
  auto raw = [&](const std::string& path) {
    auto r = testing::RawExchange(
        srv.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
    EXPECT_TRUE(r) << path;
    std::string text = r ? *r : "";
    // The two replies compared below may fall in different seconds, so the date is cut out up to
    // its line end. Everything else, header order included, has to match byte for byte.
    const size_t date = text.find("Date: ");
    if (date != std::string::npos) text.erase(date, text.find("\r\n", date) - date);
    return text;
  };
  EXPECT_EQ(raw("/shared"), raw("/owned"));
  EXPECT_EQ(*shared, "abcd") << "a shared body must not change";
}

// The limit is inclusive: 1024 bytes pass and 1025 do not. An oversized body doesn't stop the
// handler from running; it sees body_error set and can still choose the reply. The connection then
// closes, since leftover body bytes could otherwise be read as the next request. In the chunked
// case no length is announced up front, and the single chunk of hex 800, or 2048 bytes, goes over
// the limit.
TEST(HttpServerTest, OversizedBodyReachesHandlerAsBodyErrorAndClosesConnection) {
  TestServer srv(
      [](ResponseWriter& w, const Request& r) {
        w.Write(r.body_error ? "error:" + *r.body_error : "size:" + std::to_string(r.body.size()));
      },
      kReadHeaderTimeout, 1024);
  HttpClient c(srv.port());
  auto ok = c.Post("/", std::string(1024, 'x'));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "size:1024");
  auto big = c.Post("/", std::string(1025, 'x'));
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->body, "error:http: request body too large");
  EXPECT_FALSE(big->keep_alive);
  // A chunked body is bounded the same way.
  auto raw = testing::RawExchange(srv.port(),
                                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "800\r\n" +
                                      std::string(2048, 'y') + "\r\n0\r\n\r\n",
                                  3s);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_NE(raw->find("error:http: request body too large"), std::string::npos) << *raw;
}

TEST(HttpServerTest, FlushStreamsChunksBeforeTheHandlerEnds) {
  std::promise<void> release;
  // A shared_future can be copied, which keeps the lambda that captures it copyable; a plain
  // future would make it move-only.
  auto released = release.get_future().share();
  TestServer srv([released](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("first\n");
    w.Flush();
    // Longer than the client's 5s read limit, so a server that held back the first chunk until the
    // handler ended would fail the read. It is still bounded, so a test that fails early does not
    // leave the handler blocked for good.
    released.wait_for(10s);
    w.Write("second\n");
  });
  HttpClient c(srv.port());
  auto head = c.Open({"GET", "/stream", "", {}});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  auto first = c.ReadBodySome(5s);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "first\n");
  // Released only after the first chunk has been read, which proves that the chunk left while the
  // handler was still waiting.
  release.set_value();
  auto second = c.ReadBodySome(5s);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "second\n");
  // An empty result without an error marks the end of the body.
  auto end = c.ReadBodySome(5s);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, "");
}

TEST(HttpServerTest, EachStreamWriteIsOneChunkNamedByItsSizeInHex) {
  // Sizes around every count of hex digits, and on both sides of the size
  // from which a write is sent from where it lies instead of gathered.
  const size_t sizes[] = {1, 9, 10, 15, 16, 17, 255, 256, 4095, 4096, 65535, 65536, 70000, 1 << 20};
  TestServer srv([&sizes](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    // Starts the stream before any body exists, so each write below becomes a chunk of its own.
    // This flush must not emit a chunk, because one of size zero would end the body.
    w.Flush();
    char fill = 'a';
    for (size_t n : sizes) w.Write(std::string(n, fill++));
  });
  std::string want;
  char fill = 'a';
  // Builds the expected framing independently of the server: 255 bytes give the size line "ff",
  // 256 give "100" and 70000 give "11170". Each size has its own fill letter, so chunks that were
  // swapped or mixed would show.
  for (size_t n : sizes) want += fmt::format("{:x}\r\n", n) + std::string(n, fill++) + "\r\n";
  want += "0\r\n\r\n";
  auto raw = testing::RawExchange(
      srv.port(), "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  ASSERT_TRUE(raw) << raw.error().text();
  const size_t head_end = raw->find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string body = raw->substr(head_end + 4);
  EXPECT_EQ(body.size(), want.size());
  // Compared as a bool because EXPECT_EQ would print both bodies, each over a megabyte, on a
  // mismatch.
  EXPECT_TRUE(body == want) << "the chunk framing differs";
}

// The handler's keep-alive is a wish that the client's close overrides. Both ways of sending the
// head are covered: early, by a flush, and after the handler returns.
TEST(HttpServerTest, HandlerKeepAliveIsWrittenOnlyWhileTheConnectionStays) {
  TestServer srv([](ResponseWriter& w, const Request& r) {
    w.Header().Set("Connection", "keep-alive");
    w.Write("x");
    if (r.path == "/stream") w.Flush();
  });
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  const Case cases[] = {
      {"/stream", {}, "keep-alive"},
      {"/plain", {}, "keep-alive"},
      {"/stream", {{"Connection", "close"}}, "close"},
      {"/plain", {{"Connection", "close"}}, "close"},
  };
  for (const Case& c : cases) {
    // A new client for each case, since the close cases end their connection.
    HttpClient client(srv.port());
    auto res = client.Do({"GET", c.path, "", c.headers});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->header("Connection"), c.want) << c.path << " " << c.headers.size();
    EXPECT_EQ(res->body, "x");
  }
}

TEST(HttpServerTest, AbortedStreamClosesWithoutTheEndOfItsBody) {
  // The second request on the connection must not be served: the client
  // would take the cut-off body for the whole reply.
  TestServer srv([](ResponseWriter& w, const Request& r) {
    w.Write("part one,");
    w.Flush();
    w.Write("part two,");
    // Ends the reply without the zero chunk, the only sign by which a client can tell a cut-off
    // chunked body from a complete one.
    if (r.path == "/cut") w.Abort();
  });
  const std::string two =
      "GET /cut HTTP/1.1\r\nHost: x\r\n\r\nGET /whole HTTP/1.1\r\nHost: x\r\n\r\n";
  auto raw = testing::RawExchange(srv.port(), two, 10s);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_NE(raw->find("9\r\npart one,\r\n"), std::string::npos) << *raw;
  EXPECT_EQ(raw->find("0\r\n\r\n"), std::string::npos) << *raw;
  // The search starts at 1 to skip the first reply's own status line at 0; another match would
  // mean that /whole had been served.
  EXPECT_EQ(raw->find("HTTP/1.1", 1), std::string::npos) << *raw;

  // The control case: the same handler without Abort ends its body properly.
  auto whole = testing::RawExchange(
      srv.port(), "GET /whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_TRUE(whole->ends_with("9\r\npart one,\r\n9\r\npart two,\r\n0\r\n\r\n")) << *whole;
}

TEST(HttpServerTest, ClientGoneTokenFiresWhenThePeerCloses) {
  std::promise<bool> woke;
  TestServer srv([&woke](ResponseWriter& w, const Request&) {
    w.Write(": hello\n");
    w.Flush();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so the wait ends only through the token or after 10s and
    // returns false either way. That is why the result is ignored and ClientGone is asked instead.
    bool gone = cv.wait_for(lock, w.ClientGoneToken(), 10s, [] { return false; });
    (void)gone;
    woke.set_value(w.ClientGone());
  });
  auto fut = woke.get_future();
  {
    HttpClient c(srv.port());
    auto head = c.Open({"GET", "/", "", {}});
    ASSERT_TRUE(head) << head.error().text();
    // Reading the first chunk makes sure the handler is already streaming when the client closes.
    ASSERT_TRUE(c.ReadBodySome(5s));
  }  // the client closes here
  // Shorter than the handler's own 10s wait, so a token that never fires fails here and can't pass
  // by timing out.
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(HttpServerTest, HeaderReadLimitClosesSlowClientsButNotIdleKeepAlive) {
  TestServer srv([](ResponseWriter& w, const Request&) { w.Write("ok"); }, 300ms);
  auto start = std::chrono::steady_clock::now();
  // The exchange's own limit is far longer than the server's, so only the
  // server's close ends it in time.
  auto raw = testing::RawExchange(srv.port(), "GET / HTTP/1.1\r\nHost: x\r\n", 30s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(*raw, "");
  EXPECT_LT(took, 10s);
  // Somewhat below 300ms to leave room for timer differences, yet high enough to catch a server
  // that closes at once.
  EXPECT_GE(took, 250ms);

  HttpClient c(srv.port());
  ASSERT_TRUE(c.Get("/"));
  std::this_thread::sleep_for(700ms);  // idle longer than the header limit
  auto again = c.Get("/");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->body, "ok");
}

TEST(HttpServerTest, MalformedRequestGetsPlain400) {
  TestServer srv([](ResponseWriter& w, const Request&) { w.Write("ok"); });
  // A header line without a colon can't be parsed. The handler would have answered 200, so a 400
  // shows that the server replied by itself.
  auto raw = testing::RawExchange(srv.port(), "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 3s);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_TRUE(raw->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *raw;
}

TEST(HttpServerTest, ShutdownClosesIdleWaitsForActiveAndServeReportsClosed) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") {
      // A promise can be set only once, so only /slow sets it; the idle client's request runs
      // through the same handler.
      entered.set_value();
      std::this_thread::sleep_for(500ms);
      finished = true;
    }
    w.Write("done");
  });
  HttpClient idle(srv->port());
  ASSERT_TRUE(idle.Get("/"));  // leaves an idle keep-alive connection

  HttpClient busy(srv->port());
  auto slow = std::async(std::launch::async, [&] { return busy.Get("/slow"); });
  // Without this wait, Stop could run before the request reached the handler, and there would be
  // no active request to wait for.
  entered.get_future().wait();
  Status st = srv->Stop(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(st) << st.error().text();
  // Stop may return success only after the handler is done, so the flag must already be set here,
  // before the reply is collected.
  EXPECT_TRUE(finished.load());
  auto reply = slow.get();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "done");
  EXPECT_FALSE(reply->keep_alive);  // answered, then closed
  Status served = srv->ServeResult();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), kServerClosed);
  EXPECT_EQ(served.error().kind, ErrorKind::closed);
  // The idle connection was closed and nothing listens any more.
  auto after = testing::RawExchange(srv->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1s);
  // Passes if the connection is refused and also if it ends without a byte; only an actual reply
  // fails.
  EXPECT_FALSE(after && !after->empty());
}

TEST(HttpServerTest, ShutdownFailsAtDeadlineWhileAStreamStaysOpen) {
  std::promise<void> entered;
  std::promise<void> left;
  std::atomic<bool> stop{false};
  TestServer srv([&](ResponseWriter& w, const Request&) {
    w.Write("x");
    w.Flush();
    entered.set_value();
    while (!stop && !w.ClientGone()) std::this_thread::sleep_for(10ms);
    left.set_value();
  });
  HttpClient c(srv.port());
  ASSERT_TRUE(c.Open({"GET", "/", "", {}}));
  entered.get_future().wait();
  // The status is kept and asserted only after the handler has left: an ASSERT here would return
  // and destroy locals that the handler still uses.
  Status st = srv.Stop(std::chrono::steady_clock::now() + 300ms);
  stop = true;
  // The failed shutdown leaves the handler running; it reads this test's
  // locals, so the test ends only once the handler has.
  EXPECT_EQ(left.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  EXPECT_EQ(st.error().kind, ErrorKind::deadline);
}

TEST(HttpServerTest, TakenOverConnectionIsHandedOverAndNotWaitedFor) {
  std::promise<void> in_callback;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::string seen_security;
  TestServer srv([&](ResponseWriter& w, const Request&) {
    w.Header().Set("X-Frame-Options", "DENY");
    // Headers set before the takeover are passed on in reply_headers and not sent. The client
    // receives only what the callback writes to the socket, with no status line in front.
    Status st = w.TakeOver([&](TakenConnection& t) {
      seen_security = t.reply_headers.Get("X-Frame-Options");
      std::string target(t.request.target());
      std::string msg = "RAW " + target + "\n";
      boost::system::error_code ec;
      // The overload with an error code keeps a failed write from throwing out of the callback.
      boost::asio::write(t.socket, boost::asio::buffer(msg), ec);
      in_callback.set_value();
      released.wait_for(10s);
    });
    EXPECT_TRUE(st);
    // Once the connection is handed over, the writer refuses both further output and a second
    // takeover.
    EXPECT_FALSE(w.Write("late"));
    EXPECT_FALSE(w.TakeOver([](TakenConnection&) {}));
  });
  // The exchange blocks until the connection ends, so it runs on another thread while this one
  // calls Stop.
  auto raw = std::async(std::launch::async, [&] {
    return testing::RawExchange(srv.port(), "GET /ws?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 10s);
  });
  in_callback.get_future().wait();
  // The callback is still holding the connection, waiting for a release that comes only after this
  // call. Success within 2s therefore shows that shutdown doesn't count connections that were
  // taken over.
  Status st = srv.Stop(std::chrono::steady_clock::now() + 2s);
  EXPECT_TRUE(st) << st.error().text();
  release.set_value();
  auto got = raw.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "RAW /ws?x=1\n");
  EXPECT_EQ(seen_security, "DENY");
}

TEST(HttpServerTest, TakeOverFailsAfterTheReplyStarted) {
  TestServer srv([](ResponseWriter& w, const Request&) {
    w.WriteHeader(400);
    // A refused takeover leaves the reply usable: the 400 stands, and the error text can still be
    // written as its body.
    Status st = w.TakeOver([](TakenConnection&) {});
    w.Write(st ? "taken" : st.error().text());
  });
  HttpClient c(srv.port());
  auto r = c.Get("/");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "http: response already written");
}

TEST(HttpServerTest, ListenErrorsReadLikeTheListenCall) {
  TestServer first([](ResponseWriter& w, const Request&) { w.Write("x"); });
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  Server second(ServerOptions{addr, [](ResponseWriter&, const Request&) {}});
  // Serve is called without Listen, so it has to bind the port itself and return the bind error.
  // The first server holds that port for the whole test.
  Status st = second.Serve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "listen tcp " + addr + ": bind: address already in use");

  Server bad(ServerOptions{"no-port-here", [](ResponseWriter&, const Request&) {}});
  Status b = bad.Listen();
  ASSERT_FALSE(b);
  // This address fails to parse before any bind is tried, so the text has no address after "listen
  // tcp", unlike the bind error above.
  EXPECT_EQ(b.error().text(), "listen tcp: address no-port-here: missing port in address");
}

TEST(HttpServerTest, ShutdownBeforeServeMakesServeReturnClosed) {
  Server s(ServerOptions{"127.0.0.1:0", [](ResponseWriter&, const Request&) {}});
  ASSERT_TRUE(s.Listen());
  ASSERT_TRUE(s.Shutdown(std::chrono::steady_clock::now() + 1s));
  // Runs on the test's own thread, so a Serve that missed the earlier shutdown would hang the test
  // here.
  Status st = s.Serve();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::closed);
}

}  // namespace
}  // namespace tarsen::http
