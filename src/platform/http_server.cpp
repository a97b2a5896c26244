#include "platform/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace tarsen::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;

namespace {

// Go spells system errors in lower case ("address already in use").
std::string ErrnoText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// How long and how much a refused body is drained before the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr size_t kLingerBytes = size_t{64} << 20;

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), acceptor(accept_io) {}

  ServerOptions options;
  asio::io_context accept_io;
  tcp::acceptor acceptor;
  uint16_t port = 0;

  struct Conn {
    asio::io_context* io = nullptr;
    std::function<void()> close;  // runs on the connection's thread via io
    bool idle = true;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool shutting_down = false;
  uint64_t next_id = 1;
  std::map<uint64_t, Conn> conns;
  int active = 0;
  std::weak_ptr<Impl> self_;  // handed to connection threads, which may outlive Server

  void Accept();
  static void RunConnection(std::shared_ptr<Impl> self, std::unique_ptr<asio::io_context> io,
                            tcp::socket socket);
};

namespace {

// Registration of one connection in the server's table; the entry goes away
// (under the lock) before the connection's io_context is destroyed.
class ConnTracker {
 public:
  ConnTracker(Server::Impl& s, asio::io_context& io, std::function<void()> close) : s_(s) {
    std::lock_guard lock(s_.mu);
    id_ = s_.next_id++;
    s_.conns[id_] = Server::Impl::Conn{&io, std::move(close), true};
  }
  ~ConnTracker() {
    std::lock_guard lock(s_.mu);
    SetIdleLocked();
    s_.conns.erase(id_);
    s_.cv.notify_all();
  }
  // Marks the connection idle; false when the server is shutting down.
  bool SetIdle() {
    std::lock_guard lock(s_.mu);
    SetIdleLocked();
    return !s_.shutting_down;
  }
  void SetActive() {
    std::lock_guard lock(s_.mu);
    if (!active_) {
      active_ = true;
      ++s_.active;
      s_.conns[id_].idle = false;
    }
  }
  // A taken-over connection is no longer waited for.
  void Release() {
    std::lock_guard lock(s_.mu);
    if (active_) {
      active_ = false;
      --s_.active;
      s_.cv.notify_all();
    }
    s_.conns[id_].close = nullptr;
  }
  bool ShuttingDown() {
    std::lock_guard lock(s_.mu);
    return s_.shutting_down;
  }

 private:
  void SetIdleLocked() {
    if (active_) {
      active_ = false;
      --s_.active;
      s_.cv.notify_all();
    }
    auto it = s_.conns.find(id_);
    if (it != s_.conns.end()) it->second.idle = true;
  }

  Server::Impl& s_;
  uint64_t id_ = 0;
  bool active_ = false;
};

// Watches the socket for the peer's close while a handler runs, on a thread of
// its own that starts on first use.
class GoneWatcher {
 public:
  explicit GoneWatcher(int fd) : fd_(fd) {}
  ~GoneWatcher() { Stop(); }

  std::stop_token Token() {
    if (!started_ && !source_.stop_requested()) {
      started_ = true;
      wake_ = eventfd(0, EFD_CLOEXEC);
      if (wake_ < 0) {
        started_ = false;
      } else {
        thread_ = std::thread([this] { Run(); });
      }
    }
    return source_.get_token();
  }
  void MarkGone() { source_.request_stop(); }
  void Stop() {
    if (!started_) return;
    started_ = false;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
    wake_ = -1;
  }

 private:
  void Run() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        source_.request_stop();
        return;
      }
    }
  }

  int fd_;
  int wake_ = -1;
  bool started_ = false;
  std::thread thread_;
  std::stop_source source_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(beast::tcp_stream& stream, asio::io_context& io, BeastRequest& breq,
             beast::flat_buffer& buffer, ConnTracker& tracker, const Request& req)
      : stream_(stream),
        io_(io),
        breq_(breq),
        buffer_(buffer),
        tracker_(tracker),
        head_(req.method == "HEAD"),
        version_(req.version),
        keep_alive_(breq.keep_alive()),
        watcher_(stream.socket().native_handle()) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || taken_) return;
    status_ = status < 100 || status > 999 ? 500 : status;
    committed_ = header_;
  }

  bool Write(std::string_view data) override {
    if (taken_ || failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return true;
    if (!BodyAllowed(status_)) return true;
    if (!streaming_) {
      body_.append(data);
      return true;
    }
    if (head_) return true;
    return SendChunk(data);
  }

  bool Flush() override {
    if (taken_ || failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!streaming_) {
      streaming_ = true;
      if (!SendStreamHeader()) return false;
      std::string pending = std::move(body_);
      body_.clear();
      if (!pending.empty() && !head_ && BodyAllowed(status_)) return SendChunk(pending);
      return true;
    }
    return !failed_;
  }

  std::stop_token ClientGoneToken() override { return watcher_.Token(); }

  Status TakeOver(const TakeOverFn& fn) override {
    if (taken_) return Err("http: connection has been taken over");
    if (status_ != 0 || streaming_) return Err("http: response already written");
    taken_ = true;
    watcher_.Stop();
    tracker_.Release();
    TakenConnection conn{io_, stream_, breq_, buffer_, header_};
    fn(conn);
    return Ok();
  }

  // Ends the reply once the handler returned. False when the connection must
  // not carry another request.
  bool Finish(bool force_close) {
    watcher_.Stop();
    if (taken_) return false;
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (streaming_) {
      if (chunked_) {
        boost::system::error_code ec;
        asio::write(stream_.socket(), bhttp::make_chunk_last(), ec);
        if (ec) return false;
      }
      return chunked_ && keep_alive_ && !force_close;
    }
    bool keep = keep_alive_ && !force_close;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status_),
                                            version_ == 10 ? 10u : 11u};
    ApplyHeaders(res.base());
    bool allowed = BodyAllowed(status_);
    if (allowed) {
      if (!body_.empty() && !committed_.Has("Content-Type")) {
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      res.content_length(body_.size());
      if (!head_) res.body() = std::move(body_);
    }
    res.keep_alive(keep);
    boost::system::error_code ec;
    if (head_) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(stream_.socket(), sr, ec);
    } else {
      bhttp::write(stream_.socket(), res, ec);
    }
    return !ec && keep;
  }

 private:
  template <class Fields>
  void ApplyHeaders(bhttp::header<false, Fields>& h) {
    for (const auto& [name, value] : committed_.entries()) {
      // Framing belongs to the server.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection")) {
        continue;
      }
      h.insert(name, value);
    }
    if (!committed_.Has("Date")) h.set(bhttp::field::date, HttpDate());
  }

  bool SendStreamHeader() {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status_),
                                           version_ == 10 ? 10u : 11u};
    ApplyHeaders(res.base());
    if (!committed_.Has("Content-Type") && BodyAllowed(status_)) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    if (version_ == 11 && BodyAllowed(status_)) {
      chunked_ = true;
      res.chunked(true);
      res.keep_alive(keep_alive_);
    } else {
      // An HTTP/1.0 stream ends with the connection.
      res.keep_alive(false);
    }
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    boost::system::error_code ec;
    bhttp::write_header(stream_.socket(), sr, ec);
    if (ec) return Fail();
    return true;
  }

  bool SendChunk(std::string_view data) {
    boost::system::error_code ec;
    if (chunked_) {
      asio::write(stream_.socket(), bhttp::make_chunk(asio::buffer(data.data(), data.size())), ec);
    } else {
      asio::write(stream_.socket(), asio::buffer(data.data(), data.size()), ec);
    }
    if (ec) return Fail();
    return true;
  }

  bool Fail() {
    failed_ = true;
    watcher_.MarkGone();
    return false;
  }

  beast::tcp_stream& stream_;
  asio::io_context& io_;
  BeastRequest& breq_;
  beast::flat_buffer& buffer_;
  ConnTracker& tracker_;
  bool head_;
  int version_;
  bool keep_alive_;
  Headers header_;
  Headers committed_;
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool taken_ = false;
  GoneWatcher watcher_;
};

Request ToRequest(const BeastRequest& b, const std::string& remote) {
  Request r;
  r.method = std::string(b.method_string());
  r.target = std::string(b.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  // An absolute-form target ("http://host/path") routes by its path.
  if (!r.path.starts_with('/')) {
    size_t scheme = r.path.find("://");
    if (scheme != std::string::npos) {
      size_t slash = r.path.find('/', scheme + 3);
      r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
    }
  }
  for (const auto& f : b) {
    r.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  r.version = b.version() == 10 ? 10 : 11;
  r.remote_addr = remote;
  return r;
}

void WriteRaw(tcp::socket& socket, std::string_view text) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(text.data(), text.size()), ec);
}

// Runs the connection's io_context until the pending operation completed.
void RunOnce(asio::io_context& io) {
  io.restart();
  io.run();
}

}  // namespace

void Server::Impl::Accept() {
  auto io = std::make_unique<asio::io_context>(1);
  asio::io_context& conn_io = *io;
  acceptor.async_accept(conn_io, [this, io = std::move(io)](boost::system::error_code ec,
                                                            tcp::socket socket) mutable {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(accept_io, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](boost::system::error_code) {
        if (acceptor.is_open()) Accept();
      });
      return;
    }
    std::shared_ptr<Impl> self;
    {
      std::lock_guard lock(mu);
      self = self_.lock();
    }
    if (self) {
      std::thread(RunConnection, std::move(self), std::move(io), std::move(socket)).detach();
    }
    Accept();
  });
}

void Server::Impl::RunConnection(std::shared_ptr<Impl> self, std::unique_ptr<asio::io_context> io,
                                 tcp::socket socket) {
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) {
      remote = ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                    : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
  }
  {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    ConnTracker tracker(*self, *io, [&stream] {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream.socket().close(ec);
    });
    const Impl& s = *self;
    bool first = true;
    while (true) {
      if (!tracker.SetIdle()) break;
      boost::system::error_code ec;
      // Between requests a connection may idle for as long as the client likes;
      // the header limit starts with the first byte of the next request.
      if (!first && buffer.size() == 0) {
        stream.socket().async_wait(tcp::socket::wait_read,
                                   [&ec](boost::system::error_code e) { ec = e; });
        RunOnce(*io);
        if (ec) break;
      }
      first = false;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
      parser.body_limit(boost::none);
      stream.expires_after(s.options.read_header_timeout);
      bhttp::async_read_header(stream, buffer, parser,
                               [&ec](boost::system::error_code e, size_t) { ec = e; });
      RunOnce(*io);
      stream.expires_never();
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          WriteRaw(stream.socket(),
                   "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                   "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
        } else if (ec.category() == make_error_code(bhttp::error::end_of_stream).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          WriteRaw(stream.socket(),
                   "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; "
                   "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
        }
        break;
      }
      tracker.SetActive();

      std::optional<std::string> body_error;
      bool close_after = false;
      auto& header = parser.get();
      bool expects_body = !parser.is_done();
      if (expects_body && parser.content_length() &&
          *parser.content_length() > s.options.max_body_bytes) {
        body_error = "http: request body too large";
        close_after = true;
      } else if (expects_body) {
        if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
          WriteRaw(stream.socket(), "HTTP/1.1 100 Continue\r\n\r\n");
        }
        parser.body_limit(s.options.max_body_bytes);
        bhttp::async_read(stream, buffer, parser,
                          [&ec](boost::system::error_code e, size_t) { ec = e; });
        RunOnce(*io);
        if (ec == bhttp::error::body_limit) {
          body_error = "http: request body too large";
          close_after = true;
        } else if (ec) {
          break;  // the client went away or sent a broken body
        }
      }
      Request req = ToRequest(header, remote);
      if (body_error) {
        req.body_error = body_error;
      } else {
        req.body = std::move(header.body());
      }
      ConnWriter writer(stream, *io, parser.get(), buffer, tracker, req);
      s.options.handler(writer, req);
      bool keep = writer.Finish(close_after || tracker.ShuttingDown());
      if (close_after && stream.socket().is_open()) {
        // The client may still be sending the body it was refused; read and
        // drop some of it so that it gets to read the reply instead of a reset.
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        size_t drained = 0;
        auto until = std::chrono::steady_clock::now() + kLingerTime;
        while (drained < kLingerBytes && std::chrono::steady_clock::now() < until) {
          char scratch[16384];
          size_t n = 0;
          stream.expires_at(until);
          stream.async_read_some(asio::buffer(scratch),
                                 [&](boost::system::error_code e, size_t got) {
                                   ec = e;
                                   n = got;
                                 });
          RunOnce(*io);
          if (ec) break;
          drained += n;
        }
        break;
      }
      if (!keep) break;
    }
    boost::system::error_code ec;
    if (stream.socket().is_open()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.socket().close(ec);
    }
  }
  // Handlers still queued (a close posted during shutdown) are dropped unrun.
  io.reset();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->self_ = impl_;
}

Server::~Server() {
  std::lock_guard lock(impl_->mu);
  impl_->self_.reset();
}

Status Server::Listen() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.listening) return Ok();
  }
  const std::string& addr = s.options.addr;
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) {
      return Err(fmt::format("listen tcp: address {}: missing ']' in address", addr));
    }
    host = addr.substr(1, close - 1);
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Err(fmt::format("listen tcp: address {}: missing port in address", addr));
    }
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return Err(fmt::format("listen tcp: address {}: missing port in address", addr));
    }
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return Err(fmt::format("listen tcp: address {}: too many colons in address", addr));
    }
    port = addr.substr(colon + 1);
  }
  if (port.empty()) port = "0";

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    unsigned long value = 0;
    bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      value = std::stoul(port.size() > 6 ? std::string("99999999") : port);
      if (value > 65535) return Err(fmt::format("listen tcp: address {}: invalid port", addr));
      endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(value));
    } else {
      tcp::resolver resolver(s.accept_io);
      auto results = resolver.resolve("", port, tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return Err(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
      }
      endpoint = tcp::endpoint(tcp::v6(), results.begin()->endpoint().port());
    }
    // Dual-stack when the host has IPv6, else IPv4 only.
    s.acceptor.open(tcp::v6(), ec);
    if (!ec) s.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      if (s.acceptor.is_open()) s.acceptor.close();
      endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
      ec.clear();
      s.acceptor.open(tcp::v4(), ec);
    }
  } else {
    tcp::resolver resolver(s.accept_io);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Err(fmt::format("listen tcp: lookup {}: {}", host, ErrnoText(ec)));
    }
    endpoint = results.begin()->endpoint();
    s.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Err(fmt::format("listen tcp {}: socket: {}", addr, ErrnoText(ec)));
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) {
    s.acceptor.close();
    return Err(fmt::format("listen tcp {}: bind: {}", addr, ErrnoText(ec)));
  }
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    s.acceptor.close();
    return Err(fmt::format("listen tcp {}: listen: {}", addr, ErrnoText(ec)));
  }
  std::lock_guard lock(s.mu);
  s.port = s.acceptor.local_endpoint().port();
  s.listening = true;
  return Ok();
}

Status Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return Err(std::string(kServerClosed), ErrorKind::closed);
  }
  TRY(Listen());
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down) return Err(std::string(kServerClosed), ErrorKind::closed);
    // From here on Shutdown reaches the acceptor through accept_io.
    s.Accept();
  }
  s.accept_io.run();
  return Err(std::string(kServerClosed), ErrorKind::closed);
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (!s.shutting_down) {
    s.shutting_down = true;
    asio::post(s.accept_io, [&s] {
      boost::system::error_code ec;
      s.acceptor.close(ec);
    });
    for (auto& [id, conn] : s.conns) {
      if (conn.idle && conn.close) asio::post(*conn.io, conn.close);
    }
  }
  bool done = s.cv.wait_until(lock, deadline, [&s] { return s.active == 0; });
  if (!done) return Err("context deadline exceeded", ErrorKind::deadline);
  return Ok();
}

}  // namespace tarsen::http
