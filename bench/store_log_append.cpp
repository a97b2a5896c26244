// Appends 200,000 log lines to one task through the store and prints the rate
// beside the sqlite3 command-line tool inserting the same rows in one
// transaction into a database of the same schema, in the same run.
//
//   store_log_append [lines] [batch]      (defaults 200000 and 256)
//
// The batched path is the runner's group-commit writer (AddTaskLogs); the
// single-line path (AddTaskLog, one commit per line) is shown for reference.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "store/tasks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Times three ways of writing the same generated lines: the sqlite3 tool, the batched store call
// and the single-line store call, run one after the other by main. Each has its own database file
// in one temporary directory, so none starts with another's rows. Opening the store and creating
// the task stay outside the timers, while building the line text counts in the two store runs.
// main turns the seconds into rates and compares both store rates with the tool's.
std::string lineText(int i) {
  return fmt::format("[{:06d}] TASK [kube-node : Ensure kubelet config is present] ok: [10.0.0.{}]",
                     i, i % 250);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::unique_ptr<tarsen::store::Store> openStore(const std::string& path) {
  auto s = tarsen::store::OpenDatabase("sqlite", path, "");
  if (!s) {
    fmt::print(stderr, "open {}: {}\n", path, s.error().message);
    std::exit(1);
  }
  return std::move(*s);
}

int64_t newTask(tarsen::store::Store& store) {
  auto t = store.tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "bench", "seq", "bench");
  if (!t) {
    fmt::print(stderr, "create task: {}\n", t.error().message);
    std::exit(1);
  }
  return t->id;
}

double storeBatched(const std::string& path, int lines, int batch) {
  auto store = openStore(path);
  int64_t task = newTask(*store);
  std::vector<tarsen::store::TaskLogLine> pending;
  pending.reserve(batch);
  auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    pending.push_back({"stdout", lineText(i)});
    // The second condition writes the last, partial batch: 1000 lines in batches of 256 make three
    // calls of 256 and one of 232.
    if (static_cast<int>(pending.size()) == batch || i == lines - 1) {
      auto r = store->tasks().AddTaskLogs(task, pending);
      if (!r) {
        fmt::print(stderr, "append: {}\n", r.error().message);
        std::exit(1);
      }
      pending.clear();
    }
  }
  // Read before Close, so the cost of closing the database is not counted; storeSingle does the
  // same.
  double s = seconds(Clock::now() - start);
  (void)store->Close();
  return s;
}

double storeSingle(const std::string& path, int lines) {
  auto store = openStore(path);
  int64_t task = newTask(*store);
  auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    auto r = store->tasks().AddTaskLog(task, "stdout", lineText(i));
    if (!r) {
      fmt::print(stderr, "append: {}\n", r.error().message);
      std::exit(1);
    }
  }
  double s = seconds(Clock::now() - start);
  (void)store->Close();
  return s;
}

double sqliteTool(const std::string& dir, int lines) {
  std::string db = dir + "/tool.db";
  {
    // The INSERTs below name task 1, so they count on the one task made here being the first in a
    // new file.
    auto store = openStore(db);  // the same schema, WAL included
    (void)newTask(*store);
    (void)store->Close();
  }
  std::string sql = dir + "/rows.sql";
  {
    std::ofstream out(sql);
    out << "PRAGMA synchronous=NORMAL;\nBEGIN;\n";
    for (int i = 0; i < lines; ++i) {
      // The text goes between quotes unescaped, which works because lineText produces no single
      // quote; adding one there would break this SQL. seq starts at 1.
      out << fmt::format(
          "INSERT INTO task_logs (task_id, seq, stream, line, created_at) VALUES "
          "(1, {}, 'stdout', '{}', '2026-12-15 17:26:37.123456789 +0000 UTC');\n",
          i + 1, lineText(i));
    }
    out << "COMMIT;\n";
  }
  std::string cmd = fmt::format("sqlite3 '{}' < '{}' > /dev/null", db, sql);
  auto start = Clock::now();
  int rc = std::system(cmd.c_str());
  double s = seconds(Clock::now() - start);
  if (rc != 0) {
    fmt::print(stderr, "sqlite3 tool failed ({}); is it installed?\n", rc);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
  int batch = argc > 2 ? std::atoi(argv[2]) : 256;
  // atoi gives 0 for text that is no number, so such an argument ends here too.
  if (lines <= 0 || batch <= 0) {
    fmt::print(stderr, "usage: store_log_append [lines>0] [batch>0]\n");
    return 2;
  }
  // The process id keeps runs at the same time in separate directories.
  std::string dir =
      (fs::temp_directory_path() / fmt::format("store-bench-{}", ::getpid())).string();
  fs::create_directories(dir);

  double tool = sqliteTool(dir, lines);
  double batched = storeBatched(dir + "/batched.db", lines, batch);
  double single = storeSingle(dir + "/single.db", lines);
  fs::remove_all(dir);

  // The times are doubles, so this is no integer division: 200000 lines in 0.5 s give 400000
  // lines/s. A ratio above 1 means the store beat the tool.
  double tool_rate = lines / tool;
  double batched_rate = lines / batched;
  double single_rate = lines / single;
  fmt::print("lines                         {}\n", lines);
  fmt::print("sqlite3 tool, one transaction {:>12.0f} lines/s\n", tool_rate);
  fmt::print("store AddTaskLogs, batch {:<4} {:>12.0f} lines/s  ratio {:.2f}\n", batch,
             batched_rate, batched_rate / tool_rate);
  fmt::print("store AddTaskLog, per line    {:>12.0f} lines/s  ratio {:.2f}\n", single_rate,
             single_rate / tool_rate);
  return 0;
}
