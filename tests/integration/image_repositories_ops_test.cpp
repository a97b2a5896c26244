// Image repository operations end to end: the real daemon, started so that
// its ssh steps see the rig's known_hosts, with host 1 (127.0.0.2) as the
// cluster's maintenance node and host 2 (127.0.0.3) as the deployment host,
// reached through host 1. The installer package on host 1 is a stand-in
// whose install.sh records how it was called; there is no container engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "arg_sampler.hpp"
#include "harbor_standin.hpp"
#include "http_client.hpp"
#include "platform/json.hpp"
#include "processes.hpp"
#include "rig_cluster.hpp"
#include "rig_install_target.hpp"
#include "ssh_rig.hpp"
#include "store/image_repositories.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"
#include "terminal_browser.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kInstaller[] = "/opt/tarsen/installer/solvane";
constexpr char kMountDir[] = "/srv/harbor";

boost::json::object parse(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

std::string str(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

class ImageRepositoryOpsTest : public testing::SshRigTest<2> {
 protected:
  // No process of the daemon or of either host may show a password in its
  // arguments while a test runs.
  void SetUp() override {
    testing::SshRigTest<2>::SetUp();
    if (HasFatalFailure()) return;
    // (The default password is left out: the test's own registry stand-in is
    // started with it on its command line.)
    sampler_.emplace(std::vector<std::string>{rig().password(), rig().rootPassword(), "Adm1n-pw"},
                     std::vector<std::string>{rig().hostNamespace(1), rig().hostNamespace(2)},
                     [] { return ::getpid(); });
  }
  void TearDown() override {
    if (sampler_) {
      EXPECT_THAT(sampler_->Stop(), ::testing::IsEmpty());
    }
  }
  std::optional<testing::ArgumentSampler> sampler_;

  // The cluster whose maintenance node is host 1, reached as root by
  // password, and what `seed` adds; then the daemon.
  void StartDaemon(const std::function<void(store::Store&, int64_t)>& seed = {}) {
    cl_ = std::make_unique<testing::RigCluster>(rig(), data_.path());
    ASSERT_NO_FATAL_FAILURE(testing::SeedInstallTarget(rig(), cl_->dbPath(), cluster_, seed));
    ASSERT_NO_FATAL_FAILURE(cl_->StartOnStore());
    client_ = Login();
  }

  std::unique_ptr<testing::HttpClient> Login() {
    std::unique_ptr<testing::HttpClient> c = cl_->NewSession();
    c->set_timeout(180s);
    return c;
  }

  // An installed record for host 2, reached through host 1 with the rig's
  // key user (passwordless sudo), stored before the daemon starts.
  static store::ImageRepository SeededRecord(int64_t cluster, const std::string& name) {
    store::ImageRepository rec = testing::InstalledRepository(rig(), cluster, name);
    rec.deploy_host = rig().address(2);
    rec.ssh_user = rig().keyUser();
    rec.ssh_port = rig().port();
    rec.auth_type = "private_key";
    rec.ssh_private_key_path = rig().clientKeyPath();
    rec.sudo = true;
    rec.mount_dir = kMountDir;
    rec.solvane_dir = std::string(kMountDir) + "/solvane";
    return rec;
  }

  // The installer package on the maintenance node; install.sh is `script`
  // when given, else a stand-in that exits with `status`.
  void PlacePackage(int status, const std::string& script = "") {
    const std::string dir = kInstaller;
    ASSERT_EQ(rig()
                  .runOnHost(1, "mkdir -p " + dir +
                                    " && printf 'hostname: x\\nhttp:\\n  port: 80\\n"
                                    "harbor_admin_password: y\\n' > " +
                                    dir + "/harbor.yml.tmpl")
                  .status,
              0);
    if (script.empty()) {
      ASSERT_TRUE(rig().standIn(1, dir + "/install.sh", status).has_value());
    } else {
      ASSERT_EQ(rig()
                    .runOnHost(1, "cat > " + dir + "/install.sh <<'EOF'\n" + script + "\nEOF\n" +
                                      "chmod 755 " + dir + "/install.sh")
                    .status,
                0);
    }
  }

  // The deployment host's login: the rig's password user with sudo.
  boost::json::object DeployLogin() {
    return {{"ssh_user", rig().passwordUser()},
            {"ssh_port", rig().port()},
            {"password", rig().password()},
            {"sudo", true},
            {"auth_type", "password"}};
  }

  int64_t CreateRepository(const std::string& name, boost::json::object extra = {}) {
    boost::json::object body{{"name", name},
                             {"cluster_id", cluster_},
                             {"host", rig().address(2)},
                             {"mount_dir", kMountDir},
                             {"ssh", DeployLogin()}};
    for (auto& kv : extra) body[kv.key()] = kv.value();
    auto r = client_->Post("/api/image-service/repositories", json::Write(body));
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().text());
    return r ? parse(r->body)["id"].to_number<int64_t>() : 0;
  }

  std::string Path(int64_t id, const std::string& op = "") {
    return "/api/image-service/repositories/" + std::to_string(id) + op;
  }
  boost::json::object Get(int64_t id) { return parse(client_->Get(Path(id))->body); }

  // Polls the task until it is no longer running; its JSON object.
  boost::json::object WaitDone(int64_t task) {
    for (auto end = std::chrono::steady_clock::now() + 240s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      auto r = client_->Get("/api/tasks/" + std::to_string(task));
      if (!r || r->status != 200) continue;
      auto o = parse(r->body);
      if (str(o, "status") != "running") return o;
    }
    ADD_FAILURE() << "task " << task << " still running";
    return {};
  }
  // Waits for the runner to be idle again (the completion has run by then).
  void WaitRepositoryStatus(int64_t id, const std::string& status) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      if (str(Get(id), "status") == status) return;
    }
    ADD_FAILURE() << "repository " << id << " never became " << status << ": "
                  << json::Write(Get(id));
  }
  std::string Logs(int64_t task) {
    auto r = client_->Get("/api/tasks/" + std::to_string(task) + "/logs");
    return r ? r->body : "";
  }

  testing::TempDir data_;
  std::unique_ptr<testing::RigCluster> cl_;
  std::unique_ptr<testing::HttpClient> client_;
  int64_t cluster_ = 0;
};

int NumberAfter(const std::string& text, std::string_view key) {
  auto at = text.rfind(key);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size());
}

TEST_F(ImageRepositoryOpsTest, InstallOnTheDeployHostThenServices) {
  ASSERT_NO_FATAL_FAILURE(PlacePackage(0));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const int64_t id = CreateRepository("reg", {{"admin_pass", "Adm1n-pw"}});
  auto r = client_->Post(Path(id, "/install"), "{}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  auto task = parse(r->body);
  EXPECT_EQ(str(task, "type"), "install-image-service");
  EXPECT_EQ(str(task, "started_by"), testing::RigCluster::kAdmin);
  EXPECT_EQ(task["cluster_id"].to_number<int64_t>(), cluster_);
  const int64_t task_id = task["id"].to_number<int64_t>();
  auto done = WaitDone(task_id);
  ASSERT_EQ(str(done, "status"), "success") << Logs(task_id);
  WaitRepositoryStatus(id, "installed");
  auto rec = Get(id);
  EXPECT_TRUE(rec["installed_at"].is_string());
  EXPECT_TRUE(rec["locked"].as_bool());
  const std::string logs = Logs(task_id);
  for (const std::string& secret : {std::string("Adm1n-pw"), rig().password()}) {
    EXPECT_THAT(logs, Not(HasSubstr(secret)));
    EXPECT_THAT(json::Write(done), Not(HasSubstr(secret)));
  }

  // The installer ran on the deployment host, as root, in the copied package.
  std::vector<testing::SshRig::Call> calls = rig().calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "install.sh");
  EXPECT_EQ(calls[0].cwd, std::string(kMountDir) + "/solvane");
  EXPECT_EQ(calls[0].user, "root");
  EXPECT_EQ(calls[0].env["host"], rig().address(2));
  auto yml = rig().runOnHost(2, std::string("cat ") + kMountDir + "/solvane/harbor.yml");
  EXPECT_THAT(yml.out, HasSubstr("hostname: '" + rig().address(2) + "'"));
  EXPECT_THAT(yml.out, HasSubstr("harbor_admin_password: 'Adm1n-pw'"));
  EXPECT_EQ(rig().runOnHost(1, std::string("test -e ") + kMountDir).status, 1);

  // Services: docker-compose is missing on the host, the docker plugin form
  // answers.
  ASSERT_TRUE(rig().standIn(2, "/usr/local/bin/docker", 0).has_value());
  auto services = client_->Post(Path(id, "/services"), "");
  ASSERT_EQ(services->status, 200) << services->body;
  auto sv = parse(services->body);
  EXPECT_EQ(sv["exit_code"].to_number<int>(), 0) << services->body;
  EXPECT_THAT(str(sv, "stdout"), HasSubstr("stand-in docker called with: compose ps"));
  EXPECT_EQ(str(sv, "command"),
            "cd '/srv/harbor/solvane' && (docker-compose ps || docker compose ps)");
  calls = rig().calls(2);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, "/srv/harbor/solvane");
}

TEST_F(ImageRepositoryOpsTest, FailedInstallEndsFailedAndIsMovedOnByHand) {
  ASSERT_NO_FATAL_FAILURE(PlacePackage(3));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // A change without an ssh object keeps the login it had.
  const int64_t id = CreateRepository("reg");
  auto patched = client_->Do({"PATCH", Path(id), R"({"name":"reg2"})", {}});
  ASSERT_EQ(patched->status, 200) << patched->body;
  auto p = parse(patched->body);
  EXPECT_EQ(str(p, "ssh_user"), rig().passwordUser());
  EXPECT_EQ(p["ssh_port"].to_number<int>(), rig().port());
  EXPECT_TRUE(p["sudo"].as_bool());

  auto r = client_->Post(Path(id, "/install"), "{}");
  ASSERT_EQ(r->status, 202) << r->body;
  const int64_t task_id = parse(r->body)["id"].to_number<int64_t>();
  EXPECT_EQ(str(WaitDone(task_id), "status"), "failed");
  WaitRepositoryStatus(id, "install_failed");
  EXPECT_TRUE(Get(id)["installed_at"].is_null());
  EXPECT_EQ(rig().calls(1).size(), 1u);  // it got as far as the installer

  auto advanced = client_->Post(Path(id, "/advance-status"), "");
  ASSERT_EQ(advanced->status, 200) << advanced->body;
  EXPECT_EQ(str(parse(advanced->body), "status"), "installed");
  EXPECT_TRUE(parse(advanced->body)["installed_at"].is_string());
}

TEST_F(ImageRepositoryOpsTest, OneInstallAtATimeAndNoChangeUnderIt) {
  // The install holds until the test lets it go (at most a minute), so
  // it is still running at each check below however slow the machine.
  const std::string release = std::string(kInstaller) + "/release";
  ASSERT_EQ(rig().runOnHost(1, "rm -f " + release).status, 0);
  ASSERT_NO_FATAL_FAILURE(
      PlacePackage(0, "#!/bin/sh\nfor i in $(seq 600); do [ -e '" + release +
                          "' ] && break; sleep 0.1; done\necho slow install done"));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const int64_t id = CreateRepository("reg");
  const int64_t other = CreateRepository("other", {{"mount_dir", "/srv/other"}});

  // Two installs at once: one starts, the other is told it is installing.
  auto first = Login();
  auto second = Login();
  auto a = std::async(std::launch::async, [&] { return first->Post(Path(id, "/install"), "{}"); });
  auto b = std::async(std::launch::async, [&] { return second->Post(Path(id, "/install"), "{}"); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  std::vector<int> statuses{ra->status, rb->status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{202, 409})) << ra->body << rb->body;
  const auto& accepted = ra->status == 202 ? *ra : *rb;
  const auto& refused = ra->status == 202 ? *rb : *ra;
  EXPECT_THAT(refused.body, HasSubstr("image repository is already installing"));
  EXPECT_EQ(str(Get(id), "status"), "installing");

  // No edits under a running install.
  auto patched = client_->Do({"PATCH", Path(id), R"({"name":"renamed"})", {}});
  EXPECT_EQ(patched->status, 409) << patched->body;

  // Another repository meets a busy runner and keeps its status.
  auto busy = client_->Post(Path(other, "/install"), "{}");
  EXPECT_EQ(busy->status, 409);
  EXPECT_THAT(busy->body, HasSubstr("another task is running"));
  EXPECT_EQ(str(Get(other), "status"), "draft");

  ASSERT_EQ(rig().runOnHost(1, "touch " + release).status, 0);
  const int64_t task_id = parse(accepted.body)["id"].to_number<int64_t>();
  EXPECT_EQ(str(WaitDone(task_id), "status"), "success") << Logs(task_id);
  WaitRepositoryStatus(id, "installed");
  EXPECT_EQ(str(Get(id), "name"), "reg");
  EXPECT_EQ(rig().runOnHost(1, "rm -f " + release).status, 0);
}

TEST_F(ImageRepositoryOpsTest, DiskProbeOnTheDeployHostSeesALoopPartition) {
  // A loop device with one partition; the partition's node is made by hand
  // where no device manager runs.
  const std::string image = data_.path() + "/disk.img";
  auto setup = rig().runClient(
      {"bash", "-c",
       "set -e; truncate -s 64M " + image +
           "; printf '\\000\\040\\041\\000\\203\\212\\010\\202\\000\\010\\000\\000\\000\\000"
           "\\001\\000' | dd of=" +
           image + " bs=1 seek=446 conv=notrunc 2>/dev/null; printf '\\125\\252' | dd of=" + image +
           " bs=1 seek=510 conv=notrunc 2>/dev/null; l=$(losetup -f --show -P " + image +
           "); b=${l#/dev/}; for i in 1 2 3 4 5; do [ -e /sys/block/$b/${b}p1 ] && break; "
           "partx -a $l 2>/dev/null || sleep 0.2; done; d=$(cat /sys/block/$b/${b}p1/dev); "
           "[ -b ${l}p1 ] || mknod ${l}p1 b ${d%%:*} ${d##*:}; mkfs.ext4 -q -F ${l}p1; echo $l"});
  ASSERT_EQ(setup.status, 0) << setup.err;
  const std::string loop = setup.out.substr(0, setup.out.find('\n'));
  const std::string part = loop + "p1";
  struct Cleanup {
    std::string loop;
    ~Cleanup() {
      std::system(
          ("partx -d " + loop + " 2>/dev/null; rm -f " + loop + "p1; losetup -d " + loop).c_str());
    }
  } cleanup{loop};

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  boost::json::object body{
      {"cluster_id", cluster_}, {"host", rig().address(2)}, {"ssh", DeployLogin()}};
  auto find = [&](const std::string& reply) {
    const boost::json::object o = parse(reply);
    for (const auto& d : o.at("disks").as_array()) {
      if (d.at("device").as_string() == part) return d.as_object();
    }
    return boost::json::object{};
  };
  auto r = client_->Post("/api/image-service/disks", json::Write(body));
  ASSERT_EQ(r->status, 200) << r->body;
  auto o = parse(r->body);
  EXPECT_EQ(str(o, "target_host"), rig().address(2));
  EXPECT_EQ(o["cluster_id"].to_number<int64_t>(), cluster_);
  EXPECT_FALSE(o.contains("repository_id"));
  auto disk = find(r->body);
  ASSERT_FALSE(disk.empty()) << r->body;
  EXPECT_EQ(str(disk, "block_type"), "part");
  EXPECT_TRUE(disk["mountable"].as_bool());
  EXPECT_EQ(str(disk, "mount_point"), "");
  for (const auto& d : o["disks"].as_array()) {
    EXPECT_NE(d.at("block_type").as_string(), "loop");
  }

  // Mounted inside the deployment host only: the record's probe, which runs
  // there, sees the mount.
  ASSERT_EQ(rig().runOnHost(2, "mkdir -p /srv/mnt && mount " + part + " /srv/mnt").status, 0);
  const int64_t id = CreateRepository("reg");
  auto rec = client_->Post(Path(id, "/disks"), "");
  ASSERT_EQ(rec->status, 200) << rec->body;
  EXPECT_EQ(parse(rec->body)["repository_id"].to_number<int64_t>(), id);
  EXPECT_EQ(str(find(rec->body), "mount_point"), "/srv/mnt");

  // Refused before anything runs.
  for (const char* bad : {R"({"host":"127.0.0.3;id"})", R"({"host":["x"]})", R"({"ssh":"x"})"}) {
    boost::json::object b = parse(bad);
    b["cluster_id"] = cluster_;
    auto refused = client_->Post("/api/image-service/disks", json::Write(b));
    EXPECT_EQ(refused->status, 400) << bad << refused->body;
  }
}

TEST_F(ImageRepositoryOpsTest, ImagesListedFromTheDeployHostOverIPv6WithTheDefaultPassword) {
  // The registry listens on the IPv6 loopback; the record is installed and
  // has no administrator password of its own.
  testing::HarborStandIn harbor("::1", "admin", "xQr7@vbnp");
  ASSERT_GT(harbor.port(), 0);
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(StartDaemon([&](store::Store& st, int64_t cluster) {
    store::ImageRepository rec = SeededRecord(cluster, "seeded");
    rec.ssh_user = "root";
    rec.sudo = false;
    rec.listen_host = "::1";
    rec.listen_port = harbor.port();
    auto saved = st.imageRepositories().SaveImageRepository(rec);
    ASSERT_TRUE(saved) << saved.error().text();
    id = saved->id;
  }));
  EXPECT_FALSE(Get(id)["has_admin_password"].as_bool());
  auto r = client_->Post(Path(id, "/images"), "");
  ASSERT_EQ(r->status, 200) << r->body;
  auto o = parse(r->body);
  EXPECT_EQ(o["exit_code"].to_number<int>(), 0) << r->body;
  const std::string registry = "[::1]:" + std::to_string(harbor.port());
  EXPECT_EQ(str(o, "registry"), registry);
  EXPECT_EQ(str(o, "endpoint"), "http://" + registry);
  EXPECT_EQ(str(o, "command"),
            "Harbor API query: /api/v2.0/projects/library/repositories and artifacts");
  EXPECT_EQ(o["repository_count"].to_number<int>(), 124);
  int nested = 0;
  for (const auto& img : o["images"].as_array()) {
    if (img.at("name").as_string() == "team/app") ++nested;
  }
  EXPECT_EQ(nested, 150);
  EXPECT_THAT(r->body, Not(HasSubstr("xQr7@vbnp")));
  EXPECT_TRUE(Get(id)["has_admin_password"].as_bool());
}

TEST_F(ImageRepositoryOpsTest, TerminalOpensOnTheDeployHostAndEndsWithTheBrowser) {
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(StartDaemon([&](store::Store& st, int64_t cluster) {
    auto saved = st.imageRepositories().SaveImageRepository(SeededRecord(cluster, "seeded"));
    ASSERT_TRUE(saved) << saved.error().text();
    id = saved->id;
  }));
  testing::RigRun marked = rig().runOnHost(2, "echo deploy-host > /etc/rig-name");
  ASSERT_EQ(marked.status, 0) << marked.err;
  const std::string cookie = "tarsen_clusterd_session=" + client_->cookies().begin()->second;
  testing::TerminalBrowser browser(cl_->daemon().port(), Path(id, "/terminal/ws"), cookie);
  ASSERT_TRUE(browser.connected());
  browser.Type("cat /etc/rig-name; echo shell=$$ user=$(id -un) done-$((3+4))\n");
  std::string out = browser.ReadOutputUntil("done-7");
  EXPECT_THAT(out, HasSubstr("deploy-host"));
  EXPECT_THAT(out, HasSubstr("user=" + rig().keyUser()));
  const pid_t shell = NumberAfter(out, "shell=");
  ASSERT_GT(shell, 0) << out;
  browser.Close();
  EXPECT_TRUE(testing::ProcessGone(shell, 20s))
      << rig().runClient({"ps", "-eo", "pid,ppid,pgid,sid,stat,cmd", "--forest"}).out;
}

}  // namespace
}  // namespace tarsen
