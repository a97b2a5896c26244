// Event stream fan-out: 100 concurrent streams follow one task whose step
// prints 50,000 lines, while another client keeps asking GET /api/me. Prints
// how many lines each stream received (of those stored), the log writer's
// batch size, how many reads of stored lines the streams made, and the
// latency of GET /api/me during the run beside the same requests on the idle
// server, measured in this run.
//
// Usage: stream_fanout [streams] [lines]   (needs sh and seq on PATH)
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"
#include "store/tasks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts the distinct sequence numbers of the log events of one stream.
class StreamCounter {
 public:
  void Feed(std::string_view data) {
    pending_.append(data);
    // One erase per feed: erasing each event from the front would move the
    // rest of the buffer once per event and cost more than the server.
    size_t from = 0, end;
    while ((end = pending_.find("\n\n", from)) != std::string::npos) {
      std::string_view event(pending_.data() + from, end - from);
      if (event.starts_with("data: ")) {
        size_t at = event.find("\"seq\":");
        if (at != std::string_view::npos) {
          size_t seq = std::strtoull(event.data() + at + 6, nullptr, 10);
          if (seq >= seen_.size()) seen_.resize(seq + 1024, false);
          if (!seen_[seq]) {
            seen_[seq] = true;
            distinct_.fetch_add(1);
          }
        }
      }
      from = end + 2;
    }
    pending_.erase(0, from);
  }
  size_t distinct() const { return distinct_.load(); }

 private:
  std::string pending_;
  std::vector<bool> seen_;
  std::atomic<size_t> distinct_{0};
};

struct Probe {
  double at_s;  // since the probing began
  double ms;
};

std::vector<Probe> ProbeMe(uint16_t port, const std::string& cookie,
                           const std::function<bool()>& go_on) {
  std::vector<Probe> out;
  const auto began = Clock::now();
  while (go_on()) {
    auto start = Clock::now();
    auto r = bench::Do(port, "GET", "/api/me", cookie);
    if (!r || r->status != 200) continue;
    out.push_back({bench::Millis(start - began) / 1000, bench::Millis(Clock::now() - start)});
    std::this_thread::sleep_for(5ms);
  }
  return out;
}

std::vector<double> Latencies(const std::vector<Probe>& probes) {
  std::vector<double> ms;
  for (const auto& p : probes) ms.push_back(p.ms);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 100;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 50000;

  auto server = bench::LocalServer::Start();
  if (!server) return 1;
  const std::string cookie = server->AdminCookie();
  const uint16_t port = server->port();

  // The idle baseline: the same probe for two seconds before any load.
  auto idle_end = Clock::now() + 2s;
  std::vector<double> idle =
      Latencies(ProbeMe(port, cookie, [&] { return Clock::now() < idle_end; }));

  // The streams connect during the step's first second.
  tarsen::runner::Step step;
  step.name = "print";
  step.args = {"sh", "-c", fmt::format("sleep 1; seq {}", lines)};
  step.redacted = "seq";
  auto task = server->runner().StartForProjectCluster("bench", 0, std::nullopt, "admin", {step});
  if (!task) {
    fmt::print(stderr, "start task: {}\n", task.error().text());
    return 1;
  }
  const std::string path = fmt::format("/api/tasks/{}/stream", task->id);

  std::vector<std::unique_ptr<StreamCounter>> counters;
  std::vector<std::atomic<int>> fds(static_cast<size_t>(streams));
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    counters.push_back(std::make_unique<StreamCounter>());
    fds[static_cast<size_t>(i)] = -1;
  }
  const uint64_t reads_before = server->api().streamReads().passes();
  auto run_start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    readers.emplace_back([&, i] {
      StreamCounter* c = counters[static_cast<size_t>(i)].get();
      bench::Do(
          port, "GET", path, cookie, "", [c](std::string_view d) { c->Feed(d); },
          &fds[static_cast<size_t>(i)]);
    });
  }

  std::atomic<bool> loaded{true};
  std::vector<Probe> busy_probes;
  std::thread prober([&] { busy_probes = ProbeMe(port, cookie, [&] { return loaded.load(); }); });

  // Wait for the task to end, then for the streams to catch up with it.
  while (server->runner().IsBusy()) std::this_thread::sleep_for(20ms);
  auto stored = server->store().tasks().ListTaskLogs(task->id, 0);
  const size_t total = stored ? stored->size() : 0;
  // One stored time per batch of the runner's log writer.
  std::set<tarsen::Time> batch_times;
  if (stored) {
    for (const auto& l : *stored) batch_times.insert(l.created_at);
  }
  auto catch_up_end = Clock::now() + 30s;
  auto all_caught_up = [&] {
    for (const auto& c : counters) {
      if (c->distinct() < total) return false;
    }
    return true;
  };
  while (!all_caught_up() && Clock::now() < catch_up_end) std::this_thread::sleep_for(20ms);
  const double run_seconds = bench::Millis(Clock::now() - run_start) / 1000;
  loaded = false;
  prober.join();
  for (auto& fd : fds) {
    int v = fd.load();
    if (v >= 0) shutdown(v, SHUT_RDWR);
  }
  for (auto& t : readers) t.join();

  std::vector<double> busy = Latencies(busy_probes);
  std::vector<double> received;
  int complete = 0;
  for (const auto& c : counters) {
    received.push_back(static_cast<double>(c->distinct()));
    if (c->distinct() >= total) ++complete;
  }
  const double idle_p50 = bench::Quantile(idle, 0.5), idle_p99 = bench::Quantile(idle, 0.99);
  const double busy_p50 = bench::Quantile(busy, 0.5), busy_p99 = bench::Quantile(busy, 0.99);
  fmt::print("{} streams on one task of {} stored lines; {:.1f} s from start to the last stream\n",
             streams, total, run_seconds);
  fmt::print("streams with every line: {} of {}; fewest lines on one stream: {:.0f}\n", complete,
             streams, bench::Quantile(received, 0.0));
  fmt::print("log writer batches: {} ({:.1f} lines a batch)\n", batch_times.size(),
             batch_times.empty()
                 ? 0.0
                 : static_cast<double>(total) / static_cast<double>(batch_times.size()));
  const uint64_t reads = server->api().streamReads().passes() - reads_before;
  fmt::print("reads of stored lines by the streams: {} ({:.1f} a stream)\n", reads,
             static_cast<double>(reads) / streams);
  fmt::print("shared tail of recent batches: bound {} KiB of lines\n",
             tarsen::runner::kLogTailBytes / 1024);
  fmt::print("resident memory of the bench process: {} KiB\n", bench::ResidentKiB());
  fmt::print("{:<22} {:>8} {:>10} {:>10}\n", "GET /api/me", "calls", "p50 ms", "p99 ms");
  fmt::print("{:<22} {:>8} {:>10.3f} {:>10.3f}\n", "idle server", idle.size(), idle_p50, idle_p99);
  fmt::print("{:<22} {:>8} {:>10.3f} {:>10.3f}\n", "during the fan-out", busy.size(), busy_p50,
             busy_p99);
  // When the slowest calls came, to tell a start-up burst from steady load.
  std::sort(busy_probes.begin(), busy_probes.end(),
            [](const Probe& a, const Probe& b) { return a.ms > b.ms; });
  std::string slowest;
  for (size_t i = 0; i < std::min<size_t>(5, busy_probes.size()); ++i) {
    slowest += fmt::format(" {:.0f} ms at {:.1f} s;", busy_probes[i].ms, busy_probes[i].at_s);
  }
  fmt::print("slowest calls during the fan-out:{}\n", slowest);
  fmt::print("ratio of p99 (fan-out / idle): {:.2f}\n", busy_p99 / idle_p99);
  return complete == streams ? 0 : 1;
}
