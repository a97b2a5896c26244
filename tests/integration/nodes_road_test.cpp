// A node's road end to end on the real-SSH rig: the real daemon registers a
// cluster whose maintenance node is host 1, adds host 2 (password login with
// sudo) and host 3 (key login), runs the real probe on both under the default
// requirements, reaches a node by the one-shot terminal and removes nodes
// through a stand-in installer tool and by force.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon.hpp"
#include "http_client.hpp"
#include "platform/json.hpp"
#include "ssh_rig.hpp"
#include "store/store.hpp"

namespace tarsen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using testing::Daemon;
using testing::DaemonOptions;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAdmin[] = "root";
constexpr char kAdminPassword[] = "rootpass1";
constexpr char kRemoteInstaller[] = "/opt/rig-cluster/installer";

std::string Arch() {
  utsname u{};
  uname(&u);
  std::string m = u.machine;
  return m == "aarch64" ? "arm64" : m;
}

class NodesRoadTest : public testing::SshRigTest<3> {
 protected:
  void SetUp() override {
    testing::SshRigTest<3>::SetUp();
    fs::create_directories(data_.file("installer/fellwick/bin"));
    data_.write("installer/fellwick/brandle", "#!/bin/sh\n");
    data_.write("installer/kube-resources-" + Arch() + ".tar.gz", "package");
    data_.write("installer/init-package", "true\n");
    fs::create_directories(data_.file("data"));
    DaemonOptions o;
    o.data_dir = data_.path() + "/data";
    o.wrapper = rig().clientCommand({});
    o.env["TARSEN_CLUSTERD_ADMIN_USER"] = kAdmin;
    o.env["TARSEN_CLUSTERD_ADMIN_PASSWORD"] = kAdminPassword;
    o.env["TARSEN_CLUSTERD_FELLWICK_DIR"] = data_.file("installer/fellwick");
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    client_ = std::make_unique<testing::HttpClient>(daemon_->port());
    auto login =
        client_->Post("/api/auth/login", std::string(R"({"username":")") + kAdmin +
                                             R"(","password":")" + kAdminPassword + R"("})");
    ASSERT_TRUE(login && login->status == 200);
  }

  testing::HttpResponse Send(const std::string& method, const std::string& path,
                             const std::string& body) {
    // The runner counts as busy a moment after a task row is final.
    testing::HttpResponse r;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      auto sent = client_->Do({method, path, body, {{"Content-Type", "application/json"}}});
      if (!sent) continue;
      r = *sent;
      if (r.body != "{\"error\":\"another task is running\"}\n") break;
    }
    return r;
  }

  // Starts a task, waits for it and returns its final JSON text.
  std::string RunTask(const std::string& path, const std::string& body) {
    testing::HttpResponse r = Send("POST", path, body);
    EXPECT_EQ(r.status, 202) << path << " " << r.body;
    auto v = json::DecodeFirst(r.body);
    if (!v || !v->is_object() || !v->as_object().contains("id")) return "";
    return WaitDone(v->at("id").as_int64());
  }

  std::string WaitDone(int64_t id) {
    for (auto end = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      auto r = client_->Get("/api/tasks/" + std::to_string(id));
      if (!r || r->status != 200) continue;
      if (r->body.find(R"("status":"running")") == std::string::npos) {
        last_logs_ = Logs(id);
        WaitIdle();
        return r->body;
      }
    }
    ADD_FAILURE() << "task " << id << " still running";
    return "";
  }

  // The completion step runs a moment after the task row is final; the
  // runner is busy until it has returned.
  void WaitIdle() {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      json::value c = Cluster();
      if (!c.is_null() && c.is_object() && c.as_object().contains("busy") &&
          !c.at("busy").as_bool()) {
        return;
      }
      if (c.is_null()) return;  // before registration there is nothing to read
    }
    ADD_FAILURE() << "runner still busy";
  }

  // The task's log lines, one a line.
  std::string Logs(int64_t id) {
    auto r = client_->Get("/api/tasks/" + std::to_string(id) + "/logs");
    if (!r) return "";
    auto v = json::DecodeFirst(r->body);
    if (!v || !v->is_array()) return r->body;
    std::string out;
    for (const json::value& l : v->as_array()) {
      std::string line(l.at("line").as_string());
      out += line.substr(0, 300) + "\n";
    }
    return out;
  }

  json::value Cluster() {
    auto r = client_->Get("/api/clusters/alpha");
    if (!r || r->status != 200) return nullptr;
    auto v = json::DecodeFirst(r->body);
    return v ? *v : json::value(nullptr);
  }

  json::value Node(const std::string& ip) {
    json::value c = Cluster();
    if (c.is_null()) return nullptr;
    for (const json::value& n : c.at("nodes").as_array()) {
      if (n.at("ip").as_string() == ip) return n;
    }
    return nullptr;
  }

  // The node's stored check report, decoded.
  json::value Report(const std::string& ip) {
    json::value n = Node(ip);
    if (n.is_null()) return nullptr;
    auto v = json::DecodeFirst(n.at("check_report_json").as_string());
    return v ? *v : json::value(nullptr);
  }

  std::string NodeStatus(const std::string& ip) {
    json::value n = Node(ip);
    return n.is_null() ? "gone" : std::string(n.at("status").as_string());
  }

  // Registers alpha with host 1 as its maintenance node, prepares it and
  // initialises its cluster-wide options through the stand-in tool.
  void ReadyCluster() {
    json::object ssh{{"ssh_user", rig().passwordUser()},
                     {"ssh_port", rig().port()},
                     {"password", rig().password()},
                     {"sudo", true},
                     {"auth_type", "password"}};
    json::object m{{"host", rig().address(1)},
                   {"ssh", ssh},
                   {"access_mode", "offline"},
                   {"installer_dir", kRemoteInstaller}};
    auto reg = client_->Post("/api/clusters",
                             json::Write(json::object{{"name", "alpha"}, {"maintenance", m}}));
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->status, 202) << reg->body;
    auto task = json::DecodeFirst(reg->body);
    ASSERT_TRUE(task);
    ASSERT_THAT(WaitDone(task->at("task").at("id").as_int64()), HasSubstr(R"("status":"success")"))
        << last_logs_;
    ASSERT_TRUE(rig().standIn(1, std::string(kRemoteInstaller) + "/fellwick/brandle", 0));
    ASSERT_THAT(RunTask("/api/clusters/alpha/init", R"({"max_pods":64})"),
                HasSubstr(R"("status":"success")"))
        << last_logs_;
    ASSERT_EQ(std::string(Cluster().at("status").as_string()), "inited");
  }

  // Adds host 2 as master, etcd and worker with the password login.
  void AddPasswordNode() {
    json::object ssh{{"ssh_user", rig().passwordUser()},
                     {"ssh_port", rig().port()},
                     {"password", rig().password()},
                     {"sudo", true}};
    json::object body{{"masters", json::array{json::value(rig().address(2))}},
                      {"etcds", json::array{json::value(rig().address(2))}},
                      {"workers", json::array{json::value(rig().address(2))}},
                      {"ssh", ssh}};
    testing::HttpResponse r = Send("POST", "/api/clusters/alpha/nodes", json::Write(body));
    ASSERT_EQ(r.status, 201) << r.body;
  }

  testing::TempDir data_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<testing::HttpClient> client_;
  std::string last_logs_;
};

TEST_F(NodesRoadTest, DISABLED_AddCheckTerminalAndRemoveOnRealHosts) {
  ASSERT_NO_FATAL_FAILURE(ReadyCluster());
  ASSERT_NO_FATAL_FAILURE(AddPasswordNode());
  const std::string host2 = rig().address(2);
  const std::string host3 = rig().address(3);
  // Host 3 joins as a worker with the key login.
  json::object key_login{{"ssh_user", rig().keyUser()},
                         {"ssh_port", rig().port()},
                         {"private_key_path", rig().clientKeyPath()},
                         {"sudo", true}};
  ASSERT_EQ(Send("POST", "/api/clusters/alpha/nodes",
                 json::Write(json::object{{"workers", json::array{json::value(host3)}},
                                          {"ssh", key_login}}))
                .status,
            201);

  // A rig host is far below the default requirements.
  std::string done = RunTask("/api/clusters/alpha/nodes/check", "{}");
  EXPECT_THAT(done, HasSubstr(R"("type":"check-nodes")"));
  for (const std::string& ip : {host2, host3}) {
    json::value n = Node(ip);
    ASSERT_FALSE(n.is_null()) << ip << " " << [&] {
      auto raw = client_->Get("/api/clusters/alpha");
      std::string err = daemon_->Stderr();
      if (size_t at = err.find("ERROR: AddressSanitizer"); at != std::string::npos) {
        err = err.substr(at);
      }
      if (err.size() > 6000) err.resize(6000);
      return raw ? std::to_string(raw->status) + " " + raw->body.substr(0, 2000)
                 : "no reply; daemon stderr:\n" + err;
    }();
    EXPECT_EQ(n.at("status").as_string(), "check_failed") << ip << " " << last_logs_;
  }
  // The stored report holds what the real probe saw.
  json::value report = Report(host2);
  ASSERT_TRUE(report.is_object()) << json::Write(Node(host2));
  EXPECT_GT(report.at("blocking_risk_count").as_int64(), 0);
  const json::value& probe = report.at("probe");
  ASSERT_GT(probe.at("cpu_cores").as_int64(), 0) << json::Write(report);
  testing::HttpResponse refused = Send("POST", "/api/clusters/alpha/nodes/init", "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"no nodes are available for init\"}\n");

  // The one-shot terminal reaches the node through the maintenance node.
  testing::HttpResponse term = Send(
      "POST", "/api/clusters/alpha/nodes/" + host2 + "/terminal",
      R"({"command":"  echo out-$(hostname -I 2>/dev/null | wc -c); echo err >&2; exit 3 ","timeout":0})");
  ASSERT_EQ(term.status, 200) << term.body;
  auto t = json::DecodeFirst(term.body);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at("exit_code").as_int64(), 3);
  EXPECT_THAT(std::string(t->at("stdout").as_string()), HasSubstr("out-"));
  EXPECT_THAT(std::string(t->at("stderr").as_string()), HasSubstr("err"));
  EXPECT_EQ(t->at("ip").as_string(), host2);
  EXPECT_GE(t->at("duration_ms").as_int64(), 0);

  // Removal of the worker through the installer, then by force.
  testing::HttpResponse del = Send("DELETE", "/api/clusters/alpha/nodes/" + host3,
                                   R"({"confirmation":"remove )" + host3 + R"("})");
  ASSERT_EQ(del.status, 202) << del.body;
  auto dt = json::DecodeFirst(del.body);
  ASSERT_TRUE(dt);
  EXPECT_THAT(WaitDone(dt->at("id").as_int64()), HasSubstr(R"("status":"success")")) << last_logs_;
  EXPECT_EQ(NodeStatus(host3), "gone");
  testing::HttpResponse forced =
      Send("DELETE", "/api/clusters/alpha/nodes/" + host2,
           R"({"confirmation":"force remove )" + host2 + R"(","force":true})");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(NodeStatus(host2), "gone");
}

}  // namespace
}  // namespace tarsen
