/*
 * Answers questions about a server's TCP connections from the kernel's socket tables, without the
 * server's help. Each query scans the tables afresh for the first entry with a given state and
 * ports, then judges by its presence or its queue sizes. The result is a snapshot, so a test
 * waiting for a state has to ask repeatedly.
 */
#include "sockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tarsen::testing {
namespace {

constexpr std::string_view kListenState = "0A";
constexpr std::string_view kEstablishedState = "01";
constexpr std::string_view kCloseWaitState = "08";

struct Entry {
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  std::string state;
  unsigned long tx_queue = 0;
  unsigned long rx_queue = 0;
};

// The port is hexadecimal: "0100007F:1F90" gives 8080. Without a colon the result is 0.
uint16_t PortOf(const std::string& address) {
  size_t colon = address.rfind(':');
  return colon == std::string::npos
             ? 0
             : static_cast<uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
}

// The first entry of either table that matches.
template <typename Match>
std::optional<Entry> Find(Match match) {
  // A socket opened for IPv6 is listed in the second table even when it serves IPv4 clients.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      Entry e{PortOf(local), PortOf(remote), state, 0, 0};
      // The field holds send and receive queue in hexadecimal: "00000000:0000001A" means 26 bytes
      // waiting to be read.
      if (size_t colon = queues.find(':'); colon != std::string::npos) {
        e.tx_queue = std::stoul(queues.substr(0, colon), nullptr, 16);
        e.rx_queue = std::stoul(queues.substr(colon + 1), nullptr, 16);
      }
      if (match(e)) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

bool AcceptQueueEmpty(uint16_t port) {
  // A listener's receive queue counts the connections not yet accepted.
  auto e = Find([&](const Entry& e) { return e.state == kListenState && e.local_port == port; });
  // A port without a listener gives false, not an empty queue.
  return e && e->rx_queue == 0;
}

bool ServerHasRead(uint16_t server_port, uint16_t client_port) {
  auto e = Find([&](const Entry& e) {
    // On loopback both ends of a connection are listed. Taking the server's port as the local one
    // picks the server's end.
    return e.state == kEstablishedState && e.local_port == server_port &&
           e.remote_port == client_port;
  });
  return e && e->rx_queue == 0;
}

bool ServerClosedWhatClientsClosed(uint16_t server_port) {
  // In this state the peer has closed and the local end has not.
  return !Find(
      [&](const Entry& e) { return e.state == kCloseWaitState && e.local_port == server_port; });
}

std::optional<size_t> ServerSendQueue(uint16_t server_port, uint16_t client_port) {
  auto e = Find([&](const Entry& e) {
    return e.state == kEstablishedState && e.local_port == server_port &&
           e.remote_port == client_port;
  });
  if (!e) return std::nullopt;
  // Counts bytes the client's side has not yet acknowledged.
  return e->tx_queue;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

}  // namespace tarsen::testing
