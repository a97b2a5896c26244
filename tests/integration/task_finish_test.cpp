// What a task leaves behind when the daemon cannot write or is interrupted:
// the finish of a task on a full disk (a small loop-mounted filesystem in the
// daemon's own mount namespace), and the private temporary directory of
// steps. The ssh test route gives the task; a stand-in ssh on the daemon's
// PATH records what it was started with and waits for the test, since these
// tests are about the daemon's side of a step, not about reaching a host.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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
    for (const auto& [name, value] : env_) o.env[name] = value;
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
  std::map<std::string, std::string> env_;  // more of the daemon's environment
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

TEST_F(TaskFinishTest, FinishOnAFullDiskWaitsForTheStoreAndBlocksTheNextStart) {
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

  // The store cannot take the step's lines nor the finish: the view shows
  // the stored row, still "running", and the runner refuses a second task.
  for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    json::object task = Task(id);
    ASSERT_TRUE(task.contains("status"));
    EXPECT_EQ(task.at("status").as_string(), "running") << json::Write(task);
    EXPECT_FALSE(task.contains("finished_at"));
  }
  auto refused = StartSshTest();
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("another task is running"), std::string::npos) << refused.body;

  // Room again: the held lines and the finish land, and the runner takes the
  // next task.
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
  for (int i = 1; i <= 5; ++i) {
    EXPECT_NE(logs->body.find("\"out " + std::to_string(i) + "\""), std::string::npos)
        << logs->body;
  }
  json::object task = Task(id);
  EXPECT_EQ(task.at("status").as_string(), "success");
  EXPECT_EQ(task.at("exit_code").as_int64(), 0);
}

// The daemon's data directory on a small tmpfs that the test fills while a
// cluster's preparation runs, and frees again. The stand-in ssh reads what it
// is sent, holds its first call until "go", and prints 100 lines a call.
class FullDiskClusterTest : public TaskFinishTest {
 protected:
  static constexpr char kHeldSsh[] = R"(#!/bin/sh
rec=@REC@
cat >/dev/null
if [ ! -e "$rec/pid" ]; then
  echo $$ > "$rec/pid"
  i=0
  while [ ! -e "$rec/go" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
fi
i=0
while [ $i -lt 100 ]; do echo "line $i"; i=$((i+1)); done
)";

  void SetUp() override {
    TaskFinishTest::SetUp();
    if (::mount("tarsen-test", data_.c_str(), "tmpfs", 0, "size=16m,mode=0750") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    mounted_ = true;
    // The steps' temporary directories keep a room of their own: a step that
    // cannot make one fails, and this test is about the store's disk.
    const std::string tmp = data_ + "/tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tarsen-test-tmp", tmp.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0)
        << std::strerror(errno);
    tmp_mounted_ = true;
    std::string script = kHeldSsh;
    script.replace(script.find("@REC@"), 5, rec_);
    std::ofstream(bin_ + "/ssh") << script;
    const std::string installer = dir_.path() + "/installer/fellwick";
    std::filesystem::create_directories(installer);
    std::ofstream(installer + "/brandle") << "#!/bin/sh\n";
    env_["TARSEN_CLUSTERD_FELLWICK_DIR"] = installer;
  }
  void TearDown() override {
    TaskFinishTest::TearDown();
    if (tmp_mounted_) {
      EXPECT_EQ(::umount((data_ + "/tmp").c_str()), 0) << std::strerror(errno);
    }
    if (mounted_) {
      EXPECT_EQ(::umount(data_.c_str()), 0) << std::strerror(errno);
    }
  }

  // Registers a cluster; its preparation task starts and holds at its first ssh.
  void RegisterCluster() {
    json::object ssh{{"ssh_user", "ops"},
                     {"ssh_port", 22},
                     {"password", "Secret-pw-1"},
                     {"sudo", true},
                     {"auth_type", "password"}};
    json::object m{{"host", "127.0.0.9"},
                   {"ssh", ssh},
                   {"access_mode", "offline"},
                   {"installer_dir", "/opt/rig/installer"}};
    auto r = client_->Post("/api/clusters",
                           json::Write(json::object{{"name", "alpha"}, {"maintenance", m}}));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 202) << r->body;
    auto v = json::DecodeFirst(r->body);
    ASSERT_TRUE(v);
    task_id_ = v->at("task").at("id").as_int64();
    cluster_id_ = v->at("cluster").at("id").as_int64();
    ASSERT_TRUE(WaitFor([&] { return Exists(rec_ + "/pid"); }, 60s));
  }

  // Fills the filesystem; the write-ahead log is emptied first, so that no
  // room it already holds is reused.
  void Fill() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ + "/tarsen-clusterd.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::ofstream out(data_ + "/fill", std::ios::binary);
    const std::string chunk(64 << 10, '\0');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  void Free() { std::filesystem::remove(data_ + "/fill"); }

  // What SQLite holds, read in one transaction: the task's status, the
  // cluster's and its maintenance node's.
  struct Rows {
    std::string task, cluster, maintenance;
    bool operator==(const Rows&) const = default;
  };
  Rows Stored() {
    Rows rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((data_ + "/tarsen-clusterd.db").c_str(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    auto one = [&](const std::string& sql) {
      sqlite3_stmt* st = nullptr;
      std::string out = "?";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
      return out;
    };
    rows.task = one("SELECT status FROM tasks WHERE id=" + std::to_string(task_id_));
    rows.cluster = one("SELECT status FROM clusters WHERE id=" + std::to_string(cluster_id_));
    rows.maintenance = one("SELECT status FROM nodes WHERE is_maintenance=1 AND cluster_id=" +
                           std::to_string(cluster_id_));
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return rows;
  }

  // The same statuses as the API shows them: the task view's and the task
  // list's (of the task alone), and the cluster view's (its status, latest
  // task and maintenance node, read in one reply).
  struct Shown {
    std::string task_view = "?", task_list = "?";
    Rows cluster{"?", "?", "?"};
  };
  Shown Show() {
    Shown out;
    json::object task = Task(task_id_);
    if (task.contains("status")) out.task_view = task.at("status").as_string().c_str();
    if (auto r = client_->Get("/api/tasks"); r && r->status == 200) {
      const json::value list = *json::DecodeFirst(r->body);
      for (const auto& t : list.as_array()) {
        if (t.at("id").as_int64() == task_id_) out.task_list = t.at("status").as_string().c_str();
      }
    }
    if (auto r = client_->Get("/api/clusters/" + std::to_string(cluster_id_));
        r && r->status == 200) {
      const json::object v = json::DecodeFirst(r->body)->as_object();
      out.cluster.cluster = v.at("status").as_string().c_str();
      out.cluster.task = v.at("latest_task").at("status").as_string().c_str();
      for (const auto& n : v.at("nodes").as_array()) {
        if (n.at("is_maintenance").as_bool())
          out.cluster.maintenance = n.at("status").as_string().c_str();
      }
    }
    return out;
  }

  // Samples for `span` (or, with `until_final`, until the task's row is
  // final): each API view must be a state SQLite held between the stored
  // rows read just before it and just after. The task row is final before
  // its completion writes the cluster and its maintenance node (together),
  // so a window may hold three states: the one before, the finished task
  // beside the cluster as it was, and the one after. The views are separate
  // reads, so each is held to that on its own; the cluster view is one reply
  // and must show one of them whole. Returns the last stored rows.
  Rows AgreeFor(std::chrono::milliseconds span, bool until_final = false) {
    Rows before = Stored();
    int samples = 0;
    for (auto end = Clock::now() + span; Clock::now() < end; ++samples) {
      const Shown shown = Show();
      Rows after = Stored();
      const auto stored = [&] {
        return before.task + "/" + before.cluster + "/" + before.maintenance + " then " +
               after.task + "/" + after.cluster + "/" + after.maintenance;
      };
      for (const std::string& t : {shown.task_view, shown.task_list}) {
        EXPECT_TRUE(t == before.task || t == after.task)
            << "task shown " << t << ", stored " << stored();
      }
      const Rows& c = shown.cluster;
      const Rows finished_first{after.task, before.cluster, before.maintenance};
      EXPECT_TRUE(c == before || c == after || c == finished_first)
          << "cluster view " << c.task << "/" << c.cluster << "/" << c.maintenance << ", stored "
          << stored();
      before = after;
      if (until_final && before.task != "running" && before.cluster != "preparing") break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(samples, 0);
    return before;
  }

  bool mounted_ = false;
  bool tmp_mounted_ = false;
  int64_t task_id_ = 0, cluster_id_ = 0;
};

TEST_F(FullDiskClusterTest, EveryReadShowsTheStoredStatusesWhileTheDiskIsFullAndAfter) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(RegisterCluster());
  ASSERT_NO_FATAL_FAILURE(Fill());
  std::ofstream(rec_ + "/go") << "";

  // The steps end, but neither their lines nor the outcome can be stored:
  // every view says what the rows say, and the slot stays taken.
  Rows full = AgreeFor(5s);
  EXPECT_EQ(full, (Rows{"running", "preparing", "preparing"}));
  auto refused = StartSshTest();
  EXPECT_EQ(refused.status, 409) << refused.body;

  Free();
  Rows done = AgreeFor(60s, true);
  EXPECT_EQ(done, (Rows{"success", "prepared", "active"}));
  json::object task = Task(task_id_);
  EXPECT_EQ(task.at("exit_code").as_int64(), 0);

  // Every line the steps printed is stored, in order.
  auto logs = client_->Get("/api/tasks/" + std::to_string(task_id_) + "/logs");
  ASSERT_TRUE(logs && logs->status == 200);
  const json::value lines = *json::DecodeFirst(logs->body);
  int next = 0, calls = 0;
  for (const auto& l : lines.as_array()) {
    const std::string line = l.at("line").as_string().c_str();
    EXPECT_EQ(line.find("log lines lost"), std::string::npos) << line;
    if (!line.starts_with("line ")) continue;
    EXPECT_EQ(line, "line " + std::to_string(next));
    next = (next + 1) % 100;
    if (next == 0) ++calls;
  }
  EXPECT_EQ(next, 0);
  EXPECT_GE(calls, 2);
}

TEST_F(FullDiskClusterTest, StopSoonAfterSpaceReturnsLeavesTaskAndClusterAgreeing) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  ASSERT_NO_FATAL_FAILURE(RegisterCluster());
  ASSERT_NO_FATAL_FAILURE(Fill());
  std::ofstream(rec_ + "/go") << "";
  // Long enough for the store's retries to wait their longest: their pauses
  // double from 100 ms to 5 s, which they reach 6.3 s after the first
  // refusal. The daemon shows no sign of a pause from outside, so this is a
  // time, not a wait for an event.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(Stored(), (Rows{"running", "preparing", "preparing"}));
  Free();
  std::this_thread::sleep_for(1s);
  auto stopped = daemon_->Stop(SIGTERM, 60s);
  ASSERT_TRUE(stopped) << stopped.error().text();
  ASSERT_NO_FATAL_FAILURE(StartDaemon());

  // Whatever the stop cut short, the task and what its completion owns tell
  // the same story, in SQLite and in every view.
  Rows after = AgreeFor(1s);
  const bool succeeded = after == Rows{"success", "prepared", "active"};
  const bool failed = after.task == "failed" && after.cluster == "prepare_failed";
  EXPECT_TRUE(succeeded || failed)
      << after.task << "/" << after.cluster << "/" << after.maintenance;
}

}  // namespace
}  // namespace tarsen
