// POST /api/image-sources/{id}/sync against a real Debian docker-registry on
// 127.0.0.1 holding 2,000 repositories of 3 tags each, beside the time the
// curl program alone takes to fetch the same pages (the catalog's 20 pages of
// 100 and the 2,000 tag lists, one connection), in the same run. The sync
// also stores the 6,000 items in one transaction; the goal is a sync within
// 1.5 times the bare fetch.
//
// The registry is seeded offline: one image pushed by skopeo with its tags,
// then its repository directory copied under the other names in the
// registry's storage (one blob set, many names).
//
// Usage: catalog_sync [repositories] [rounds]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTagsPerRepository = 3;
constexpr int kCatalogPage = 100;  // the registry's default page

// The test suite's registry rig.
std::string Rig() { return std::string(TARSEN_SOURCE_DIR) + "/tests/integration/registry_rig.sh"; }

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string Name(int i) { return fmt::format("team/app-{:04}", i); }

}  // namespace

int main(int argc, char** argv) {
  int repos = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (!Shell("command -v docker-registry skopeo curl >/dev/null")) {
    fmt::print(stderr, "needs docker-registry, skopeo and curl\n");
    return 2;
  }
  char tmpl[] = "/tmp/tarsen-catalog-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  std::string dir = tmpl;
  uint16_t port = 0;
  // A free port: bind 0 and read it back.
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  if (!Shell(
          fmt::format("bash {} config {} {} && bash {} layout {}", Rig(), dir, port, Rig(), dir))) {
    return 2;
  }
  pid_t registry = fork();
  if (registry == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string config = dir + "/config.yml";
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execlp("docker-registry", "docker-registry", "serve", config.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int code = 1;
  do {
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      int fd = bench::Connect(port);
      up = fd >= 0;
      if (fd >= 0) close(fd);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) break;
    // One repository pushed for real, with its tags; the others are copies
    // of its directory in the registry's storage.
    std::string first = Name(0);
    std::string tags;
    for (int t = 2; t <= kTagsPerRepository; ++t) tags += fmt::format(" {}:v{}", first, t);
    auto seed_start = Clock::now();
    if (!Shell(fmt::format("bash {} push {} {} {}:v1 >/dev/null 2>&1 && bash {} mount {} {} {} {}",
                           Rig(), dir, port, first, Rig(), dir, port, first, tags))) {
      break;
    }
    fs::path root = fs::path(dir) / "storage/docker/registry/v2/repositories";
    bool copied = true;
    for (int i = 1; i < repos && copied; ++i) {
      std::error_code ec;
      fs::create_directories((root / Name(i)).parent_path(), ec);
      fs::copy(root / first, root / Name(i), fs::copy_options::recursive, ec);
      copied = !ec;
    }
    if (!copied) break;
    fmt::print("seeded {} repositories x {} tags in {:.0f} ms\n", repos, kTagsPerRepository,
               bench::Millis(Clock::now() - seed_start));

    // The URLs the sync reads, for the bare fetch.
    std::string base = fmt::format("http://127.0.0.1:{}", port);
    std::string curl_config = dir + "/curl.cfg";
    {
      std::ofstream cfg(curl_config);
      cfg << "url = \"" << base << "/v2/_catalog\"\noutput = \"/dev/null\"\n";
      for (int last = kCatalogPage - 1; last < repos - 1; last += kCatalogPage) {
        std::string escaped = Name(last);
        escaped.replace(escaped.find('/'), 1, "%2F");
        cfg << "url = \"" << base << "/v2/_catalog?last=" << escaped << "&n=" << kCatalogPage
            << "\"\noutput = \"/dev/null\"\n";
      }
      for (int i = 0; i < repos; ++i) {
        cfg << "url = \"" << base << "/v2/" << Name(i) << "/tags/list\"\noutput = \"/dev/null\"\n";
      }
    }

    auto server = bench::LocalServer::Start();
    if (!server) break;
    std::string cookie = server->AdminCookie();
    auto created = bench::Do(server->port(), "POST", "/api/image-sources", cookie,
                             fmt::format(R"({{"name":"bench","registry_url":"{}"}})", base));
    if (!created || created->status != 201) break;
    auto id = tarsen::json::DecodeFirst(created->body)->as_object().at("id").as_int64();

    std::vector<double> sync_ms, curl_ms;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
      auto start = Clock::now();
      ok = Shell(fmt::format("curl -sS --fail -K {}", curl_config));
      curl_ms.push_back(bench::Millis(Clock::now() - start));
      start = Clock::now();
      auto r =
          bench::Do(server->port(), "POST", fmt::format("/api/image-sources/{}/sync", id), cookie);
      sync_ms.push_back(bench::Millis(Clock::now() - start));
      std::string want = fmt::format(R"({{"count":{},"ok":true}})", repos * kTagsPerRepository);
      if (!r || r->status != 200 || r->body.find(want) == std::string::npos) {
        fmt::print(stderr, "sync failed: {}\n", r ? r->body : "no reply");
        ok = false;
      }
    }
    if (!ok) break;
    double curl_median = bench::Quantile(curl_ms, 0.5);
    double sync_median = bench::Quantile(sync_ms, 0.5);
    fmt::print("bare curl fetch: median {:.0f} ms over {} rounds\n", curl_median, rounds);
    fmt::print("sync (fetch + store {} items): median {:.0f} ms\n", repos * kTagsPerRepository,
               sync_median);
    fmt::print("ratio sync / bare fetch: {:.2f} (goal <= 1.5)\n", sync_median / curl_median);
    code = 0;
  } while (false);
  kill(registry, SIGKILL);
  waitpid(registry, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
