// GET /api/tasks over 100 tasks with their recorded commands (about 2 KB
// each, about 200 KB a reply) and a short log each: the time of one reply
// from one client, then the rate and latency under wrk's keep-alive
// connections, printed beside a canned reply of the same bytes from the same
// HTTP frame (the machine's limit for such a reply) and GET /api/me under the
// same load in the same run.
//
// Usage: task_list_load [seconds] [connections] [tasks]   (needs wrk on PATH)
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"
#include "store/projects.hpp"
#include "store/tasks.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A command as the installer records it: an ssh wrapper around a script
// with its secrets masked.
std::string RecordedCommand(int i) {
  std::string cmd = fmt::format(
      "SSH_ASKPASS=/tmp/askpass-{0} SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ssh -o "
      "StrictHostKeyChecking=accept-new -o ConnectTimeout=10 -p 22 root@10.0.{1}.{2} "
      "'sudo -S -p \"\" bash -s' <<'EOF'\n",
      i, i / 250, i % 250 + 1);
  while (cmd.size() < 1900) {
    cmd += fmt::format(
        "echo \"==> Step {}: prepare node 10.0.{}.{}\"; brandle node check --token ******\n",
        cmd.size() % 7, i / 250, i % 250 + 1);
  }
  return cmd + "EOF";
}

bool Fill(tarsen::store::Store& store, int tasks) {
  for (int t = 0; t < tasks; ++t) {
    auto task = store.tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "check-nodes",
                                                              RecordedCommand(t), "admin");
    if (!task) return false;
    std::vector<tarsen::store::TaskLogLine> lines = {
        {"system", "==> Step 1/2: probe started"},
        {"stdout", "probing 10.0.0.1"},
        {"system", "<== Step 1/2: probe completed"},
        {"error", t % 2 ? "Step 2/2: check failed: exit code 1" : "ERROR: node unreachable"}};
    if (!store.tasks().AddTaskLogs(task->id, lines)) return false;
    if (!store.tasks().FinishTask(task->id, "failed", 1)) return false;
  }
  return true;
}

void NoFold(tarsen::store::TaskLogSummary&, const tarsen::store::TaskLog&) {}

// The store's share of one reply: the list and each task's summary, as the
// handler reads them, without building or sending the JSON. The handler's
// calls above built the summaries, so no line is folded here.
double StoreMillis(tarsen::store::Store& store, int64_t project_id) {
  std::vector<double> ms;
  for (int i = 0; i < 100; ++i) {
    auto start = Clock::now();
    auto tasks = store.tasks().ListTasksInProject(project_id, 100);
    if (!tasks) return -1;
    for (const auto& t : *tasks) (void)store.tasks().SummarizeTaskLog(t, NoFold);
    ms.push_back(bench::Millis(Clock::now() - start));
  }
  return bench::Quantile(ms, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 64;
  const int tasks = argc > 3 ? std::atoi(argv[3]) : 100;

  auto server = bench::LocalServer::Start();
  if (!server) return 1;
  if (!Fill(server->store(), tasks)) {
    fmt::print(stderr, "filling the store failed\n");
    return 1;
  }
  const std::string cookie = server->AdminCookie();
  if (cookie.empty()) {
    fmt::print(stderr, "setup gave no session cookie\n");
    return 1;
  }
  const uint16_t port = server->port();

  // One client, one request at a time (the first call builds the summaries).
  std::vector<double> one;
  size_t bytes = 0;
  std::string body;
  for (int i = 0; i <= 100; ++i) {
    auto start = Clock::now();
    auto r = bench::Do(port, "GET", "/api/tasks", cookie);
    double took = bench::Millis(Clock::now() - start);
    if (!r || r->status != 200) {
      fmt::print(stderr, "GET /api/tasks failed\n");
      return 1;
    }
    bytes = r->body.size();
    if (i == 0) body = r->body;
    if (i > 0) one.push_back(took);
  }
  server->SetCanned(body);
  // The same for the canned reply: the frame's own spread under load.
  std::vector<double> canned_one;
  for (int i = 0; i <= 100; ++i) {
    auto start = Clock::now();
    auto r = bench::Do(port, "GET", std::string(bench::kCannedPath), cookie);
    if (!r || r->status != 200) {
      fmt::print(stderr, "GET of the canned reply failed\n");
      return 1;
    }
    if (i > 0) canned_one.push_back(bench::Millis(Clock::now() - start));
  }

  auto project = server->store().projects().DefaultProject();
  const double store_ms = project ? StoreMillis(server->store(), project->id) : -1;

  bench::Load list = bench::RunWrk(port, "/api/tasks", cookie, seconds, connections);
  bench::Load canned =
      bench::RunWrk(port, std::string(bench::kCannedPath), cookie, seconds, connections);
  bench::Load me = bench::RunWrk(port, "/api/me", cookie, seconds, connections);

  fmt::print("{} tasks, {} bytes a reply\n", tasks, bytes);
  fmt::print("one client: GET /api/tasks median {:.3f} ms, p99 {:.3f} ms\n",
             bench::Quantile(one, 0.5), bench::Quantile(one, 0.99));
  fmt::print("of which the store (task list and summaries): median {:.3f} ms\n", store_ms);
  fmt::print("wrk, {} connections, {} s each\n", connections, seconds);
  fmt::print("{:<16} {:>12} {:>10} {:>10}\n", "route", "requests/s", "p50 ms", "p99 ms");
  fmt::print("{:<16} {:>12.0f} {:>10.3f} {:>10.3f}\n", "GET /api/tasks", list.rps, list.p50_ms,
             list.p99_ms);
  fmt::print("{:<16} {:>12.0f} {:>10.3f} {:>10.3f}\n", "canned, same bytes", canned.rps,
             canned.p50_ms, canned.p99_ms);
  fmt::print("{:<16} {:>12.0f} {:>10.3f} {:>10.3f}\n", "GET /api/me", me.rps, me.p50_ms, me.p99_ms);
  fmt::print("p99 under load / one client's median: {:.2f} (canned reply: {:.2f})\n",
             list.p99_ms / bench::Quantile(one, 0.5),
             canned.p99_ms / bench::Quantile(canned_one, 0.5));
  const tarsen::api::ViewCacheStats views = server->api().taskViews().stats();
  const tarsen::api::ViewCacheStats lists = server->api().taskLists().stats();
  fmt::print("task list cache: {} lists, {} KiB held, bound {} KiB; {} reused, {} made\n",
             lists.entries, lists.bytes / 1024, server->api().taskLists().max_bytes() / 1024,
             lists.hits, lists.misses);
  fmt::print("finished task view cache: {} views, {} KiB held, bound {} KiB; {} reused, {} made\n",
             views.entries, views.bytes / 1024, server->api().taskViews().max_bytes() / 1024,
             views.hits, views.misses);
  fmt::print("resident memory of the bench process: {} KiB\n", bench::ResidentKiB());
  if (!list.ok || !me.ok || !canned.ok) {
    fmt::print(stderr, "a load run failed:\n{}\n{}\n{}\n", list.raw, canned.raw, me.raw);
    return 1;
  }
  fmt::print("rate vs canned: {:.3f}\n", list.rps / canned.rps);
  return 0;
}
