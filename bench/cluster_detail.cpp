// GET /api/clusters/{id} for a cluster of 500 nodes that carry stored probe
// data and check reports, beside GET /api/me on the same server in the same
// run, one request at a time. The cluster view re-evaluates every stored
// check; when nothing changed it must write nothing, which a second
// connection to the database file counts (its data_version moves with every
// commit of another connection). The first GET is left out of the figures:
// it may bring stored reports into the current form once.
//
// Usage: cluster_detail [nodes] [calls]
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarsen;

std::string Probe(int i) {
  return fmt::format(
      R"({{"arch":"x86_64","arch_raw":"x86_64","cpu_cores":{},"memory_gb":{},"disk_free_gb":{},)"
      R"("root_disk":{{"device":"/dev/sda1","mountpoint":"/","filesystem":"ext4","size_gb":200,)"
      R"("available_gb":150}},"firewalld_active":false,"selinux":"disabled","swap_on":false,)"
      R"("os_id":"ubuntu","os_version":"22.04","kernel":"5.15.0-{}-generic",)"
      R"("software":[{{"name":"docker","installed":false}},{{"name":"containerd","installed":false}},)"
      R"({{"name":"kubelet","installed":false}}],"disks":[{{"device":"/dev/sdb","size_gb":960,)"
      R"("mountpoint":"","filesystem":"","mountable":true}}],"gpus":[{{"vendor":"nvidia",)"
      R"("model":"A100","count":8}}]}})",
      32 + i % 64, 256 + i % 128, 400 + i, i % 90);
}

bool Fill(store::Store& s, int nodes, int64_t& cluster_id) {
  store::Cluster c;
  c.name = "bench";
  c.status = "ready";
  c.maintenance_json =
      R"({"host":"10.0.0.1","ssh":{"ssh_user":"root","ssh_port":22,"auth_type":"key"},)"
      R"("access_mode":"offline"})";
  auto saved = s.SaveCluster(c);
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
    if (!s.UpsertNode(n)) return false;
    const std::string report =
        fmt::format(R"({{"ip":"{}","checked_at":"2026-01-01T00:00:00Z","passed":true,)"
                    R"("summary":"Environment check passed.","items":[],"risks":[],"probe":{},)"
                    R"("blocking_risk_count":0,"warnings_count":0}})",
                    n.ip, Probe(i));
    const std::string plan =
        fmt::format(R"({{"ip":"{}","generated_at":"2026-01-01T00:00:00Z","passed":true,)"
                    R"("kubelet_path":"/var/lib/kubelet","disks":[],"risks":[]}})",
                    n.ip);
    if (!s.SaveNodeCheck(cluster_id, n.ip, "checked", report, plan, now)) return false;
  }
  return true;
}

// PRAGMA data_version of a connection of our own: it changes whenever
// another connection commits.
int64_t DataVersion(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return v;
}

struct Figures {
  double p50 = 0, p99 = 0, first = 0;
  size_t bytes = 0;
  int writing_calls = 0;
  bool ok = true;
};

Figures Measure(bench::LocalServer& s, const std::string& path, const std::string& cookie,
                int calls, sqlite3* watcher) {
  Figures f;
  std::vector<double> ms;
  for (int i = 0; i <= calls; ++i) {
    const int64_t before = DataVersion(watcher);
    auto start = Clock::now();
    auto r = bench::Do(s.port(), "GET", path, cookie);
    double took = bench::Millis(Clock::now() - start);
    if (!r || r->status != 200) {
      f.ok = false;
      return f;
    }
    f.bytes = r->body.size();
    if (i == 0) {
      f.first = took;
      continue;
    }
    ms.push_back(took);
    if (DataVersion(watcher) != before) ++f.writing_calls;
  }
  f.p99 = bench::Quantile(ms, 0.99);
  f.p50 = bench::Quantile(ms, 0.5);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 500;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 100;

  auto server = bench::LocalServer::Start();
  if (!server) return 1;
  const std::string cookie = server->AdminCookie();
  int64_t cluster_id = 0;
  auto fill_start = Clock::now();
  if (cookie.empty() || !Fill(server->store(), nodes, cluster_id)) {
    fmt::print(stderr, "set-up failed\n");
    return 1;
  }
  fmt::print("filled one cluster with {} nodes in {:.1f} s\n", nodes,
             bench::Millis(Clock::now() - fill_start) / 1000);

  sqlite3* watcher = nullptr;
  const std::string db_path = server->dir() + "/bench.db";
  if (sqlite3_open_v2(db_path.c_str(), &watcher, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "cannot open the database to watch it\n");
    return 1;
  }

  const std::string cluster_path = "/api/clusters/" + std::to_string(cluster_id);
  Figures detail = Measure(*server, cluster_path, cookie, calls, watcher);
  Figures me = Measure(*server, "/api/me", cookie, calls, watcher);
  sqlite3_close(watcher);
  if (!detail.ok || !me.ok) {
    fmt::print(stderr, "a request failed\n");
    return 1;
  }
  fmt::print("{} calls each, one at a time, after one call left out\n", calls);
  fmt::print("{:<28} {:>10} {:>10} {:>10} {:>10}\n", "route", "first ms", "p50 ms", "p99 ms",
             "bytes");
  fmt::print("{:<28} {:>10.2f} {:>10.2f} {:>10.2f} {:>10}\n", "GET /api/clusters/{id}",
             detail.first, detail.p50, detail.p99, detail.bytes);
  fmt::print("{:<28} {:>10.2f} {:>10.2f} {:>10.2f} {:>10}\n", "GET /api/me", me.first, me.p50,
             me.p99, me.bytes);
  fmt::print("ratio of medians cluster / me: {:.1f}\n", detail.p50 / me.p50);
  fmt::print("calls that wrote to the store: cluster {} of {}, me {} of {}\n", detail.writing_calls,
             calls, me.writing_calls, calls);
  return 0;
}
