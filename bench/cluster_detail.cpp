// GET /api/clusters/{id} for clusters of 50, 500 and 2,000 nodes that carry
// stored probe data and check reports, each beside a canned reply of the
// same bytes from the same HTTP frame (the machine's limit for such a
// reply), taken turn about on one keep-alive connection in the same run, and
// GET /api/me as the cheapest API call. The cluster view re-evaluates stored
// checks; when nothing changed it must write nothing, which a second
// connection to the database file counts (its data_version moves with every
// commit of another connection). The first GET of each cluster is left out
// of the figures: it may bring stored reports into the current form once.
//
// Usage: cluster_detail [calls]
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"
#include "store/clusters.hpp"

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
  c.name = fmt::format("bench-{}", nodes);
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
    const std::string plan =
        fmt::format(R"({{"ip":"{}","generated_at":"2026-01-01T00:00:00Z","passed":true,)"
                    R"("kubelet_path":"/var/lib/kubelet","disks":[],"risks":[]}})",
                    n.ip);
    if (!s.clusters().SaveNodeCheck(cluster_id, n.ip, "checked", report, plan, now)) return false;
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

// One keep-alive connection, as the console holds one: requests go one after
// another on it, each reply read by its Content-Length. (A connection per
// request would add a fresh connection thread, with its cold heap, to every
// call, which is not what is measured here.) The reply's buffers are reused
// from call to call: a fresh buffer of a few megabytes for every reply would
// add the client's page faults to what is measured, as much or as little as
// the allocator's last frees happen to allow.
class KeepAlive {
 public:
  explicit KeepAlive(uint16_t port) : fd_(bench::Connect(port)) {}
  ~KeepAlive() {
    if (fd_ >= 0) close(fd_);
  }
  // The reply, valid until the next call.
  const bench::Reply* Get(const std::string& path, const std::string& cookie) {
    std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n";
    if (fd_ < 0 || !bench::SendAll(fd_, req)) return nullptr;
    bench::Reply& r = reply_;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return nullptr;
    }
    r.headers.assign(buf_, 0, end);
    r.status = std::atoi(r.headers.c_str() + 9);
    buf_.erase(0, end + 4);
    size_t at = r.headers.find("Content-Length: ");
    if (at == std::string::npos) return nullptr;
    const size_t length = std::strtoull(r.headers.c_str() + at + 16, nullptr, 10);
    while (buf_.size() < length) {
      if (!Fill()) return nullptr;
    }
    r.body.assign(buf_, 0, length);
    buf_.erase(0, length);
    return &r;
  }

 private:
  bool Fill() {
    char chunk[1 << 16];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
  bench::Reply reply_;
};

struct Figures {
  double p50 = 0, p99 = 0, first = 0;
  double canned_p50 = 0, canned_p99 = 0;
  double ratio_p50 = 0;  // median of the per-call ratios detail / canned
  size_t bytes = 0;
  int writing_calls = 0;
  bool ok = true;
};

// `calls` GETs of the path, each followed by a GET of the canned reply of the
// bytes the path answered, on one connection. With `canned` false the canned
// reply is not asked.
Figures Measure(bench::LocalServer& s, const std::string& path, const std::string& cookie,
                int calls, sqlite3* watcher, bool canned) {
  Figures f;
  std::vector<double> ms, canned_ms, ratios;
  KeepAlive conn(s.port());
  for (int i = 0; i <= calls; ++i) {
    const int64_t before = DataVersion(watcher);
    auto start = Clock::now();
    auto r = conn.Get(path, cookie);
    double took = bench::Millis(Clock::now() - start);
    if (!r || r->status != 200) {
      f.ok = false;
      return f;
    }
    f.bytes = r->body.size();
    if (i == 0) {
      f.first = took;
      if (canned) s.SetCanned(r->body);
      continue;
    }
    ms.push_back(took);
    if (DataVersion(watcher) != before) ++f.writing_calls;
    if (!canned) continue;
    start = Clock::now();
    auto c = conn.Get(std::string(bench::kCannedPath), cookie);
    double canned_took = bench::Millis(Clock::now() - start);
    if (!c || c->status != 200 || c->body.size() != f.bytes) {
      f.ok = false;
      return f;
    }
    canned_ms.push_back(canned_took);
    ratios.push_back(took / canned_took);
  }
  f.p99 = bench::Quantile(ms, 0.99);
  f.p50 = bench::Quantile(ms, 0.5);
  f.canned_p50 = bench::Quantile(canned_ms, 0.5);
  f.canned_p99 = bench::Quantile(canned_ms, 0.99);
  f.ratio_p50 = bench::Quantile(ratios, 0.5);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 100;
  const int sizes[] = {50, 500, 2000};

  auto server = bench::LocalServer::Start();
  if (!server) return 1;
  const std::string cookie = server->AdminCookie();
  if (cookie.empty()) {
    fmt::print(stderr, "set-up failed\n");
    return 1;
  }
  std::vector<int64_t> ids;
  for (int nodes : sizes) {
    int64_t cluster_id = 0;
    auto fill_start = Clock::now();
    if (!Fill(server->store(), nodes, cluster_id)) {
      fmt::print(stderr, "set-up failed\n");
      return 1;
    }
    ids.push_back(cluster_id);
    fmt::print("filled one cluster with {} nodes in {:.1f} s\n", nodes,
               bench::Millis(Clock::now() - fill_start) / 1000);
  }

  sqlite3* watcher = nullptr;
  const std::string db_path = server->dir() + "/bench.db";
  if (sqlite3_open_v2(db_path.c_str(), &watcher, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fmt::print(stderr, "cannot open the database to watch it\n");
    return 1;
  }

  std::vector<Figures> detail;
  for (int64_t id : ids) {
    detail.push_back(
        Measure(*server, "/api/clusters/" + std::to_string(id), cookie, calls, watcher, true));
  }
  Figures me = Measure(*server, "/api/me", cookie, calls, watcher, false);
  sqlite3_close(watcher);
  for (const Figures& f : detail) {
    if (!f.ok) me.ok = false;
  }
  if (!me.ok) {
    fmt::print(stderr, "a request failed\n");
    return 1;
  }
  fmt::print(
      "{} calls of each cluster, one at a time on one keep-alive connection, each followed by "
      "the canned reply of its bytes, after one call left out\n",
      calls);
  fmt::print("{:<7} {:>9} {:>9} {:>9} {:>9} {:>10} {:>10} {:>8} {:>7}\n", "nodes", "bytes",
             "first ms", "p50 ms", "p99 ms", "canned p50", "canned p99", "ratio", "writes");
  for (size_t i = 0; i < detail.size(); ++i) {
    const Figures& f = detail[i];
    fmt::print("{:<7} {:>9} {:>9.2f} {:>9.3f} {:>9.3f} {:>10.3f} {:>10.3f} {:>8.2f} {:>7}\n",
               sizes[i], f.bytes, f.first, f.p50, f.p99, f.canned_p50, f.canned_p99, f.ratio_p50,
               f.writing_calls);
  }
  fmt::print("GET /api/me: p50 {:.3f} ms, p99 {:.3f} ms; 500-node view / me: {:.0f}x\n", me.p50,
             me.p99, detail[1].p50 / me.p50);
  const api::ViewCacheStats views = server->api().nodeViews().stats();
  fmt::print("node view cache: {} views, {} KiB held, bound {} KiB; {} reused, {} made\n",
             views.entries, views.bytes / 1024, server->api().nodeViews().max_bytes() / 1024,
             views.hits, views.misses);
  fmt::print("resident memory of the bench process: {} KiB\n", bench::ResidentKiB());
  // The frame's own growth for the same bytes, beside the view's.
  fmt::print("canned growth 500 to 2000 nodes: {:.2f}\n",
             detail[2].canned_p50 / detail[1].canned_p50);
  fmt::print("detail vs canned, 500 nodes: {:.2f}\n", detail[1].ratio_p50);
  fmt::print("growth 500 to 2000 nodes: {:.2f}\n", detail[2].p50 / detail[1].p50);
  fmt::print("writes in {} unchanged reads: {}\n", calls, detail[1].writing_calls);
  return 0;
}
