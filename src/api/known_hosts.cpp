/*
 * Decides whether a request's Host header names this daemon, by reducing the header and the
 * configured names to the same form and comparing strings. The constructor prepares the list once
 * from the listen address and the allowed entries; admits then puts each header through the same
 * parsing and address normalisation. The machine's interfaces are consulted last, when the cheaper
 * checks have found nothing.
 */
#include "api/known_hosts.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <utility>

#include "api/replies.hpp"
#include "platform/strings.hpp"

namespace tarsen::api {

namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> addressOf(std::string_view host) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool isLoopback(const ip::address& a) { return a.is_loopback(); }

// The name as the list keeps it: an address in its canonical form.
std::string canonical(std::string host) {
  if (std::optional<ip::address> a = addressOf(host)) return a->to_string();
  return host;
}

bool everyInterface(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// Whether an address is one of this machine's interfaces.
bool interfaceAddress(const ip::address& want) {
  ifaddrs* list = nullptr;
  // A failed lookup counts as no match, so admits refuses the host.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // The loop ends through `found` instead of returning, so that freeifaddrs below is reached.
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // sin_addr is in network byte order, the order bytes_type uses, so the bytes are copied
      // without swapping.
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      found = want == ip::address(ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      // A link-local address compares without its zone.
      found = want.is_v6() && want.to_v6().to_bytes() == b;
    }
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::optional<std::string> hostOfHeader(std::string_view value) {
  std::string_view v = TrimSpacesAndTabs(value);
  std::string_view host, port;
  if (v.starts_with('[')) {
    size_t close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = v.substr(1, close - 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    // Brackets are for IPv6 only: "[localhost]:80" is malformed.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    size_t colon = v.find(':');
    if (colon != std::string_view::npos) {
      if (v.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
      port = v.substr(colon + 1);
      host = v.substr(0, colon);
    } else {
      host = v;
    }
  }
  // An empty port passes, so "name:" gives "name".
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::string out = ToLowerASCII(host);
  if (out.ends_with('.')) out.pop_back();
  return out;
}

KnownHosts::KnownHosts(std::string_view listen_addr, const std::vector<std::string>& allowed) {
  // The host of "host:port" or "[v6]:port".
  std::string_view listen_host = listen_addr;
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:8080" gives "[::1]", and the
  // brackets come off next.
  if (size_t colon = listen_addr.rfind(':'); colon != std::string_view::npos) {
    listen_host = listen_addr.substr(0, colon);
  }
  if (listen_host.starts_with('[') && listen_host.ends_with(']')) {
    listen_host = listen_host.substr(1, listen_host.size() - 2);
  }
  every_interface_ = everyInterface(listen_host) && allowed.empty();
  if (!everyInterface(listen_host)) names_.push_back(canonical(ToLowerASCII(listen_host)));
  names_.emplace_back("localhost");
  for (const std::string& entry : allowed) {
    std::optional<std::string> host = hostOfHeader(entry);
    // A bare IPv6 address is a fine entry, though not a fine Host.
    std::string name = host ? *host : ToLowerASCII(TrimSpacesAndTabs(entry));
    if (!name.empty()) names_.push_back(canonical(std::move(name)));
  }
}

bool KnownHosts::admits(std::string_view host_header) const {
  if (TrimSpacesAndTabs(host_header).empty()) return true;
  std::optional<std::string> host = hostOfHeader(host_header);
  // A value such as ":8080" is not blank but has an empty host, so it is refused, unlike a missing
  // header.
  if (!host || host->empty()) return false;
  std::optional<ip::address> address = addressOf(*host);
  if (address && isLoopback(*address)) return true;
  const std::string name = address ? address->to_string() : *host;
  for (const std::string& known : names_) {
    if (known == name) return true;
  }
  // A DNS name stops at the null address, so the system is queried only for unlisted addresses.
  return address && every_interface_ && interfaceAddress(*address);
}

http::Handler knownHostsOnly(KnownHosts hosts, http::Handler next) {
  // The returned handler owns both the list and the next handler, so neither has to outlive this
  // call elsewhere.
  return [hosts = std::move(hosts), next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (!hosts.admits(r.Header("Host"))) return writeErrorText(w, 421, "host not allowed");
    next(w, r);
  };
}

}  // namespace tarsen::api
