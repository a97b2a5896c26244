// Event stream fan-out: 100 concurrent streams follow one task whose step
// prints 50,000 lines, while another client keeps asking GET /api/me. Prints
// how many lines each stream received (of those stored), the log writer's
// batch size, how many reads of stored lines the streams made, and the
// latency of GET /api/me during the run beside the same requests on the idle
// server, measured in this run.
//
// The fan-out runs `rounds` times on one server, each round after an idle
// baseline of its own, so that a p99 rests on thousands of calls rather than
// on the few slowest of a few hundred: each round's figures, the spread of
// the rounds' ratios, and the p99 of all rounds' calls together are printed.
//
// Usage: stream_fanout [streams] [lines] [rounds]   (needs sh and seq on PATH)
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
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

// Idle calls of each round's baseline, and the pause after every call.
constexpr size_t kIdleCalls = 1000;
constexpr auto kProbePause = 1ms;
// The most the fan-out may slow GET /api/me's p99 down.
constexpr double kGoalRatio = 3.0;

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

// Calls GET /api/me one after another, each on a fresh connection, with a
// short pause between calls, while go_on() holds.
std::vector<Probe> ProbeMe(uint16_t port, const std::string& cookie,
                           const std::function<bool()>& go_on) {
  std::vector<Probe> out;
  const auto began = Clock::now();
  while (go_on()) {
    auto start = Clock::now();
    auto r = bench::Do(port, "GET", "/api/me", cookie);
    if (!r || r->status != 200) continue;
    out.push_back({bench::Millis(start - began) / 1000, bench::Millis(Clock::now() - start)});
    std::this_thread::sleep_for(kProbePause);
  }
  return out;
}

std::vector<double> Latencies(const std::vector<Probe>& probes) {
  std::vector<double> ms;
  for (const auto& p : probes) ms.push_back(p.ms);
  return ms;
}

struct Round {
  std::vector<Probe> idle, busy;
  size_t total = 0;  // stored lines of the task
  int complete = 0;  // streams that received every stored line
  double fewest = 0;
  double seconds = 0;  // from the task's start to the last stream's last line
  size_t batches = 0;
  uint64_t reads = 0;
  bool ok = false;
};

// One idle baseline, then one task followed by `streams` event streams while
// GET /api/me is probed.
Round RunRound(bench::LocalServer& server, const std::string& cookie, int streams, int lines) {
  Round round;
  const uint16_t port = server.port();
  size_t idle_calls = 0;
  round.idle = ProbeMe(port, cookie, [&] { return idle_calls++ < kIdleCalls; });

  // The streams connect during the step's first second.
  tarsen::runner::Step step;
  step.name = "print";
  step.args = {"sh", "-c", fmt::format("sleep 1; seq {}", lines)};
  step.redacted = "seq";
  auto task = server.runner().StartForProjectCluster("bench", 0, std::nullopt, "admin", {step});
  if (!task) {
    fmt::print(stderr, "start task: {}\n", task.error().text());
    return round;
  }
  const std::string path = fmt::format("/api/tasks/{}/stream", task->id);

  std::vector<std::unique_ptr<StreamCounter>> counters;
  std::vector<std::atomic<int>> fds(static_cast<size_t>(streams));
  std::vector<std::thread> readers;
  for (int i = 0; i < streams; ++i) {
    counters.push_back(std::make_unique<StreamCounter>());
    fds[static_cast<size_t>(i)] = -1;
  }
  const uint64_t reads_before = server.api().streamReads().passes();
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
  std::thread prober([&] { round.busy = ProbeMe(port, cookie, [&] { return loaded.load(); }); });

  // Wait for the task to end, then for the streams to catch up with it.
  while (server.runner().IsBusy()) std::this_thread::sleep_for(20ms);
  auto stored = server.store().tasks().ListTaskLogs(task->id, 0);
  round.total = stored ? stored->size() : 0;
  // One stored time per batch of the runner's log writer.
  std::set<tarsen::Time> batch_times;
  if (stored) {
    for (const auto& l : *stored) batch_times.insert(l.created_at);
  }
  round.batches = batch_times.size();
  auto catch_up_end = Clock::now() + 30s;
  auto all_caught_up = [&] {
    for (const auto& c : counters) {
      if (c->distinct() < round.total) return false;
    }
    return true;
  };
  while (!all_caught_up() && Clock::now() < catch_up_end) std::this_thread::sleep_for(20ms);
  round.seconds = bench::Millis(Clock::now() - run_start) / 1000;
  loaded = false;
  prober.join();
  for (auto& fd : fds) {
    int v = fd.load();
    if (v >= 0) shutdown(v, SHUT_RDWR);
  }
  for (auto& t : readers) t.join();

  std::vector<double> received;
  for (const auto& c : counters) {
    received.push_back(static_cast<double>(c->distinct()));
    if (c->distinct() >= round.total) ++round.complete;
  }
  round.fewest = bench::Quantile(received, 0.0);
  round.reads = server.api().streamReads().passes() - reads_before;
  round.ok = round.total > 0 && round.complete == streams;
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 100;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  auto server = bench::LocalServer::Start();
  if (!server) return 1;
  const std::string cookie = server->AdminCookie();

  std::vector<Round> done;
  std::vector<double> all_idle, all_busy, ratios;
  std::vector<Probe> all_busy_probes;
  bool ok = true;
  fmt::print("{} streams on one task of {} lines a round, {} rounds\n", streams, lines + 3, rounds);
  fmt::print("{:<6} {:>7} {:>9} {:>9} {:>7} {:>9} {:>9} {:>7} {:>9} {:>8} {:>7}\n", "round",
             "idle n", "idle p50", "idle p99", "busy n", "busy p50", "busy p99", "ratio",
             "streams ok", "batches", "seconds");
  for (int i = 0; i < rounds; ++i) {
    Round r = RunRound(*server, cookie, streams, lines);
    ok = ok && r.ok;
    std::vector<double> idle = Latencies(r.idle), busy = Latencies(r.busy);
    all_idle.insert(all_idle.end(), idle.begin(), idle.end());
    all_busy.insert(all_busy.end(), busy.begin(), busy.end());
    all_busy_probes.insert(all_busy_probes.end(), r.busy.begin(), r.busy.end());
    const double idle_p50 = bench::Quantile(idle, 0.5), idle_p99 = bench::Quantile(idle, 0.99);
    const double busy_p50 = bench::Quantile(busy, 0.5), busy_p99 = bench::Quantile(busy, 0.99);
    const double ratio = idle_p99 > 0 ? busy_p99 / idle_p99 : 0;
    ratios.push_back(ratio);
    fmt::print(
        "{:<6} {:>7} {:>9.3f} {:>9.3f} {:>7} {:>9.3f} {:>9.3f} {:>7.2f} {:>6}/{:<3} {:>8} "
        "{:>7.1f}\n",
        i + 1, idle.size(), idle_p50, idle_p99, busy.size(), busy_p50, busy_p99, ratio, r.complete,
        streams, r.batches, r.seconds);
    if (!r.ok) {
      fmt::print("round {}: fewest lines on one stream {:.0f} of {} stored\n", i + 1, r.fewest,
                 r.total);
    }
    done.push_back(std::move(r));
  }

  const Round& last = done.back();
  fmt::print(
      "last round: log writer batches {} ({:.1f} lines a batch); reads of stored lines by "
      "the streams {} ({:.1f} a stream)\n",
      last.batches,
      last.batches == 0 ? 0.0 : static_cast<double>(last.total) / static_cast<double>(last.batches),
      last.reads, static_cast<double>(last.reads) / streams);
  fmt::print("shared tail of recent batches: bound {} KiB of lines\n",
             tarsen::runner::kLogTailBytes / 1024);
  fmt::print("resident memory of the bench process: {} KiB\n", bench::ResidentKiB());
  const double idle_p50 = bench::Quantile(all_idle, 0.5),
               idle_p99 = bench::Quantile(all_idle, 0.99);
  const double busy_p50 = bench::Quantile(all_busy, 0.5),
               busy_p99 = bench::Quantile(all_busy, 0.99);
  fmt::print("{:<22} {:>8} {:>10} {:>10}\n", "GET /api/me, all rounds", "calls", "p50 ms",
             "p99 ms");
  fmt::print("{:<22} {:>8} {:>10.3f} {:>10.3f}\n", "idle server", all_idle.size(), idle_p50,
             idle_p99);
  fmt::print("{:<22} {:>8} {:>10.3f} {:>10.3f}\n", "during the fan-out", all_busy.size(), busy_p50,
             busy_p99);
  // When the slowest calls came, to tell a start-up burst from steady load.
  std::sort(all_busy_probes.begin(), all_busy_probes.end(),
            [](const Probe& a, const Probe& b) { return a.ms > b.ms; });
  std::string slowest;
  for (size_t i = 0; i < std::min<size_t>(5, all_busy_probes.size()); ++i) {
    slowest +=
        fmt::format(" {:.0f} ms at {:.1f} s;", all_busy_probes[i].ms, all_busy_probes[i].at_s);
  }
  fmt::print("slowest calls during the fan-outs:{}\n", slowest);
  const int within = static_cast<int>(
      std::count_if(ratios.begin(), ratios.end(), [](double r) { return r <= kGoalRatio; }));
  std::vector<double> sorted = ratios;
  fmt::print(
      "ratio of p99 (fan-out / idle) by round: min {:.2f}, median {:.2f}, max {:.2f}; "
      "{} of {} rounds within {:.0f}x\n",
      bench::Quantile(sorted, 0.0), bench::Quantile(sorted, 0.5), bench::Quantile(sorted, 1.0),
      within, rounds, kGoalRatio);
  fmt::print("ratio of p99 (fan-out / idle), all rounds: {:.2f}\n",
             idle_p99 > 0 ? busy_p99 / idle_p99 : 0);
  return ok ? 0 : 1;
}
