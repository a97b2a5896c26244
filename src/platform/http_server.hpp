// The HTTP/1.1 server: one thread per connection, keep-alive, a limit for
// reading request headers, an idle limit between requests, a progress limit
// and a whole deadline for request bodies, a send limit for replies, and
// caps on open connections in all and per peer address. A handler that runs
// (an event stream, a terminal) has no time limit of its own: it stays open
// as long as its client keeps reading. Request bodies are bounded in size;
// shutdown is graceful.
//
// At a cap (of that peer, at the peer's cap) one connection that makes no
// progress is closed to admit the new one, so that a crowd of clients that
// send nothing, or send and read nothing, never locks the others out. First
// the connection that has waited longest for its first or next request
// header (nothing of it sent yet, or part of it: a keep-alive connection
// idle between requests waits the same way); with none, the one whose
// request body or whose reply has stood still the longest, once past a short
// grace (kStalledBodyGrace, kStalledReplyGrace). A peer that already holds
// an eighth of the cap or more makes room only from its own connections
// waiting for a header. A
// handler at work, an event stream and a terminal are never closed to make
// room. With nothing to close, the new one gets 503.
//
// Replies the server writes itself (a refused framing, oversized header
// fields, a body past its deadline, the connection cap) carry
// "X-Content-Type-Options: nosniff" and "X-Frame-Options: DENY" and close
// the connection.
//
// Threads: Listen, then Serve on one thread (it returns when the server
// stops); Shutdown from any other thread. Every handler runs on its
// connection's thread. The server owns those threads: each is joined on
// Serve's thread once its connection has ended, and the destructor joins
// the rest.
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
// How long a request body may take as a whole, from the end of its header:
// a megabyte over a 64 kbit/s link still arrives in time, while the
// console's bodies are a few kilobytes. Past it the request gets 408 and
// its connection closes.
inline constexpr std::chrono::milliseconds kBodyTimeout{120000};
// At a cap, how long a request body or a reply must have stood still before
// its connection may be closed to make room.
inline constexpr std::chrono::milliseconds kStalledBodyGrace{5000};
inline constexpr std::chrono::milliseconds kStalledReplyGrace{10000};
// Open connections at most; lowered at Listen to what the descriptor limit
// leaves room for.
inline constexpr size_t kMaxConnections = 1000;
// Open connections of one peer address at most, so that one client cannot
// fill the server: half of it, room for a load test's few hundred clients.
inline constexpr size_t kMaxConnectionsPerPeer = 512;
// The kernel send buffer of every connection (the kernel doubles it for its
// bookkeeping): what a reply that its client does not read holds of the
// machine's socket memory.
inline constexpr size_t kConnectionSendBufferBytes = size_t{128} << 10;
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
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds send_timeout = kSendTimeout;
  std::chrono::milliseconds stalled_body_grace = kStalledBodyGrace;
  std::chrono::milliseconds stalled_reply_grace = kStalledReplyGrace;
  size_t max_connections = kMaxConnections;
  size_t max_connections_per_peer = kMaxConnectionsPerPeer;  // 0: no bound
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Ends every connection still open and joins its thread: a socket still
  // the server's is shut (a handler sees its reads and writes fail and its
  // client gone), a taken-over connection gets its stop. Destroy only once
  // Serve has returned, or was never called.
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
  // over by a handler are not waited for (the destructor ends them).
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarsen::http
