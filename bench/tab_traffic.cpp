// The wire cost of one open console tab with nothing changing, and the CPU
// a compressed reply costs the daemon.
//
// A tab's requests are replayed with the console's own headers: a visit
// loads the page's data (the same full reload on the overview, the nodes
// page and the tasks page: defaults, session, config, projects, clusters,
// the selected cluster, tasks, settings, images, users), then the task list
// is polled every 5 s. "plain" sends neither Accept-Encoding nor
// If-None-Match, which is every byte a tab got while the API answered in one
// form; "browser" sends Chrome's Accept-Encoding and, like its HTTP cache,
// the last entity tag of each path. Bytes are the reply's header and body as
// read off the socket. A minute is one visit and 12 polls.
//
// The second table times GET /api/clusters and GET /api/tasks in each form,
// turn about in the same run: wall time and the server's CPU time per reply
// (this process's CPU time less the client thread's, which reads the
// bytes), and the compression alone of that reply's body.
//
// Usage: tab_traffic [nodes] [tasks] [calls]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/reply_coding.hpp"
#include "bench_http.hpp"
#include "store/clusters.hpp"
#include "store/tasks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarsen;

constexpr int kPollsPerMinute = 12;
constexpr char kChromeAcceptEncoding[] = "gzip, deflate, br, zstd";

std::string Probe(int i) {
  return fmt::format(
      R"({{"arch":"x86_64","cpu_cores":{},"memory_gb":{},"disk_free_gb":{},)"
      R"("root_disk":{{"device":"/dev/sda1","mountpoint":"/","filesystem":"ext4","size_gb":200,)"
      R"("available_gb":150}},"os_id":"ubuntu","os_version":"22.04","kernel":"5.15.0-{}-generic",)"
      R"("disks":[{{"device":"/dev/sdb","size_gb":960,"mountable":true}}],)"
      R"("gpus":[{{"vendor":"nvidia","model":"A100","count":8}}]}})",
      32 + i % 64, 256 + i % 128, 400 + i, i % 90);
}

bool Fill(store::Store& s, int nodes, int tasks, int64_t& cluster_id) {
  store::Cluster c;
  c.name = "bench";
  c.status = "ready";
  c.maintenance_json =
      R"({"host":"10.0.0.1","ssh":{"ssh_user":"root","ssh_port":22,"auth_type":"key"},)"
      R"("access_mode":"offline"})";
  auto saved = s.clusters().SaveCluster(c);
  if (!saved) return false;
  cluster_id = saved->id;
  const Time now = NowUTC();
  for (int i = 0; i < nodes; ++i) {
    store::Node n;
    n.cluster_id = cluster_id;
    n.ip = fmt::format("10.1.{}.{}", i / 250, i % 250 + 2);
    n.roles = std::vector<std::string>{i < 3 ? "master" : "worker"};
    n.ssh_user = "root";
    n.ssh_port = 22;
    n.status = "checked";
    n.xpu_mode = "nvidia";
    if (!s.clusters().UpsertNode(n)) return false;
    const std::string report =
        fmt::format(R"({{"ip":"{}","checked_at":"2026-01-01T00:00:00Z","passed":true,)"
                    R"("summary":"Environment check passed.","items":[],"risks":[],"probe":{},)"
                    R"("blocking_risk_count":0,"warnings_count":0}})",
                    n.ip, Probe(i));
    if (!s.clusters().SaveNodeCheck(cluster_id, n.ip, "checked", report, "", now)) return false;
  }
  // A check names its nodes on its command line: a few kilobytes per task,
  // about what the task list carries per task on a cluster of this size.
  std::string command = "fellwick check-nodes --cluster bench --nodes ";
  for (int i = 0; i < std::min(nodes, 250); ++i) {
    command += fmt::format("{}10.1.{}.{}", i ? "," : "", i / 250, i % 250 + 2);
  }
  for (int t = 0; t < tasks; ++t) {
    auto task =
        s.tasks().CreateTaskWithProjectAndCluster(0, cluster_id, "check-nodes", command, "admin");
    if (!task) return false;
    std::vector<store::TaskLogLine> batch = {{"system", "==> Step 1/1: probe started"},
                                             {"stdout", "probing nodes"},
                                             {"error", "ERROR: node unreachable"}};
    if (!s.tasks().AddTaskLogs(task->id, batch)) return false;
    if (!s.tasks().FinishTask(task->id, "failed", 1)) return false;
  }
  return true;
}

// One tab: what it has seen of each path, as a browser's cache keeps it.
struct Tab {
  bool browser = false;
  std::map<std::string, std::string> tags;
  size_t bytes = 0;
  int not_modified = 0;
  int failed = 0;
};

std::string HeaderValue(const std::string& headers, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  size_t at = headers.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return headers.substr(at, headers.find("\r\n", at) - at);
}

void Fetch(bench::LocalServer& s, const std::string& cookie, Tab& tab, const std::string& path) {
  std::string extra;
  if (tab.browser) {
    extra = fmt::format("Accept-Encoding: {}\r\n", kChromeAcceptEncoding);
    if (auto it = tab.tags.find(path); it != tab.tags.end()) {
      extra += "If-None-Match: " + it->second + "\r\n";
    }
  }
  auto r = bench::Do(s.port(), "GET", path, cookie, "", {}, nullptr, extra);
  if (!r || (r->status != 200 && r->status != 304)) {
    ++tab.failed;
    return;
  }
  tab.bytes += r->headers.size() + 4 + r->body.size();
  if (r->status == 304) ++tab.not_modified;
  if (std::string tag = HeaderValue(r->headers, "ETag"); !tag.empty()) tab.tags[path] = tag;
}

std::vector<std::string> VisitPaths(int64_t cluster_id) {
  return {"/api/system/defaults",
          "/api/setup/status",
          "/api/me",
          "/api/config",
          "/api/projects",
          "/api/clusters",
          fmt::format("/api/clusters/{}", cluster_id),
          "/api/tasks",
          "/api/dictionary-configs",
          "/api/system-scripts",
          "/api/image-service/repositories",
          "/api/image-sources",
          "/api/images",
          "/api/image-builds",
          "/api/users"};
}

double CpuMillis(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Timing {
  std::vector<double> wall, cpu;
  size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 400;
  const int tasks = argc > 2 ? std::atoi(argv[2]) : 100;
  const int calls = argc > 3 ? std::atoi(argv[3]) : 20;
  auto s = bench::LocalServer::Start();
  if (!s) return 1;
  int64_t cluster_id = 0;
  if (!Fill(s->store(), nodes, tasks, cluster_id)) {
    fmt::print(stderr, "fill failed\n");
    return 1;
  }
  const std::string cookie = s->AdminCookie();
  if (cookie.empty()) return 1;
  const std::vector<std::string> visit = VisitPaths(cluster_id);

  fmt::print("one tab, {} nodes, {} tasks, nothing changing\n", nodes, tasks);
  for (const std::string& path : {std::string("/api/clusters"), std::string("/api/tasks")}) {
    Tab probe;
    Fetch(*s, cookie, probe, path);
    fmt::print("  GET {} plain reply: {} bytes\n", path, probe.bytes);
  }
  fmt::print("{:<10} {:>14} {:>14} {:>12} {:>16}\n", "form", "first visit", "next visit",
             "one poll", "bytes/minute");
  for (bool browser : {false, true}) {
    Tab tab;
    tab.browser = browser;
    for (const std::string& p : visit) Fetch(*s, cookie, tab, p);
    const size_t first = tab.bytes;
    for (const std::string& p : visit) Fetch(*s, cookie, tab, p);
    const size_t again = tab.bytes - first;
    const size_t before_polls = tab.bytes;
    for (int i = 0; i < kPollsPerMinute; ++i) Fetch(*s, cookie, tab, "/api/tasks");
    const size_t poll = (tab.bytes - before_polls) / kPollsPerMinute;
    if (tab.failed > 0) {
      fmt::print(stderr, "{} requests failed\n", tab.failed);
      return 1;
    }
    fmt::print("{:<10} {:>14} {:>14} {:>12} {:>16}\n", browser ? "browser" : "plain", first, again,
               poll, first + kPollsPerMinute * poll);
  }
  // The overview, the nodes page and the tasks page send the same requests.
  fmt::print("(the same for the overview, the nodes page and the tasks page)\n\n");

  fmt::print("per reply, {} calls each, turn about\n", calls);
  fmt::print("{:<16} {:<9} {:>11} {:>10} {:>10} {:>10} {:>10}\n", "path", "form", "bytes",
             "wall p50", "wall p90", "srv cpu50", "srv cpu90");
  struct Form {
    const char* name;
    bool gzip;
    bool revalidate;
  };
  const Form forms[] = {{"plain", false, false}, {"gzip", true, false}, {"304", true, true}};
  for (const std::string& path : {std::string("/api/clusters"), std::string("/api/tasks")}) {
    Tab warm;
    warm.browser = true;
    Fetch(*s, cookie, warm, path);
    const std::string tag = warm.tags[path];
    Timing t[3];
    for (int i = 0; i < calls; ++i) {
      for (int f = 0; f < 3; ++f) {
        std::string extra;
        if (forms[f].gzip) extra += fmt::format("Accept-Encoding: {}\r\n", kChromeAcceptEncoding);
        if (forms[f].revalidate) extra += "If-None-Match: " + tag + "\r\n";
        const double cpu0 = CpuMillis(CLOCK_PROCESS_CPUTIME_ID);
        const double client0 = CpuMillis(CLOCK_THREAD_CPUTIME_ID);
        const auto start = Clock::now();
        auto r = bench::Do(s->port(), "GET", path, cookie, "", {}, nullptr, extra);
        const double wall = bench::Millis(Clock::now() - start);
        const double client = CpuMillis(CLOCK_THREAD_CPUTIME_ID) - client0;
        const double cpu = CpuMillis(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - client;
        if (!r || r->status != (forms[f].revalidate ? 304 : 200)) {
          fmt::print(stderr, "{} {}: unexpected reply\n", path, forms[f].name);
          return 1;
        }
        t[f].wall.push_back(wall);
        t[f].cpu.push_back(cpu);
        t[f].bytes = r->headers.size() + 4 + r->body.size();
      }
    }
    // The compression alone, on the same body.
    auto body = bench::Do(s->port(), "GET", path, cookie);
    std::vector<double> packing;
    for (int i = 0; body && i < calls; ++i) {
      const double c0 = CpuMillis(CLOCK_THREAD_CPUTIME_ID);
      const std::string packed = api::gzipBytes(body->body);
      packing.push_back(CpuMillis(CLOCK_THREAD_CPUTIME_ID) - c0);
      if (packed.empty()) return 1;
    }
    for (int f = 0; f < 3; ++f) {
      fmt::print("{:<16} {:<9} {:>11} {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms {:>8.2f}ms\n", path,
                 forms[f].name, t[f].bytes, bench::Quantile(t[f].wall, 0.5),
                 bench::Quantile(t[f].wall, 0.9), bench::Quantile(t[f].cpu, 0.5),
                 bench::Quantile(t[f].cpu, 0.9));
    }
    fmt::print("{:<16} {:<9} {:>11} {:>10} {:>10} {:>8.2f}ms {:>8.2f}ms\n", path, "gzip only", "",
               "", "", bench::Quantile(packing, 0.5), bench::Quantile(packing, 0.9));
  }
  return 0;
}
