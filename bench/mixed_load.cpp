// A mixed load: 200 keep-alive clients poll GET /api/tasks (100 tasks) and
// GET /api/me for the whole run while 100 event streams follow a chatty task.
// Prints the errors, rates and p99 of both routes, the lines the streams got,
// and the process's thread and open-file counts idle, loaded and afterwards.
//
// Usage: mixed_load [seconds] [streams]   (needs wrk, sh and seq on PATH)
#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"
#include "store/tasks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Skips names that start with a dot, which drops "." and "..". While /proc/self/fd is being read,
// the descriptor opendir holds is listed too, so each file count is one higher; comparisons
// between samples are unaffected. A directory that can't be opened counts as 0.
size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

struct Counts {
  size_t threads = 0, files = 0;
};
// Server and stream readers share this process, so the counts cover both ends of each stream.
Counts Now() { return {CountEntries("/proc/self/task"), CountEntries("/proc/self/fd")}; }

// Stops at the first store call that fails and keeps the tasks already written; main then gives
// up.
bool Fill(tarsen::store::Store& store, int tasks) {
  for (int t = 0; t < tasks; ++t) {
    // The remainder keeps the last octet within 1 to 250: task 0 gets 1, task 99 gets 100. The
    // loop below pads the command to at least 1,900 bytes.
    std::string cmd = fmt::format("ssh -p 22 root@10.0.0.{} 'bash -s' <<'EOF'\n", t % 250 + 1);
    while (cmd.size() < 1900) cmd += "brandle node check --token ****** --verbose\n";
    auto task = store.tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "check-nodes",
                                                              cmd + "EOF", "admin");
    if (!task) return false;
    if (!store.tasks().AddTaskLogs(task->id, {{"system", "==> Step 1/1: probe started"},
                                              {"error", "ERROR: node unreachable"}})) {
      return false;
    }
    if (!store.tasks().FinishTask(task->id, "failed", 1)) return false;
  }
  return true;
}

// Wakes stream readers by shutting their sockets down.
void CloseAll(std::vector<std::atomic<int>>& fds) {
  for (auto& fd : fds) {
    // A negative slot has no connection yet. shutdown leaves the descriptor allocated, so its
    // number isn't freed here while the reader may still be using it.
    int v = fd.load();
    if (v >= 0) shutdown(v, SHUT_RDWR);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int streams = argc > 2 ? std::atoi(argv[2]) : 100;

  auto server = bench::LocalServer::Start();
  if (!server || !Fill(server->store(), 100)) {
    fmt::print(stderr, "set-up failed\n");
    return 1;
  }
  const std::string cookie = server->AdminCookie();
  const uint16_t port = server->port();
  // Warm up, so that every reader connection has opened its files.
  (void)bench::RunWrk(port, "/api/tasks", cookie, 1, 16, 2);
  // Connection threads from the warm-up need time to end; counted in the baseline, they would hide
  // later growth from the final check.
  std::this_thread::sleep_for(1s);
  const Counts idle = Now();

  // About 200 lines a second for the whole run.
  tarsen::runner::Step step;
  step.name = "chatty";
  // Ten turns a second of 20 lines each: 60 seconds gives 620 turns and 12,400 lines. The sleeps
  // alone take 62 seconds, so the task outlasts the load.
  step.args = {"sh", "-c",
               fmt::format("i=0; while [ $i -lt {} ]; do seq 20; sleep 0.1; i=$((i+1)); done",
                           (seconds + 2) * 10)};
  step.redacted = "chatty";
  auto task = server->runner().StartForProjectCluster("bench", 0, std::nullopt, "admin", {step});
  if (!task) {
    fmt::print(stderr, "start task: {}\n", task.error().text());
    return 1;
  }
  const std::string path = fmt::format("/api/tasks/{}/stream", task->id);
  // Sized once and never resized, because the reader threads hold references to the elements.
  std::vector<std::atomic<int>> fds(static_cast<size_t>(streams));
  std::vector<std::atomic<size_t>> events(static_cast<size_t>(streams));
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    // Set before the thread starts: a slot left at 0 would make CloseAll shut down descriptor 0.
    fds[static_cast<size_t>(i)] = -1;
    events[static_cast<size_t>(i)] = 0;
    readers.emplace_back([&, i] {
      std::atomic<size_t>& n = events[static_cast<size_t>(i)];
      bench::Do(
          port, "GET", path, cookie, "",
          [&n](std::string_view d) {
            // One chunk may carry several events: "data: a\n\ndata: b\n\n" adds 2.
            for (size_t at = d.find("data: "); at != std::string_view::npos;
                 at = d.find("data: ", at + 1)) {
              ++n;
            }
          },
          &fds[static_cast<size_t>(i)]);
    });
  }

  bench::Load list, me;
  Counts loaded;
  std::thread list_load(
      [&] { list = bench::RunWrk(port, "/api/tasks", cookie, seconds, streams, 2); });
  std::thread me_load([&] { me = bench::RunWrk(port, "/api/me", cookie, seconds, streams, 2); });
  // Samples halfway through, while both loads and the streams are running.
  std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
  loaded = Now();
  list_load.join();
  me_load.join();

  size_t fewest = SIZE_MAX;
  // The minimum exposes a single starved stream that an average would hide.
  for (auto& n : events) fewest = std::min(fewest, n.load());
  // Must precede the joins, which would otherwise wait for the streams to end by themselves.
  CloseAll(fds);
  for (auto& t : readers) t.join();
  // The chatty task may still be running here, and its resources would distort the last count.
  server->runner().WaitIdle();
  std::this_thread::sleep_for(2s);  // connection threads end after their sockets close
  const Counts after = Now();

  fmt::print("{} s, {} clients on each route, {} streams\n", seconds, streams, streams);
  fmt::print("{:<16} {:>12} {:>10} {:>10} {:>8}\n", "route", "requests/s", "p50 ms", "p99 ms",
             "errors");
  fmt::print("{:<16} {:>12.0f} {:>10.3f} {:>10.3f} {:>8}\n", "GET /api/tasks", list.rps,
             list.p50_ms, list.p99_ms, list.ok ? "none" : "SOME");
  fmt::print("{:<16} {:>12.0f} {:>10.3f} {:>10.3f} {:>8}\n", "GET /api/me", me.rps, me.p50_ms,
             me.p99_ms, me.ok ? "none" : "SOME");
  fmt::print("fewest events on one stream: {}\n", fewest);
  fmt::print("threads idle {}, loaded {}, after {}; open files idle {}, loaded {}, after {}\n",
             idle.threads, loaded.threads, after.threads, idle.files, loaded.files, after.files);
  if (!list.ok || !me.ok) {
    fmt::print(stderr, "a load run failed:\n{}\n{}\n", list.raw, me.raw);
    return 1;
  }
  // Passes only if both counts are back at or below idle; one extra thread gives exit code 1. The
  // loaded counts are only printed.
  return after.threads <= idle.threads && after.files <= idle.files ? 0 : 1;
}
