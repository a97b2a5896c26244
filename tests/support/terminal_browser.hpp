// The browser's side of a terminal session: a WebSocket to the daemon on the
// loopback, signed in by the session cookie, that types input and collects
// output frames. Every operation is bounded (a minute each), so a daemon
// that stops answering fails the test instead of hanging it.
//
//   TerminalBrowser b(port, "/api/.../terminal/ws", "tarsen_clusterd_session=...");
//   ASSERT_TRUE(b.connected());
//   b.Type("echo done-$((3+4))\n");
//   std::string out = b.ReadOutputUntil("done-7");
//
// Not thread-safe; one owner.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarsen::testing {

class TerminalBrowser {
 public:
  TerminalBrowser(uint16_t port, const std::string& target, const std::string& cookie);
  // The upgrade went through.
  bool connected() const { return !ec_; }
  // The output until it holds `needle`, or all of it when the session ends
  // or a read runs out of time first.
  std::string ReadOutputUntil(std::string_view needle);
  void Type(const std::string& text);
  void Close();
  // Drops the connection without a close frame, as a browser that is gone.
  void Abort();

 private:
  template <class Start>
  boost::beast::error_code Run(Start start);

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
  boost::beast::websocket::response_type response_;
  boost::beast::error_code ec_;
};

}  // namespace tarsen::testing
