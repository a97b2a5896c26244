// The server's limits on real loopback connections, with small values: the
// idle limit between requests, the progress limit for request bodies, the cap
// on open connections, and a handler that throws.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "load_scale.hpp"
#include "platform/http_server.hpp"
#include "platform/http_websocket.hpp"
#include "sockets.hpp"

namespace tarsen::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LimitServer {
 public:
  LimitServer(Handler h, ServerOptions o) {
    o.addr = "127.0.0.1:0";
    o.handler = std::move(h);
    server_ = std::make_unique<Server>(std::move(o));
    Status st = server_->Listen();
    EXPECT_TRUE(st) << st.error().text();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~LimitServer() { (void)server_->Shutdown(Clock::now() + 5s); }
  uint16_t port() const { return server_->Port(); }

 private:
  std::unique_ptr<Server> server_;
  std::future<Status> serve_;
};

// A raw client socket: what the tests need of one, each with a time limit.
class Raw {
 public:
  // `from`: the loopback address to connect from; `receive_buffer`, when
  // set, a small receive buffer for a client that does not read.
  explicit Raw(uint16_t port, const char* from = nullptr, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until `until` appears in what was read, the peer closes, or the limit.
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!closed_ && (until.empty() || got_.find(until) == std::string::npos)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Waits for the peer's close; true when it came within the limit.
  bool WaitClosed(std::chrono::milliseconds limit) {
    ReadUntil("", limit);
    return closed_;
  }
  void Clear() { got_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// Server options with the given changes on top of the defaults.
template <class Fn>
ServerOptions With(Fn set) {
  ServerOptions o;
  set(o);
  return o;
}

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServerLimitsTest, IdleKeepAliveClosesAtTheIdleLimitButAStreamIsNeverIdle) {
  // The busy client's pauses are a fifth of the limit and the stream's silence
  // three limits, so only a limit on idle time between requests fits all three.
  static constexpr std::chrono::milliseconds kLimit = 1s;
  LimitServer srv(
      [](ResponseWriter& w, const Request& r) {
        if (r.path == "/stream") {
          w.Write("a");
          w.Flush();
          // Three idle limits without a byte: the silence itself is the case,
          // so it is a time, not a wait for an event.
          std::this_thread::sleep_for(3 * kLimit);
          w.Write("b");
          return;
        }
        w.Write("ok");
      },
      With([](ServerOptions& o) { o.idle_timeout = kLimit; }));
  Raw idle(srv.port());
  ASSERT_TRUE(idle.Send(kGet));
  ASSERT_NE(idle.ReadUntil("ok", 10s).find("ok"), std::string::npos);
  auto start = Clock::now();
  EXPECT_TRUE(idle.WaitClosed(10 * kLimit));
  EXPECT_GE(Clock::now() - start, kLimit - 50ms);

  // A keep-alive connection that keeps asking is not cut in between, though it
  // lives longer than the limit as a whole.
  Raw busy(srv.port());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(busy.Send(kGet));
    ASSERT_NE(busy.ReadUntil("ok", 10s).find("ok"), std::string::npos) << i;
    busy.Clear();
    // The client's pause between requests: a time the case sets, no event.
    std::this_thread::sleep_for(kLimit / 5);
  }

  Raw stream(srv.port());
  ASSERT_TRUE(stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = stream.ReadUntil("0\r\n\r\n", 10 * kLimit);
  EXPECT_NE(got.find("1\r\nb\r\n0\r\n\r\n"), std::string::npos) << got;
}

// Answers "len=<body size>" and counts its calls.
Handler BodyLength(std::atomic<int>& calls) {
  return [&calls](ResponseWriter& w, const Request& r) {
    ++calls;
    w.Write("len=" + std::to_string(r.body.size()));
  };
}

TEST(HttpServerLimitsTest, BodyThatStopsArrivingIsCutButATrickleIsRead) {
  // The limit is on the wait for the next bytes, not on the whole body: the
  // trickle's steps are a fifth of it and the trickle as a whole lasts twice
  // as long, so only a limit per wait reads it.
  constexpr std::chrono::milliseconds kLimit = 1s;
  constexpr auto kStep = kLimit / 5;
  std::atomic<int> calls{0};
  LimitServer srv(BodyLength(calls), With([&](ServerOptions& o) {
                    o.read_header_timeout = 30s;
                    o.body_read_timeout = kLimit;
                  }));
  Raw stalled(srv.port());
  ASSERT_TRUE(stalled.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  auto start = Clock::now();
  EXPECT_TRUE(stalled.WaitClosed(10 * kLimit));
  EXPECT_GE(Clock::now() - start, kLimit - 50ms);
  EXPECT_EQ(calls.load(), 0);

  Raw trickle(srv.port());
  ASSERT_TRUE(trickle.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"));
  start = Clock::now();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(kStep);
    ASSERT_TRUE(trickle.Send("x"));
  }
  ASSERT_GT(Clock::now() - start, kLimit) << "the trickle must outlast one limit";
  std::string got = trickle.ReadUntil("len=10", 10 * kLimit);
  EXPECT_NE(got.find("len=10"), std::string::npos) << got;
  EXPECT_EQ(calls.load(), 1);
}

// A handler at work until `released` is ready or its client goes away.
Handler SlowOrOk(std::shared_future<void> released) {
  return [released](ResponseWriter& w, const Request& r) {
    if (r.path == "/slow") {
      while (!w.ClientGone() && released.wait_for(10ms) != std::future_status::ready) {
      }
    }
    w.Write("ok");
  };
}

constexpr std::string_view kSlow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServerLimitsTest, ConnectionsBeyondTheCapGet503AndRoomComesBack) {
  std::promise<void> release;
  LimitServer srv(SlowOrOk(release.get_future().share()), With([](ServerOptions& o) {
                    o.read_header_timeout = 10s;
                    o.max_connections = 3;
                  }));
  // Three requests at work fill the cap; nothing of them can make room.
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(srv.port()));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->Send(kSlow));
  }
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (auto& c : held) {
          if (!testing::ServerHasRead(srv.port(), testing::LocalPort(c->fd()))) return false;
        }
        return true;
      },
      10s));
  Raw over(srv.port());
  std::string got = over.ReadUntil("", 3s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Frame-Options: DENY"), std::string::npos) << got;

  // A closed one makes room once the server has seen the close; until then
  // a new connection still gets the 503.
  held.pop_back();
  std::string answer;
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    Raw again(srv.port());
    ASSERT_TRUE(again.Send(kGet));
    answer = again.ReadUntil("ok", 3s);
    if (!answer.starts_with("HTTP/1.1 503")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
  // The held requests are served.
  release.set_value();
  for (auto& c : held)
    EXPECT_NE(c->ReadUntil("\r\n\r\nok", 5s).find("\r\n\r\nok"), std::string::npos);
}

// A keep-alive connection answered and then quiet, as a browser leaves one.
std::unique_ptr<Raw> IdleAfterOneRequest(uint16_t port, const char* from = nullptr) {
  auto c = std::make_unique<Raw>(port, from);
  EXPECT_TRUE(c->Send(kGet));
  EXPECT_NE(c->ReadUntil("\r\n\r\nok", 5s).find("\r\n\r\nok"), std::string::npos);
  c->Clear();
  // The server counts the connection idle just after its reply has left; on
  // a crowded machine its thread may take a while to get there, and the
  // order of idleness is what the tests below are about.
  std::this_thread::sleep_for(testing::ScaledByLoad(20ms));
  return c;
}

// Whether a fresh connection gets its request answered ("ok") rather than 503.
std::string Answer(uint16_t port, const char* from = nullptr) {
  Raw c(port, from);
  if (!c.Send(kGet)) return "send failed";
  std::string got = c.ReadUntil("\r\n\r\nok", 5s);
  return got.find("\r\n\r\nok") != std::string::npos ? "ok" : got.substr(0, 200);
}

// Waits until the server has read what each client sent (a request at work).
void WaitRead(uint16_t port, std::initializer_list<const Raw*> clients) {
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const Raw* c : clients) {
          if (!testing::ServerHasRead(port, testing::LocalPort(c->fd()))) return false;
        }
        return true;
      },
      10s));
}

TEST(HttpServerLimitsTest, AtTheCapTheLongestWaitingForAHeaderMakesRoomButWorkInProgressStays) {
  std::promise<void> release;
  LimitServer srv(SlowOrOk(release.get_future().share()), With([](ServerOptions& o) {
                    o.read_header_timeout = 30s;
                    o.max_connections = 4;
                    o.max_connections_per_peer = 0;
                  }));
  // Four held: a request at work; then, waiting for a header in this order,
  // an idle keep-alive connection `a`, a connection that sent nothing yet and
  // another idle keep-alive one `b`.
  Raw slow(srv.port());
  ASSERT_TRUE(slow.Send(kSlow));
  auto a = IdleAfterOneRequest(srv.port());
  Raw quiet(srv.port());
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::AcceptQueueEmpty(srv.port()); }, 10s));
  std::this_thread::sleep_for(testing::ScaledByLoad(20ms));
  auto b = IdleAfterOneRequest(srv.port());

  // A newcomer takes the place of the one that waited longest, `a`.
  auto n1 = IdleAfterOneRequest(srv.port());
  EXPECT_TRUE(a->WaitClosed(3s)) << "the longest idle connection makes room";
  // `b` asks again and so waits for less time than the quiet connection,
  // whose place the next newcomer takes: sending nothing holds no place.
  ASSERT_TRUE(b->Send(kGet));
  ASSERT_NE(b->ReadUntil("\r\n\r\nok", 3s).find("\r\n\r\nok"), std::string::npos);
  b->Clear();
  std::this_thread::sleep_for(testing::ScaledByLoad(20ms));
  auto n2 = IdleAfterOneRequest(srv.port());
  EXPECT_TRUE(quiet.WaitClosed(3s)) << "a connection that never sent a header makes room";
  EXPECT_FALSE(b->WaitClosed(100ms));
  // Part of a header holds no place either: `b` sends part of one, then `n1`
  // (waiting longer) and `b` make room in turn.
  ASSERT_TRUE(b->Send("GET / HTTP/1.1\r\nHo"));
  auto n3 = IdleAfterOneRequest(srv.port());
  EXPECT_TRUE(n1->WaitClosed(3s));
  auto n4 = IdleAfterOneRequest(srv.port());
  EXPECT_TRUE(b->WaitClosed(3s)) << "a header sent in part makes room";

  // With every place taken by work in progress, nothing is closed and the
  // newcomer gets 503.
  for (Raw* c : {n2.get(), n3.get(), n4.get()}) ASSERT_TRUE(c->Send(kSlow));
  WaitRead(srv.port(), {n2.get(), n3.get(), n4.get()});
  std::string refused = Answer(srv.port());
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  release.set_value();
  for (Raw* c : {&slow, n2.get(), n3.get(), n4.get()}) {
    EXPECT_NE(c->ReadUntil("\r\n\r\nok", 5s).find("\r\n\r\nok"), std::string::npos);
  }
}

TEST(HttpServerLimitsTest, OnePeerAtItsCapIsRefusedAloneAndItsOwnIdleMakeRoom) {
  std::promise<void> release;
  LimitServer srv(SlowOrOk(release.get_future().share()), With([](ServerOptions& o) {
                    o.read_header_timeout = 30s;
                    o.max_connections_per_peer = 2;
                  }));
  constexpr const char* kGreedy = "127.0.0.2";
  auto idle = IdleAfterOneRequest(srv.port(), kGreedy);
  Raw quiet(srv.port(), kGreedy);
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::AcceptQueueEmpty(srv.port()); }, 10s));
  // The peer's own idle connection makes room for its next one. Its reply
  // reaches the client a moment before the server counts it idle again, so a
  // newcomer may be refused at first; one that is never admitted fails.
  std::string admitted;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        admitted = Answer(srv.port(), kGreedy);
        return admitted == "ok";
      },
      5s))
      << admitted;
  EXPECT_TRUE(idle->WaitClosed(3s));
  // Then it holds two requests at work and is refused; others are not. The
  // newcomers above have closed, which the server must have seen first.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return testing::ServerClosedWhatClientsClosed(srv.port()); }, 10s));
  Raw busy1(srv.port(), kGreedy);
  ASSERT_TRUE(busy1.Send(kSlow));
  Raw busy2(srv.port(), kGreedy);
  ASSERT_TRUE(busy2.Send(kSlow));
  WaitRead(srv.port(), {&busy1, &busy2});
  EXPECT_TRUE(quiet.WaitClosed(3s)) << "its own waiting connection made room";
  std::string refused = Answer(srv.port(), kGreedy);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_EQ(Answer(srv.port(), "127.0.0.3"), "ok");
  EXPECT_EQ(Answer(srv.port()), "ok");
  release.set_value();
  for (Raw* c : {&busy1, &busy2}) {
    EXPECT_NE(c->ReadUntil("\r\n\r\nok", 5s).find("\r\n\r\nok"), std::string::npos);
  }
}

TEST(HttpServerLimitsTest, AReplyItsClientDoesNotReadHoldsABoundedSendBuffer) {
  const std::string big(size_t{4} << 20, 'x');
  LimitServer srv(
      [&big](ResponseWriter& w, const Request& r) { w.Write(r.path == "/big" ? big : "ok"); },
      ServerOptions{});
  Raw stalled(srv.port(), nullptr, 4096);
  ASSERT_TRUE(stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  const uint16_t client_port = testing::LocalPort(stalled.fd());
  // The kernel doubles the set size for its bookkeeping; left to grow, the
  // buffer takes most of the 4 MB reply.
  constexpr size_t kMost = 2 * kConnectionSendBufferBytes;
  std::optional<size_t> queued;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        queued = testing::ServerSendQueue(srv.port(), client_port);
        return queued && *queued > 0;
      },
      10s));
  // The kernel takes all it will: the queue stops growing (unchanged over
  // three readings 50 ms apart), or it has already passed the most it may hold.
  size_t last = 0;
  int same = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        queued = testing::ServerSendQueue(srv.port(), client_port);
        if (!queued) return false;
        same = *queued == last ? same + 1 : 0;
        last = *queued;
        if (*queued > kMost || same >= 3) return true;
        std::this_thread::sleep_for(50ms);
        return false;
      },
      10s));
  ASSERT_TRUE(queued);
  EXPECT_LE(*queued, kMost);
  EXPECT_EQ(Answer(srv.port()), "ok");
}

TEST(HttpServerLimitsTest, AThrowingHandlerClosesItsConnectionOnly) {
  LimitServer srv(
      [](ResponseWriter& w, const Request& r) {
        if (r.path == "/throw") throw std::runtime_error("handler broke");
        w.Write("ok");
      },
      ServerOptions{});
  Raw broken(srv.port());
  ASSERT_TRUE(broken.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(broken.WaitClosed(3s));
  Raw fine(srv.port());
  ASSERT_TRUE(fine.Send(kGet));
  EXPECT_NE(fine.ReadUntil("ok", 3s).find("\r\n\r\nok"), std::string::npos);
}

// Fresh clients that send their request at once, each answered "ok", while
// `renew` keeps the crowd at its size; the answers that were not "ok".
std::vector<std::string> FreshAnswers(uint16_t port, int count,
                                      const std::function<void()>& renew) {
  std::vector<std::string> bad;
  for (int i = 0; i < count; ++i) {
    renew();
    std::string got = Answer(port);
    if (got != "ok") bad.push_back(got);
  }
  return bad;
}

TEST(HttpServerLimitsTest, UnfinishedHeadersNeverKeepAFreshClientOut) {
  // Twice the cap of connections that send part of a request line or
  // nothing, within a header limit far longer than the test, renewed before
  // every fresh client: only making room from them lets the clients in.
  // The cap is large enough that the fresh clients' address, whose last
  // connection may not be gone yet when the next one comes, never holds the
  // large share that would let it make room only from its own.
  constexpr size_t kCap = 32;
  LimitServer srv([](ResponseWriter& w, const Request&) { w.Write("ok"); },
                  With([](ServerOptions& o) {
                    o.read_header_timeout = 60s;
                    o.max_connections = kCap;
                    o.max_connections_per_peer = 0;
                  }));
  std::vector<std::unique_ptr<Raw>> crowd;
  auto join = [&] {
    auto c = std::make_unique<Raw>(srv.port(), crowd.size() % 2 ? "127.0.0.2" : "127.0.0.3");
    if (crowd.size() % 3 != 0) c->Send("GET / HTTP/1.1\r\n");
    crowd.push_back(std::move(c));
  };
  for (size_t i = 0; i < 2 * kCap; ++i) join();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::AcceptQueueEmpty(srv.port()); }, 10s));
  std::vector<std::string> bad = FreshAnswers(srv.port(), 20, [&] {
    join();
    join();
  });
  EXPECT_TRUE(bad.empty()) << bad.size() << " refused, first: " << bad.front();
  // The crowd's oldest went first: the first of them are closed.
  EXPECT_TRUE(crowd.front()->WaitClosed(3s));
}

TEST(HttpServerLimitsTest, ABodyPastItsWholeDeadlineGets408AndItsConnectionCloses) {
  constexpr std::chrono::milliseconds kDeadline = 1s;
  std::atomic<int> calls{0};
  LimitServer srv(BodyLength(calls), With([&](ServerOptions& o) {
                    o.read_header_timeout = 30s;
                    o.body_read_timeout = 30s;
                    o.body_timeout = kDeadline;
                  }));
  // Each byte comes well within the gap limit; the body as a whole does not.
  Raw trickle(srv.port());
  ASSERT_TRUE(trickle.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
  const auto start = Clock::now();
  std::string got;
  while (Clock::now() - start < 10 * kDeadline && got.empty()) {
    trickle.Send("x");
    got = trickle.ReadUntil("\r\n\r\n", 100ms);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;
  EXPECT_GE(Clock::now() - start, kDeadline - 50ms);
  EXPECT_NE(trickle.ReadUntil("408 Request Timeout", 3s).find("Connection: close"),
            std::string::npos);
  EXPECT_TRUE(trickle.WaitClosed(10s));
  EXPECT_EQ(calls.load(), 0);
  // A body that comes whole within the deadline is read, though slowly.
  Raw steady(srv.port());
  ASSERT_TRUE(steady.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n"));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(kDeadline / 10);
    ASSERT_TRUE(steady.Send("x"));
  }
  EXPECT_NE(steady.ReadUntil("len=4", 5s).find("len=4"), std::string::npos);
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServerLimitsTest, AtTheCapABodyThatStandsStillMakesRoomButOneThatMovesStays) {
  constexpr auto kGrace = 500ms;
  std::atomic<int> calls{0};
  LimitServer srv(
      [&](ResponseWriter& w, const Request& r) {
        if (r.method == "POST") ++calls;
        w.Write("ok");
      },
      With([&](ServerOptions& o) {
        o.read_header_timeout = 30s;
        o.body_read_timeout = 60s;
        o.max_connections = 2;
        o.max_connections_per_peer = 0;
        o.stalled_body_grace = kGrace;
      }));
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx";
  // The bodies come from addresses of their own, the fresh clients from
  // 127.0.0.1: a peer holding much of the cap makes room from its own
  // waiting connections only.
  Raw moving(srv.port(), "127.0.0.2");
  ASSERT_TRUE(moving.Send(post));
  // The moving body sends a byte every tenth of the grace all along.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      moving.Send("x");
      std::this_thread::sleep_for(kGrace / 10);
    }
  });
  // Twice: a body that stands still fills the cap beside it, then makes room
  // for a fresh client once past the grace.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return testing::ServerClosedWhatClientsClosed(srv.port()); }, 10s));
    // The body stands still from some time after it was sent.
    const auto start = Clock::now();
    Raw still(srv.port(), "127.0.0.3");
    ASSERT_TRUE(still.Send(post));
    WaitRead(srv.port(), {&still});
    std::string got;
    EXPECT_TRUE(testing::WaitUntil([&] { return (got = Answer(srv.port())) == "ok"; }, 10s)) << got;
    EXPECT_GE(Clock::now() - start, kGrace - 50ms);
    EXPECT_TRUE(still.WaitClosed(3s));
  }
  stop = true;
  trickle.join();
  EXPECT_FALSE(moving.WaitClosed(200ms)) << "a body that moves is never closed to make room";
  EXPECT_EQ(calls.load(), 0) << "no body came whole";
}

TEST(HttpServerLimitsTest, AtTheCapAPeerHoldingALargeShareMakesRoomFromItsOwnWaitingOnly) {
  constexpr auto kGrace = 300ms;
  LimitServer srv([](ResponseWriter& w, const Request&) { w.Write("ok"); },
                  With([&](ServerOptions& o) {
                    o.read_header_timeout = 30s;
                    o.body_read_timeout = 60s;
                    o.max_connections = 8;  // an eighth of it: one connection
                    o.max_connections_per_peer = 0;
                    o.stalled_body_grace = kGrace;
                  }));
  constexpr const char* kCrowd = "127.0.0.2";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx";
  // One body of another peer stands still longest; six bodies of the crowd
  // and one crowd connection that sent nothing fill the cap beside it.
  Raw other(srv.port(), "127.0.0.3");
  ASSERT_TRUE(other.Send(post));
  WaitRead(srv.port(), {&other});
  std::vector<std::unique_ptr<Raw>> crowd;
  for (int i = 0; i < 6; ++i) {
    crowd.push_back(std::make_unique<Raw>(srv.port(), kCrowd));
    ASSERT_TRUE(crowd.back()->Send(post));
    WaitRead(srv.port(), {crowd.back().get()});
  }
  Raw quiet(srv.port(), kCrowd);
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::AcceptQueueEmpty(srv.port()); }, 10s));
  std::this_thread::sleep_for(2 * kGrace);
  // The crowd's next connection takes the place of its own waiting one...
  Raw next(srv.port(), kCrowd);
  ASSERT_TRUE(next.Send(post));
  WaitRead(srv.port(), {&next});
  EXPECT_TRUE(quiet.WaitClosed(3s)) << "the crowd's waiting connection made room";
  // ...but no body standing still, of the other peer's or its own.
  std::string refused = Answer(srv.port(), kCrowd);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_FALSE(other.WaitClosed(300ms)) << "the other peer's body stays";
  for (auto& c : crowd) EXPECT_FALSE(c->WaitClosed(10ms));
  // A fresh client's place comes from the longest still body of anyone.
  EXPECT_EQ(Answer(srv.port()), "ok");
  EXPECT_TRUE(other.WaitClosed(3s));
}

// A handler that answers /big with a whole reply of 4 MB, /stream with a
// stream that writes until its client is gone (then `stream_ended` is set),
// anything else with "ok".
struct BigReplies {
  std::string big = std::string(size_t{4} << 20, 'x');
  std::atomic<bool> stream_ended{false};
  Handler handler() {
    return [this](ResponseWriter& w, const Request& r) {
      if (r.path == "/big") {
        w.WriteStatic(big);
      } else if (r.path == "/stream") {
        const std::string chunk(size_t{64} << 10, 'y');
        while (w.Write(chunk) && w.Flush()) {
        }
        stream_ended = true;
      } else {
        w.Write("ok");
      }
    };
  }
};

TEST(HttpServerLimitsTest, AReplyItsClientStopsReadingIsAbandonedAtTheSendLimit) {
  constexpr std::chrono::milliseconds kLimit = 1s;
  BigReplies replies;
  LimitServer srv(replies.handler(), With([&](ServerOptions& o) {
                    o.send_timeout = kLimit;
                    o.max_connections = 1;
                    o.stalled_reply_grace = 1h;  // only the send limit frees the place
                  }));
  for (std::string_view path : {"/big", "/stream"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return testing::ServerClosedWhatClientsClosed(srv.port()); }, 10s));
    const auto start = Clock::now();
    Raw unread(srv.port(), nullptr, 4096);
    ASSERT_TRUE(unread.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path)));
    WaitRead(srv.port(), {&unread});
    std::string got;
    EXPECT_TRUE(testing::WaitUntil([&] { return (got = Answer(srv.port())) == "ok"; }, 20 * kLimit))
        << got;
    EXPECT_GE(Clock::now() - start, kLimit - 50ms);
  }
  EXPECT_TRUE(replies.stream_ended.load()) << "the stream's writes fail at the limit";
}

TEST(HttpServerLimitsTest, AtTheCapAReplyThatStandsStillMakesRoomButAStreamNever) {
  // Long enough that the 503 below comes well within it.
  const std::chrono::milliseconds kGrace = testing::ScaledByLoad(2s);
  BigReplies replies;
  LimitServer srv(replies.handler(), With([&](ServerOptions& o) {
                    o.send_timeout = 1h;
                    o.max_connections = 2;
                    o.max_connections_per_peer = 0;
                    o.stalled_reply_grace = kGrace;
                  }));
  // As with bodies, the replies' clients have addresses of their own.
  Raw stream(srv.port(), "127.0.0.2", 4096);
  ASSERT_TRUE(stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto start = Clock::now();
  Raw big(srv.port(), "127.0.0.3", 4096);
  ASSERT_TRUE(big.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  WaitRead(srv.port(), {&stream, &big});
  std::string got;
  EXPECT_TRUE(testing::WaitUntil([&] { return (got = Answer(srv.port())) == "ok"; }, 20s)) << got;
  EXPECT_GE(Clock::now() - start, kGrace - 50ms);
  // The stalled whole reply went; the stream, as still, stays and holds the
  // last place but one: with a reply at work in the other, 503.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return testing::ServerClosedWhatClientsClosed(srv.port()); }, 10s));
  Raw big2(srv.port(), "127.0.0.3", 4096);
  ASSERT_TRUE(big2.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  WaitRead(srv.port(), {&big2});
  std::string refused = Answer(srv.port());
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_FALSE(replies.stream_ended.load());
  // Once past the grace, big2 makes room too; the stream never.
  EXPECT_TRUE(testing::WaitUntil([&] { return (got = Answer(srv.port())) == "ok"; }, 20s)) << got;
  EXPECT_FALSE(replies.stream_ended.load());
}

// This process's resident memory in KiB.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

TEST(HttpServerLimitsTest, LastingBytesGoOutWithoutACopyPerReply) {
  // Lasting bytes and what a handler adds to them, as whole replies and as a
  // stream.
  static const std::string kLasting = "lasting-";
  LimitServer srv(
      [](ResponseWriter& w, const Request& r) {
        if (r.path == "/alone") {
          w.WriteStatic(kLasting);
        } else if (r.path == "/then-more") {
          w.WriteStatic(kLasting);
          w.Write("more");
        } else if (r.path == "/after-text") {
          w.Write("text-");
          w.WriteStatic(kLasting);
        } else if (r.path == "/stream") {
          w.WriteStatic(kLasting);
          w.Flush();
          w.WriteStatic("end");
        }
      },
      ServerOptions{});
  const struct {
    std::string_view path, reply;
  } cases[] = {
      {"/alone", "Content-Length: 8\r\n\r\nlasting-"},
      {"/then-more", "Content-Length: 12\r\n\r\nlasting-more"},
      {"/after-text", "Content-Length: 13\r\n\r\ntext-lasting-"},
      {"/stream", "\r\n\r\n8\r\nlasting-\r\n3\r\nend\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Raw client(srv.port());
    ASSERT_TRUE(client.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", c.path)));
    std::string got = client.ReadUntil(c.reply, 5s);
    EXPECT_NE(got.find(c.reply), std::string::npos) << c.path << ": " << got;
  }

  // Replies of 32 MB that nobody reads hold no copy of them each: with one,
  // the sixteen would hold 512 MB. A connection's thread takes a few MB of
  // its own in a sanitizer build.
  constexpr int kClients = 16;
  constexpr size_t kReplyBytes = size_t{32} << 20;
  const std::string big(kReplyBytes, 'x');
  LimitServer bigger([&big](ResponseWriter& w, const Request&) { w.WriteStatic(big); },
                     ServerOptions{});
  const long before = ResidentKiB();
  std::vector<std::unique_ptr<Raw>> unread;
  for (int i = 0; i < kClients; ++i) {
    unread.push_back(std::make_unique<Raw>(bigger.port(), nullptr, 4096));
    ASSERT_TRUE(unread.back()->Send(kGet));
  }
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (auto& c : unread) {
          auto queued = testing::ServerSendQueue(bigger.port(), testing::LocalPort(c->fd()));
          if (!queued || *queued == 0) return false;
        }
        return true;
      },
      20s));
  const long grown = ResidentKiB() - before;
  EXPECT_LT(grown, static_cast<long>(kClients * kReplyBytes / 2 / 1024)) << "KiB";
}

TEST(HttpServerLimitsTest, AWebSocketSessionWhoseClientStopsReadingEndsAtTheSendLimit) {
  constexpr std::chrono::milliseconds kLimit = 1s;
  WebSocketUpgrader upgrader;
  upgrader.send_timeout = kLimit;
  std::atomic<bool> ended{false};
  std::atomic<int> sent{0};
  LimitServer srv(
      [&](ResponseWriter& w, const Request& r) {
        (void)upgrader.Upgrade(w, r, [&](std::shared_ptr<WebSocket> conn) {
          const std::string text(size_t{64} << 10, 'y');
          while (conn->WriteText(text)) ++sent;
          ended = true;
        });
      },
      ServerOptions{});
  const auto start = Clock::now();
  Raw client(srv.port(), nullptr, 4096);
  ASSERT_TRUE(client.Send(
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 5s).starts_with("HTTP/1.1 101"));
  // The client reads no more; the session's writes fail once one has waited
  // a send limit.
  EXPECT_TRUE(testing::WaitUntil([&] { return ended.load(); }, 30 * kLimit));
  EXPECT_GE(Clock::now() - start, kLimit - 50ms);
  EXPECT_GT(sent.load(), 0);
}

}  // namespace
}  // namespace tarsen::http
