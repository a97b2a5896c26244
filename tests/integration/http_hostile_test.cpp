// Hostile requests against the real daemon over raw sockets: oversized
// fields and targets, every Transfer-Encoding shape, broken framing. Each is
// refused with the security headers, and the same daemon keeps serving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon.hpp"
#include "http_client.hpp"
#include "load_scale.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;

// Generous waits, not limits under test: on a busy machine a sanitizer build
// takes many seconds to hash a password or to check for leaks at exit.
constexpr auto kWait = 120s;
// A limit under test: each hostile request is answered and its connection
// closed within this (scaled by the load), where a quiet machine takes
// milliseconds. A case that is not refused fails at its own limit instead of
// holding the whole test for the generous wait.
constexpr auto kCaseLimit = 5s;
using testing::Daemon;
using testing::HttpClient;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct HostileCase {
  std::string name;
  std::string bytes;
  int status;
};

std::vector<HostileCase> HostileCases() {
  const std::string big(65534, 'a');
  const std::string huge(70000, 'a');
  std::string block = "GET /api/setup/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; block.size() <= (size_t{1} << 20); ++i) {
    block += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  block += "\r\n";
  // A request whose body, read as no body, would run as a second request.
  auto smuggle = [](const std::string& coding) {
    return "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding +
           "\r\nContent-Type: application/json\r\n\r\n"
           "GET /api/setup/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  auto chunked = [](const std::string& chunks) {
    return "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
           "chunked\r\n\r\n" +
           chunks;
  };
  return {
      {"value of 65534 bytes", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + big + "\r\n\r\n",
       431},
      {"name of 65534 bytes", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big + ": 1\r\n\r\n", 431},
      {"cookie of 70000 bytes",
       "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: a=" + huge + "\r\n\r\n", 431},
      {"trailer field of 70000 bytes", chunked("0\r\nX-T: " + huge + "\r\n\r\n"), 431},
      {"header block over 1 MiB", block, 431},
      {"redirect target of 70000 bytes",
       "GET /api/components?" + huge + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       414},
      {"chunked, identity", smuggle("chunked, identity"), 400},
      {"identity", smuggle("identity"), 400},
      {"gzip", smuggle("gzip"), 400},
      {"xchunked", smuggle("xchunked"), 400},
      {"gzip, chunked", smuggle("gzip, chunked"), 400},
      {"chunked twice",
       "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"Content-Length with Transfer-Encoding",
       "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"differing Content-Length",
       "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: "
       "3\r\n"
       "\r\n{}",
       400},
      {"HTTP/9.9", "GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"chunk size not hex", chunked("zz\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk extension without a name", chunked("5;=\r\nhello\r\n0\r\n\r\n"), 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header\r\n\r\n", 400},
  };
}

TEST(HttpHostileTest, EveryCaseIsRefusedWithSecurityHeadersAndTheDaemonKeepsServing) {
  auto d = Daemon::Start();
  ASSERT_TRUE(d) << d.error().text();
  Daemon& daemon = **d;
  for (const auto& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const auto limit = testing::ScaledByLoad(kCaseLimit);
    const auto sent_at = std::chrono::steady_clock::now();
    auto raw = testing::RawExchange(daemon.port(), c.bytes, limit);
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, limit)
        << "not answered and closed within " << limit.count() << " ms: " << *raw;
    const std::string head = raw->substr(0, raw->find("\r\n\r\n"));
    EXPECT_TRUE(raw->starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << head;
    EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Frame-Options: DENY"), std::string::npos) << head;
    EXPECT_EQ(Count(*raw, "HTTP/1.1 "), 1u) << "a second reply: " << *raw;

    ASSERT_TRUE(daemon.Running()) << daemon.Stderr();
    HttpClient probe(daemon.port());
    auto status = probe.Get("/api/setup/status");
    ASSERT_TRUE(status) << status.error().text() << "\n" << daemon.Stderr();
    EXPECT_EQ(status->status, 200);
  }
  auto st = daemon.Stop(SIGTERM, kWait);
  EXPECT_TRUE(st && *st == 0) << daemon.Stderr();
}

// The one accepted Transfer-Encoding still carries its body, in any case.
TEST(HttpHostileTest, SingleChunkedBodyIsRead) {
  auto d = Daemon::Start();
  ASSERT_TRUE(d) << d.error().text();
  const std::string body = R"({"username":"nobody","password":"wrongpass1"})";
  char size[16];
  snprintf(size, sizeof size, "%zx", body.size());
  auto raw = testing::RawExchange(
      (*d)->port(),
      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: Chunked \r\n"
      "Content-Type: application/json\r\nConnection: close\r\n\r\n" +
          std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n",
      kWait);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_TRUE(raw->starts_with("HTTP/1.1 401 ")) << *raw;
  EXPECT_NE(raw->find("invalid username or password"), std::string::npos) << *raw;
}

}  // namespace
}  // namespace tarsen
