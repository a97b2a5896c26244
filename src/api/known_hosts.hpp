// The host names and addresses the daemon answers for, and the wrapper that
// refuses every request whose Host header names another, before any handler
// runs. A page served under a foreign name that resolves to the daemon's
// address (DNS rebinding) sends its requests with that name as their Host,
// and its Origin matches it, so only the Host itself tells them apart.
//
// The daemon answers for its listen address, "localhost", every loopback
// address and the operator's list (allowed_hosts); listening on every
// interface without such a list, also for every address of the machine's
// own interfaces (read when a request names an address that is none of the
// others). Names compare without case, a trailing dot and the port. A
// request without Host (or with an empty one: HTTP/1.0 tools) is admitted.
//
// Threads: immutable once built; admits is safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace tarsen::api {

// The host part of a Host header value ("Name:8080", "[::1]:80"): lower case,
// without brackets, port and trailing dot; nullopt when it is malformed (a
// port that is not a number, an unclosed bracket, a bare IPv6 address).
std::optional<std::string> hostOfHeader(std::string_view value);

class KnownHosts {
 public:
  // `listen_addr` as the server is given it ("host:port"; an empty,
  // "0.0.0.0" or "::" host listens on every interface).
  KnownHosts(std::string_view listen_addr, const std::vector<std::string>& allowed);

  bool admits(std::string_view host_header) const;

 private:
  std::vector<std::string> names_;  // as hostOfHeader gives them, addresses in canonical form
  bool every_interface_ = false;
};

// Refuses a request whose Host the list does not admit with 421
// {"error":"host not allowed"}; else calls next.
http::Handler knownHostsOnly(KnownHosts hosts, http::Handler next);

}  // namespace tarsen::api
