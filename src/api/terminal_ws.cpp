#include "api/terminal_ws.hpp"

#include <optional>
#include <string>

#include "platform/strings.hpp"

namespace tarsen::api {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The host part ("host" or "host:port") of an absolute URL as a URL parser
// that follows RFC 3986 leniently reads it; nullopt when the text is not a
// URL. A text without "//" after its scheme has an empty host.
std::optional<std::string> ParseURLHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url;
  size_t colon = rest.find(':');
  size_t delimiter = rest.find_first_of("/?#");
  if (colon != std::string_view::npos &&
      (delimiter == std::string_view::npos || colon < delimiter)) {
    if (colon == 0) return std::nullopt;  // missing protocol scheme
    std::string_view scheme = rest.substr(0, colon);
    bool valid = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    for (char c : scheme) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      valid = valid && ok;
    }
    // A colon in a first path segment that is no scheme is malformed.
    if (!valid) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
  size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  size_t query = rest.find('?');
  if (query != std::string_view::npos) rest = rest.substr(0, query);
  if (!rest.starts_with("//")) {
    // An opaque or relative reference: no host.
    return std::string();
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);

  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;  // missing ']' in host
    name = host.substr(0, close + 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t last_colon = host.rfind(':');
    if (last_colon != std::string_view::npos) {
      name = host.substr(0, last_colon);
      port = host.substr(last_colon + 1);
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;  // invalid port
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%') {
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) return std::nullopt;
      i += 2;
      continue;
    }
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return std::nullopt;  // invalid character in host name
    }
  }
  return std::string(host);
}

}  // namespace

bool originAllowed(std::string_view origin, std::string_view host) {
  origin = TrimASCIISpace(origin);
  if (origin.empty()) return true;
  auto origin_host = ParseURLHost(origin);
  if (!origin_host) return false;
  return EqualFoldASCII(*origin_host, host);
}

const http::WebSocketUpgrader terminalWSUpgrader{
    .check_origin =
        [](const http::Request& r) { return originAllowed(r.Header("Origin"), r.Header("Host")); },
};

}  // namespace tarsen::api
