// Image copies end to end: the real daemon with host 1 of the ssh rig
// (127.0.0.2) as the cluster's maintenance node, where the job runs the real
// skopeo from the installer's bin path. The source is a Debian
// docker-registry on 127.0.0.1 behind TLS and Basic auth, the target a
// second one standing in for the installed registry service; both are seeded
// offline by registry_rig.sh. A stalled source (a listener that takes the
// request and never answers) keeps a copy running past the start limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/image_copy.hpp"
#include "arg_sampler.hpp"
#include "config/config.hpp"
#include "fellwick/client.hpp"
#include "http_client.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"
#include "registry_rig.hpp"
#include "rig_cluster.hpp"
#include "rig_install_target.hpp"
#include "ssh_rig.hpp"
#include "store/image_repositories.hpp"
#include "store/store.hpp"
#include "temp_dir.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kCopyUser[] = "copy-user";
// A quote, a blank and "$": each breaks a copy that quotes carelessly.
constexpr char kSourcePassword[] = "it's a $ecret pw";

bool RunShell(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes connections and never answers a plain request: a registry that is
// slower than any copy limit. TLS hellos get a plain HTTP reply at once so
// that the copy tool falls back to plain HTTP and then waits.
class StalledSource {
 public:
  StalledSource() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        char first = 0;
        if (recv(c, &first, 1, MSG_PEEK) == 1 && first == 0x16) {
          // A plain reply to a TLS hello makes the client retry over HTTP.
          constexpr std::string_view kPlain = "HTTP/1.0 400 Bad Request\r\n\r\n";
          (void)!send(c, kPlain.data(), kPlain.size(), MSG_NOSIGNAL);
          close(c);
        } else {
          held_.push_back(c);
        }
      }
    });
  }
  ~StalledSource() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

boost::json::object parse(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

std::string str(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto it = v.as_object().find(key);
  return it != v.as_object().end() && it->value().is_string() ? std::string(it->value().as_string())
                                                              : "";
}

class ImageCopyJobTest : public testing::SshRigTest<1> {
 protected:
  static void SetUpTestSuite() {
    testing::SshRigTest<1>::SetUpTestSuite();
    if (!RunShell("command -v docker-registry skopeo htpasswd openssl >/dev/null")) return;
    dir_ = new testing::TempDir();
    // The TLS source also accepts kCopyUser with kSourcePassword.
    source_ =
        new testing::RegistryRig(dir_->path() + "/source", true, {{kCopyUser, kSourcePassword}});
    target_ = new testing::RegistryRig(dir_->path() + "/target", false);
    seeded_ = source_->ok() && target_->ok() && source_->Push({"private/base:1.0"}) &&
              target_->Push({"private/base:1.0"});
  }
  static void TearDownTestSuite() {
    delete source_;
    delete target_;
    delete dir_;
    source_ = target_ = nullptr;
    seeded_ = false;
    dir_ = nullptr;
    testing::SshRigTest<1>::TearDownTestSuite();
  }

  void SetUp() override {
    testing::SshRigTest<1>::SetUp();
    if (source_ == nullptr) GTEST_SKIP() << "docker-registry, skopeo or htpasswd missing";
    ASSERT_TRUE(seeded_) << "the registries did not start or seed: " << source_->error()
                         << target_->error();
    // The installer's copy of skopeo on the maintenance node.
    testing::RigRun bin = rig().runOnHost(
        1, "mkdir -p /etc/fellwick/bin && ln -sf /usr/bin/skopeo /etc/fellwick/bin/skopeo");
    ASSERT_EQ(bin.status, 0) << bin.out << bin.err;
    cl_ = std::make_unique<testing::RigCluster>(rig(), data_.path());
    int64_t cluster = 0;
    ASSERT_NO_FATAL_FAILURE(testing::SeedInstallTarget(
        rig(), cl_->dbPath(), cluster, [&](store::Store& st, int64_t id) {
          store::ImageRepository rec = testing::InstalledRepository(rig(), id, "harbor");
          rec.use_maintenance_host = true;
          rec.listen_host = "127.0.0.1";
          rec.listen_port = target_->port();
          auto saved = st.imageRepositories().SaveImageRepository(rec);
          ASSERT_TRUE(saved) << saved.error().text();
          repository_ = saved->id;
        }));
    ASSERT_NO_FATAL_FAILURE(cl_->StartOnStore());
    client_ = cl_->NewSession();
    client_->set_timeout(120s);
    ASSERT_FALSE(client_->cookies().empty()) << "the admin did not sign in";
    // From here on no process of the daemon or of the host may show a
    // password in its arguments.
    sampler_.emplace(
        std::vector<std::string>{kSourcePassword, rig().password(), rig().rootPassword()},
        std::vector<std::string>{rig().hostNamespace(1)}, [] { return ::getpid(); });
  }
  void TearDown() override {
    if (sampler_) {
      EXPECT_THAT(sampler_->Stop(), ::testing::IsEmpty());
    }
    // The suite's hosts outlive the test: what it left on the maintenance
    // node (job directories and the groups they record, a stand-in ps, the
    // copy tool's link) would be the next test's start.
    if (rigStarted() && source_ != nullptr) {
      // A job's group is signalled only while its recorded start time
      // still matches: the hosts share this machine's process table.
      testing::RigRun left = rig().runOnHost(1, R"(
        for d in /tmp/sk-tarsen/*/; do
          [ -e "$d/done" ] && continue
          pid=$(cat "$d/pid" 2>/dev/null) && want=$(cat "$d/pid_start_time" 2>/dev/null) || continue
          stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
          set -- ${stat##*) }
          shift 19
          [ "$1" = "$want" ] && kill -KILL -- "-$pid" 2>/dev/null
        done
        rm -rf /tmp/sk-tarsen /usr/local/bin/ps /etc/fellwick
        true)");
      EXPECT_EQ(left.status, 0) << left.err;
    }
  }
  std::optional<testing::ArgumentSampler> sampler_;

  std::string dbPath() const { return cl_->dbPath(); }

  boost::json::object CopyBody(uint16_t port, const std::string& image) {
    return {{"source_image", fmt::format("127.0.0.1:{}/{}", port, image)},
            {"target_repository_id", repository_}};
  }
  boost::json::object SecureBody() {
    boost::json::object b = CopyBody(source_->port(), "private/base:1.0");
    b["source_auth_type"] = "basic";
    b["source_username"] = kCopyUser;
    b["source_password"] = kSourcePassword;
    b["source_tls_skip_verify"] = true;
    return b;
  }

  // Every reply body is kept, to look for secrets in afterwards.
  testing::HttpResponse Call(const std::string& method, const std::string& path,
                             const std::string& body = "") {
    auto r = client_->Do({method, path, body, {{"Content-Type", "application/json"}}});
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    replies_ += r->body + "\n";
    return *r;
  }
  boost::json::object Refresh(int64_t task) {
    auto r = Call("POST", fmt::format("/api/image-copy-tasks/{}/refresh", task));
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body);
  }
  boost::json::object RefreshUntil(int64_t task, const std::string& remote) {
    boost::json::object last;
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(300ms)) {
      last = Refresh(task);
      if (str(last, "remote_status") == remote) return last;
    }
    ADD_FAILURE() << "copy never reached " << remote << ": " << json::Write(last);
    return last;
  }
  std::string OnHost(const std::string& script) {
    testing::RigRun run = rig().runOnHost(1, script);
    EXPECT_EQ(run.status, 0) << script << ": " << run.err;
    return run.out;
  }
  // The newest job directory on the maintenance node (the task view does
  // not show it).
  std::string TaskDir(const boost::json::object&) {
    std::string out = OnHost("ls -td /tmp/sk-tarsen/* | head -n 1");
    return out.substr(0, out.find('\n'));
  }
  // A started copy: its task, its job's directory on the maintenance node
  // and the command that lists the job's process group there.
  struct StartedCopy {
    int64_t task = 0;
    std::string dir;
    std::string group;
  };
  void StartCopy(const boost::json::object& body, StartedCopy& out) {
    auto start = Call("POST", "/api/images/copy", json::Write(body));
    ASSERT_EQ(start.status, 202) << start.body;
    auto started = parse(start.body);
    ASSERT_FALSE(started.contains("error_message")) << start.body;
    out.task = started["task"].at("id").to_number<int64_t>();
    out.dir = TaskDir(started);
    ASSERT_THAT(out.dir, HasSubstr("/tmp/sk-tarsen/"));
    const std::string pid = OnHost("cat " + out.dir + "/pid");
    ASSERT_FALSE(pid.empty());
    out.group = "pgrep -g " + pid.substr(0, pid.find('\n'));
  }
  // Whether the job in `dir` ended within a minute (no refresh is made).
  bool JobEnds(const std::string& dir) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      if (rig().runOnHost(1, "test -e " + dir + "/done").status == 0) return true;
    }
    return false;
  }
  // Records of the project whose repository is `repository`.
  std::vector<boost::json::object> Records(const std::string& repository) {
    auto r = Call("GET", "/api/images");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<boost::json::object> out;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    const boost::json::array* items = nullptr;
    if (v.is_array()) items = &v.as_array();
    if (v.is_object()) {
      for (auto& kv : v.as_object())
        if (kv.value().is_array()) items = &kv.value().as_array();
    }
    if (items == nullptr) return out;
    for (auto& item : *items)
      if (str(item, "repository") == repository) out.push_back(item.as_object());
    return out;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::RegistryRig* source_ = nullptr;
  static inline testing::RegistryRig* target_ = nullptr;
  static inline bool seeded_ = false;
  testing::TempDir data_;
  int64_t repository_ = 0;
  std::unique_ptr<testing::RigCluster> cl_;
  std::unique_ptr<testing::HttpClient> client_;
  std::string replies_;
};

TEST_F(ImageCopyJobTest, CopiesThroughBasicAuthAndRecordsTheImageOnce) {
  auto start = Call("POST", "/api/images/copy", json::Write(SecureBody()));
  ASSERT_EQ(start.status, 202) << start.body;
  auto started = parse(start.body);
  EXPECT_FALSE(started.contains("error_message")) << start.body;
  const std::string target = fmt::format("127.0.0.1:{}/library/base:1.0", target_->port());
  EXPECT_EQ(str(started, "target_image"), target);
  EXPECT_EQ(str(started, "source_image"),
            fmt::format("127.0.0.1:{}/private/base:1.0", source_->port()));
  const int64_t task = started["task"].at("id").to_number<int64_t>();
  const std::string dir = TaskDir(started);
  ASSERT_THAT(dir, HasSubstr("/tmp/sk-tarsen/")) << start.body;

  auto done = RefreshUntil(task, "success");
  EXPECT_EQ(str(done["task"], "status"), "success") << json::Write(done);
  EXPECT_EQ(done["task"].at("exit_code").to_number<int>(), 0);
  EXPECT_THAT(json::Write(done["logs"]), HasSubstr("Image copy completed: " + target));

  // The image really is in the target registry.
  testing::RigRun inspect =
      rig().runClient({"skopeo", "inspect", "--tls-verify=false", "docker://" + target});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_THAT(inspect.out, HasSubstr("\"Digest\""));

  // Later refreshes, also one that finds the directory gone (a reboot
  // cleared /tmp), never undo the success nor store the record twice.
  Refresh(task);
  OnHost("rm -rf " + dir);
  auto gone = Refresh(task);
  EXPECT_EQ(str(gone, "remote_status"), "missing");
  EXPECT_EQ(str(gone["task"], "status"), "success");
  auto records = Records(fmt::format("127.0.0.1:{}/library/base", target_->port()));
  ASSERT_EQ(records.size(), 1u) << replies_;
  EXPECT_EQ(str(records[0], "name"), "base");
  EXPECT_EQ(str(records[0], "tag"), "1.0");
  EXPECT_THAT(str(records[0], "description"), HasSubstr("Copied from 127.0.0.1:"));
}

TEST_F(ImageCopyJobTest, HostilePasswordCopiesAndStaysInsideThePrivateJobDirectory) {
  auto start = Call("POST", "/api/images/copy", json::Write(SecureBody()));
  ASSERT_EQ(start.status, 202) << start.body;
  auto started = parse(start.body);
  const int64_t task = started["task"].at("id").to_number<int64_t>();
  const std::string dir = TaskDir(started);
  auto done = RefreshUntil(task, "success");
  ASSERT_EQ(str(done["task"], "status"), "success") << json::Write(done);

  // The directory is private; run.sh and the logins it wrote are gone, and
  // no process line records a command.
  EXPECT_EQ(OnHost("stat -c %a " + dir), "700\n");
  EXPECT_EQ(OnHost("ls " + dir + " | sort | tr '\\n' ' '"),
            "copy.log done exit_code finished_at pid pid_start_time process.txt started_at "
            "status ");
  Call("GET", fmt::format("/api/tasks/{}", task));
  Call("GET", fmt::format("/api/tasks/{}/logs", task));
  Call("GET", "/api/tasks");
  Call("GET", "/api/images");

  const std::vector<std::string> forms = {kSourcePassword, "a $ecret", "s a $ecret pw"};
  const std::string upper = rig().dir() + "/hosts/1/upper";
  for (const std::string& f : forms) {
    EXPECT_THAT(replies_, Not(HasSubstr(f)));
    EXPECT_THAT(cl_->daemon().Stderr(), Not(HasSubstr(f)));
    EXPECT_THAT(ReadFile(dbPath()) + ReadFile(dbPath() + "-wal"), Not(HasSubstr(f)));
    // Everything the maintenance node wrote, outside the job directory.
    std::string hits;
    for (auto& e : std::filesystem::recursive_directory_iterator(
             upper, std::filesystem::directory_options::skip_permission_denied)) {
      if (!e.is_regular_file()) continue;
      if (e.path().string().find(dir) != std::string::npos) continue;
      if (ReadFile(e.path()).find(f) != std::string::npos) hits += e.path().string() + " ";
    }
    EXPECT_EQ(hits, "") << f;
  }
  // The recorded command holds no secret: they travel on standard input.
  auto view = parse(Call("GET", fmt::format("/api/tasks/{}", task)).body);
  for (const std::string& f : forms) {
    EXPECT_THAT(str(view, "command_redacted"), Not(HasSubstr(f)));
  }
  EXPECT_THAT(str(view, "command_redacted"), Not(HasSubstr("TARSEN_IMAGE_COPY_META")));
}

TEST_F(ImageCopyJobTest, StalledCopyRunsPastTheLimitAndCancelStopsItsWholeGroup) {
  StalledSource stalled;
  boost::json::object body = CopyBody(stalled.port(), "slow/app:2");
  body["source_tls_skip_verify"] = true;
  const auto t0 = std::chrono::steady_clock::now();
  auto start = Call("POST", "/api/images/copy", json::Write(body));
  ASSERT_EQ(start.status, 202) << start.body;
  auto started = parse(start.body);
  // The copy never ends, so a start that waited for it would have run into
  // its limit and reported an error; how long the start took under a busy
  // machine says nothing more.
  EXPECT_FALSE(started.contains("error_message")) << start.body;
  const int64_t task = started["task"].at("id").to_number<int64_t>();
  const std::string dir = TaskDir(started);
  const std::string pid = OnHost("cat " + dir + "/pid");
  ASSERT_FALSE(pid.empty());
  const std::string group = "pgrep -g " + pid.substr(0, pid.find('\n'));
  EXPECT_THAT(OnHost(group + " -a"), HasSubstr("skopeo"));

  // Once the start's limit has passed (counted from before the request, so
  // surely past it), the copy still reads as running. What is checked is
  // that nothing happens at the limit, so the wait is the limit itself.
  std::this_thread::sleep_until(t0 + api::kImageCopyStartLimit + 2s);
  auto later = Refresh(task);
  EXPECT_EQ(str(later, "remote_status"), "running") << json::Write(later);
  EXPECT_EQ(str(later["task"], "status"), "running");

  auto del = Call("DELETE", fmt::format("/api/image-copy-tasks/{}", task));
  EXPECT_EQ(del.status, 200) << del.body;
  // The cancel reports back only once the whole group is gone.
  EXPECT_EQ(rig().runOnHost(1, group).out, "")
      << "a process of the job survived: " << rig().runOnHost(1, group + " -a").out
      << rig()
             .runOnHost(1, "ps -o pid,pgid,stat,etime,cmd -g " + pid.substr(0, pid.find('\n')))
             .out;
  EXPECT_EQ(OnHost("cat " + dir + "/status " + dir + "/exit_code"), "canceled\n130\n");
  EXPECT_EQ(rig().runOnHost(1, "test -e " + dir + "/run.sh").status, 1);
  EXPECT_EQ(Call("POST", fmt::format("/api/image-copy-tasks/{}/refresh", task)).status, 404);
}

// A copy tool on the maintenance node that echoes the logins it was given,
// as a tool or registry error might, and succeeds.
constexpr char kEchoingSkopeo[] = R"SH(#!/bin/bash
while [ $# -gt 0 ]; do
  case "$1" in
  --src-authfile | --dest-authfile)
    auth=$(grep -o '"auth":"[^"]*"' "$2" | cut -d'"' -f4)
    printf '%s %s\n' "$1" "$(base64 -d <<<"$auth")"
    shift
    ;;
  esac
  shift
done
)SH";

// Every outcome a job directory can report, reached on one task: each end
// the job can leave behind is written over the finished copy's files before
// a refresh reads them, with an unknown word in between that sets the task
// running again. The copy tool echoes the job's secrets into its log.
TEST_F(ImageCopyJobTest, RefreshSettlesEveryRemoteOutcomeAndMasksTheLog) {
  OnHost(
      fmt::format("rm -f /etc/fellwick/bin/skopeo && cat >/etc/fellwick/bin/skopeo <<'EOF'\n{}"
                  "EOF\nchmod 755 /etc/fellwick/bin/skopeo",
                  kEchoingSkopeo));
  // Starts a copy and waits for its job to end, without a refresh.
  auto startAndWait = [&](const boost::json::object& body, int64_t& task, std::string& dir) {
    auto start = Call("POST", "/api/images/copy", json::Write(body));
    ASSERT_EQ(start.status, 202) << start.body;
    auto started = parse(start.body);
    ASSERT_FALSE(started.contains("error_message")) << start.body;
    task = started["task"].at("id").to_number<int64_t>();
    dir = TaskDir(started);
    ASSERT_THAT(dir, HasSubstr("/tmp/sk-tarsen/"));
    ASSERT_TRUE(JobEnds(dir)) << "the job never ended";
  };
  // The refreshed log after its status line.
  auto logLines = [](boost::json::object& got) {
    std::vector<std::string> lines;
    const boost::json::array& logs = got["logs"].as_array();
    for (size_t i = 1; i < logs.size(); ++i) lines.push_back(str(logs[i], "line"));
    return lines;
  };
  const std::string source = fmt::format("127.0.0.1:{}/private/base:1.0", source_->port());
  const std::string target = fmt::format("127.0.0.1:{}/library/base:1.0", target_->port());
  const std::vector<std::string> basic_log = {fmt::format("Copying {} to {}", source, target),
                                              fmt::format("--src-authfile {}:******", kCopyUser),
                                              "--dest-authfile admin:******",
                                              "Image copy completed: " + target};

  int64_t task = 0;
  std::string dir;
  ASSERT_NO_FATAL_FAILURE(startAndWait(SecureBody(), task, dir));
  struct Step {
    std::string status, exit_code;  // written to the job's files; "" leaves exit_code out
    std::string remote, task_status;
    std::optional<int> task_exit;  // none: no exit code on the task
  };
  const Step steps[] = {
      {"failed", "5", "failed", "failed", 5},
      {"paused", "5", "paused", "running", std::nullopt},
      {"canceled", "130", "canceled", "failed", 130},
      {"paused", "", "paused", "running", std::nullopt},
      {"success", "3", "success", "failed", 3},
      {"paused", "", "paused", "running", std::nullopt},
      {"failed", "0", "failed", "failed", 1},
      {"paused", "", "paused", "running", std::nullopt},
      // The job's record lost its end: a running job with no process and no
      // exit code reads as failed with 1.
      {"running", "", "failed", "failed", 1},
      {"paused", "", "paused", "running", std::nullopt},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.status + " " + st.exit_code);
    OnHost(
        fmt::format("echo {} >{}/status && rm -f {}/exit_code", st.status, dir, dir) +
        (st.exit_code.empty() ? "" : fmt::format(" && echo {} >{}/exit_code", st.exit_code, dir)));
    auto got = Refresh(task);
    EXPECT_EQ(str(got, "remote_status"), st.remote) << json::Write(got);
    EXPECT_EQ(str(got["task"], "status"), st.task_status);
    const boost::json::object& view = got["task"].as_object();
    if (st.task_exit) {
      ASSERT_TRUE(view.contains("exit_code")) << json::Write(view);
      EXPECT_EQ(view.at("exit_code").to_number<int>(), *st.task_exit);
    } else {
      EXPECT_FALSE(view.contains("exit_code")) << json::Write(view);
    }
    ASSERT_FALSE(got["logs"].as_array().empty());
    EXPECT_EQ(str(got["logs"].as_array()[0], "line"),
              st.task_exit
                  ? fmt::format("Remote copy status: {}, exit code: {}", st.remote, *st.task_exit)
                  : "Remote copy status: " + st.remote);
    EXPECT_EQ(logLines(got), basic_log);
  }
  // Whatever the job's own masking did, the daemon masks what a refresh
  // reads: here the target's administrator password is written straight
  // into the job's log on the host.
  const std::string admin_password(config::kDefaultImageServiceAdminPassword);
  OnHost(fmt::format("cat >>{}/copy.log <<'EOF'\npushed as admin:{}\nEOF", dir, admin_password));
  auto leaked = Refresh(task);
  std::vector<std::string> masked_log = basic_log;
  masked_log.push_back("pushed as admin:******");
  EXPECT_EQ(logLines(leaked), masked_log);
  EXPECT_THAT(json::Write(leaked), Not(HasSubstr(admin_password)));
  // A directory that is gone.
  OnHost("rm -rf " + dir);
  auto gone = Refresh(task);
  EXPECT_EQ(str(gone, "remote_status"), "missing");
  EXPECT_EQ(str(gone["task"], "status"), "failed");
  EXPECT_EQ(gone["task"].at("exit_code").to_number<int>(), 1);
  ASSERT_FALSE(gone["logs"].as_array().empty());
  EXPECT_EQ(str(gone["logs"].as_array()[0], "line"), "Remote copy status: missing, exit code: 1");
  EXPECT_EQ(logLines(gone), std::vector<std::string>{"Remote log is empty."});
  // Only a successful copy records the image.
  EXPECT_TRUE(Records(fmt::format("127.0.0.1:{}/library/base", target_->port())).empty())
      << replies_;

  // The token of a bearer source is masked the same way.
  constexpr char kToken[] = "tok-Zq81.secret";
  boost::json::object bearer = SecureBody();
  bearer["source_auth_type"] = "bearer";
  bearer["source_token"] = kToken;
  ASSERT_NO_FATAL_FAILURE(startAndWait(bearer, task, dir));
  auto ok = Refresh(task);
  EXPECT_EQ(str(ok["task"], "status"), "success") << json::Write(ok);
  EXPECT_EQ(logLines(ok),
            (std::vector<std::string>{basic_log[0], "--src-authfile oauth2accesstoken:******",
                                      basic_log[2], basic_log[3]}));
  for (const std::string& secret : {std::string(kSourcePassword), std::string(kToken),
                                    std::string(config::kDefaultImageServiceAdminPassword)}) {
    EXPECT_THAT(replies_, Not(HasSubstr(secret)));
  }
}

// A refresh after the copy's target repository record was deleted answers
// 404 and, within that same request, ends the task failed with the reason.
TEST_F(ImageCopyJobTest, ARefreshWhoseTargetRecordIsGoneEndsTheTaskWithItsReason) {
  auto start = Call("POST", "/api/images/copy", json::Write(SecureBody()));
  ASSERT_EQ(start.status, 202) << start.body;
  const int64_t task = parse(start.body)["task"].at("id").to_number<int64_t>();
  ASSERT_EQ(str(parse(Call("GET", fmt::format("/api/tasks/{}", task)).body), "status"), "running");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(cl_->dbPath().c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  const std::string del = fmt::format("DELETE FROM image_repositories WHERE id = {}", repository_);
  EXPECT_EQ(sqlite3_exec(db, del.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  auto refreshed = Call("POST", fmt::format("/api/image-copy-tasks/{}/refresh", task));
  EXPECT_EQ(refreshed.status, 404) << refreshed.body;
  // Read at once: the refresh itself ended the task.
  auto view = parse(Call("GET", fmt::format("/api/tasks/{}", task)).body);
  EXPECT_EQ(str(view, "status"), "failed") << json::Write(view);
  ASSERT_TRUE(view.contains("exit_code")) << json::Write(view);
  EXPECT_EQ(view.at("exit_code").to_number<int>(), 1);
  EXPECT_THAT(
      Call("GET", fmt::format("/api/tasks/{}/logs", task)).body,
      HasSubstr(fmt::format("Image copy task failed: target image repository {} no longer exists",
                            repository_)));
}

// A start that cannot begin the job reports why: the step's own error line,
// or its start limit; ssh's notice about a host key it recorded on the way
// (the management side forgets the key first) is never the reason given.
TEST_F(ImageCopyJobTest, AStartThatFailsOrRunsPastItsLimitSaysWhy) {
  // The job base is a link, which the start refuses.
  // Replaces any base an earlier copy of this suite left: a link made onto
  // a directory would land inside it.
  OnHost("rm -rf /tmp/sk-tarsen && ln -s /nonexistent /tmp/sk-tarsen");
  rig().forgetHostKeys();
  auto refused = Call("POST", "/api/images/copy", json::Write(SecureBody()));
  ASSERT_EQ(refused.status, 202) << refused.body;
  auto failed = parse(refused.body);
  EXPECT_THAT(str(failed, "error_message"),
              ::testing::StartsWith("ERROR: /tmp/sk-tarsen is not a directory owned by "))
      << refused.body;
  EXPECT_EQ(str(failed["task"], "status"), "failed");

  // A start held on the maintenance node past its 30 s limit.
  OnHost(
      "rm -f /tmp/sk-tarsen; mkdir -p /usr/local/bin; printf '#!/bin/sh\\nsleep 60\\n' "
      ">/usr/local/bin/ps; chmod 755 /usr/local/bin/ps");
  rig().forgetHostKeys();
  const auto t0 = std::chrono::steady_clock::now();
  auto held = Call("POST", "/api/images/copy", json::Write(SecureBody()));
  const auto took = std::chrono::steady_clock::now() - t0;
  OnHost("rm -f /usr/local/bin/ps");
  ASSERT_EQ(held.status, 202) << held.body;
  EXPECT_GE(took, 30s);
  auto limited = parse(held.body);
  EXPECT_EQ(str(limited, "error_message"), "terminal command timed out (the start limit is 30s)")
      << held.body;
  EXPECT_EQ(str(limited["task"], "status"), "failed");
}

TEST_F(ImageCopyJobTest, CancelNeverSignalsAProcessThatReusedTheRecordedPid) {
  auto start = Call("POST", "/api/images/copy", json::Write(SecureBody()));
  ASSERT_EQ(start.status, 202) << start.body;
  auto started = parse(start.body);
  const int64_t task = started["task"].at("id").to_number<int64_t>();
  const std::string dir = TaskDir(started);
  ASSERT_EQ(str(RefreshUntil(task, "success")["task"], "status"), "success");

  // A process that now holds the pid file's number, in a job that looks
  // unfinished again: only the recorded start time tells them apart.
  const std::string decoy = OnHost("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!");
  const std::string decoy_pid = decoy.substr(0, decoy.find('\n'));
  OnHost(fmt::format("echo {} >{}/pid && rm -f {}/done && echo running >{}/status", decoy_pid, dir,
                     dir, dir));
  auto del = Call("DELETE", fmt::format("/api/image-copy-tasks/{}", task));
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(rig().runOnHost(1, "kill -0 " + decoy_pid).status, 0) << "the decoy was signalled";
  rig().runOnHost(1, "kill -9 " + decoy_pid);
}

// docker on the maintenance node in place of skopeo (not installed there):
// a stand-in that, like docker, writes each login into the configuration
// directory it is given (DOCKER_CONFIG, else ~/.docker) and records every
// call with that directory; a pull waits while a hold mark exists, and a push
// fails while a fail mark exists.
constexpr char kDockerStandIn[] = R"SH(#!/bin/sh
conf=${DOCKER_CONFIG:-$HOME/.docker}
echo "$1 $conf" >>/var/tmp/docker-calls
case $1 in
login)
  registry=$2 user=
  while [ $# -gt 0 ]; do
    [ "$1" = -u ] && user=$2
    shift
  done
  password=$(cat)
  mkdir -p "$conf"
  printf '{"%s":{"%s":{"auth":"%s"}}}\n' auths "$registry" \
    "$(printf '%s:%s' "$user" "$password" | base64 -w0)" >>"$conf/config.json"
  ;;
pull) while [ -e /var/tmp/docker-hold ]; do sleep 0.1; done ;;
push) [ -e /var/tmp/docker-fail ] && { echo "push refused" >&2; exit 1; } ;;
esac
exit 0
)SH";

class ImageCopyThroughDockerTest : public ImageCopyJobTest {
 protected:
  void SetUp() override {
    ImageCopyJobTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    OnHost(
        "rm -f /etc/fellwick/bin/skopeo && mkdir -p /usr/local/bin && cat >/usr/local/bin/docker "
        "<<'EOF'\n" +
        std::string(kDockerStandIn) + "EOF\nchmod 755 /usr/local/bin/docker");
  }

  // The configuration directories of the recorded docker calls, by command.
  std::vector<std::pair<std::string, std::string>> DockerCalls() {
    std::vector<std::pair<std::string, std::string>> calls;
    std::istringstream lines(OnHost("cat /var/tmp/docker-calls 2>/dev/null || true"));
    for (std::string line; std::getline(lines, line);) {
      const size_t blank = line.find(' ');
      calls.emplace_back(line.substr(0, blank),
                         blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return calls;
  }

  // Files on the maintenance node that hold one of `logins`.
  std::vector<std::string> FilesHolding(const std::vector<std::string>& logins) {
    std::vector<std::string> hits;
    const std::string upper = rig().dir() + "/hosts/1/upper";
    for (auto& e : std::filesystem::recursive_directory_iterator(
             upper, std::filesystem::directory_options::skip_permission_denied)) {
      if (!e.is_regular_file()) continue;
      const std::string text = ReadFile(e.path());
      for (const std::string& l : logins) {
        if (text.find(l) != std::string::npos) hits.push_back(e.path().string());
      }
    }
    return hits;
  }
};

TEST_F(ImageCopyThroughDockerTest, LoginsStayInTheJobDirectoryAndGoWhenTheJobEnds) {
  constexpr char kToken[] = "bearer-tok-Zq9";
  enum class End { success, failure, cancel };
  struct Case {
    std::string label;
    std::string auth;
    End end;
  };
  const Case cases[] = {
      {"success, basic source", "basic", End::success},
      {"failed push, bearer source", "bearer", End::failure},
      {"cancelled pull, basic source", "basic", End::cancel},
  };
  const std::vector<std::string> logins = {
      "\"auths\"", kSourcePassword, kToken,
      base64::EncodeStd(std::string(kCopyUser) + ":" + kSourcePassword),
      base64::EncodeStd(std::string("oauth2accesstoken:") + kToken)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OnHost("rm -f /var/tmp/docker-calls /var/tmp/docker-hold /var/tmp/docker-fail");
    if (c.end == End::failure) OnHost("touch /var/tmp/docker-fail");
    if (c.end == End::cancel) OnHost("touch /var/tmp/docker-hold");
    boost::json::object body = SecureBody();
    body["source_auth_type"] = c.auth;
    if (c.auth == "bearer") body["source_token"] = kToken;
    auto start = Call("POST", "/api/images/copy", json::Write(body));
    ASSERT_EQ(start.status, 202) << start.body;
    const int64_t task = parse(start.body)["task"].at("id").to_number<int64_t>();
    const std::string dir = TaskDir(parse(start.body));
    ASSERT_THAT(dir, HasSubstr("/tmp/sk-tarsen/"));

    std::string status;
    if (c.end == End::cancel) {
      for (auto end = std::chrono::steady_clock::now() + 60s;
           std::chrono::steady_clock::now() < end && DockerCalls().size() < 3;
           std::this_thread::sleep_for(100ms)) {
      }
      ASSERT_EQ(DockerCalls().size(), 3u) << "the copy never reached its pull";
      EXPECT_THAT(FilesHolding(logins), Not(::testing::IsEmpty()))
          << "the logins were not written where the test looks";
      auto del = Call("DELETE", fmt::format("/api/image-copy-tasks/{}", task));
      EXPECT_EQ(del.status, 200) << del.body;
      status = OnHost("cat " + dir + "/status");
      EXPECT_EQ(status, "canceled\n");
    } else {
      const std::string remote = c.end == End::success ? "success" : "failed";
      auto done = RefreshUntil(task, remote);
      EXPECT_EQ(str(done["task"], "status"), remote) << json::Write(done);
    }

    const auto calls = DockerCalls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, "login");
    EXPECT_EQ(calls[1].first, "login");
    for (const auto& [command, conf] : calls) {
      EXPECT_TRUE(conf.starts_with(dir + "/")) << command << " used " << conf;
    }
    EXPECT_EQ(rig().runOnHost(1, "test -e " + calls[0].second).status, 1)
        << calls[0].second << " outlived the job";
    EXPECT_THAT(FilesHolding(logins), ::testing::IsEmpty());
  }
}

// Another operator force-removes the copy's cluster while its job is on the
// maintenance node. Before the cluster's row (and with it the way to that
// node) goes, the task ends as its job is: a job that has ended gives the
// task its real outcome and image record, one that still runs is cancelled,
// and a host that does not answer leaves the outcome unknown, said so.
enum class JobAtRemoval { ended, running, frozen };
struct RemovalCase {
  const char* label;
  JobAtRemoval job;
};
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.label; }

class ImageCopyClusterRemovalTest : public ImageCopyJobTest,
                                    public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(ImageCopyClusterRemovalTest, TheTaskEndsAsItsJobIsBeforeTheClusterGoes) {
  const RemovalCase& c = GetParam();
  std::optional<StalledSource> stalled;
  boost::json::object body = SecureBody();
  if (c.job != JobAtRemoval::ended) {
    stalled.emplace();
    body = CopyBody(stalled->port(), "slow/app:2");
    body["source_tls_skip_verify"] = true;
  }
  StartedCopy copy;
  ASSERT_NO_FATAL_FAILURE(StartCopy(body, copy));
  const int64_t task = copy.task;
  const std::string& dir = copy.dir;
  const std::string& group = copy.group;
  if (c.job == JobAtRemoval::ended) {
    // The job ends on the host; no refresh has told the daemon.
    ASSERT_TRUE(JobEnds(dir)) << "the job never ended";
  } else {
    EXPECT_THAT(OnHost(group + " -a"), HasSubstr("skopeo"));
  }
  if (c.job == JobAtRemoval::frozen) rig().signalHost(1, SIGSTOP);
  struct Thaw {
    const testing::SshRig& rig;
    bool frozen;
    ~Thaw() {
      if (frozen) rig.signalHost(1, SIGCONT);
    }
  } thaw{rig(), c.job == JobAtRemoval::frozen};

  const std::string name = testing::kInstallTargetCluster;
  auto removed = Call(
      "DELETE", "/api/clusters/" + name,
      json::Write(boost::json::object{{"confirmation", "force remove " + name}, {"force", true}}));
  ASSERT_EQ(removed.status, 200) << removed.body;
  if (thaw.frozen) {
    rig().thawHost(1);
    thaw.frozen = false;
  }
  EXPECT_EQ(Call("GET", "/api/clusters/" + name).status, 404);

  auto view = Call("GET", fmt::format("/api/tasks/{}", task));
  ASSERT_EQ(view.status, 200) << view.body;
  const boost::json::object t = parse(view.body);
  const std::string logs = Call("GET", fmt::format("/api/tasks/{}/logs", task)).body;
  const std::string target_repo = fmt::format("127.0.0.1:{}/library/base", target_->port());
  const std::string why = "Image copy task failed: cluster " + name + " was removed; ";
  switch (c.job) {
    case JobAtRemoval::ended:
      EXPECT_EQ(str(t, "status"), "success") << view.body << logs;
      EXPECT_EQ(t.at("exit_code").to_number<int>(), 0);
      EXPECT_EQ(Records(target_repo).size(), 1u) << replies_;
      break;
    case JobAtRemoval::running:
      EXPECT_EQ(str(t, "status"), "failed") << view.body;
      EXPECT_EQ(t.at("exit_code").to_number<int>(), 130);
      EXPECT_THAT(logs, HasSubstr(why + "the image copy was cancelled"));
      EXPECT_EQ(OnHost("cat " + dir + "/status"), "canceled\n");
      EXPECT_EQ(rig().runOnHost(1, group).out, "") << rig().runOnHost(1, group + " -a").out;
      break;
    case JobAtRemoval::frozen:
      EXPECT_EQ(str(t, "status"), "failed") << view.body;
      EXPECT_EQ(t.at("exit_code").to_number<int>(), 1);
      EXPECT_THAT(logs, HasSubstr(why + "the copy job could not be reached, so its outcome is "
                                        "unknown"));
      // Nobody told the job to stop.
      EXPECT_THAT(OnHost(group + " -a"), HasSubstr("skopeo"));
      break;
  }
  if (c.job != JobAtRemoval::ended) {
    EXPECT_TRUE(Records(target_repo).empty()) << replies_;
  }
  // The repository's later refreshes find the cluster gone and change
  // nothing the removal wrote.
  Call("POST", fmt::format("/api/image-copy-tasks/{}/refresh", task));
  auto again = Call("GET", fmt::format("/api/tasks/{}", task));
  EXPECT_EQ(str(parse(again.body), "status"), str(t, "status"));
}

// A removal through the installer settles the copies only once it has taken
// the cluster apart: a removal that fails leaves the copy running (the
// cluster is still there and so is the way to its job); one that succeeds
// cancels it before the cluster's row goes.
TEST_F(ImageCopyJobTest, ARemovalThroughTheInstallerSettlesTheCopyOnlyOnceItSucceeds) {
  // The offline package is in place on the maintenance node; the installer
  // tool is a stand-in that fails, then succeeds.
  const std::string installer(fellwick::kDefaultInstallerDir);
  OnHost("mkdir -p " + installer + " && touch " + installer +
         "/kube-resources-$(uname -m).tar.gz " + installer + "/.inited");
  struct DropInstaller {
    const testing::SshRig& rig;
    std::string dir;
    ~DropInstaller() { rig.runOnHost(1, "rm -rf " + dir); }
  } drop{rig(), installer};
  StalledSource stalled;
  boost::json::object body = CopyBody(stalled.port(), "slow/app:2");
  body["source_tls_skip_verify"] = true;
  StartedCopy copy;
  ASSERT_NO_FATAL_FAILURE(StartCopy(body, copy));
  const int64_t task = copy.task;
  const std::string& dir = copy.dir;
  const std::string& group = copy.group;

  const std::string name = testing::kInstallTargetCluster;
  auto remove = [&] {
    auto r = Call("DELETE", "/api/clusters/" + name,
                  json::Write(boost::json::object{{"confirmation", "remove " + name}}));
    EXPECT_EQ(r.status, 202) << r.body;
    const int64_t removal = testing::TaskIDOf(r.body);
    boost::json::object view;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      view = parse(Call("GET", fmt::format("/api/tasks/{}", removal)).body);
      if (str(view, "status") != "running") break;
    }
    return view;
  };
  auto copy_status = [&] {
    return str(parse(Call("GET", fmt::format("/api/tasks/{}", task)).body), "status");
  };
  auto tool = [&](int exit_status) {
    for (const std::string& path :
         {installer + "/fellwick/brandle", std::string("/etc/fellwick/brandle")}) {
      ASSERT_TRUE(rig().standIn(1, path, exit_status)) << path;
    }
  };

  ASSERT_NO_FATAL_FAILURE(tool(1));
  auto failed = remove();
  EXPECT_EQ(str(failed, "status"), "failed") << json::Write(failed);
  EXPECT_EQ(str(parse(Call("GET", "/api/clusters/" + name).body), "status"), "destroy_failed");
  EXPECT_EQ(copy_status(), "running");
  EXPECT_THAT(OnHost(group + " -a"), HasSubstr("skopeo"));

  ASSERT_NO_FATAL_FAILURE(tool(0));
  auto done = remove();
  EXPECT_EQ(str(done, "status"), "success") << json::Write(done);
  // The task's end is written before its completion settles the copy and
  // then removes the cluster's row.
  int cluster_status = 0;
  for (auto end = std::chrono::steady_clock::now() + 90s;
       std::chrono::steady_clock::now() < end && cluster_status != 404;
       std::this_thread::sleep_for(200ms)) {
    cluster_status = Call("GET", "/api/clusters/" + name).status;
  }
  EXPECT_EQ(cluster_status, 404);
  EXPECT_EQ(copy_status(), "failed");
  EXPECT_THAT(Call("GET", fmt::format("/api/tasks/{}/logs", task)).body,
              HasSubstr("Image copy task failed: cluster " + name +
                        " was removed; the image copy was cancelled"));
  EXPECT_EQ(OnHost("cat " + dir + "/status"), "canceled\n");
  EXPECT_EQ(rig().runOnHost(1, group).out, "");
}

INSTANTIATE_TEST_SUITE_P(JobStates, ImageCopyClusterRemovalTest,
                         ::testing::Values(RemovalCase{"ended", JobAtRemoval::ended},
                                           RemovalCase{"running", JobAtRemoval::running},
                                           RemovalCase{"frozen", JobAtRemoval::frozen}),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace tarsen
