// What a task leaves behind when the daemon cannot write or is interrupted:
// the finish of a task on a full disk (a small loop-mounted filesystem in the
// daemon's own mount namespace), and the private temporary directory of
// steps. The ssh test route gives the task; a stand-in ssh on the daemon's
// PATH records what it was started with and waits for the test, since these
// tests are about the daemon's side of a step, not about reaching a host.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon.hpp"
#include "http_client.hpp"
#include "platform/json.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Daemon;
using testing::DaemonOptions;
using testing::HttpClient;

constexpr char kAdmin[] = "root";
constexpr char kAdminPassword[] = "rootpass1";

// Records TMPDIR and SSH_ASKPASS, then waits for "go" (or "quick": end at
// once); after "go" it prints a few lines and ends with status 0.
constexpr char kFakeSsh[] = R"(#!/bin/sh
rec=@REC@
[ -e "$rec/quick" ] && exit 0
echo $$ > "$rec/pid"
printf '%s\n%s\n' "$TMPDIR" "$SSH_ASKPASS" > "$rec/env.part" && mv "$rec/env.part" "$rec/env"
i=0
while [ ! -e "$rec/go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
[ -e "$rec/go" ] || exit 3
for i in 1 2 3 4 5; do echo "out $i"; done
touch "$rec/ended"
)";

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  return done();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class TaskFinishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    rec_ = dir_.path() + "/rec";
    data_ = dir_.path() + "/data";
    for (const auto& d : {bin_, rec_, data_}) std::filesystem::create_directories(d);
    std::string script = kFakeSsh;
    script.replace(script.find("@REC@"), 5, rec_);
    std::ofstream(bin_ + "/ssh") << script;
    chmod((bin_ + "/ssh").c_str(), 0755);
  }
  void TearDown() override {
    if (daemon_ && daemon_->Running()) (void)daemon_->Stop(SIGKILL, 10s);
    KillFakeSsh();
  }

  void KillFakeSsh() {
    std::ifstream in(rec_ + "/pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) kill(pid, SIGKILL);
  }

  void StartDaemon(std::vector<std::string> wrapper = {}) {
    DaemonOptions o;
    o.data_dir = data_;
    o.wrapper = std::move(wrapper);
    o.env["PATH"] = bin_ + ":" + std::getenv("PATH");
    o.env["TARSEN_CLUSTERD_ADMIN_USER"] = kAdmin;
    o.env["TARSEN_CLUSTERD_ADMIN_PASSWORD"] = kAdminPassword;
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    client_ = std::make_unique<HttpClient>(daemon_->port());
    auto login =
        client_->Post("/api/auth/login", std::string(R"({"username":")") + kAdmin +
                                             R"(","password":")" + kAdminPassword + R"("})");
    ASSERT_TRUE(login && login->status == 200) << (login ? login->body : login.error().text());
  }

  testing::HttpResponse StartSshTest() {
    json::object ssh{{"ssh_user", "ops"},
                     {"ssh_port", 22},
                     {"password", "Secret-pw-1"},
                     {"sudo", true},
                     {"auth_type", "password"}};
    auto r = client_->Post("/api/ssh/test",
                           json::Write(json::object{{"host", "127.0.0.9"}, {"ssh", ssh}}));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : testing::HttpResponse{};
  }

  json::object Task(int64_t id) {
    auto r = client_->Get("/api/tasks/" + std::to_string(id));
    if (!r || r->status != 200) return {};
    auto v = json::DecodeFirst(r->body);
    return v && v->is_object() ? v->as_object() : json::object{};
  }

  testing::TempDir dir_;
  std::string bin_, rec_, data_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(TaskFinishTest, StepsUseAPrivateTempDirectoryThatStartUpEmpties) {
  const std::string tmp = data_ + "/tmp";
  std::filesystem::create_directories(tmp + "/left-behind");
  std::ofstream(tmp + "/tarsen-ssh-askpass.old") << "#!/bin/sh\necho old-secret\n";
  chmod(tmp.c_str(), 0755);
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  struct stat st {};
  ASSERT_EQ(lstat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  auto started = StartSshTest();
  ASSERT_EQ(started.status, 202) << started.body;
  ASSERT_TRUE(WaitFor([&] { return Exists(rec_ + "/env"); }, 60s));
  std::ifstream env(rec_ + "/env");
  std::string tmpdir, askpass;
  std::getline(env, tmpdir);
  std::getline(env, askpass);
  // The step's own directory inside it, private to the daemon's user.
  EXPECT_EQ(std::filesystem::path(tmpdir).parent_path().string(), tmp) << tmpdir;
  ASSERT_EQ(lstat(tmpdir.c_str(), &st), 0) << tmpdir;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(askpass.starts_with(tmpdir + "/tarsen-ssh-askpass.")) << askpass;
  EXPECT_TRUE(Exists(askpass));

  // A stop during the step kills it before its clean-up runs; the daemon
  // removes what it left on its way out, and start-up removes whatever
  // another hand put there.
  auto stopped = daemon_->Stop(SIGTERM, 60s);
  ASSERT_TRUE(stopped) << stopped.error().text();
  KillFakeSsh();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::ofstream(tmp + "/tarsen-sudo-askpass.old") << "x";
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST_F(TaskFinishTest, FinishOnAFullDiskIsHeldRetriedAndBlocksTheNextStart) {
  if (geteuid() != 0 || std::system("command -v unshare mkfs.ext4 >/dev/null") != 0) {
    GTEST_SKIP() << "needs root, unshare and mkfs.ext4";
  }
  const std::string image = dir_.path() + "/disk.img";
  ASSERT_EQ(std::system(("truncate -s 32M " + image + " && mkfs.ext4 -q -F -m 0 " + image).c_str()),
            0);
  // The steps' temporary directory is a filesystem of its own: what a step
  // frees there at its end must not make room for the finish.
  ASSERT_NO_FATAL_FAILURE(
      StartDaemon({"unshare", "-m", "--propagation", "private", "sh", "-c",
                   "mount -o loop \"$1\" \"$2\" && mkdir -m 700 \"$2/tmp\" && "
                   "mount -t tmpfs -o mode=0700,size=8m tmpfs \"$2/tmp\" && shift 2 && exec \"$@\"",
                   "sh", image, data_}));
  // The test reaches the daemon's filesystem through its root.
  const std::string inside = "/proc/" + std::to_string(daemon_->pid()) + "/root" + data_;
  ASSERT_TRUE(Exists(inside + "/tarsen-clusterd.db"));
  ASSERT_FALSE(Exists(data_ + "/tarsen-clusterd.db")) << "the filesystem is not the daemon's own";

  auto started = StartSshTest();
  ASSERT_EQ(started.status, 202) << started.body;
  const int64_t id = json::DecodeFirst(started.body)->at("id").as_int64();
  ASSERT_TRUE(WaitFor([&] { return Exists(rec_ + "/env"); }, 60s));
  // Fill the disk, then let the step print and end.
  // Blocks the filesystem held back for pending writes come free once they
  // are flushed: fill again until nothing is left.
  for (int i = 0; i < 3; ++i) {
    const std::string fill = inside + "/fill" + std::to_string(i);
    std::system(("dd if=/dev/zero of=" + fill + " bs=4k 2>/dev/null; sync -f " + fill).c_str());
  }
  std::ofstream(rec_ + "/go") << "";
  ASSERT_TRUE(WaitFor([&] { return Exists(rec_ + "/ended"); }, 120s));

  // The store cannot take the finish: the view shows what the runner holds,
  // and the runner refuses a second task.
  json::object task;
  ASSERT_TRUE(WaitFor(
      [&] {
        task = Task(id);
        return task.contains("status") && task.at("status").as_string() != "running";
      },
      60s))
      << json::Write(task);
  EXPECT_EQ(task.at("status").as_string(), "success") << json::Write(task);
  EXPECT_EQ(task.at("exit_code").as_int64(), 0);
  EXPECT_TRUE(task.contains("finished_at"));
  auto refused = StartSshTest();
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("another task is running"), std::string::npos) << refused.body;

  // Room again: the held finish lands and the runner takes the next task.
  for (int i = 0; i < 3; ++i) unlink((inside + "/fill" + std::to_string(i)).c_str());
  std::ofstream(rec_ + "/quick") << "";
  testing::HttpResponse next;
  EXPECT_TRUE(WaitFor(
      [&] {
        next = StartSshTest();
        return next.status == 202;
      },
      30s))
      << next.status << " " << next.body;
  auto logs = client_->Get("/api/tasks/" + std::to_string(id) + "/logs");
  ASSERT_TRUE(logs);
  EXPECT_NE(logs->body.find("failed to update task status: "), std::string::npos);
  task = Task(id);
  EXPECT_EQ(task.at("status").as_string(), "success");
  EXPECT_EQ(task.at("exit_code").as_int64(), 0);
}

}  // namespace
}  // namespace tarsen
