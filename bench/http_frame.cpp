// The HTTP frame under load: GET /api/me with a valid session (session lookup,
// user read, role gate, JSON reply) beside GET /api/setup/status (one count of
// the users, no session), each under the same number of concurrent keep-alive
// connections from wrk, in one run against one in-process server.
//
// Usage: http_frame [seconds] [connections]   (needs wrk on PATH)
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench_http.hpp"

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
  bench::Load me = bench::RunWrk(port, "/api/me", cookie, seconds, connections);
  bench::Load status = bench::RunWrk(port, "/api/setup/status", "", seconds, connections);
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
