// The HTTP frame under load: GET /api/me with a valid session (session lookup,
// user read, role gate, JSON reply) beside GET /api/setup/status (one count of
// the users, no session), each under the same number of concurrent keep-alive
// connections from wrk, in one run against one in-process server.
//
// Usage: http_frame [seconds] [connections]   (needs wrk on PATH)
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "bench_http.hpp"

namespace {

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// wrk prints latencies as "1.23ms", "850.00us" or "1.02s".
double Millis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

struct Load {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  bool ok = false;
  std::string raw;
};

Load Run(uint16_t port, const std::string& path, const std::string& cookie, int seconds,
         int connections) {
  std::string cmd =
      fmt::format("wrk -t4 -c{} -d{}s --latency {} http://127.0.0.1:{}{} 2>&1", connections,
                  seconds, cookie.empty() ? "" : "-H 'Cookie: " + cookie + "'", port, path);
  Load l;
  l.raw = Capture(cmd);
  std::smatch m;
  if (std::regex_search(l.raw, m, std::regex(R"(Requests/sec:\s+([\d.]+))"))) {
    l.rps = std::stod(m[1]);
  }
  bool p50 = std::regex_search(l.raw, m, std::regex(R"(\n\s+50%\s+([\d.]+)(us|ms|s)\b)"));
  if (p50) l.p50_ms = Millis(m[1], m[2]);
  bool p99 = std::regex_search(l.raw, m, std::regex(R"(\n\s+99%\s+([\d.]+)(us|ms|s)\b)"));
  if (p99) l.p99_ms = Millis(m[1], m[2]);
  // Any non-2xx reply means the load did not measure what it claims.
  l.ok = l.rps > 0 && p50 && p99 && l.raw.find("Non-2xx") == std::string::npos;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;

  auto server = bench::LocalServer::Start();
  if (!server) return 1;
  const uint16_t port = server->port();
  const std::string cookie = server->AdminCookie();
  if (cookie.empty()) {
    fmt::print(stderr, "setup gave no session cookie\n");
    return 1;
  }
  Load me = Run(port, "/api/me", cookie, seconds, connections);
  Load status = Run(port, "/api/setup/status", "", seconds, connections);
  fmt::print("{} connections, {} s each\n", connections, seconds);
  fmt::print("{:<22} {:>12} {:>10} {:>10}\n", "route", "requests/s", "p50 ms", "p99 ms");
  fmt::print("{:<22} {:>12.0f} {:>10.3f} {:>10.3f}\n", "GET /api/me", me.rps, me.p50_ms, me.p99_ms);
  fmt::print("{:<22} {:>12.0f} {:>10.3f} {:>10.3f}\n", "GET /api/setup/status", status.rps,
             status.p50_ms, status.p99_ms);
  if (!me.ok || !status.ok) {
    fmt::print(stderr, "a load run failed:\n{}\n{}\n", me.raw, status.raw);
    return 1;
  }
  fmt::print("ratio /api/me to /api/setup/status: {:.2f} (requests/s)\n", me.rps / status.rps);
  return 0;
}
