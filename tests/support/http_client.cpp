/*
 * A blocking HTTP client for tests, built from asynchronous Beast operations that are each run to
 * their end or to a time limit. Do reads a whole reply and keeps the connection for the next
 * request when the server allows it. Open reads only the header and leaves its parser in the
 * connection, from which ReadBodySome then takes the body as it arrives. Both send and update the
 * same cookies. Free helpers exchange raw bytes and provide ports.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include <fmt/format.h>

namespace tarsen::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The io_context comes first because the stream is built on it and must be destroyed before it.
// The buffer belongs to the connection, since a read may take in bytes past the part being parsed
// and the next read needs them. The parser is set only while a reply from Open is being read.
struct HttpClient::Conn {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::string_body>> open_parser;
};

namespace {

// Runs the pending operation to completion or until the limit; on the limit
// the stream is closed and the operation fails.
boost::system::error_code RunWithLimit(asio::io_context& io, beast::tcp_stream& stream,
                                       std::chrono::milliseconds limit,
                                       boost::system::error_code& ec, bool& done) {
  // A context that ran out of work stays stopped, and run_for would return at once without this.
  io.restart();
  io.run_for(limit);
  if (!done) {
    // Closing cancels the operation, and the second run lets its handler finish while the caller's
    // variables it refers to still exist. The result is a timeout whatever the handler stored.
    stream.close();
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
  return ec;
}

HttpResponse FromBeast(const bhttp::response<bhttp::string_body>& h) {
  HttpResponse r;
  r.status = static_cast<int>(h.result_int());
  for (const auto& f : h) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.keep_alive = h.keep_alive();
  return r;
}

}  // namespace

HttpClient::HttpClient(uint16_t port, std::string host) : port_(port), host_(std::move(host)) {}
HttpClient::~HttpClient() = default;

void HttpClient::Close() { conn_.reset(); }

Status HttpClient::Connect() {
  conn_ = std::make_unique<Conn>();
  boost::system::error_code ec;
  bool done = false;
  // The host must be a numeric address; no name is looked up, and make_address throws on other
  // text.
  tcp::endpoint ep(asio::ip::make_address(host_), port_);
  conn_->stream.async_connect(ep, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  ec = RunWithLimit(conn_->io, conn_->stream, timeout_, ec, done);
  if (ec) {
    conn_.reset();
    return Err("connect: " + ec.message());
  }
  return Ok();
}

static Status SendRequest(HttpClient::Conn& c, const HttpRequestSpec& spec,
                          const std::map<std::string, std::string>& cookies,
                          const std::string& host, std::chrono::milliseconds limit) {
  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(spec.method);
  req.target(spec.target);
  req.set(bhttp::field::host, host);
  std::string cookie_line;
  for (const auto& [k, v] : cookies) {
    if (!cookie_line.empty()) cookie_line += "; ";
    cookie_line += k + "=" + v;
  }
  if (!cookie_line.empty()) req.set(bhttp::field::cookie, cookie_line);
  // insert keeps repeated fields, so a test can send the same header twice; set would replace the
  // first.
  for (const auto& [k, v] : spec.headers) req.insert(k, v);
  req.body() = spec.body;
  // An empty POST or PUT goes through here too, so that it carries a Content-Length of 0 and the
  // server need not guess whether a body follows.
  if (!spec.body.empty() || spec.method == "POST" || spec.method == "PUT" ||
      spec.method == "PATCH") {
    req.prepare_payload();
  }
  boost::system::error_code ec;
  bool done = false;
  bhttp::async_write(c.stream, req, [&](boost::system::error_code e, size_t) {
    ec = e;
    done = true;
  });
  ec = RunWithLimit(c.io, c.stream, limit, ec, done);
  if (ec) return Err("write: " + ec.message());
  return Ok();
}

void StoreCookies(const HttpResponse& r, std::map<std::string, std::string>& jar) {
  for (const std::string& line : r.headers.Values("Set-Cookie")) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    size_t semi = line.find(';', eq);
    // For "sid=abc; Path=/" the equals sign is at 3 and the semicolon at 7, so three bytes, "abc",
    // are taken. Without a semicolon the rest of the line is the value.
    std::string value = line.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1);
    bool expired = line.find("Max-Age=0") != std::string::npos;
    // The server deletes a cookie by expiring it, and an empty value is treated the same way.
    if (expired || value.empty()) {
      jar.erase(name);
    } else {
      jar[name] = value;
    }
  }
}

Result<HttpResponse> HttpClient::Do(const HttpRequestSpec& spec) {
  // A second round is only for a kept connection that turned out to be dead: the failure drops it,
  // so the next round connects afresh, and a failure on a fresh connection is returned at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = conn_ == nullptr;
    if (fresh) TRY(Connect());
    conn_->open_parser.reset();
    Status sent = SendRequest(*conn_, spec, cookies_, host_, timeout_);
    if (!sent) {
      conn_.reset();
      if (fresh) return Err(sent.error());
      continue;
    }
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's default body limit would turn a large reply into an error.
    parser.body_limit(boost::none);
    // A reply to HEAD may state a length but has no body; without this the parser would wait for
    // bytes that never come.
    if (spec.method == "HEAD") parser.skip(true);
    boost::system::error_code ec;
    bool done = false;
    bhttp::async_read(conn_->stream, conn_->buffer, parser,
                      [&](boost::system::error_code e, size_t) {
                        ec = e;
                        done = true;
                      });
    ec = RunWithLimit(conn_->io, conn_->stream, timeout_, ec, done);
    if (ec) {
      conn_.reset();
      // A kept-alive connection the server had closed: try once on a new one.
      if (!fresh && (ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset)) {
        continue;
      }
      return Err("read: " + ec.message());
    }
    HttpResponse r = FromBeast(parser.get());
    // FromBeast copies just the status and headers, so the body can be moved out afterwards.
    r.body = std::move(parser.get().body());
    StoreCookies(r, cookies_);
    if (!r.keep_alive) conn_.reset();
    return r;
  }
  return Err("connection closed twice");
}

Result<HttpResponse> HttpClient::Open(const HttpRequestSpec& spec) {
  // A new connection is made even when one is open, which drops the old one and any reply still
  // being read from it.
  TRY(Connect());
  TRY(SendRequest(*conn_, spec, cookies_, host_, timeout_));
  // The parser lives in the connection because it must outlast this call, and ReadBodySome
  // continues from its state.
  conn_->open_parser.emplace();
  conn_->open_parser->body_limit(boost::none);
  boost::system::error_code ec;
  bool done = false;
  bhttp::async_read_header(conn_->stream, conn_->buffer, *conn_->open_parser,
                           [&](boost::system::error_code e, size_t) {
                             ec = e;
                             done = true;
                           });
  ec = RunWithLimit(conn_->io, conn_->stream, timeout_, ec, done);
  if (ec) return Err("read header: " + ec.message());
  HttpResponse r = FromBeast(conn_->open_parser->get());
  StoreCookies(r, cookies_);
  return r;
}

Result<std::string> HttpClient::ReadBodySome(std::chrono::milliseconds limit) {
  if (!conn_ || !conn_->open_parser) return Err("no open reply");
  auto& parser = *conn_->open_parser;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::string& body = parser.get().body();
    // Collected bytes are handed out before the end is checked, so the last piece is not lost. An
    // empty string therefore means the body is complete, while an error means a failure or the
    // limit.
    if (!body.empty()) {
      std::string out = std::move(body);
      // A moved-from string has no specified content, and the parser appends to this one on the
      // next read.
      body.clear();
      return out;
    }
    if (parser.is_done()) return std::string();
    // Each read gets only the time left, so a reply that trickles in without body bytes cannot
    // stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Err("timed out");
    boost::system::error_code ec;
    bool done = false;
    bhttp::async_read_some(conn_->stream, conn_->buffer, parser,
                           [&](boost::system::error_code e, size_t) {
                             ec = e;
                             done = true;
                           });
    ec = RunWithLimit(conn_->io, conn_->stream, left, ec, done);
    if (ec) {
      // Bytes that came in before the failure are returned first; the failure itself is left to a
      // later call.
      if (!parser.get().body().empty()) continue;
      return Err("read: " + ec.message());
    }
  }
}

// The limit applies to connecting, to writing and to all the reading in turn, so a limit of one
// second allows about three in total. Once the bytes are sent, a timeout or a closed connection
// just ends the reading, and what arrived is returned.
Result<std::string> RawExchange(uint16_t port, const std::string& bytes,
                                std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  bool done = false;
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                       [&](boost::system::error_code e) {
                         ec = e;
                         done = true;
                       });
  ec = RunWithLimit(io, stream, limit, ec, done);
  if (ec) return Err("connect: " + ec.message());
  done = false;
  asio::async_write(stream, asio::buffer(bytes), [&](boost::system::error_code e, size_t) {
    ec = e;
    done = true;
  });
  ec = RunWithLimit(io, stream, limit, ec, done);
  if (ec) return Err("write: " + ec.message());
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    char buf[4096];
    size_t got = 0;
    done = false;
    stream.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    ec = RunWithLimit(io, stream, left, ec, done);
    // Appended before the error is looked at, so bytes delivered along with it are kept; got stays
    // 0 when nothing came.
    out.append(buf, got);
    if (ec) break;
  }
  return out;
}

uint16_t FreeLoopbackPort() {
  asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor is closed on return, so the number is free again
  // but not reserved for the caller.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The socket is bound but never listens, so connections to the port are refused while the binding
// keeps it from being handed to others. The zero port in the address makes the kernel pick one,
// which getsockname then reads back; if a step fails, port_ keeps its initial value.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarsen::testing
