// A small blocking HTTP/1.1 client and an in-process API server for the
// benchmark programs: one request per connection ("Connection: close"),
// replies read to their end, chunked bodies decoded. Not for the daemon.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/server.hpp"
#include "platform/http_server.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace bench {

using namespace tarsen;

struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
};

inline int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A connection to 127.0.0.1:port from the loopback address `from`; -1 when
// it cannot be made. A receive_buffer above 0 sets the client's receive
// buffer (a small one for a client that does not read); a limit above 0
// bounds each of its blocking reads and sends.
inline int ConnectFrom(const std::string& from, uint16_t port, int receive_buffer = 0,
                       std::chrono::seconds limit = std::chrono::seconds(0)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (limit.count() > 0) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc shows them.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// extra: whole header lines, each ending in "\r\n".
inline std::string RequestText(const std::string& method, const std::string& path,
                               const std::string& cookie, const std::string& body,
                               const std::string& extra = "") {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
  req += extra;
  if (!body.empty() || method == "POST") {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return req + "\r\n" + body;
}

// Decodes a chunked body incrementally; `on_data` gets the decoded bytes.
class ChunkDecoder {
 public:
  explicit ChunkDecoder(std::function<void(std::string_view)> on_data)
      : on_data_(std::move(on_data)) {}
  void Feed(std::string_view in) {
    buf_.append(in);
    // Consumed bytes are dropped once per feed, not once per chunk: an event
    // stream sends one small chunk per line.
    size_t at = 0;
    while (!done_) {
      if (remaining_ == 0) {
        size_t eol = buf_.find("\r\n", at);
        if (eol == std::string::npos) break;
        if (eol == at) {  // the line end after a chunk
          at += 2;
          continue;
        }
        remaining_ = std::strtoull(buf_.c_str() + at, nullptr, 16);
        at = eol + 2;
        if (remaining_ == 0) {
          done_ = true;
          break;
        }
      }
      if (at == buf_.size()) break;
      size_t take = std::min(remaining_, buf_.size() - at);
      on_data_(std::string_view(buf_).substr(at, take));
      at += take;
      remaining_ -= take;
    }
    buf_.erase(0, at);
  }
  bool done() const { return done_; }

 private:
  std::function<void(std::string_view)> on_data_;
  std::string buf_;
  size_t remaining_ = 0;
  bool done_ = false;
};

// One request on a fresh connection; `on_data` (when set) receives the body
// as it arrives instead of it being kept. Returns when the server closes.
// `fd_out`, when set, holds the socket while the request runs (another thread
// may shut it down to end a stream) and -1 afterwards. extra_headers: more
// request header lines (see RequestText).
inline std::optional<Reply> Do(uint16_t port, const std::string& method, const std::string& path,
                               const std::string& cookie = "", const std::string& body = "",
                               std::function<void(std::string_view)> on_data = {},
                               std::atomic<int>* fd_out = nullptr,
                               const std::string& extra_headers = "") {
  int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  if (fd_out != nullptr) *fd_out = fd;
  if (!SendAll(fd, RequestText(method, path, cookie, body, extra_headers))) {
    close(fd);
    return std::nullopt;
  }
  Reply r;
  std::string head;
  bool in_body = false, chunked = false;
  auto sink = [&](std::string_view d) {
    if (on_data) {
      on_data(d);
    } else {
      r.body.append(d);
    }
  };
  ChunkDecoder decoder(sink);
  char buf[65536];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    std::string_view got(buf, static_cast<size_t>(n));
    if (!in_body) {
      head.append(got);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      r.headers = head.substr(0, end);
      r.status = std::atoi(head.c_str() + 9);
      chunked = r.headers.find("Transfer-Encoding: chunked") != std::string::npos ||
                r.headers.find("transfer-encoding: chunked") != std::string::npos;
      in_body = true;
      got = std::string_view(head).substr(end + 4);
      std::string rest(got);
      if (chunked) {
        decoder.Feed(rest);
      } else {
        sink(rest);
      }
      continue;
    }
    if (chunked) {
      decoder.Feed(got);
      if (decoder.done()) break;
    } else {
      sink(got);
    }
  }
  if (fd_out != nullptr) *fd_out = -1;
  close(fd);
  return r;
}

// The session cookie from a reply's headers, "" when none.
inline std::string SessionCookie(const Reply& r) {
  const std::string key = "tarsen_clusterd_session=";
  size_t at = r.headers.find(key);
  if (at == std::string::npos) return "";
  size_t end = r.headers.find_first_of(";\r\n", at);
  return r.headers.substr(at, end - at);
}

// Creates the first administrator of the daemon on `port` and returns its
// session cookie; on failure prints why to stderr and returns "".
inline std::string SetUpAdmin(uint16_t port, std::string_view password) {
  auto r = Do(port, "POST", "/api/setup", "",
              fmt::format(R"({{"username":"admin","password":"{}"}})", password));
  std::string cookie = r ? SessionCookie(*r) : "";
  if (cookie.empty()) fmt::print(stderr, "setup: {}\n", r ? r->body : "no reply");
  return cookie;
}

// The path of the canned reply (see LocalServer::SetCanned).
inline constexpr std::string_view kCannedPath = "/bench/canned";

// The API server with its store, runner and HTTP server in this process, on
// an ephemeral loopback port, in a temporary directory removed at the end.
// Beside the API the same HTTP frame serves kCannedPath: a handler that
// answers GET with bytes set in advance, the reference for what the machine
// can do for a reply of that size.
class LocalServer {
 public:
  static std::unique_ptr<LocalServer> Start() {
    auto s = std::unique_ptr<LocalServer>(new LocalServer());
    char tmpl[] = "/tmp/tarsen-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    s->dir_ = tmpl;
    config::Config cfg;
    cfg.data_dir = s->dir_;
    cfg.database = {"sqlite", s->dir_ + "/bench.db", s->dir_ + "/bench.db"};
    cfg.db_path = cfg.database.dsn;
    cfg.addr = "127.0.0.1:0";
    auto opened = store::OpenDatabase(cfg.database);
    if (!opened) {
      fmt::print(stderr, "open database: {}\n", opened.error().text());
      return nullptr;
    }
    s->store_ = std::move(*opened);
    s->runner_ = std::make_unique<runner::Runner>(*s->store_, Duration(0));
    s->api_ = std::make_unique<api::Server>(*s->store_, s->runner_.get(), fellwick::Client{}, cfg);
    http::Handler api = s->api_->Handler();
    LocalServer* self = s.get();
    http::Handler handler = [api, self](http::ResponseWriter& w, const http::Request& r) {
      if (r.path != kCannedPath) return api(w, r);
      std::shared_ptr<const std::string> body;
      {
        std::lock_guard lock(self->canned_mu_);
        body = self->canned_;
      }
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.Header().Set("X-Frame-Options", "DENY");
      w.WriteHeader(200);
      if (body) w.Write(*body);
    };
    s->http_ = std::make_unique<http::Server>(http::ServerOptions{cfg.addr, handler});
    if (Status st = s->http_->Listen(); !st) {
      fmt::print(stderr, "listen: {}\n", st.error().text());
      return nullptr;
    }
    http::Server* server = s->http_.get();
    s->serving_ = std::async(std::launch::async, [server] { return server->Serve(); });
    return s;
  }

  ~LocalServer() {
    if (runner_) runner_->CloseSubscriptions();
    if (http_) {
      (void)http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      if (serving_.valid()) serving_.wait();
    }
    http_.reset();
    api_.reset();
    runner_.reset();
    if (store_) (void)store_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  uint16_t port() const { return http_->Port(); }
  // The temporary directory; the database file is dir() + "/bench.db".
  const std::string& dir() const { return dir_; }
  store::Store& store() { return *store_; }
  runner::Runner& runner() { return *runner_; }
  api::Server& api() { return *api_; }

  // The bytes GET kCannedPath answers from now on.
  void SetCanned(std::string body) {
    auto b = std::make_shared<const std::string>(std::move(body));
    std::lock_guard lock(canned_mu_);
    canned_ = std::move(b);
  }

  // Creates the first administrator and returns its session cookie.
  std::string AdminCookie() { return SetUpAdmin(port(), "bench-password"); }

 private:
  LocalServer() = default;
  std::string dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<runner::Runner> runner_;
  std::unique_ptr<api::Server> api_;
  std::unique_ptr<http::Server> http_;
  std::future<Status> serving_;
  std::mutex canned_mu_;
  std::shared_ptr<const std::string> canned_;
};

// Resident memory of this process in KiB (VmRSS), 0 when unknown.
inline long ResidentKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (std::string_view(line).starts_with("VmRSS:")) kib = std::strtol(line + 6, nullptr, 10);
  }
  fclose(f);
  return kib;
}

inline double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The q-quantile (0..1) of the values, which it sorts.
inline double Quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The standard output (and error) of a shell command.
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// What wrk reports of one load run.
struct Load {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  bool ok = false;  // figures read and every reply a 2xx
  std::string raw;
};

// wrk prints latencies as "1.23ms", "850.00us" or "1.02s".
inline double WrkMillis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

// GET of the path from wrk's keep-alive connections for the given time.
inline Load RunWrk(uint16_t port, const std::string& path, const std::string& cookie, int seconds,
                   int connections, int threads = 4) {
  // A reply slower than wrk's default 2 s would count as a socket error.
  std::string cmd = fmt::format(
      "wrk -t{} -c{} -d{}s --timeout 30s --latency {} http://127.0.0.1:{}{} 2>&1", threads,
      connections, seconds, cookie.empty() ? "" : "-H 'Cookie: " + cookie + "'", port, path);
  Load l;
  l.raw = Capture(cmd);
  std::smatch m;
  if (std::regex_search(l.raw, m, std::regex(R"(Requests/sec:\s+([\d.]+))"))) {
    l.rps = std::stod(m[1]);
  }
  bool p50 = std::regex_search(l.raw, m, std::regex(R"(\n\s+50%\s+([\d.]+)(us|ms|s)\b)"));
  if (p50) l.p50_ms = WrkMillis(m[1], m[2]);
  bool p99 = std::regex_search(l.raw, m, std::regex(R"(\n\s+99%\s+([\d.]+)(us|ms|s)\b)"));
  if (p99) l.p99_ms = WrkMillis(m[1], m[2]);
  // Any non-2xx reply or socket error means the load did not measure what it claims.
  l.ok = l.rps > 0 && p50 && p99 && l.raw.find("Non-2xx") == std::string::npos &&
         l.raw.find("Socket errors") == std::string::npos;
  return l;
}

}  // namespace bench
