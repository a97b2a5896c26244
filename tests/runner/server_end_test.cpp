// The end of the HTTP server while connections of every kind are open: an
// idle keep-alive connection, an event stream and a browser terminal, run in
// this process as the daemon runs them. The daemon's stop order (streams
// closed, the shutdown, then the server's end) leaves no thread behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "api/terminal_ws.hpp"
#include "platform/http_server.hpp"
#include "runner/terminal.hpp"
#include "support/http_client.hpp"
#include "support/processes.hpp"
#include "support/terminal_browser.hpp"

namespace tarsen::runner {
namespace {

using namespace std::chrono_literals;

// The ids of this process's threads.
std::set<std::string> Threads() {
  std::set<std::string> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  }
  ::closedir(dir);
  return ids;
}

TEST(ServerEndTest, EndingWithOpenConnectionsJoinsEveryThreadAndEndsTheTerminal) {
  const std::set<std::string> before = Threads();
  std::atomic<bool> streams_closed{false};
  Step shell;
  shell.args = {"/bin/sh"};
  auto server = std::make_unique<http::Server>(http::ServerOptions{
      "127.0.0.1:0", [&](http::ResponseWriter& w, const http::Request& r) {
        if (r.path == "/terminal") {
          // A refused upgrade shows in the browser's connected() below.
          (void)api::terminalWSUpgrader.Upgrade(w, r, [&](std::shared_ptr<http::WebSocket> conn) {
            runTerminalWebSocket({}, std::move(conn), shell);
          });
        } else if (r.path == "/stream") {
          w.Header().Set("Content-Type", "text/event-stream");
          w.Write("data: open\n\n");
          w.Flush();
          while (!streams_closed && !w.ClientGone()) {
            std::this_thread::sleep_for(10ms);
          }
        } else {
          w.Write("ok");
        }
      }});
  ASSERT_TRUE(server->Listen());
  const uint16_t port = server->Port();
  // Serve's closed result after Shutdown is the server tests' to check.
  std::thread serving([&] { (void)server->Serve(); });

  testing::HttpClient idle(port);
  ASSERT_TRUE(idle.Get("/"));
  testing::HttpClient follower(port);
  auto stream = follower.Open({"GET", "/stream", "", {}});
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_EQ(stream->status, 200);
  testing::TerminalBrowser browser(port, "/terminal", "");
  ASSERT_TRUE(browser.connected());
  browser.Type("echo pid=$$ done-$((3+4))\n");
  const std::string out = browser.ReadOutputUntil("done-7");
  const size_t at = out.rfind("pid=");
  ASSERT_NE(at, std::string::npos) << out;
  const pid_t pid = std::atoi(out.c_str() + at + 4);
  ASSERT_GT(pid, 0) << out;

  streams_closed = true;
  Status down = server->Shutdown(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(down) << down.error().text();
  serving.join();
  // The terminal is still open in the browser: the server's end closes it.
  server.reset();

  EXPECT_TRUE(testing::ProcessGone(pid, 0ms)) << "the terminal's shell outlived the server";
  std::string left;
  for (const std::string& id : Threads()) {
    if (!before.contains(id)) left += " " + id;
  }
  EXPECT_EQ(left, "") << "threads left running after the server's end";
}

}  // namespace
}  // namespace tarsen::runner
