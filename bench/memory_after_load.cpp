// Whether the daemon's memory comes back after load: three identical runs of
// 200 keep-alive clients (wrk: 80 on GET /api/tasks over 100 tasks, 80 on
// GET /api/me, 40 on GET /api/tasks/{id}/logs of a 5,000-line task) against
// the real daemon. Prints its resident memory before the first run, the
// peak of each run, the figure a settling pause after each run, and after
// 60 s idle at the end; the goal is every figure after a run within 10 MiB
// of the one before the first.
//
// Usage: memory_after_load [seconds a run] [settle seconds] [daemon]
//        (needs wrk on PATH)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_daemon.hpp"
#include "bench_http.hpp"
#include "config/config.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace tarsen;

constexpr int kTasks = 100;
constexpr int kLogLines = 5000;
constexpr auto kIdleEnd = 60s;
constexpr long kGoalKiB = 10 * 1024;

// 100 finished tasks with short logs, then one with a long log; the id of
// the long one.
Result<int64_t> Fill(const fs::path& db) {
  TRY_ASSIGN(auto store, store::OpenDatabase("sqlite", "", db.string()));
  for (int t = 0; t < kTasks; ++t) {
    std::string cmd = fmt::format("ssh -p 22 root@10.0.0.{} 'bash -s' <<'EOF'\n", t % 250 + 1);
    while (cmd.size() < 1900) cmd += "brandle node check --token ****** --verbose\n";
    TRY_ASSIGN(store::Task task, store->tasks().CreateTaskWithProjectAndCluster(
                                     0, std::nullopt, "check-nodes", cmd + "EOF", "admin"));
    TRY(store->tasks().AddTaskLogs(
        task.id, {{"system", "==> Step 1/1: probe started"}, {"error", "ERROR: unreachable"}}));
    TRY(store->tasks().FinishTask(task.id, "failed", 1));
  }
  TRY_ASSIGN(store::Task task, store->tasks().CreateTaskWithProjectAndCluster(
                                   0, std::nullopt, "copy-image", "pull", "admin"));
  std::vector<store::TaskLogLine> lines;
  for (int i = 0; i < kLogLines; ++i) {
    lines.push_back({"stdout", fmt::format("layer {:04}: pulled {}%", i % 997, i % 101)});
  }
  TRY(store->tasks().AddTaskLogs(task.id, lines));
  TRY(store->tasks().FinishTask(task.id, "success", 0));
  TRY(store->Close());
  return task.id;
}

int Main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int settle = argc > 2 ? std::atoi(argv[2]) : 30;
  const std::string binary = argc > 3 ? argv[3] : TARSEN_DAEMON_PATH;

  bench::TempTree tree;
  if (!tree.ok()) return 1;
  fs::create_directories(tree.path() / "data");
  auto id = Fill(tree.path() / "data" / config::kDefaultDBFile);
  if (!id) {
    fmt::print(stderr, "fill the store: {}\n", id.error().text());
    return 1;
  }
  auto daemon = bench::DaemonProcess::Start(tree.path(), binary);
  if (!daemon) return 1;
  const uint16_t port = daemon->port();
  const std::string cookie = bench::SetUpAdmin(port, "bench-pass-1");
  if (cookie.empty()) return 1;
  const std::string logs = fmt::format("/api/tasks/{}/logs", *id);
  // Every route once, so the figure before counts what any first use loads.
  for (const std::string& path : {std::string("/api/tasks"), std::string("/api/me"), logs}) {
    auto r = bench::Do(port, "GET", path, cookie);
    if (!r || r->status != 200) {
      fmt::print(stderr, "GET {}: {}\n", path, r ? r->status : 0);
      return 1;
    }
  }
  std::this_thread::sleep_for(2s);
  const long before = daemon->ResidentKiB();

  struct Run {
    long peak = 0, after = 0;
    double tasks_rps = 0, me_rps = 0, logs_rps = 0;
    bool ok = false;
  };
  std::vector<Run> runs;
  for (int i = 0; i < 3; ++i) {
    daemon->ResetPeak();
    bench::Load list, me, log;
    std::thread a([&] { list = bench::RunWrk(port, "/api/tasks", cookie, seconds, 80, 2); });
    std::thread b([&] { me = bench::RunWrk(port, "/api/me", cookie, seconds, 80, 2); });
    std::thread c([&] { log = bench::RunWrk(port, logs, cookie, seconds, 40, 1); });
    a.join();
    b.join();
    c.join();
    Run run;
    run.peak = daemon->PeakKiB();
    run.ok = list.ok && me.ok && log.ok;
    run.tasks_rps = list.rps;
    run.me_rps = me.rps;
    run.logs_rps = log.rps;
    if (!run.ok) fmt::print(stderr, "a load run failed:\n{}\n{}\n{}\n", list.raw, me.raw, log.raw);
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    run.after = daemon->ResidentKiB();
    runs.push_back(run);
  }
  std::this_thread::sleep_for(kIdleEnd);
  const long idle = daemon->ResidentKiB();

  fmt::print("runs of {} s, 200 clients; {} s settling after each; load average {}", seconds,
             settle, bench::Capture("cut -d' ' -f1-3 /proc/loadavg"));
  fmt::print("{:<28} {:>10} {:>12}\n", "daemon resident memory", "KiB", "over before");
  fmt::print("{:<28} {:>10} {:>12}\n", "before the first run", before, 0);
  bool ok = true;
  for (size_t i = 0; i < runs.size(); ++i) {
    fmt::print("{:<28} {:>10} {:>12}   requests/s: tasks {:.0f}, me {:.0f}, logs {:.0f}\n",
               fmt::format("run {}: peak", i + 1), runs[i].peak, runs[i].peak - before,
               runs[i].tasks_rps, runs[i].me_rps, runs[i].logs_rps);
    fmt::print("{:<28} {:>10} {:>12}\n", fmt::format("run {}: {} s after", i + 1, settle),
               runs[i].after, runs[i].after - before);
    ok = ok && runs[i].ok && runs[i].after - before <= kGoalKiB;
  }
  fmt::print("{:<28} {:>10} {:>12}\n",
             fmt::format("{} s idle after run 3", std::chrono::seconds(kIdleEnd).count() + settle),
             idle, idle - before);
  ok = ok && idle - before <= kGoalKiB;
  fmt::print("goal (every figure after a run within {} KiB of before): {}\n", kGoalKiB,
             ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
