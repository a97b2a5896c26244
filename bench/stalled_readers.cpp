// Clients that never read a large reply: 900 connections (from 127.0.3.1 to
// 127.0.3.10) each ask for a 1 MB reply and never read it, while a probe
// client keeps asking GET /api/me on fresh connections. Prints the machine's
// TCP socket memory (/proc/net/sockstat) before and while the readers stall,
// and the probe's p50, p99 and slowest call on the idle server and during the
// ramp and hold, with the p99 ratio, and the load average.
//
// Usage: stalled_readers [clients] [reply KiB]   (raises its descriptor limit)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The TCP memory of the whole machine in MiB ("mem" of /proc/net/sockstat
// counts pages).
double TcpMemoryMiB() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("TCP:")) continue;
    size_t at = line.find(" mem ");
    if (at == std::string::npos) return 0;
    return std::strtod(line.c_str() + at + 5, nullptr) *
           static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
  }
  return 0;
}

// A reader that asks and never reads, with a small receive buffer of its own.
int StalledReader(const std::string& from, uint16_t port, const std::string& cookie) {
  int fd = bench::ConnectFrom(from, port, 4096);
  if (fd < 0) return -1;
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\n\r\n",
                                bench::kCannedPath, cookie);
  bench::SendAll(fd, req);
  return fd;
}

struct Probes {
  std::vector<double> ms;
  int failed = 0;
};

void Probe(uint16_t port, const std::string& cookie, Probes& out) {
  auto start = Clock::now();
  auto r = bench::Do(port, "GET", "/api/me", cookie);
  out.ms.push_back(bench::Millis(Clock::now() - start));
  if (!r || r->status != 200) ++out.failed;
}

void Print(const char* name, Probes p) {
  double slowest = p.ms.empty() ? 0 : *std::max_element(p.ms.begin(), p.ms.end());
  double p50 = bench::Quantile(p.ms, 0.5);
  double p99 = bench::Quantile(p.ms, 0.99);
  fmt::print("{:<28} {:>6} {:>7} {:>9.2f} {:>9.2f} {:>10.2f}\n", name, p.ms.size(), p.failed, p50,
             p99, slowest);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 900;
  const size_t reply_kib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 1024;

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < static_cast<rlim_t>(2 * clients + 512)) {
    fmt::print(stderr, "descriptor limit {} is too low for {} clients\n", lim.rlim_cur, clients);
    return 1;
  }

  auto server = bench::LocalServer::Start();
  if (!server) return 1;
  const uint16_t port = server->port();
  const std::string cookie = server->AdminCookie();
  if (cookie.empty()) {
    fmt::print(stderr, "setup gave no session cookie\n");
    return 1;
  }
  server->SetCanned(std::string(reply_kib << 10, 'x'));
  fmt::print("load average before: {}\n", bench::LoadAverage());

  Probes idle;
  for (int i = 0; i < 200; ++i) Probe(port, cookie, idle);
  const double memory_before = TcpMemoryMiB();

  Probes loaded;
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop) {
      Probe(port, cookie, loaded);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<int> readers;
  for (int i = 0; i < clients; ++i) {
    int fd = StalledReader(fmt::format("127.0.3.{}", i % 10 + 1), port, cookie);
    if (fd >= 0) readers.push_back(fd);
  }
  std::this_thread::sleep_for(3s);  // the hold
  const double memory_held = TcpMemoryMiB();
  stop = true;
  prober.join();
  for (int fd : readers) close(fd);

  fmt::print("{} stalled readers of a {} KiB reply ({} connected)\n", clients, reply_kib,
             readers.size());
  fmt::print("TCP socket memory of the machine: {:.0f} MiB before, {:.0f} MiB while they stall\n",
             memory_before, memory_held);
  fmt::print("{:<28} {:>6} {:>7} {:>9} {:>9} {:>10}\n", "GET /api/me", "calls", "failed", "p50 ms",
             "p99 ms", "slowest ms");
  const double idle_p99 = [&] {
    std::vector<double> v = idle.ms;
    return bench::Quantile(v, 0.99);
  }();
  const double loaded_p99 = [&] {
    std::vector<double> v = loaded.ms;
    return bench::Quantile(v, 0.99);
  }();
  Print("idle server", idle);
  Print("during the ramp and hold", loaded);
  fmt::print("ratio of p99 (stalled / idle): {:.2f}\n", idle_p99 > 0 ? loaded_p99 / idle_p99 : 0);
  fmt::print("load average after: {}\n", bench::LoadAverage());
  return loaded.failed == 0 ? 0 : 2;
}
