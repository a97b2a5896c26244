// Server-side WebSocket connections: the upgrade of an HTTP request (with the
// handshake checks and an origin rule) and a small blocking interface to the
// upgraded connection. No Beast or Asio here; they stay in the .cpp.
//
// Threads: one thread at a time may Read; any number of threads may
// WriteText, and their messages go out one at a time, each whole, in the order
// the calls were made. Close may be called from any thread, any number of
// times. Control frames are handled inside: a ping from the peer is answered
// with a pong while a Read is waiting, and a close frame from the peer ends
// the connection (Read then fails).
//
// Each upgraded connection runs one I/O thread of its own, which carries out
// every operation on it; the thread is joined when the last holder lets the
// connection go. The request's thread runs the session; the server's end
// closes the connection under it, so that the session ends and its thread
// can be joined.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tarsen::http {

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // Blocks until the next data message (text or binary) arrives and returns
  // its payload. Fails when the connection is closed (by either side) or
  // broken.
  virtual Result<std::string> Read() = 0;

  // Sends one text message (which must be valid UTF-8) and blocks until it
  // was handed to the network. Fails once the connection is closing, closed
  // or broken.
  virtual Status WriteText(std::string_view text) = 0;

  // Closes the connection: messages already being written go out first, then
  // a close frame (normal closure), then the TCP connection is shut; a peer
  // that has not taken those messages and answered the close frame within a
  // second is cut off. A waiting Read fails. Does not wait for any of this.
  virtual void Close() = 0;
};

// Called on the request's thread with the upgraded connection. The connection
// is closed when the function returns, or earlier when the server ends; the
// object itself stays valid for as long as anyone holds it (threads that the
// function started may still hold it and will see their writes fail). The
// function ends every thread it started before it returns.
using WebSocketSession = std::function<void(std::shared_ptr<WebSocket>)>;

// Upgrades requests to WebSocket connections with default buffer sizes, no
// subprotocols, no compression and no time limit for the handshake.
struct WebSocketUpgrader {
  // Decides whether a request's origin is admitted; empty admits every
  // request.
  std::function<bool(const Request&)> check_origin;
  // How long a message may wait for its client to take a byte before the
  // session's connection is closed (its reads and writes then fail).
  std::chrono::milliseconds send_timeout = kSendTimeout;

  // Checks the handshake and the origin and, when both pass, takes the
  // connection over, answers 101 Switching Protocols and runs `session` on
  // this thread. A refusal is answered through `w` (so it carries the
  // headers set on it, the security headers among them) with the status text
  // as a plain-text body and "Sec-WebSocket-Version: 13": 405 for a method
  // other than GET, 403 for a refused origin, 400 for a request that is not
  // a WebSocket handshake; the returned error explains it. After a refusal
  // the caller writes nothing more.
  Status Upgrade(ResponseWriter& w, const Request& r, const WebSocketSession& session) const;
};

}  // namespace tarsen::http
