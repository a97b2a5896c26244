// What the kernel shows of a loopback server's sockets (/proc/net/tcp and
// tcp6), for tests that must wait until the server has taken a connection or
// read what was sent, rather than sleeping and hoping it has.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

namespace tarsen::testing {

// Whether the listener on `port` has no connection waiting to be accepted.
bool AcceptQueueEmpty(uint16_t port);

// Whether the server on `server_port` has read everything the client on
// `client_port` sent (the server's end of the connection holds no unread
// bytes). False while a connection that was sent bytes waits to be accepted.
bool ServerHasRead(uint16_t server_port, uint16_t client_port);

// Whether the server on `server_port` has closed its end of every connection
// whose client has closed (none of its sockets waits in CLOSE_WAIT).
bool ServerClosedWhatClientsClosed(uint16_t server_port);

// The bytes the server on `server_port` has handed to the kernel for the
// client on `client_port` and the client has not yet taken; nullopt when
// there is no such connection.
std::optional<size_t> ServerSendQueue(uint16_t server_port, uint16_t client_port);

// The local port a socket is bound to; 0 when unknown.
uint16_t LocalPort(int fd);

// Polls `done` until it holds or the limit passes; its last answer.
template <typename Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (done()) return true;
  }
  return done();
}

}  // namespace tarsen::testing
