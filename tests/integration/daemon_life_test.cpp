// The process life of the daemon: start-up failures with their wrapped
// causes, serving, the stop on a signal, and a stop with an open event
// stream, which ends the stream instead of waiting for its client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "daemon.hpp"
#include "http_client.hpp"
#include "sockets.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::DaemonOptions;

// Every process log line starts with the local date and time to the microsecond.
const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*))");

std::vector<std::string> Messages(const std::string& stderr_text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < stderr_text.size()) {
    size_t end = stderr_text.find('\n', start);
    std::string line = stderr_text.substr(start, end - start);
    std::smatch m;
    out.push_back(std::regex_match(line, m, kLogLine) ? m[1].str() : "UNSTAMPED: " + line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Whether a connection to the port is refused (the listener is closed).
bool Refused(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return refused;
}

TEST(DaemonLifeTest, TerminateStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto d = Daemon::Start();
    ASSERT_TRUE(d) << d.error().text();
    testing::HttpClient c((*d)->port());
    ASSERT_TRUE(c.Get("/api/setup/status"));  // an idle keep-alive connection stays open
    auto st = (*d)->Stop(sig, 15s);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(*st, 0) << (*d)->Stderr();
    EXPECT_EQ(Messages((*d)->Stderr()),
              (std::vector<std::string>{"tarsen-clusterd listening on " + (*d)->addr(),
                                        "tarsen-clusterd stopped"}));
  }
}

TEST(DaemonLifeTest, AddressInUseIsAServeError) {
  auto first = Daemon::Start();
  ASSERT_TRUE(first) << first.error().text();
  DaemonOptions o;
  o.env["TARSEN_CLUSTERD_ADDR"] = (*first)->addr();
  o.wait_listening = false;
  auto second = Daemon::Start(o);
  ASSERT_TRUE(second) << second.error().text();
  auto st = (*second)->Wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  EXPECT_EQ(Messages((*second)->Stderr()),
            (std::vector<std::string>{
                "tarsen-clusterd listening on " + (*first)->addr(),
                "serve: listen tcp " + (*first)->addr() + ": bind: address already in use"}));
}

TEST(DaemonLifeTest, StartUpFailuresNameTheirStep) {
  testing::TempDir dir;
  std::string bad_yaml = dir.write("bad.yaml", "addr: [unclosed\n");
  std::string blocker = dir.write("blocker", "a file where a directory should be");
  std::string twice = dir.write("twice.yaml", "cluster_name: A\ncluster_name: B\n");
  std::string open_quote = dir.write("open.yaml", "cluster_name: \"unterminated\n");
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string prefix;
  };
  const Case cases[] = {
      {{{"TARSEN_CLUSTERD_CONFIG", bad_yaml}}, "load config: "},
      {{{"TARSEN_CLUSTERD_CONFIG", twice}},
       "load config: yaml: line 2: mapping key \"cluster_name\" already defined at line 1"},
      {{{"TARSEN_CLUSTERD_CONFIG", open_quote}}, "load config: yaml: line "},
      {{{"TARSEN_CLUSTERD_CONFIG", dir.path()}}, "load config: read " + dir.path() + ": "},
      {{{"TARSEN_CLUSTERD_DB", blocker + "/sub/db.sqlite"}}, "open database: "},
      {{{"TARSEN_CLUSTERD_DB_TYPE", "postgres"}}, "open database: "},
  };
  for (const Case& c : cases) {
    DaemonOptions o;
    o.env = c.env;
    o.wait_listening = false;
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    auto st = (*d)->Wait(15s);
    ASSERT_TRUE(st) << c.prefix;
    EXPECT_EQ(*st, 1) << c.prefix;
    std::vector<std::string> lines = Messages((*d)->Stderr());
    ASSERT_EQ(lines.size(), 1u) << (*d)->Stderr();
    EXPECT_TRUE(lines[0].starts_with(c.prefix)) << lines[0];
  }
}

// The directories the daemon creates for its data, with their missing
// parents, are open to its group only, also when the database lives
// elsewhere and whatever umask the daemon was started with.
TEST(DaemonLifeTest, DirectoriesItCreatesAreOpenToItsGroupOnly) {
  for (const char* umask : {"022", "077"}) {
    SCOPED_TRACE(umask);
    testing::TempDir dir;
    const std::string parent = dir.path() + "/fresh";
    const std::string data = parent + "/data";
    const std::string db = dir.path() + "/db";
    DaemonOptions o;
    o.env["TARSEN_CLUSTERD_DATA_DIR"] = data;
    o.env["TARSEN_CLUSTERD_DB"] = db + "/tarsen-clusterd.db";
    o.wrapper = {"sh", "-c", std::string("umask ") + umask + " && exec \"$0\""};
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    for (const std::string& made : {parent, data, db}) {
      struct stat st {};
      ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 07777, 0750u) << made;
    }
    auto stopped = (*d)->Stop(SIGTERM, 15s);
    ASSERT_TRUE(stopped) << stopped.error().text();
  }
}

TEST(DaemonLifeTest, OpenEventStreamEndsOnShutdown) {
  testing::TempDir dir;
  std::string data = dir.path() + "/data";
  int64_t task_id = 0;
  {
    // A task row to follow, written before the daemon opens the same file.
    config::DatabaseConfig db{"sqlite", data + "/tarsen-clusterd.db", data + "/tarsen-clusterd.db"};
    auto store = store::OpenDatabase(db);
    ASSERT_TRUE(store) << store.error().text();
    auto task = (*store)->tasks().CreateTaskWithProjectAndCluster(0, std::nullopt, "check-nodes",
                                                                  "echo", "root");
    ASSERT_TRUE(task) << task.error().text();
    task_id = task->id;
    ASSERT_TRUE((*store)->Close());
  }
  DaemonOptions o;
  o.data_dir = data;
  o.env["TARSEN_CLUSTERD_ADMIN_USER"] = "root";
  o.env["TARSEN_CLUSTERD_ADMIN_PASSWORD"] = "rootpass1";
  auto d = Daemon::Start(o);
  ASSERT_TRUE(d) << d.error().text();
  testing::HttpClient c((*d)->port());
  auto login = c.Post("/api/auth/login", R"({"username":"root","password":"rootpass1"})");
  ASSERT_TRUE(login && login->status == 200);
  // No process runs the task any more: start-up has finished it as failed.
  auto left = c.Get("/api/tasks/" + std::to_string(task_id));
  ASSERT_TRUE(left && left->status == 200);
  EXPECT_NE(left->body.find(R"("status":"failed")"), std::string::npos) << left->body;
  EXPECT_NE(left->body.find(R"("exit_code":-1)"), std::string::npos) << left->body;
  auto stream = c.Open({"GET", "/api/tasks/" + std::to_string(task_id) + "/stream", "", {}});
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_EQ(stream->status, 200);
  EXPECT_EQ(stream->header("Content-Type"), "text/event-stream");

  auto start = std::chrono::steady_clock::now();
  (*d)->Signal(SIGTERM);
  auto st = (*d)->Wait(30s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(st) << (*d)->Stderr();
  EXPECT_EQ(*st, 0) << (*d)->Stderr();
  EXPECT_LT(took, 8s);  // the open stream does not hold the 10 s grace
  EXPECT_EQ(Messages((*d)->Stderr()),
            (std::vector<std::string>{"tarsen-clusterd listening on " + (*d)->addr(),
                                      "tarsen-clusterd stopped"}));
}

// A request whose body is still arriving holds the shutdown for the whole
// grace period; a second signal meanwhile does not cut it short.
TEST(DaemonLifeTest, SecondSignalDuringAHeldShutdownIsAbsorbed) {
  auto d = Daemon::Start();
  ASSERT_TRUE(d) << d.error().text();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((*d)->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The head first, then part of the body once the head is read: the daemon
  // reads body bytes only after it has taken the request in as one under
  // way, so once it has read them the shutdown must wait for this request.
  // (Sent together, the bytes could be read while the head was still being
  // parsed, a moment in which the connection still counts as idle.)
  const uint16_t mine = testing::LocalPort(fd);
  for (const std::string part :
       {"POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n",
        "{\"username\":"}) {
    ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    ASSERT_TRUE(
        testing::WaitUntil([&] { return testing::ServerHasRead((*d)->port(), mine); }, 30s));
  }

  auto start = std::chrono::steady_clock::now();
  (*d)->Signal(SIGTERM);
  // The shutdown has begun once the listener is gone.
  ASSERT_TRUE(testing::WaitUntil([&] { return Refused((*d)->port()); }, 9s));
  (*d)->Signal(SIGTERM);
  auto st = (*d)->Wait(30s);
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  ASSERT_TRUE(st) << (*d)->Stderr();
  EXPECT_EQ(*st, 1) << (*d)->Stderr();
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 20s);
  std::vector<std::string> lines = Messages((*d)->Stderr());
  ASSERT_EQ(lines.size(), 2u) << (*d)->Stderr();
  EXPECT_EQ(lines[1], "shutdown server: context deadline exceeded");
}

}  // namespace
}  // namespace tarsen
