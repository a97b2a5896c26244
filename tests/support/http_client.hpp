// A small blocking HTTP/1.1 client for tests: one keep-alive connection to a
// loopback port, a cookie jar, and raw exchanges for malformed requests.
// Every operation has a time limit so that a hanging server fails the test
// instead of blocking it. Not thread-safe; one client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tarsen::testing {

struct HttpResponse {
  int status = 0;
  http::Headers headers;
  std::string body;
  bool keep_alive = true;

  std::string header(std::string_view name) const { return headers.Get(name); }
};

struct HttpRequestSpec {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::string host = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request on the kept-alive connection (connecting again when the
  // server closed it) and reads the whole reply. Cookies set by replies are
  // kept and sent with later requests.
  Result<HttpResponse> Do(const HttpRequestSpec& spec);
  Result<HttpResponse> Get(const std::string& target) { return Do({"GET", target, "", {}}); }
  Result<HttpResponse> Post(const std::string& target, const std::string& body) {
    return Do({"POST", target, body, {{"Content-Type", "application/json"}}});
  }

  // Starts a request and reads only the reply's header; the body is then read
  // piece by piece with ReadBodySome (for streams).
  Result<HttpResponse> Open(const HttpRequestSpec& spec);
  // The next piece of the body of an opened reply, up to the time limit; ""
  // at its end. Chunk framing is removed.
  Result<std::string> ReadBodySome(std::chrono::milliseconds limit);

  // Closes the connection.
  void Close();

  std::map<std::string, std::string>& cookies() { return cookies_; }
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  struct Conn;

 private:
  Status Connect();

  uint16_t port_;
  std::string host_;
  // Generous: a sign-in hashes a password, which under a sanitizer on a
  // machine running many suites can take tens of seconds. Tests that wait
  // for a request to hang set their own limit.
  std::chrono::milliseconds timeout_{120000};
  std::map<std::string, std::string> cookies_;
  std::unique_ptr<Conn> conn_;
};

// Connects, sends the bytes, and returns what the server sends until it
// closes the connection or the time limit passes.
Result<std::string> RawExchange(uint16_t port, const std::string& bytes,
                                std::chrono::milliseconds limit);

// A port on 127.0.0.1 that was free a moment ago. Another process may take
// it before a child binds it: a server under test should rather bind port 0
// itself and name the port it got.
uint16_t FreeLoopbackPort();

// A port on 127.0.0.1 that refuses connections: bound and never listened on,
// so no other process can take it while the object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tarsen::testing
