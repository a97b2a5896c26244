#include "platform/http_server.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http_internal.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace tarsen::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using BeastRequest = bhttp::request<bhttp::string_body>;
using Clock = std::chrono::steady_clock;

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

// How long and how much a refused request is drained before the connection
// closes, so that the client reads the refusal instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr size_t kLingerBytes = size_t{64} << 20;

// Descriptors kept free of connections (store, log pipes, steps, terminals),
// and what one connection may take (its socket, the watcher of a stream, a
// terminal's pseudo-terminal and WebSocket loop).
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kDescriptorsPerConnection = 4;
constexpr size_t kMinConnections = 16;
// A peer holding this part of the connection cap (an eighth) or more is a
// large one: at the cap it makes room only from its own connections that
// wait for a header.
constexpr size_t kLargeShare = 8;

// A stream's writes gather up to this many bytes before a send; Flush sends
// sooner. Big enough to take a burst of log lines in one send, small enough
// that a stream holds little memory.
constexpr size_t kStreamSendBytes = size_t{64} << 10;
// The framing of a chunked body: each chunk ends with a line end, the body
// with a chunk of size zero and an empty trailer.
constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// A chunk's size line: the size in lower-case hex and a line end. Written by
// hand: a stream frames every event, and the formatting library's general
// path cost the hundred followers of a chatty task a tenth of their time.
void AppendChunkSize(std::string& out, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[2 * sizeof(size_t)];
  size_t n = 0;
  do {
    digits[n++] = kHex[size & 0xf];
    size >>= 4;
  } while (size != 0);
  while (n > 0) out.push_back(digits[--n]);
  out.append(kChunkEnd);
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// A reply the server writes on its own before closing the connection.
std::string RefusalText(int status) {
  std::string text = fmt::format("{} {}", status, StatusText(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nX-Frame-Options: DENY\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, text.size(), text);
}

// The socket of a connection as Beast's synchronous stream, with reads that
// wait at most until a deadline: an absolute one (the request header, a
// whole body) and one per read (a body that stops arriving). A write waits
// for its client at most the send limit each time; a stream a client follows
// for hours is never cut while the client takes what it is sent. Every byte
// moved in either direction is noted as the connection's progress.
class ConnStream {
 public:
  ConnStream(tcp::socket& socket, std::chrono::milliseconds send_limit,
             std::atomic<Clock::rep>* progress)
      : socket_(socket), send_limit_(send_limit), progress_(progress) {}

  void SetDeadline(Clock::time_point at) { deadline_ = at; }
  void SetReadLimit(std::chrono::milliseconds per_read) { per_read_ = per_read; }
  void ClearLimits() {
    deadline_.reset();
    per_read_.reset();
  }

  // Waits until the socket has something to read (data or its end); false
  // with ec set at a limit or on a socket error.
  bool WaitReadable(boost::system::error_code& ec) {
    std::optional<Clock::time_point> until = deadline_;
    if (per_read_) {
      auto t = Clock::now() + *per_read_;
      if (!until || t < *until) until = t;
    }
    for (;;) {
      int timeout = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        timeout = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      pollfd p{socket_.native_handle(), POLLIN, 0};
      int n = ::poll(&p, 1, timeout);
      if (n > 0) return true;
      if (n == 0) {
        ec = asio::error::timed_out;
        return false;
      }
      if (errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    if (!WaitReadable(ec)) return 0;
    size_t n = socket_.read_some(buffers, ec);
    if (n > 0) NoteProgress();
    return n;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Sends what the socket takes now, else waits until it takes something or
  // the send limit has passed (asio::error::timed_out).
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    std::array<iovec, 16> iov{};
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const int fd = socket_.native_handle();
    for (;;) {
      ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        NoteProgress();
        return static_cast<size_t>(sent);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(send_limit_.count(), 1 << 30)));
      if (n == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      if (n < 0 && errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  tcp::socket& socket() { return socket_; }

 private:
  void NoteProgress() {
    if (progress_ != nullptr) {
      progress_->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  }

  tcp::socket& socket_;
  std::chrono::milliseconds send_limit_;
  std::atomic<Clock::rep>* progress_;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> per_read_;
};

// Transfer-Encoding is honoured in one form only: a single "chunked". Any
// other coding, a list, or a repeated field would leave the end of the body
// to guesswork, and with it where the next request starts.
bool TransferEncodingAccepted(const BeastRequest& header) {
  int fields = 0;
  std::string_view value;
  for (const auto& f : header) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    ++fields;
    value = std::string_view(f.value().data(), f.value().size());
  }
  if (fields == 0) return true;
  return fields == 1 && EqualFoldASCII(TrimSpacesAndTabs(value), "chunked");
}

bool IsHttpError(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(bhttp::error::end_of_stream).category();
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)), acceptor(accept_io) {}

  ServerOptions options;
  asio::io_context accept_io;
  // The context of every connection's socket. It never runs: connections use
  // their sockets synchronously on their own threads, so a connection costs
  // one descriptor and no event loop of its own.
  asio::io_context conn_io;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  size_t max_connections = kMaxConnections;

  // What a connection is doing, as far as making room goes.
  enum class Phase : uint8_t {
    // Waiting for a request header, none or part of it sent: it may be
    // closed to admit a new one, as its client would have found it closed
    // at the header or idle limit anyway.
    waiting,
    body,   // reading a request body: closable once it stands still
    busy,   // a handler at work, a stream or a terminal: never closed
    reply,  // writing a whole reply: closable once it stands still
  };
  struct Conn {
    int fd = -1;  // shut (not closed) by Shutdown or eviction to end an idle wait
    bool idle = true;
    bool taken = false;
    bool evicted = false;  // shut to make room; its thread is on the way out
    Phase phase = Phase::waiting;
    Clock::time_point waiting_since;
    // When the connection last moved a byte of its body or reply (a count of
    // Clock ticks); written by its thread without the lock.
    std::atomic<Clock::rep> progress{0};
    std::string peer;  // the peer's address without its port
    // Requested when the server is destroyed: a taken-over connection ends
    // its session on it (its socket is no longer the server's to shut).
    std::stop_source stop;
  };
  // Guards every field below; held only for bookkeeping, never across a
  // handler, socket I/O or a join, and no other lock is taken under it.
  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool shutting_down = false;
  uint64_t next_id = 1;
  std::map<uint64_t, Conn> conns;
  // Connections held per peer address and in all, evicted ones not counted.
  std::map<std::string, size_t, std::less<>> per_peer;
  size_t held = 0;
  size_t max_per_peer = kMaxConnectionsPerPeer;
  int active = 0;
  // Every connection's thread by connection id, from its start until it is
  // joined: on the accepting thread once it has ended, else by ~Server.
  std::map<uint64_t, std::thread> threads;
  // Reset by ~Server: from then on no connection is admitted.
  std::weak_ptr<Impl> self_;

  // Registers a new connection when the limits leave room for it, closing
  // one that makes no progress (of that peer when the peer is at its own
  // limit) where needed; 0 when it must be refused.
  uint64_t AdmitLocked(int fd, const std::string& peer, Clock::time_point now);
  // Shuts the connection that has waited longest for a request header, else
  // the one whose body or reply has stood still longest past its grace; of
  // `peer` when given. False when there is none.
  // With `waiting_only`, only one that waits for a header.
  bool EvictLocked(const std::string* peer, Clock::time_point now, bool waiting_only = false);
  void ForgetLocked(uint64_t id);

  void Accept();
  // Joins the thread of connection `id` once it has ended.
  void JoinEnded(uint64_t id);
  static void RunConnection(std::shared_ptr<Impl> self, tcp::socket socket, uint64_t id,
                            std::stop_token stop);
  static void ServeConnection(Impl& s, tcp::socket& socket, const std::string& remote, uint64_t id,
                              std::stop_token stop);
};

uint64_t Server::Impl::AdmitLocked(int fd, const std::string& peer, Clock::time_point now) {
  auto at = per_peer.find(peer);
  const size_t of_peer = at == per_peer.end() ? 0 : at->second;
  if (of_peer >= max_per_peer && !EvictLocked(&peer, now)) return 0;
  // A peer that already holds a large share of the cap makes room only from
  // its own connections that wait for a header: a crowd that opens a
  // connection again as soon as one is closed would otherwise take every
  // place that a body or reply standing still gives up before a fresh
  // client comes, and keep its own from ever standing still long enough.
  const bool large = of_peer >= std::max<size_t>(1, max_connections / kLargeShare);
  if (held >= max_connections && !EvictLocked(large ? &peer : nullptr, now, large)) return 0;
  uint64_t id = next_id++;
  Conn& c = conns[id];
  c.fd = fd;
  c.peer = peer;
  c.waiting_since = now;
  ++per_peer[peer];
  ++held;
  return id;
}

bool Server::Impl::EvictLocked(const std::string* peer, Clock::time_point now, bool waiting_only) {
  Conn* pick = nullptr;
  bool pick_waiting = false;
  Clock::time_point pick_at;
  for (auto& [id, c] : conns) {
    if (c.evicted || c.taken || (peer != nullptr && c.peer != *peer)) continue;
    const bool waiting = c.phase == Phase::waiting;
    Clock::time_point at = c.waiting_since;
    if (!waiting) {
      if (waiting_only) continue;
      std::chrono::milliseconds grace;
      if (c.phase == Phase::body) {
        grace = options.stalled_body_grace;
      } else if (c.phase == Phase::reply) {
        grace = options.stalled_reply_grace;
      } else {
        continue;
      }
      at = Clock::time_point(Clock::duration(c.progress.load(std::memory_order_relaxed)));
      if (now - at < grace) continue;
    }
    if (pick == nullptr || (waiting && !pick_waiting) ||
        (waiting == pick_waiting && at < pick_at)) {
      pick = &c;
      pick_waiting = waiting;
      pick_at = at;
    }
  }
  if (pick == nullptr) return false;
  pick->evicted = true;
  auto at = per_peer.find(pick->peer);
  if (--at->second == 0) per_peer.erase(at);
  --held;
  ::shutdown(pick->fd, SHUT_RDWR);
  return true;
}

void Server::Impl::ForgetLocked(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  if (!it->second.evicted) {
    auto at = per_peer.find(it->second.peer);
    if (at != per_peer.end() && --at->second == 0) per_peer.erase(at);
    --held;
  }
  conns.erase(it);
}

namespace {

// Registration of one connection in the server's table; the entry goes away
// (under the lock) before the connection's socket is closed.
class ConnTracker {
 public:
  using Phase = Server::Impl::Phase;

  // Takes over the entry the accepting thread registered.
  ConnTracker(Server::Impl& s, uint64_t id) : s_(s), id_(id) {}
  ~ConnTracker() {
    // What OpenSSL keeps for this thread (its random generators, the error
    // queue) is freed before Shutdown can see the connection gone, so that a
    // process ending right after Shutdown leaves no thread freeing it.
    OPENSSL_thread_stop();
    std::lock_guard lock(s_.mu);
    SetIdleLocked();
    s_.ForgetLocked(id_);
    s_.cv.notify_all();
  }
  // Marks the connection idle; false when the server is shutting down.
  bool SetIdle() {
    std::lock_guard lock(s_.mu);
    SetIdleLocked();
    return !s_.shutting_down;
  }
  // Where the connection's thread notes its progress.
  std::atomic<Clock::rep>* Progress() {
    std::lock_guard lock(s_.mu);
    return &s_.conns[id_].progress;
  }
  // The connection waits, since `since`, for the next request header of its
  // client and may be closed meanwhile to admit another.
  void SetWaiting(Clock::time_point since) {
    std::lock_guard lock(s_.mu);
    auto& c = s_.conns[id_];
    c.phase = Phase::waiting;
    c.waiting_since = since;
  }
  // The request header has arrived whole; false when the connection was
  // closed to make room first.
  bool Claim() {
    std::lock_guard lock(s_.mu);
    auto& c = s_.conns[id_];
    c.phase = Phase::busy;
    return !c.evicted;
  }
  // The connection reads a request body, or writes a whole reply, from now
  // on: closable to make room once it stands still. Busy otherwise.
  void SetPhase(Phase phase) {
    std::lock_guard lock(s_.mu);
    auto& c = s_.conns[id_];
    c.progress.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    c.phase = phase;
  }
  void SetActive() {
    std::lock_guard lock(s_.mu);
    if (!active_) {
      active_ = true;
      ++s_.active;
      s_.conns[id_].idle = false;
    }
  }
  // A taken-over connection is no longer waited for nor shut by Shutdown.
  void Release() {
    std::lock_guard lock(s_.mu);
    if (active_) {
      active_ = false;
      --s_.active;
      s_.cv.notify_all();
    }
    s_.conns[id_].taken = true;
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
    if (it != s_.conns.end()) {
      it->second.idle = true;
      it->second.phase = Phase::busy;
    }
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
  ConnWriter(tcp::socket& socket, ConnStream& stream, BeastRequest& breq,
             beast::flat_buffer& buffer, ConnTracker& tracker, const Request& req,
             std::stop_token stop)
      : socket_(socket),
        stream_(stream),
        breq_(breq),
        buffer_(buffer),
        tracker_(tracker),
        stop_(std::move(stop)),
        head_(req.method == "HEAD"),
        version_(req.version),
        keep_alive_(breq.keep_alive()),
        watcher_(socket.native_handle()) {}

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
      TakeOutside();
      body_.append(data);
      return true;
    }
    if (head_) return true;
    return SendChunk(data);
  }

  bool WriteOwned(std::string data) override {
    if (!taken_ && !failed_ && !streaming_ && body_.empty() && outside_.empty()) {
      if (status_ == 0) WriteHeader(200);
      if (BodyAllowed(status_)) body_ = std::move(data);
      return true;
    }
    return Write(data);
  }

  bool WriteStatic(std::string_view data) override {
    if (!taken_ && !failed_ && !streaming_ && body_.empty() && outside_.empty()) {
      if (status_ == 0) WriteHeader(200);
      if (BodyAllowed(status_)) outside_ = data;
      return true;
    }
    return Write(data);
  }

  bool WriteShared(std::shared_ptr<const std::string> data) override {
    if (data == nullptr) return true;
    if (!taken_ && !failed_ && !streaming_ && body_.empty() && outside_.empty()) {
      if (status_ == 0) WriteHeader(200);
      if (BodyAllowed(status_) && !data->empty()) {
        outside_ = *data;
        holder_ = std::move(data);
      }
      return true;
    }
    return Write(*data);
  }

  bool Flush() override {
    if (taken_ || failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (!streaming_) {
      streaming_ = true;
      if (!SendStreamHeader()) return false;
      TakeOutside();
      std::string pending = std::move(body_);
      body_.clear();
      if (!pending.empty() && !head_ && BodyAllowed(status_) && !SendChunk(pending)) return false;
    }
    return SendGathered();
  }

  void Abort() override {
    if (!taken_) Fail();
  }

  std::stop_token ClientGoneToken() override { return watcher_.Token(); }

  Status TakeOver(const TakeOverFn& fn) override {
    if (taken_) return Err("http: connection has been taken over");
    if (status_ != 0 || streaming_) return Err("http: response already written");
    taken_ = true;
    watcher_.Stop();
    tracker_.Release();
    TakenConnection conn{socket_, breq_, buffer_, header_, stop_};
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
      // What the handler wrote last and the end of the body go in one send.
      // A reply to HEAD has no body, so no end of one either.
      if (chunked_ && !head_) gathered_.append(kLastChunk);
      if (!SendGathered()) return false;
      return chunked_ && keep_alive_ && !force_close;
    }
    bool keep = keep_alive_ && !force_close;
    using SpanBody = bhttp::span_body<const char>;
    bhttp::response<SpanBody> res{static_cast<bhttp::status>(status_), version_ == 10 ? 10u : 11u};
    if (!ApplyHeaders(res.base())) return RefuseOwnReply();
    // The reply goes out from where its body lies: the handler's text, or
    // bytes that outlive it or that it shares.
    const std::string_view body = outside_.empty() ? std::string_view(body_) : outside_;
    if (BodyAllowed(status_)) {
      if (!body.empty() && !committed_.Has("Content-Type")) {
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      }
      res.content_length(body.size());
      if (!head_) res.body() = SpanBody::value_type(body.data(), body.size());
    }
    res.keep_alive(keep);
    if (keep) KeepAliveAsked(res.base());
    // A reply that stands still may now be closed to make room.
    tracker_.SetPhase(ConnTracker::Phase::reply);
    boost::system::error_code ec;
    if (head_) {
      bhttp::response_serializer<SpanBody> sr{res};
      bhttp::write_header(stream_, sr, ec);
    } else {
      bhttp::write(stream_, res, ec);
    }
    return !ec && keep;
  }

 private:
  // Copies the committed headers into the reply; false when one of them does
  // not fit into a header field.
  template <class Fields>
  bool ApplyHeaders(bhttp::header<false, Fields>& h) {
    try {
      for (const auto& [name, value] : committed_.entries()) {
        // Framing belongs to the server.
        if (EqualFoldASCII(name, "Content-Length") || EqualFoldASCII(name, "Transfer-Encoding") ||
            EqualFoldASCII(name, "Connection")) {
          continue;
        }
        h.insert(name, value);
      }
      if (!committed_.Has("Date")) h.set(bhttp::field::date, HttpDate());
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }

  // The server decides whether the connection stays open; a handler that
  // announces keep-alive (an event stream does) has it written only when it
  // holds.
  template <class Fields>
  void KeepAliveAsked(bhttp::header<false, Fields>& h) {
    for (const std::string& v : committed_.Values("Connection")) {
      if (EqualFoldASCII(TrimSpacesAndTabs(v), "keep-alive")) {
        h.set(bhttp::field::connection, "keep-alive");
        return;
      }
    }
  }

  // A held shared body becomes the writer's own once more is written to it.
  // The handler's reply cannot be written as it stands: answer 500 instead.
  bool RefuseOwnReply() {
    std::string text = RefusalText(500);
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(text), ec);
    return Fail();
  }

  // Bytes held by view become the start of a body that grows.
  // Turns a body the writer does not own into its own text, before more is
  // appended to it or it goes out as a stream.
  void TakeOutside() {
    if (outside_.empty()) return;
    body_.assign(outside_);
    outside_ = {};
    holder_.reset();
  }

  bool SendStreamHeader() {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status_),
                                           version_ == 10 ? 10u : 11u};
    if (!ApplyHeaders(res.base())) return RefuseOwnReply();
    if (!committed_.Has("Content-Type") && BodyAllowed(status_)) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    if (version_ == 11 && BodyAllowed(status_)) {
      chunked_ = true;
      res.chunked(true);
      res.keep_alive(keep_alive_);
      if (keep_alive_) KeepAliveAsked(res.base());
    } else {
      // An HTTP/1.0 stream ends with the connection.
      res.keep_alive(false);
    }
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    boost::system::error_code ec;
    bhttp::write_header(stream_, sr, ec);
    if (ec) return Fail();
    return true;
  }

  // Frames one write of a stream (a chunk of its own, as a lone send would
  // carry it) and gathers it; the gathered writes go out together at Flush,
  // at the end of the reply, or once kStreamSendBytes have gathered. One
  // send per burst instead of one per write is what keeps a hundred
  // followers of a chatty task from spending their time in the kernel.
  bool SendChunk(std::string_view data) {
    if (data.size() >= kStreamSendBytes) {
      // A large write is sent from where it lies, after what was gathered.
      std::string frame;
      if (chunked_) AppendChunkSize(frame, data.size());
      std::array<asio::const_buffer, 4> parts{
          asio::buffer(gathered_), asio::buffer(frame), asio::buffer(data.data(), data.size()),
          chunked_ ? asio::buffer(kChunkEnd.data(), kChunkEnd.size()) : asio::const_buffer()};
      boost::system::error_code ec;
      asio::write(stream_, parts, ec);
      gathered_.clear();
      if (ec) return Fail();
      return true;
    }
    if (chunked_) {
      AppendChunkSize(gathered_, data.size());
      gathered_.append(data);
      gathered_.append(kChunkEnd);
    } else {
      gathered_.append(data);
    }
    return gathered_.size() < kStreamSendBytes || SendGathered();
  }

  bool SendGathered() {
    if (failed_) return false;
    if (gathered_.empty()) return true;
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(gathered_), ec);
    gathered_.clear();
    if (ec) return Fail();
    return true;
  }

  bool Fail() {
    failed_ = true;
    watcher_.MarkGone();
    return false;
  }

  tcp::socket& socket_;
  ConnStream& stream_;
  BeastRequest& breq_;
  beast::flat_buffer& buffer_;
  ConnTracker& tracker_;
  std::stop_token stop_;
  bool head_;
  int version_;
  bool keep_alive_;
  Headers header_;
  Headers committed_;
  int status_ = 0;
  std::string body_;
  // The body when it is bytes the writer does not own: static bytes, or the
  // shared text that holder_ keeps alive.
  std::string_view outside_;
  std::shared_ptr<const std::string> holder_;
  std::string gathered_;  // framed stream writes not sent yet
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

void WriteRaw(ConnStream& stream, std::string_view text) {
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(text.data(), text.size()), ec);
}

// After a refusal: stop sending, then read and drop what the client still
// sends for a while, so that it gets to read the reply instead of a reset.
void Linger(ConnStream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  auto until = Clock::now() + kLingerTime;
  stream.ClearLimits();
  stream.SetDeadline(until);
  size_t drained = 0;
  while (drained < kLingerBytes) {
    char scratch[16384];
    size_t n = stream.read_some(asio::buffer(scratch), ec);
    if (ec) break;
    drained += n;
  }
}

void Refuse(ConnStream& stream, int status) {
  WriteRaw(stream, RefusalText(status));
  Linger(stream);
}

std::string RemoteText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "";
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                              : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Over the cap: a short refusal without a thread. The socket is not blocking
// here, so a client that does not read cannot hold the accepting thread.
void RefuseOverCap(tcp::socket& socket) {
  int fd = socket.native_handle();
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  std::string text = RefusalText(503);
  [[maybe_unused]] ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// A fixed send buffer instead of the kernel's growing one: a reply its
// client does not read then holds at most this much of the machine's socket
// memory, so a crowd of such clients cannot starve every other connection's
// packets (the kernel drops them once socket memory runs out).
void BoundSendBuffer(tcp::socket& socket) {
  int bytes = static_cast<int>(kConnectionSendBufferBytes);
  [[maybe_unused]] int rc =
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// How many connections the descriptor limit leaves room for.
size_t DescriptorBudget() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t cur = static_cast<size_t>(lim.rlim_cur);
  if (cur <= kReservedDescriptors + kMinConnections * kDescriptorsPerConnection) {
    return kMinConnections;
  }
  return (cur - kReservedDescriptors) / kDescriptorsPerConnection;
}

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept(conn_io, [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(accept_io, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](boost::system::error_code) {
        if (acceptor.is_open()) Accept();
      });
      return;
    }
    boost::system::error_code peer_ec;
    auto ep = socket.remote_endpoint(peer_ec);
    std::string peer = peer_ec ? std::string() : ep.address().to_string();
    const int fd = socket.native_handle();
    // Held here too, so that a thread that cannot start leaves it to refuse.
    auto held_socket = std::make_shared<tcp::socket>(std::move(socket));
    std::shared_ptr<Impl> self;
    bool refuse = false;
    {
      // Admitted and started under one lock: ~Server then either finds the
      // thread registered or finds no server to admit to; and the thread is
      // registered before it can end.
      std::lock_guard lock(mu);
      self = self_.lock();
      uint64_t id = self ? AdmitLocked(fd, peer, Clock::now()) : 0;
      refuse = self && id == 0;
      if (id != 0) {
        BoundSendBuffer(*held_socket);
        try {
          threads.emplace(
              id, std::thread([self, held_socket, id, stop = conns[id].stop.get_token()]() mutable {
                RunConnection(std::move(self), std::move(*held_socket), id, std::move(stop));
              }));
        } catch (const std::system_error&) {
          ForgetLocked(id);
          cv.notify_all();
          refuse = true;
        }
      }
    }
    // Without a server the socket closes with this scope.
    if (refuse) RefuseOverCap(*held_socket);
    Accept();
  });
}

void Server::Impl::JoinEnded(uint64_t id) {
  std::thread ended;
  {
    std::lock_guard lock(mu);
    auto it = threads.find(id);
    if (it == threads.end()) return;  // ~Server has it
    ended = std::move(it->second);
    threads.erase(it);
  }
  ended.join();
}

void Server::Impl::RunConnection(std::shared_ptr<Impl> self, tcp::socket socket, uint64_t id,
                                 std::stop_token stop) {
  std::string remote = RemoteText(socket);
  // Nothing that goes wrong with one connection may end the process: it is
  // logged and that connection closed.
  try {
    ServeConnection(*self, socket, remote, id, std::move(stop));
  } catch (const std::exception& e) {
    LogLine(fmt::format("http: connection from {}: {}", remote, e.what()));
  } catch (...) {
    LogLine(fmt::format("http: connection from {}: unknown error", remote));
  }
  boost::system::error_code ec;
  if (socket.is_open()) {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }
  // The socket belongs to the server's context: gone before the server is.
  { tcp::socket gone(std::move(socket)); }
  // Joined on the accepting thread, so that an ended connection keeps no
  // thread; once that thread has stopped, ~Server joins what is left.
  Impl& s = *self;
  asio::post(s.accept_io, [&s, id] { s.JoinEnded(id); });
  self.reset();
}

void Server::Impl::ServeConnection(Impl& s, tcp::socket& socket, const std::string& remote,
                                   uint64_t id, std::stop_token stop) {
  const auto accepted = Clock::now();
  ConnTracker tracker(s, id);
  ConnStream stream(socket, s.options.send_timeout, tracker.Progress());
  beast::flat_buffer buffer;
  bool first = true;
  while (true) {
    if (!tracker.SetIdle()) break;
    boost::system::error_code ec;
    // From the end of one reply (for the first request, from the connection)
    // until its header has arrived whole, the connection waits and may be
    // closed to make room.
    tracker.SetWaiting(first ? accepted : Clock::now());
    // Between requests a connection may idle up to the idle limit; the header
    // limit starts with the first byte of the next request (for the first
    // request, with the connection).
    if (!first && buffer.size() == 0) {
      stream.ClearLimits();
      stream.SetDeadline(Clock::now() + s.options.idle_timeout);
      if (!stream.WaitReadable(ec)) break;
    }
    stream.ClearLimits();
    stream.SetDeadline((first ? accepted : Clock::now()) + s.options.read_header_timeout);
    first = false;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    try {
      bhttp::read_header(stream, buffer, parser, ec);
    } catch (const std::length_error&) {
      // One field longer than a header field can hold.
      Refuse(stream, 431);
      break;
    }
    stream.ClearLimits();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        Refuse(stream, 431);
      } else if (IsHttpError(ec) && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        Refuse(stream, 400);
      }
      break;
    }
    if (!tracker.Claim()) break;
    tracker.SetActive();

    auto& header = parser.get();
    if (!TransferEncodingAccepted(header)) {
      Refuse(stream, 400);
      break;
    }
    std::optional<std::string> body_error;
    bool close_after = false;
    bool expects_body = !parser.is_done();
    if (expects_body && parser.content_length() &&
        *parser.content_length() > s.options.max_body_bytes) {
      body_error = "http: request body too large";
      close_after = true;
    } else if (expects_body) {
      if (beast::iequals(header[bhttp::field::expect], "100-continue")) {
        WriteRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      parser.body_limit(s.options.max_body_bytes);
      const auto body_deadline = Clock::now() + s.options.body_timeout;
      stream.SetDeadline(body_deadline);
      stream.SetReadLimit(s.options.body_read_timeout);
      tracker.SetPhase(ConnTracker::Phase::body);
      try {
        bhttp::read(stream, buffer, parser, ec);
      } catch (const std::length_error&) {
        Refuse(stream, 431);  // a trailer field too long
        break;
      }
      stream.ClearLimits();
      tracker.SetPhase(ConnTracker::Phase::busy);
      if (ec == bhttp::error::body_limit) {
        body_error = "http: request body too large";
        close_after = true;
      } else if (ec == asio::error::timed_out && Clock::now() >= body_deadline) {
        Refuse(stream, 408);
        break;
      } else if (ec) {
        // A broken body is refused; a client that went away or stopped
        // sending is simply left.
        if (IsHttpError(ec) && ec != bhttp::error::end_of_stream &&
            ec != bhttp::error::partial_message) {
          Refuse(stream, 400);
        }
        break;
      }
    }
    Request req = ToRequest(header, remote);
    if (body_error) {
      req.body_error = body_error;
    } else {
      req.body = std::move(header.body());
    }
    ConnWriter writer(socket, stream, parser.get(), buffer, tracker, req, stop);
    s.options.handler(writer, req);
    bool keep = writer.Finish(close_after || tracker.ShuttingDown());
    if (close_after && socket.is_open()) {
      // The client may still be sending the body it was refused.
      Linger(stream);
      break;
    }
    if (!keep) break;
  }
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->self_ = impl_;
}

Server::~Server() {
  Impl& s = *impl_;
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lock(s.mu);
    s.self_.reset();
    s.shutting_down = true;
    for (auto& [id, conn] : s.conns) {
      // A socket still the server's is shut, which ends its reads, writes and
      // client-gone watch; the entry lives until its thread closes it.
      if (!conn.taken) ::shutdown(conn.fd, SHUT_RDWR);
      stops.push_back(conn.stop);
    }
  }
  // Outside the lock: a taken-over connection's stop closes its session
  // there and then.
  for (std::stop_source& stop : stops) stop.request_stop();
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    threads.swap(s.threads);
  }
  for (auto& [id, thread] : threads) thread.join();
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
  s.max_connections =
      std::min(s.options.max_connections > 0 ? s.options.max_connections : kMaxConnections,
               DescriptorBudget());
  s.max_per_peer =
      s.options.max_connections_per_peer > 0 ? s.options.max_connections_per_peer : SIZE_MAX;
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
    // Shutting the socket (not closing it: its thread does that) ends the
    // wait of an idle connection; the entry lives until that thread closes it.
    for (auto& [id, conn] : s.conns) {
      if (conn.idle && !conn.taken) ::shutdown(conn.fd, SHUT_RDWR);
    }
  }
  bool done = s.cv.wait_until(lock, deadline, [&s] { return s.active == 0; });
  if (!done) return Err("context deadline exceeded", ErrorKind::deadline);
  // With nothing in progress every connection not taken over is on its way
  // out (shut while idle, or closing after its last reply): wait for their
  // threads to let go of it too.
  done = s.cv.wait_until(lock, deadline, [&s] {
    for (const auto& [id, conn] : s.conns) {
      if (!conn.taken) return false;
    }
    return true;
  });
  if (!done) return Err("context deadline exceeded", ErrorKind::deadline);
  return Ok();
}

}  // namespace tarsen::http
