// The server's limits on real loopback connections, with small values: the
// idle limit between requests, the progress limit for request bodies, the cap
// on open connections, and a handler that throws.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "load_scale.hpp"
#include "platform/http_server.hpp"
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

TEST(HttpServerLimitsTest, BodyThatStopsArrivingIsCutButATrickleIsRead) {
  // The limit is on the wait for the next bytes, not on the whole body: the
  // trickle's steps are a fifth of it and the trickle as a whole lasts twice
  // as long, so only a limit per wait reads it.
  constexpr std::chrono::milliseconds kLimit = 1s;
  constexpr auto kStep = kLimit / 5;
  std::atomic<int> calls{0};
  LimitServer srv(
      [&](ResponseWriter& w, const Request& r) {
        ++calls;
        w.Write("len=" + std::to_string(r.body.size()));
      },
      With([&](ServerOptions& o) {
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

TEST(HttpServerLimitsTest, ConnectionsBeyondTheCapGet503AndRoomComesBack) {
  LimitServer srv([](ResponseWriter& w, const Request&) { w.Write("ok"); },
                  With([](ServerOptions& o) {
                    o.read_header_timeout = 10s;
                    o.max_connections = 3;
                  }));
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(srv.port()));
    ASSERT_TRUE(held.back()->connected());
  }
  // A connection is counted once it is accepted: one that arrives before the
  // three are accepted is served (it hears nothing, having sent nothing) and
  // is closed again, until the cap answers.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::AcceptQueueEmpty(srv.port()); }, 10s));
  std::string got;
  for (auto end = Clock::now() + 20s; Clock::now() < end;) {
    Raw over(srv.port());
    got = over.ReadUntil("", 1s);
    if (!got.empty()) break;
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Frame-Options: DENY"), std::string::npos) << got;

  // The held connections are served, and a closed one makes room.
  ASSERT_TRUE(held[0]->Send(kGet));
  EXPECT_NE(held[0]->ReadUntil("ok", 3s).find("ok"), std::string::npos);
  held.pop_back();
  // The server frees the place once it has seen the close; until then a new
  // connection still gets the 503.
  std::string answer;
  for (auto end = Clock::now() + 10s; Clock::now() < end;) {
    Raw again(srv.port());
    ASSERT_TRUE(again.Send(kGet));
    answer = again.ReadUntil("ok", 3s);
    if (!answer.starts_with("HTTP/1.1 503")) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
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

TEST(HttpServerLimitsTest, AtTheCapTheLongestIdleKeepAliveMakesRoomButWorkInProgressStays) {
  std::promise<void> release;
  auto released = release.get_future().share();
  LimitServer srv(
      [released](ResponseWriter& w, const Request& r) {
        if (r.path == "/slow") released.wait_for(30s);
        w.Write("ok");
      },
      With([](ServerOptions& o) {
        o.read_header_timeout = 30s;
        o.max_connections = 4;
        o.max_connections_per_peer = 0;
      }));
  // Four held: a request in progress, a connection that sent nothing yet, and
  // two idle keep-alive ones, `a` idle longer than `b`.
  Raw slow(srv.port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  Raw quiet(srv.port());
  auto a = IdleAfterOneRequest(srv.port());
  std::this_thread::sleep_for(20ms);
  auto b = IdleAfterOneRequest(srv.port());
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::AcceptQueueEmpty(srv.port()); }, 10s));

  // A newcomer takes the place of the longest idle, `a`.
  auto n1 = IdleAfterOneRequest(srv.port());
  EXPECT_TRUE(a->WaitClosed(3s)) << "the longest idle connection makes room";
  // `b` asks again and so is idle for less time than `n1`, whose place the
  // next newcomer takes.
  ASSERT_TRUE(b->Send(kGet));
  ASSERT_NE(b->ReadUntil("\r\n\r\nok", 3s).find("\r\n\r\nok"), std::string::npos);
  b->Clear();
  auto n2 = IdleAfterOneRequest(srv.port());
  EXPECT_TRUE(n1->WaitClosed(3s));
  ASSERT_TRUE(b->Send(kGet));
  EXPECT_NE(b->ReadUntil("\r\n\r\nok", 3s).find("\r\n\r\nok"), std::string::npos);
  b->Clear();

  // With every place taken by work in progress or a connection within its
  // header limit, nothing is closed and the newcomer gets 503.
  ASSERT_TRUE(b->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(n2->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return testing::ServerHasRead(srv.port(), testing::LocalPort(b->fd())) &&
               testing::ServerHasRead(srv.port(), testing::LocalPort(n2->fd()));
      },
      10s));
  std::string refused = Answer(srv.port());
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  release.set_value();
  for (Raw* c : {&slow, b.get(), n2.get()}) {
    EXPECT_NE(c->ReadUntil("\r\n\r\nok", 5s).find("\r\n\r\nok"), std::string::npos);
  }
  ASSERT_TRUE(quiet.Send(kGet));
  EXPECT_NE(quiet.ReadUntil("\r\n\r\nok", 5s).find("\r\n\r\nok"), std::string::npos);
}

TEST(HttpServerLimitsTest, OnePeerAtItsCapIsRefusedAloneAndItsOwnIdleMakeRoom) {
  LimitServer srv([](ResponseWriter& w, const Request&) { w.Write("ok"); },
                  With([](ServerOptions& o) {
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
  // Then it holds two that are not idle and is refused; others are not. The
  // newcomers above have closed, which the server must have seen first.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return testing::ServerClosedWhatClientsClosed(srv.port()); }, 10s));
  Raw quiet2(srv.port(), kGreedy);
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::AcceptQueueEmpty(srv.port()); }, 10s));
  std::string refused = Answer(srv.port(), kGreedy);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_EQ(Answer(srv.port(), "127.0.0.3"), "ok");
  EXPECT_EQ(Answer(srv.port()), "ok");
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

}  // namespace
}  // namespace tarsen::http
