// Concurrent reads of one long task log through the real daemon: a task of
// 50,000 stored lines, then 1, 50 and 200 clients that each read
// GET /api/tasks/{id}/logs to its end (twice), and clients that send the
// request and never read the reply. Prints, per level, the daemon's peak
// resident memory above its figure before the level (and that growth per
// concurrent read), and the p99 of GET /api/me from a probe that asks once
// every 10 ms beside the readers, against the probe on the idle daemon.
//
// Usage: task_log_load [lines] [reads per client] [daemon]
#include <sys/socket.h>

#include <atomic>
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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace tarsen;

constexpr int kLinesPerCommit = 1000;
constexpr auto kProbeEvery = 10ms;
// Readers that never read stay this long before their figure is taken.
constexpr auto kStalledHold = 3s;

// One task of `lines` short lines, as an image pull prints them.
Result<int64_t> Fill(const fs::path& db, long lines) {
  TRY_ASSIGN(auto store, store::OpenDatabase("sqlite", "", db.string()));
  TRY_ASSIGN(store::Task task, store->tasks().CreateTaskWithProjectAndCluster(
                                   0, std::nullopt, "copy-image", "pull", "admin"));
  for (long at = 0; at < lines; at += kLinesPerCommit) {
    std::vector<store::TaskLogLine> batch;
    for (long i = at; i < std::min(lines, at + kLinesPerCommit); ++i) {
      batch.push_back({"stdout", fmt::format("layer {:04}: pulled {}%", i % 997, i % 101)});
    }
    TRY(store->tasks().AddTaskLogs(task.id, batch));
  }
  TRY(store->tasks().FinishTask(task.id, "success", 0));
  TRY(store->Close());
  return task.id;
}

// GET /api/me once every kProbeEvery until told to stop; the latencies in ms.
class MeProbe {
 public:
  MeProbe(uint16_t port, std::string cookie) {
    thread_ = std::thread([this, port, cookie = std::move(cookie)] {
      while (!stop_) {
        auto start = Clock::now();
        auto r = bench::Do(port, "GET", "/api/me", cookie);
        ms_.push_back(bench::Millis(Clock::now() - start));
        if (!r || r->status != 200) ++errors_;
        std::this_thread::sleep_until(start + kProbeEvery);
      }
    });
  }
  // Stops and returns the p99.
  double Finish() {
    stop_ = true;
    thread_.join();
    return bench::Quantile(ms_, 0.99);
  }
  size_t samples() const { return ms_.size(); }
  int errors() const { return errors_; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> ms_;
  int errors_ = 0;
  std::thread thread_;
};

struct Level {
  int readers = 0;
  long before_kib = 0, peak_kib = 0;
  double me_p99 = 0;
  size_t probes = 0;
  int failed = 0;
  double seconds = 0;
};

Level RunReaders(bench::DaemonProcess& d, const std::string& cookie, const std::string& path,
                 int readers, int reads, size_t want_bytes) {
  Level l;
  l.readers = readers;
  std::this_thread::sleep_for(1s);
  l.before_kib = d.ResidentKiB();
  d.ResetPeak();
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  MeProbe probe(d.port(), cookie);
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < reads; ++k) {
        size_t got = 0;
        auto r = bench::Do(d.port(), "GET", path, cookie, "",
                           [&got](std::string_view data) { got += data.size(); });
        if (!r || r->status != 200 || got != want_bytes) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  l.seconds = bench::Millis(Clock::now() - start) / 1000;
  l.me_p99 = probe.Finish();
  l.probes = probe.samples();
  l.peak_kib = d.PeakKiB();
  l.failed = failed + probe.errors();
  return l;
}

// Clients that send the request and then read nothing: what the daemon holds
// for them once their replies have filled the sockets.
Level RunStalled(bench::DaemonProcess& d, const std::string& cookie, const std::string& path,
                 int readers) {
  Level l;
  l.readers = readers;
  std::this_thread::sleep_for(1s);
  l.before_kib = d.ResidentKiB();
  d.ResetPeak();
  MeProbe probe(d.port(), cookie);
  std::vector<int> fds;
  const std::string request = bench::RequestText("GET", path, cookie, "");
  for (int i = 0; i < readers; ++i) {
    int fd = bench::Connect(d.port());
    if (fd < 0) continue;
    // A small receive window, so the daemon's sends block early.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (bench::SendAll(fd, request)) {
      fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  std::this_thread::sleep_for(kStalledHold);
  l.peak_kib = d.PeakKiB();
  l.me_p99 = probe.Finish();
  l.probes = probe.samples();
  l.failed = readers - static_cast<int>(fds.size()) + probe.errors();
  for (int fd : fds) ::close(fd);
  return l;
}

int Main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 50000;
  const int reads = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::string binary = argc > 3 ? argv[3] : TARSEN_DAEMON_PATH;

  bench::TempTree tree;
  if (!tree.ok()) return 1;
  fs::create_directories(tree.path() / "data");
  auto id = Fill(tree.path() / "data" / config::kDefaultDBFile, lines);
  if (!id) {
    fmt::print(stderr, "fill the store: {}\n", id.error().text());
    return 1;
  }
  auto daemon = bench::DaemonProcess::Start(tree.path(), binary);
  if (!daemon) return 1;
  const uint16_t port = daemon->port();
  const std::string cookie = bench::SetUpAdmin(port, "bench-pass-1");
  if (cookie.empty()) return 1;
  const std::string path = fmt::format("/api/tasks/{}/logs", *id);
  auto first = bench::Do(port, "GET", path, cookie);
  if (!first || first->status != 200) {
    fmt::print(stderr, "GET {}: {}\n", path, first ? first->status : 0);
    return 1;
  }
  const size_t bytes = first->body.size();
  first.reset();

  std::this_thread::sleep_for(1s);
  MeProbe idle(port, cookie);
  std::this_thread::sleep_for(3s);
  const double idle_p99 = idle.Finish();

  std::vector<Level> levels;
  for (int n : {1, 50, 200}) levels.push_back(RunReaders(*daemon, cookie, path, n, reads, bytes));
  Level stalled = RunStalled(*daemon, cookie, path, 50);

  fmt::print("{} stored lines, {} bytes a reply, {} reads per client; load average {}", lines,
             bytes, reads, bench::Capture("cut -d' ' -f1-3 /proc/loadavg"));
  fmt::print("idle GET /api/me p99 {:.2f} ms\n", idle_p99);
  fmt::print("{:<22} {:>10} {:>10} {:>12} {:>12} {:>8} {:>7} {:>7}\n", "clients", "RSS KiB",
             "peak KiB", "growth/read", "me p99 ms", "x idle", "secs", "failed");
  auto row = [&](const std::string& name, const Level& l) {
    const long growth = l.peak_kib - l.before_kib;
    fmt::print("{:<22} {:>10} {:>10} {:>9} KiB {:>12.2f} {:>8.2f} {:>7.1f} {:>7}\n", name,
               l.before_kib, l.peak_kib, growth / std::max(1, l.readers), l.me_p99,
               l.me_p99 / idle_p99, l.seconds, l.failed);
  };
  for (const Level& l : levels) row(fmt::format("{} reading", l.readers), l);
  row(fmt::format("{} never reading", stalled.readers), stalled);
  int failed = stalled.failed;
  for (const Level& l : levels) failed += l.failed;
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
