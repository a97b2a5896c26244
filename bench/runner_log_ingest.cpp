// Log ingest of the task runner: a one-step task whose step prints 200,000
// lines (`seq 200000`); every line is stored and published to a subscriber
// that drains its queue. Printed beside the sqlite3 tool inserting the same
// rows into a database of the same schema in one transaction.
//
// Usage: runner_log_ingest [lines]   (needs seq and sqlite3 on PATH)
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace tarsen;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  return out + "'";
}

int Main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  fs::path dir = fs::temp_directory_path() / fmt::format("tarsen-bench-{}", ::getpid());
  fs::create_directories(dir);

  // --- the runner ---
  auto store = store::OpenDatabase("sqlite", "", (dir / "runner.db").string());
  if (!store) {
    fmt::print(stderr, "open database: {}\n", store.error().message);
    return 1;
  }
  runner::Runner r(**store, Duration::zero());
  runner::Step step;
  step.name = "seq";
  step.args = {"seq", std::to_string(lines)};
  step.redacted = "seq " + std::to_string(lines);

  const auto start = Clock::now();
  auto task = r.StartForProjectCluster("bench", 0, std::nullopt, "bench", {step});
  if (!task) {
    fmt::print(stderr, "start: {}\n", task.error().message);
    return 1;
  }
  std::atomic<long> published{0};
  std::thread reader([&, sub = r.Subscribe(task->id)]() mutable {
    store::TaskLog l;
    while (sub.queue().TakeUntil(Clock::now() + std::chrono::seconds(2), {}, l) ==
           runner::LogQueue::Took::line) {
      published.fetch_add(1, std::memory_order_relaxed);
    }
  });
  r.WaitIdle();
  const auto runner_time = Clock::now() - start;
  reader.join();

  auto stored = (*store)->tasks().ListTaskLogs(task->id, 0);
  if (!stored) {
    fmt::print(stderr, "list: {}\n", stored.error().message);
    return 1;
  }
  long stdout_lines = 0;
  // Each batch of the runner's log writer is one transaction with one
  // stored time, so the distinct times count the batches.
  std::set<Time> batch_times;
  for (const auto& l : *stored) {
    stdout_lines += l.stream == "stdout";
    batch_times.insert(l.created_at);
  }
  auto finished = (*store)->tasks().GetTask(task->id);
  if (stdout_lines != lines || !finished || finished->status != "success") {
    fmt::print(stderr, "task did not store every line: {} of {}\n", stdout_lines, lines);
    return 1;
  }

  // --- the sqlite3 tool, one transaction of the same rows ---
  {
    auto schema = store::OpenDatabase("sqlite", "", (dir / "tool.db").string());
    if (!schema) {
      fmt::print(stderr, "open database: {}\n", schema.error().message);
      return 1;
    }
  }
  const fs::path sql = dir / "insert.sql";
  {
    std::ofstream out(sql);
    const std::string created = Quote(FormatStoredTime(NowUTC()));
    out << "PRAGMA synchronous=NORMAL;\nBEGIN;\n";
    for (long i = 1; i <= lines; ++i) {
      out << "INSERT INTO task_logs (task_id, seq, stream, line, created_at) VALUES (1, " << i
          << ", 'stdout', '" << i << "', " << created << ");\n";
    }
    out << "COMMIT;\n";
  }
  const std::string cmd =
      fmt::format("sqlite3 '{}' < '{}' > /dev/null", (dir / "tool.db").string(), sql.string());
  const auto tool_start = Clock::now();
  int rc = std::system(cmd.c_str());
  const auto tool_time = Clock::now() - tool_start;
  if (rc != 0) {
    fmt::print(stderr, "sqlite3 failed ({})\n", rc);
    return 1;
  }

  const double runner_rate = static_cast<double>(lines) / Seconds(runner_time);
  const double tool_rate = static_cast<double>(lines) / Seconds(tool_time);
  fmt::print("lines: {}\n", lines);
  fmt::print(
      "runner (stored and published): {:.0f} lines/s ({:.3f} s; {} lines reached a draining "
      "subscriber, whose 100-slot queue misses lines offered while it is full)\n",
      runner_rate, Seconds(runner_time), published.load());
  fmt::print("log writer batches: {} ({:.1f} lines a batch)\n", batch_times.size(),
             static_cast<double>(stored->size()) / static_cast<double>(batch_times.size()));
  fmt::print("sqlite3 tool, one transaction: {:.0f} lines/s ({:.3f} s)\n", tool_rate,
             Seconds(tool_time));
  fmt::print("ratio runner/sqlite3: {:.2f}\n", runner_rate / tool_rate);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
