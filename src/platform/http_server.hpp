// The HTTP/1.1 server: one thread per connection, keep-alive, a limit for
// reading request headers and no other time limit (event streams and
// terminals stay open as long as their clients want), request bodies bounded
// in size, and a graceful shutdown.
//
// Platform code only: this header brings in Beast and Asio. Handlers see the
// Beast-free interface of platform/http.hpp.
//
// Threads: Listen, then Serve on one thread (it returns when the server
// stops); Shutdown from any other thread. Every handler runs on its
// connection's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tarsen::http {

inline constexpr std::chrono::milliseconds kReadHeaderTimeout{5000};
inline constexpr size_t kMaxRequestBodyBytes = size_t{16} << 20;
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
// The text of the result of Serve after Shutdown (ErrorKind::closed).
inline constexpr std::string_view kServerClosed = "http: Server closed";

// What ResponseWriter::TakeOver hands to its callback. Everything lives on
// the connection's thread and stays valid until the callback returns; the
// callback may move the stream and the request out (for instance into a
// boost::beast::websocket::stream and its accept). `io` owns the stream's
// executor; it is not running, so the callback may run it for asynchronous
// work or use the stream synchronously. `buffer` holds bytes the server read
// past the request (normally none). `reply_headers` are the headers the
// handler chain set before taking over (the security headers): a refusal
// written by the callback should carry them; a switching reply does not.
struct TakenConnection {
  boost::asio::io_context& io;
  boost::beast::tcp_stream& stream;
  boost::beast::http::request<boost::beast::http::string_body>& request;
  boost::beast::flat_buffer& buffer;
  const Headers& reply_headers;
};

struct ServerOptions {
  std::string addr;  // "host:port"; an empty host listens on every interface
  Handler handler;
  std::chrono::milliseconds read_header_timeout = kReadHeaderTimeout;
  size_t max_body_bytes = kMaxRequestBodyBytes;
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
  // as their request is answered) and waits for the requests in progress.
  // Fails with "context deadline exceeded" (ErrorKind::deadline) when some are
  // still running at the deadline; they are left running. Connections taken
  // over by a handler are not waited for.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarsen::http
