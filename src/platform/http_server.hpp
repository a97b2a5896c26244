// The HTTP/1.1 server: one thread per connection, keep-alive, a limit for
// reading request headers, an idle limit between requests, a progress limit
// for request bodies, and a cap on open connections. A handler that runs (an
// event stream, a terminal) has no time limit: it stays open as long as its
// client wants. Request bodies are bounded in size; shutdown is graceful.
//
// Replies the server writes itself (a refused framing, oversized header
// fields, the connection cap) carry "X-Content-Type-Options: nosniff" and
// "X-Frame-Options: DENY" and close the connection.
//
// Threads: Listen, then Serve on one thread (it returns when the server
// stops); Shutdown from any other thread. Every handler runs on its
// connection's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tarsen::http {

inline constexpr std::chrono::milliseconds kReadHeaderTimeout{5000};
// How long a keep-alive connection may sit between requests.
inline constexpr std::chrono::milliseconds kIdleTimeout{120000};
// How long reading a request body may go without a byte arriving.
inline constexpr std::chrono::milliseconds kBodyReadTimeout{60000};
// Open connections at most; lowered at Listen to what the descriptor limit
// leaves room for. Beyond it a new connection gets 503 and is closed.
inline constexpr size_t kMaxConnections = 1000;
inline constexpr size_t kMaxRequestBodyBytes = size_t{16} << 20;
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// The text of the result of Serve after Shutdown (ErrorKind::closed).
inline constexpr std::string_view kServerClosed = "http: Server closed";

struct ServerOptions {
  std::string addr;  // "host:port"; an empty host listens on every interface
  Handler handler;
  std::chrono::milliseconds read_header_timeout = kReadHeaderTimeout;
  size_t max_body_bytes = kMaxRequestBodyBytes;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds body_read_timeout = kBodyReadTimeout;
  size_t max_connections = kMaxConnections;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Errors read like "listen tcp 127.0.0.1:8080: bind:
  // address already in use".
  Status Listen();
  // Accepts and serves until Shutdown; then fails with kServerClosed
  // (ErrorKind::closed). Listens first when Listen was not called.
  Status Serve();
  // The bound port, once listening; 0 before.
  uint16_t Port() const;

  // Stops accepting, closes idle connections (also keep-alive ones as soon
  // as their request is answered), waits for the requests in progress and
  // then for the threads of the closed connections to let them go.
  // Fails with "context deadline exceeded" (ErrorKind::deadline) when some are
  // still running at the deadline; they are left running. Connections taken
  // over by a handler are not waited for.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarsen::http
