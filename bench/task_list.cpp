// GET /api/tasks over 100 tasks of 20,000 log lines each, beside the same
// route over 100 tasks of 10 lines each, in one run. The task view carries
// each task's phase and error message from its log; the list should cost
// about the same whatever the length of the logs (ratio of the medians near
// 1). The first call of each is left out of the figures: it builds the
// per-task summaries, which later calls only bring up to date.
//
// Usage: task_list [tasks] [long_lines] [calls]
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"
#include "store/tasks.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool Fill(tarsen::store::Store& store, int tasks, int lines) {
  for (int t = 0; t < tasks; ++t) {
    auto task = store.tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "check-nodes",
                                                              "bench", "admin");
    if (!task) return false;
    std::vector<tarsen::store::TaskLogLine> batch;
    batch.push_back({"system", "==> Step 1/1: probe started"});
    for (int i = 1; i < lines - 1; ++i) batch.push_back({"stdout", fmt::format("line {}", i)});
    batch.push_back({"error", "ERROR: node unreachable"});
    if (!store.tasks().AddTaskLogs(task->id, batch)) return false;
    if (!store.tasks().FinishTask(task->id, "failed", 1)) return false;
  }
  return true;
}

struct Figures {
  double median = 0, p90 = 0, first = 0;
  size_t bytes = 0;
};

std::optional<Figures> Measure(bench::LocalServer& s, const std::string& cookie, int calls) {
  Figures f;
  std::vector<double> ms;
  for (int i = 0; i <= calls; ++i) {
    auto start = Clock::now();
    auto r = bench::Do(s.port(), "GET", "/api/tasks", cookie);
    double took = bench::Millis(Clock::now() - start);
    if (!r || r->status != 200 || r->body.find("node unreachable") == std::string::npos) {
      return std::nullopt;
    }
    f.bytes = r->body.size();
    if (i == 0) {
      f.first = took;
    } else {
      ms.push_back(took);
    }
  }
  f.p90 = bench::Quantile(ms, 0.9);
  f.median = bench::Quantile(ms, 0.5);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 100;
  const int long_lines = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 50;

  auto long_logs = bench::LocalServer::Start();
  auto short_logs = bench::LocalServer::Start();
  if (!long_logs || !short_logs) return 1;
  auto fill_start = Clock::now();
  if (!Fill(long_logs->store(), tasks, long_lines) || !Fill(short_logs->store(), tasks, 10)) {
    fmt::print(stderr, "filling the stores failed\n");
    return 1;
  }
  fmt::print("filled {} tasks x {} lines and {} tasks x 10 lines in {:.1f} s\n", tasks, long_lines,
             tasks, bench::Millis(Clock::now() - fill_start) / 1000);
  const std::string long_cookie = long_logs->AdminCookie();
  const std::string short_cookie = short_logs->AdminCookie();

  // Alternate the two so that machine noise falls on both alike.
  std::vector<Figures> long_runs, short_runs;
  for (int round = 0; round < 3; ++round) {
    auto a = Measure(*long_logs, long_cookie, calls / 3);
    auto b = Measure(*short_logs, short_cookie, calls / 3);
    if (!a || !b) {
      fmt::print(stderr, "GET /api/tasks failed\n");
      return 1;
    }
    long_runs.push_back(*a);
    short_runs.push_back(*b);
  }
  std::vector<double> long_medians, short_medians;
  for (const auto& f : long_runs) long_medians.push_back(f.median);
  for (const auto& f : short_runs) short_medians.push_back(f.median);
  double lm = bench::Quantile(long_medians, 0.5), sm = bench::Quantile(short_medians, 0.5);
  fmt::print("{:<26} {:>12} {:>10} {:>10} {:>10}\n", "GET /api/tasks", "first ms", "median ms",
             "p90 ms", "bytes");
  fmt::print("{:<26} {:>12.2f} {:>10.3f} {:>10.3f} {:>10}\n",
             fmt::format("{} x {} lines", tasks, long_lines), long_runs[0].first, lm,
             long_runs[0].p90, long_runs[0].bytes);
  fmt::print("{:<26} {:>12.2f} {:>10.3f} {:>10.3f} {:>10}\n", fmt::format("{} x 10 lines", tasks),
             short_runs[0].first, sm, short_runs[0].p90, short_runs[0].bytes);
  fmt::print("ratio of medians (long logs / short logs): {:.2f}\n", lm / sm);
  return 0;
}
