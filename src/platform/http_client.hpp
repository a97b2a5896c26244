// The daemon's one outgoing HTTP client (registry catalogs, model endpoint
// tests) and the URL parser its callers check addresses with. One request is
// one exchange: redirects are followed here, by one rule, under one deadline
// for the whole exchange, and credentials never leave the first URL's origin.
//
// Threads: a Client belongs to one thread at a time (it keeps its connection
// alive between the requests of one job); any number of Clients may run at
// once on different threads. ParseURL and ResolveURL are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarsen::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Redirects one exchange follows before it gives up.
inline constexpr int kClientMaxRedirects = 10;
inline constexpr std::string_view kClientUserAgent = "tarsen-clusterd";

// An absolute URL as libcurl reads it; the port is filled in from the scheme
// when the URL names none.
struct URLParts {
  std::string url;  // normalised
  std::string scheme, host, port;
  std::string user, password;
  bool has_user_info() const { return !user.empty() || !password.empty(); }
};

// Any scheme; text holding a NUL is refused (it would be read only up to it).
// Error: "parse <%q url>: malformed URL".
Result<URLParts> ParseURL(std::string_view url);

// `ref` resolved against the absolute `base` (an empty ref gives base).
// Errors: the ParseURL error of either; "unsupported protocol scheme <%q>"
// for a result that is not http or https.
Result<URLParts> ResolveURL(std::string_view base, std::string_view ref);

// "scheme://host:port" in lower case, or "" when the URL does not parse.
std::string OriginOf(std::string_view url);

// Whether `name` is an HTTP token (a header name may be nothing else).
bool IsHeaderToken(std::string_view name);
// Whether a header value holds CR, LF or NUL, which would end or split it.
bool BreaksHeader(std::string_view value);

// Credentials sent as "Authorization" to the first URL's origin only.
struct ClientAuth {
  enum class Kind { none, basic, bearer };
  Kind kind = Kind::none;
  std::string username, password;  // basic
  std::string token;               // bearer
};

struct ClientRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // absolute http or https
  std::string body;            // sent with POST
  HeaderList headers;          // to every URL of the exchange
  // To the first URL's scheme, host and port only; each replaces a header of
  // the same name (case-insensitive) from `headers` or `auth`. A value may be
  // empty: the header is then sent without one.
  HeaderList origin_headers;
  ClientAuth auth;
  // No certificate check and no proxy; otherwise certificates are verified
  // and proxies come from the environment.
  bool tls_skip_verify = false;
  std::chrono::milliseconds deadline{30000};  // the whole exchange
  size_t body_limit = size_t{1} << 20;        // kept of a 2xx body
  size_t failed_body_limit = 1024;            // kept of any other body
  std::stop_token stop;                       // ends the exchange soon after
};

struct ClientReply {
  int status = 0;
  std::string reason;     // as the server wrote it, controls removed; may be ""
  std::string url;        // the URL that gave this reply
  HeaderList headers;     // of this reply, in order, names as sent
  std::string body;       // up to the request's limit
  bool body_cut = false;  // the body went past the limit; the rest was not read
  // The transfer broke after the reply's headers arrived (the body may be
  // partial); "" when it did not.
  std::string read_error;

  // Values of every header of that name (case-insensitive), in order.
  std::vector<std::string> Values(std::string_view name) const;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. 301, 302, 303, 307 and 308 with a Location are followed
  // (307 and 308 repeat the method and body, the others turn into a GET,
  // which sends no Content-Type); every other status is the reply. Errors
  // read "<Get|Post> <%q url>: <cause>", the method being the request's and
  // the URL the one in flight: the transport's text, "canceled", "request
  // time limit exceeded", "stopped after 10 redirects", a redirect target
  // ResolveURL refuses or one carrying user info. A header value holding CR,
  // LF or NUL, or a header name that is not an HTTP token, is refused before
  // anything is sent (kind invalid).
  Result<ClientReply> Do(const ClientRequest& request);

 private:
  struct Handle;
  std::unique_ptr<Handle> h_;
};

}  // namespace tarsen::http
