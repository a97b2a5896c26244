// Fresh clients beside crowds of connections that make no progress, against
// the daemon binary: 2,000 unfinished request headers from 40 addresses
// (half send "GET / HTTP/1.1\r\n", half nothing; every one the daemon closes
// is opened again at once), 1,100 trickled request bodies from 4 addresses
// (POST /api/auth/login with "Content-Length: 100000", then one byte every
// 20 s; closed ones opened again), and 1,000 clients from 10 addresses that
// ask for the console's largest file (998 KB, plain) with a 4 KB receive
// window and never read it. Each crowd runs against a daemon of its own.
// Meanwhile 20 fresh clients a second for 20 s each send one GET
// /api/setup/status on a connection of their own. Prints per crowd the
// fresh clients served (200) of all, their p99 (connect to whole reply,
// whatever the answer, 10 s at most), and the daemon's resident memory
// before the crowd, at its highest sample while the fresh clients ran, and
// 30 s after the crowd closed; the load average beside them.
//
// Usage: slow_crowds [daemon binary]   (default: the one built beside it;
// raises its descriptor limit to the hard limit, which the daemon inherits)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_daemon.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kFreshRequest =
    "GET /api/setup/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr auto kReplyLimit = 10s;
constexpr int kFreshPerSecond = 20;
constexpr int kFreshSeconds = 20;
constexpr auto kAfter = 30s;

int ConnectFrom(const std::string& from, uint16_t port, int receive_buffer = 0) {
  return bench::ConnectFrom(from, port, receive_buffer, kReplyLimit);
}

// One fresh client: the status of its reply (0 when none came whole within
// the limit) and how long it took.
struct FreshResult {
  int status = 0;
  double ms = 0;
};

FreshResult Fresh(uint16_t port) {
  FreshResult r;
  const auto start = Clock::now();
  int fd = ConnectFrom("127.0.0.1", port);
  if (fd >= 0 && bench::SendAll(fd, kFreshRequest)) {
    std::string got;
    char buf[4096];
    while (Clock::now() - start < kReplyLimit) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        size_t length =
            at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
        if (got.size() >= end + 4 + length) {
          r.status = std::atoi(got.c_str() + 9);
          break;
        }
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // A refusal closes the connection after its reply.
        if (got.size() > 12 && got.find("\r\n\r\n") != std::string::npos) {
          r.status = std::atoi(got.c_str() + 9);
        }
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  r.ms = bench::Millis(Clock::now() - start);
  return r;
}

// A crowd: its connections, kept at their number by a thread of its own
// that opens again each one the daemon closes (when `renew`), and that
// calls `tick` on every connection at its interval.
class Crowd {
 public:
  struct Shape {
    std::vector<std::string> from;
    int count = 0;
    int receive_buffer = 0;
    bool renew = true;
    // What a connection sends when it opens; `i` is its number.
    std::function<std::string(int i)> opening;
    std::chrono::milliseconds tick_every{0};
    std::string tick;  // sent on every connection at each tick
  };

  Crowd(uint16_t port, Shape shape) : port_(port), shape_(std::move(shape)) {
    fds_.assign(static_cast<size_t>(shape_.count), -1);
    for (int i = 0; i < shape_.count; ++i) Open(i);
    keeper_ = std::thread([this] { Keep(); });
  }
  ~Crowd() {
    stop_ = true;
    keeper_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int reopened() const { return reopened_; }

 private:
  void Open(int i) {
    int fd = ConnectFrom(shape_.from[static_cast<size_t>(i) % shape_.from.size()], port_,
                         shape_.receive_buffer);
    if (fd >= 0) {
      std::string first = shape_.opening(i);
      if (!first.empty()) (void)bench::SendAll(fd, first);
    }
    fds_[static_cast<size_t>(i)] = fd;
  }

  void Keep() {
    auto next_tick = Clock::now() + shape_.tick_every;
    std::vector<pollfd> fds(fds_.size());
    while (!stop_) {
      if (shape_.renew) {
        for (size_t i = 0; i < fds_.size(); ++i) fds[i] = {fds_[i], POLLIN | POLLRDHUP, 0};
        ::poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < fds_.size() && !stop_; ++i) {
          // Anything from the daemon is its refusal or its close.
          if (fds_[i] < 0 || fds[i].revents != 0) {
            if (fds_[i] >= 0) close(fds_[i]);
            Open(static_cast<int>(i));
            ++reopened_;
          }
        }
      } else {
        std::this_thread::sleep_for(100ms);
      }
      if (shape_.tick_every.count() > 0 && Clock::now() >= next_tick) {
        for (int fd : fds_) {
          if (fd >= 0) (void)::send(fd, shape_.tick.data(), shape_.tick.size(), MSG_NOSIGNAL);
        }
        next_tick = Clock::now() + shape_.tick_every;
      }
    }
  }

  uint16_t port_;
  Shape shape_;
  std::vector<int> fds_;
  std::thread keeper_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
};

std::vector<std::string> Addresses(int third, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(fmt::format("127.0.{}.{}", third, i));
  return out;
}

struct Figures {
  int served = 0, total = 0;
  double p99_ms = 0;
  long rss_before = 0, rss_during = 0, rss_after = 0;  // KiB
  int reopened = 0;
};

// The fresh clients, kFreshPerSecond a second for kFreshSeconds, while
// `sample` runs every half second.
std::vector<FreshResult> RunFresh(uint16_t port, const std::function<void()>& sample) {
  std::vector<FreshResult> results(static_cast<size_t>(kFreshPerSecond * kFreshSeconds));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  auto next_sample = start;
  for (size_t i = 0; i < results.size(); ++i) {
    auto at = start + std::chrono::milliseconds(1000 * static_cast<int64_t>(i) / kFreshPerSecond);
    while (Clock::now() < at) {
      if (Clock::now() >= next_sample) {
        sample();
        next_sample += 500ms;
      }
      std::this_thread::sleep_for(5ms);
    }
    threads.emplace_back([&results, i, port] { results[i] = Fresh(port); });
  }
  for (auto& t : threads) t.join();
  sample();
  return results;
}

Figures Run(const std::string& binary, const Crowd::Shape& shape) {
  Figures f;
  bench::TempTree dir;
  auto daemon = bench::DaemonProcess::Start(dir.path(), binary);
  if (!daemon) return f;
  const uint16_t port = daemon->port();
  for (int i = 0; i < 20; ++i) (void)Fresh(port);  // warm-up
  std::this_thread::sleep_for(2s);
  f.rss_before = daemon->ResidentKiB();
  std::vector<FreshResult> results;
  {
    Crowd crowd(port, shape);
    std::this_thread::sleep_for(3s);  // the crowd settles in
    results = RunFresh(port, [&] { f.rss_during = std::max(f.rss_during, daemon->ResidentKiB()); });
    f.reopened = crowd.reopened();
  }
  std::this_thread::sleep_for(kAfter);
  f.rss_after = daemon->ResidentKiB();
  std::vector<double> ms;
  for (const FreshResult& r : results) {
    f.served += r.status == 200;
    ms.push_back(r.ms);
  }
  f.total = static_cast<int>(results.size());
  f.p99_ms = bench::Quantile(ms, 0.99);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : TARSEN_DAEMON_PATH;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // The crowd's 2,000 and the fresh clients here; the daemon's cap of 1,000
  // needs four descriptors each beside its own 64.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 4200) {
    fmt::print(stderr, "descriptor limit {} is below the 4200 this run needs\n", lim.rlim_cur);
    return 1;
  }

  const std::string login_head =
      "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n";
  const struct {
    std::string name;
    Crowd::Shape shape;
  } crowds[] = {
      {"2,000 unfinished headers (40 addresses)",
       {Addresses(2, 40), 2000, 0, true,
        [](int i) { return i % 2 == 0 ? std::string("GET / HTTP/1.1\r\n") : std::string(); }, 0ms,
        ""}},
      {"1,100 trickled bodies (4 addresses)",
       {Addresses(3, 4), 1100, 0, true, [&](int) { return login_head + "{"; }, 20000ms, " "}},
      {"1,000 unread replies of 998 KB (10 addresses)",
       {Addresses(4, 10), 1000, 4096, false,
        [](int) {
          return std::string(
              "GET /vendor/element-plus/index.full.min.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        },
        0ms, ""}},
  };

  fmt::print("daemon: {}\n", binary);
  fmt::print("load average before: {}; {} cores\n", bench::LoadAverage(),
             std::thread::hardware_concurrency());
  fmt::print("fresh clients: {} a second for {} s; memory after: {} s after the crowd closed\n",
             kFreshPerSecond, kFreshSeconds, kAfter.count());
  fmt::print("{:<48} {:>11} {:>10} {:>10} {:>10} {:>10} {:>9}\n", "crowd", "served", "p99 ms",
             "RSS MB", "during", "after", "reopened");
  for (const auto& c : crowds) {
    Figures f = Run(binary, c.shape);
    fmt::print("{:<48} {:>5}/{:<5} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>9}\n", c.name,
               f.served, f.total, f.p99_ms, f.rss_before / 1024.0, f.rss_during / 1024.0,
               f.rss_after / 1024.0, f.reopened);
    std::fflush(stdout);
  }
  fmt::print("load average after: {}\n", bench::LoadAverage());
  return 0;
}
