#include "platform/http_websocket.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <unistd.h>

#include "platform/base64.hpp"
#include "platform/http_internal.hpp"
#include "platform/strings.hpp"

namespace tarsen::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a closing connection waits for the peer to take the last messages
// and answer the close frame before the TCP connection is cut.
constexpr std::chrono::seconds kCloseWait{1};

Error SocketError(std::string_view what, const error_code& ec) {
  ErrorKind kind = ec == websocket::error::closed ? ErrorKind::closed : ErrorKind::other;
  return Error{"websocket: " + std::string(what) + ": " + ec.message(), kind};
}

// Whether any comma-separated element of any value of the field equals
// `token` without regard to case.
bool HeaderHasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& value : headers.Values(name)) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      if (EqualFoldASCII(TrimSpacesAndTabs(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// One upgraded connection. All stream operations run on a private I/O thread,
// so that the stream sees one operation of each kind at a time from a single
// thread; the public calls post work to it and wait for the result. The
// connection owns that thread and joins it when destroyed.
class Connection final : public WebSocket {
 public:
  explicit Connection(std::chrono::milliseconds send_timeout)
      : send_timeout_(send_timeout),
        work_(asio::make_work_guard(io_)),
        ws_(io_),
        close_timer_(io_),
        send_timer_(io_) {}

  ~Connection() override {
    if (io_thread_.joinable()) {
      asio::post(io_, [this] {
        close_timer_.cancel();
        send_timer_.cancel();
        ShutSocket();
      });
      work_.reset();
      io_thread_.join();
    }
  }

  // Moves the accepted socket onto this connection's own I/O context and
  // answers the handshake.
  Status Accept(tcp::socket& socket,
                const beast::http::request<beast::http::string_body>& request) {
    error_code ec;
    tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return Err(SocketError("accept", ec));
    tcp::socket::native_handle_type fd = socket.release(ec);
    if (ec) return Err(SocketError("accept", ec));
    ws_.next_layer().assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Err(SocketError("accept", ec));
    }
    websocket::stream_base::timeout no_limits{};
    no_limits.handshake_timeout = websocket::stream_base::none();
    no_limits.idle_timeout = websocket::stream_base::none();
    no_limits.keep_alive_pings = false;
    ws_.set_option(no_limits);
    ws_.accept(request, ec);
    if (ec) return Err(SocketError("accept", ec));
    io_thread_ = std::thread([this] { io_.run(); });
    return Ok();
  }

  Result<std::string> Read() override {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto result = done->get_future();
    asio::post(io_, [this, done] {
      ws_.async_read(read_buffer_, [this, done](error_code ec, size_t) {
        if (ec) {
          done->set_value(Err(SocketError("read", ec)));
          return;
        }
        done->set_value(beast::buffers_to_string(read_buffer_.data()));
        read_buffer_.consume(read_buffer_.size());
      });
    });
    return result.get();
  }

  Status WriteText(std::string_view text) override {
    auto op = std::make_shared<WriteOp>();
    op->text.assign(text);
    auto result = op->done.get_future();
    {
      std::lock_guard lock(mu_);
      if (closing_) return Err("websocket: write: connection closed", ErrorKind::closed);
      asio::post(io_, [this, op] {
        queue_.push_back(op);
        if (!writing_) WriteNext();
      });
    }
    return result.get();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      closing_ = true;
    }
    // Posted after every write accepted so far, so those go out first; a
    // peer that takes neither them nor the close frame in time is cut off.
    asio::post(io_, [this] {
      close_requested_ = true;
      close_timer_.expires_after(kCloseWait);
      close_timer_.async_wait([this](error_code ec) {
        if (!ec) ShutSocket();
      });
      if (!writing_) StartClose();
    });
  }

 private:
  struct WriteOp {
    std::string text;
    std::promise<Status> done;
  };

  // I/O thread only.
  void WriteNext() {
    if (queue_.empty()) {
      writing_ = false;
      if (close_requested_) StartClose();
      return;
    }
    writing_ = true;
    auto op = queue_.front();
    ws_.text(true);
    // A client that stops reading ends its session instead of holding it.
    send_timer_.expires_after(send_timeout_);
    send_timer_.async_wait([this](error_code ec) {
      if (!ec) ShutSocket();
    });
    ws_.async_write(asio::buffer(op->text), [this, op](error_code ec, size_t) {
      send_timer_.cancel();
      queue_.pop_front();
      op->done.set_value(ec ? Status(Err(SocketError("write", ec))) : Ok());
      WriteNext();
    });
  }

  // I/O thread only.
  void StartClose() {
    if (close_started_) return;
    close_started_ = true;
    if (!ws_.is_open()) {
      ShutSocket();
      return;
    }
    ws_.async_close(websocket::close_code::normal, [this](error_code) {
      close_timer_.cancel();
      ShutSocket();
    });
  }

  // I/O thread only. Ends every pending operation with an error.
  void ShutSocket() {
    error_code ignored;
    auto& socket = ws_.next_layer();
    if (!socket.is_open()) return;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  const std::chrono::milliseconds send_timeout_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer close_timer_;
  asio::steady_timer send_timer_;  // runs while a message is being written
  beast::flat_buffer read_buffer_;
  std::thread io_thread_;

  // Guards closing_; taken alone, for a moment, by any thread (never by
  // the I/O thread, which owns the fields below).
  std::mutex mu_;
  bool closing_ = false;

  // I/O thread only.
  std::deque<std::shared_ptr<WriteOp>> queue_;
  bool writing_ = false;
  bool close_requested_ = false;
  bool close_started_ = false;
};

}  // namespace

Status WebSocketUpgrader::Upgrade(ResponseWriter& w, const Request& r,
                                  const WebSocketSession& session) const {
  auto refuse = [&](int status, std::string reason) -> Status {
    w.Header().Set("Sec-WebSocket-Version", "13");
    PlainError(w, StatusText(status), status);
    return Err(std::move(reason), ErrorKind::invalid);
  };
  constexpr std::string_view kNotWebSocket =
      "websocket: the client is not using the websocket protocol: ";
  if (!HeaderHasToken(r.headers, "Connection", "upgrade")) {
    return refuse(400,
                  std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(r.headers, "Upgrade", "websocket")) {
    return refuse(400,
                  std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header");
  }
  if (r.method != "GET") {
    return refuse(405, std::string(kNotWebSocket) + "request method is not GET");
  }
  if (!HeaderHasToken(r.headers, "Sec-WebSocket-Version", "13")) {
    return refuse(400,
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' "
                  "header");
  }
  if (check_origin && !check_origin(r)) {
    return refuse(403, "websocket: request origin not allowed");
  }
  auto key = base64::DecodeStd(TrimSpacesAndTabs(r.Header("Sec-WebSocket-Key")));
  if (!key || key->size() != 16) {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be "
                  "Base64 encoded value of 16-byte in length");
  }

  Status result = Ok();
  Status taken = w.TakeOver([&](TakenConnection& taken_connection) {
    auto connection = std::make_shared<Connection>(send_timeout);
    Status accepted = connection->Accept(taken_connection.socket, taken_connection.request);
    if (!accepted) {
      result = accepted;
      return;
    }
    // The server's end closes the connection, which ends the session's read.
    std::stop_callback close_on_stop(taken_connection.stop, [&connection] { connection->Close(); });
    session(connection);
    connection->Close();
  });
  if (!taken) return taken;
  return result;
}

}  // namespace tarsen::http
