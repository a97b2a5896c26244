// The request/reply interface that HTTP handlers see. No Beast or Asio here, so
// handler files compile fast; the server behind it lives in http_server.hpp.
//
// Threads: a Request and its ResponseWriter belong to the connection's thread
// and are used by the handler on that thread only. The exceptions are
// ResponseWriter::ClientGoneToken() and ClientGone(), which any thread may
// observe while the handler runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tarsen::http {

// Header fields in arrival order. Names compare without regard to ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the field, or "" when it is absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// A Set-Cookie value. max_age: 0 writes no Max-Age, a negative value writes
// "Max-Age=0" (delete now), a positive one writes itself.
struct Cookie {
  enum class SameSite { unset, lax, strict, none };
  std::string name;
  std::string value;
  std::string path;
  int max_age = 0;
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::unset;
};

// The Set-Cookie header value of a cookie; "" when the name is not a valid token.
std::string FormatSetCookie(const Cookie& c);

// Percent-decoding of one path segment ('+' stays '+') and of a query
// component ('+' is a blank). Errors read `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a path for a Location header or a link (keeps '/').
std::string PathEscape(std::string_view s);

struct Request {
  std::string method;     // exact text as sent, e.g. "GET"
  std::string target;     // the request target as sent: path and query
  std::string path;       // the path part of the target, percent-escapes kept
  std::string raw_query;  // the text after '?', without it; "" when none
  Headers headers;
  std::string body;  // the whole body, at most the server's body limit
  // Set when the body could not be read whole ("http: request body too
  // large"); body is then empty and the connection closes after the reply.
  std::optional<std::string> body_error;
  std::string remote_addr;  // "ip:port" of the peer
  int version = 11;         // 10 or 11

  // The first value of a header, or "".
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The value of the first cookie with that name in the Cookie headers.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// What a handler gets when it takes over the connection; defined with the
// Beast types in platform/http_internal.hpp, for platform code only.
struct TakenConnection;
using TakeOverFn = std::function<void(TakenConnection&)>;

// How long a reply (an event stream's, a terminal's messages too) may wait
// for its client to take a byte before it is abandoned and its connection
// closed.
inline constexpr std::chrono::milliseconds kSendTimeout{60000};

// The reply of one request. The status and headers are committed by
// WriteHeader (or the first Write); the body is buffered and sent with a
// Content-Length when the handler returns, unless Flush turned the reply into
// a chunked stream first. On a stream each Write stays a chunk of its own,
// but writes gather and go out together at the next Flush (or sooner, once a
// bounded amount has gathered): a handler with several pieces ready writes
// them all, then flushes once.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply's header fields; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (WriteHeader(200) first when no status was set).
  // Returns false once the client is gone; the data is then dropped.
  virtual bool Write(std::string_view data) = 0;
  // Write for a body the caller is done with: a reply that is buffered
  // whole takes the text over instead of copying it.
  virtual bool WriteOwned(std::string data) { return Write(data); }
  // Write for bytes that stay valid as long as the program (the console's
  // embedded files): a reply that is buffered whole sends them from where
  // they lie instead of copying them.
  virtual bool WriteStatic(std::string_view data) { return Write(data); }
  // Write for bytes that are shared and never change again: a reply that is
  // buffered whole holds on to them and sends them from where they lie, and
  // a writer that meets the same bytes again may know them by their address.
  virtual bool WriteShared(std::shared_ptr<const std::string> data) {
    return data == nullptr || Write(*data);
  }
  // Sends what is buffered or gathered now and keeps the reply open as a
  // stream. Returns false when the client is gone.
  virtual bool Flush() = 0;
  // Gives up on a reply that cannot be completed: nothing more is sent and
  // the connection closes without the end of the body, so the client sees
  // the reply broken instead of taking what was sent for all of it. Writers
  // without a connection ignore it.
  virtual void Abort() {}
  // Requested once the peer has closed the connection or a write failed.
  // Streaming handlers wait on it (std::stop_callback,
  // std::condition_variable_any::wait with the token). Watching starts with
  // the first call, on a thread of the connection's own that is joined when
  // the handler returns.
  virtual std::stop_token ClientGoneToken() = 0;
  bool ClientGone() { return ClientGoneToken().stop_requested(); }
  // Hands the raw connection and the parsed request to fn, on this thread,
  // before anything was written. The reply headers set so far (the security
  // headers) are not sent; fn writes whatever it wants on the stream. When fn
  // returns, the connection is finished; a taken-over connection is not
  // waited for by a graceful shutdown. Fails when the reply had started or
  // the server cannot hand the connection over.
  virtual Status TakeOver(const TakeOverFn& fn) = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Common status texts (Go's StatusText): "Not Found", "Moved Permanently", ...
std::string_view StatusText(int status);

// Writes a plain-text error reply like Go's http.Error: the message plus a
// line end, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff".
void PlainError(ResponseWriter& w, std::string_view message, int status);
// The plain-text "404 page not found" reply.
void NotFound(ResponseWriter& w);
// The longest Location a redirect writes, well inside what one header field
// can hold; a longer target is answered 414.
inline constexpr size_t kMaxLocationBytes = 32768;

// A redirect with the given status; GET and HEAD get a small HTML body. A
// location longer than kMaxLocationBytes gets the plain-text 414 instead.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace tarsen::http
