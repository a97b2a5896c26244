// The fixture's own end: a task still running when a test stops (a failed
// assertion returns early) is ended with its completion while the server it
// reports to still exists, and leaves no status behind that names it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/json.hpp"
#include "server_fixture.hpp"
#include "store/clusters.hpp"
#include "store/tasks.hpp"
#include "system_script_seeds.hpp"

namespace tarsen::api {
namespace {

using namespace std::chrono_literals;

// A loopback listener that never accepts: an ssh step to it waits for the
// server's greeting until its connect timeout.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // Whether a connection waits in the queue within `limit`.
  bool Reached(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ServerFixtureTest : public ApiServerTest {};

TEST_F(ServerFixtureTest, TearDownEndsARunningTaskWhileItsServerStillExists) {
  SilentListener node_host;
  ASSERT_NE(node_host.port(), 0);
  store::Cluster c;
  c.name = "alpha";
  c.status = "inited";
  c.maintenance_json = R"({"host":"127.0.0.1","access_mode":"offline","ssh":{"ssh_port":)" +
                       std::to_string(node_host.port()) + R"(,"password":"m"}})";
  auto saved = store_->clusters().SaveCluster(c);
  ASSERT_TRUE(saved) << saved.error().text();
  store::Node n;
  n.cluster_id = saved->id;
  n.ip = "10.0.0.2";
  n.roles = {"worker"};
  n.ssh_user = "root";
  n.ssh_port = 22;
  n.auth_type = "password";
  n.status = "prepared";
  ASSERT_TRUE(store_->clusters().UpsertNode(n));

  auto started = Admin().Post("/api/clusters/alpha/nodes/check", "{}");
  ASSERT_TRUE(started && started->status == 202) << (started ? started->body : "");
  const int64_t task = json::DecodeFirst(started->body)->at("id").to_number<int64_t>();
  ASSERT_TRUE(node_host.Reached(30s)) << "the check never reached the maintenance node";
  ASSERT_TRUE(runner_->Runs(task));

  // What the fixture does after every test, here while the check waits.
  TearDown();

  auto reopened = store::OpenDatabase(cfg_.database, testing::DaemonOpenOptions());
  ASSERT_TRUE(reopened) << reopened.error().text();
  auto row = (*reopened)->tasks().GetTask(task);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->status, "failed");
  // The completion ran and settled the node.
  auto node = (*reopened)->clusters().GetNode(saved->id, "10.0.0.2");
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->status, "check_failed");
  (void)(*reopened)->Close();
}

}  // namespace
}  // namespace tarsen::api
