// Idle keep-alive connections beside fresh clients: 200 fresh clients (one
// GET /api/setup/status each, all at once, from 127.0.0.1) on an idle server,
// then beside 1,100 idle keep-alive connections from one address (127.0.0.2),
// then beside 1,100 from 50 addresses (127.0.1.1 to 127.0.1.50). Each crowd
// connection sends one request, reads its reply and stays quiet. Prints how
// the crowd was answered, and the fresh clients' success rate (200 replies)
// and p99 (connect to whole reply, whatever the answer) with their ratios to
// the idle server's, how many crowd connections the server still keeps
// open after the fresh clients, and the load average.
//
// Usage: idle_crowd [crowd] [fresh]   (raises its descriptor limit to the hard limit)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kRequest = "GET /api/setup/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr auto kReplyLimit = 10s;

int ConnectFrom(const std::string& from, uint16_t port) {
  return bench::ConnectFrom(from, port, 0, kReplyLimit);
}

// Sends the request and reads one reply (its body has a Content-Length);
// the status, 0 when none came within the limit or the connection ended.
int Exchange(int fd) {
  if (!bench::SendAll(fd, kRequest)) return 0;
  std::string got;
  char buf[4096];
  while (true) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = got.find("Content-Length: ");
      size_t length =
          at == std::string::npos ? 0 : std::strtoul(got.c_str() + at + 16, nullptr, 10);
      if (got.size() >= end + 4 + length) return std::atoi(got.c_str() + 9);
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
    got.append(buf, static_cast<size_t>(n));
  }
}

struct Crowd {
  std::vector<int> fds;
  int answered = 0, refused = 0, failed = 0;

  ~Crowd() {
    for (int fd : fds) close(fd);
  }
  // The connections the server still keeps open.
  int Open() const {
    int open = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      open += poll(&p, 1, 0) == 0;
    }
    return open;
  }
};

// Opens `count` connections spread over the addresses, one request each.
void Gather(Crowd& crowd, uint16_t port, const std::vector<std::string>& from, int count) {
  for (int i = 0; i < count; ++i) {
    int fd = ConnectFrom(from[static_cast<size_t>(i) % from.size()], port);
    if (fd < 0) {
      ++crowd.failed;
      continue;
    }
    int status = Exchange(fd);
    if (status == 200) {
      ++crowd.answered;
    } else if (status == 503) {
      ++crowd.refused;
    } else {
      ++crowd.failed;
    }
    crowd.fds.push_back(fd);
  }
}

struct Fresh {
  double success = 0;  // share of 200 replies
  double p99_ms = 0;
};

// The fresh clients, all at once, each on a connection of its own.
Fresh RunFresh(uint16_t port, int count) {
  std::vector<int> status(static_cast<size_t>(count), 0);
  std::vector<double> ms(static_cast<size_t>(count), 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      auto start = Clock::now();
      int fd = ConnectFrom("127.0.0.1", port);
      if (fd >= 0) {
        status[static_cast<size_t>(i)] = Exchange(fd);
        close(fd);
      }
      ms[static_cast<size_t>(i)] = bench::Millis(Clock::now() - start);
    });
  }
  for (auto& t : threads) t.join();
  Fresh f;
  for (int s : status) f.success += s == 200;
  f.success /= count;
  f.p99_ms = bench::Quantile(ms, 0.99);
  return f;
}

std::vector<std::string> Addresses(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(fmt::format("127.0.1.{}", i));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int crowd_size = argc > 1 ? std::atoi(argv[1]) : 1100;
  const int fresh = argc > 2 ? std::atoi(argv[2]) : 200;

  // Two descriptors per crowd connection (both ends live here), the fresh
  // clients' two each, and the server's own.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t need = static_cast<rlim_t>(2 * crowd_size + 2 * fresh + 512);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need) {
    fmt::print(stderr, "descriptor limit {} is below the {} this run needs\n", lim.rlim_cur, need);
    return 1;
  }

  auto server = bench::LocalServer::Start();
  if (!server) return 1;
  const uint16_t port = server->port();
  fmt::print("load average before: {}\n", bench::LoadAverage());
  fmt::print("descriptor limit {}; crowd {}; fresh clients {}\n", lim.rlim_cur, crowd_size, fresh);

  RunFresh(port, 20);  // warm-up
  const Fresh idle = RunFresh(port, fresh);
  fmt::print("{:<34} {:>9} {:>6} {:>7} {:>6} {:>9} {:>9} {:>10}\n", "crowd", "answered", "503",
             "failed", "open", "success", "p99 ms", "ratios");
  fmt::print("{:<34} {:>9} {:>6} {:>7} {:>6} {:>8.1f}% {:>9.2f} {:>10}\n", "none (idle server)",
             "-", "-", "-", "-", 100 * idle.success, idle.p99_ms, "1.00 1.00");

  struct Scenario {
    std::string name;
    std::vector<std::string> from;
  };
  const Scenario scenarios[] = {
      {fmt::format("{} idle from 127.0.0.2", crowd_size), {"127.0.0.2"}},
      {fmt::format("{} idle from 50 addresses", crowd_size), Addresses(50)},
  };
  bool ok = true;
  for (const Scenario& sc : scenarios) {
    Fresh got;
    {
      Crowd crowd;
      Gather(crowd, port, sc.from, crowd_size);
      got = RunFresh(port, fresh);
      fmt::print("{:<34} {:>9} {:>6} {:>7} {:>6} {:>8.1f}% {:>9.2f} {:>5.2f} {:>4.2f}\n", sc.name,
                 crowd.answered, crowd.refused, crowd.failed, crowd.Open(), 100 * got.success,
                 got.p99_ms, idle.success > 0 ? got.success / idle.success : 0.0,
                 idle.p99_ms > 0 ? got.p99_ms / idle.p99_ms : 0.0);
    }
    ok = ok && got.success == idle.success;
    // The server sees the crowd's closes on its own threads.
    std::this_thread::sleep_for(2s);
  }
  fmt::print(
      "ratios: fresh clients' success rate and p99 beside the crowd over the idle server's\n");
  fmt::print("load average after: {}\n", bench::LoadAverage());
  return ok ? 0 : 2;
}
