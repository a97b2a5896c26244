// A test program that serves the browser terminal on a loopback port, so that
// tests can drive it from a real WebSocket client before the daemon's routes
// exist.
//
//   terminal_harness [program args...]     (default: bash -l)
//
// Serves GET /terminal/ws with that step, answers everything else with the
// plain-text 404, and sets the daemon's security headers on every reply. It
// prints "port=<n>" on a line of its own once it listens, and stops when its
// standard input reaches end of file (so it never outlives the test).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/terminal_ws.hpp"
#include "platform/http.hpp"
#include "platform/http_server.hpp"
#include "runner/step.hpp"
#include "runner/terminal.hpp"

int main(int argc, char** argv) {
  using namespace tarsen;
  runner::Step step;
  step.name = "terminal";
  for (int i = 1; i < argc; ++i) step.args.emplace_back(argv[i]);
  if (step.args.empty()) step.args = {"bash", "-l"};
  step.env = {"TERM=xterm-256color"};

  http::ServerOptions options;
  options.addr = "127.0.0.1:0";
  options.handler = [&step](http::ResponseWriter& w, const http::Request& r) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("X-Frame-Options", "DENY");
    if (r.path != "/terminal/ws") {
      http::NotFound(w);
      return;
    }
    (void)api::terminalWSUpgrader.Upgrade(w, r, [&step](std::shared_ptr<http::WebSocket> conn) {
      runner::runTerminalWebSocket(std::stop_token{}, std::move(conn), step);
    });
  };
  http::Server server(std::move(options));
  if (auto listened = server.Listen(); !listened) {
    std::fprintf(stderr, "terminal_harness: %s\n", listened.error().message.c_str());
    return 1;
  }
  std::printf("port=%u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  std::thread serving([&server] { (void)server.Serve(); });
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  serving.join();
  return 0;
}
