/*
 * Drives a real daemon through its HTTP API for tests on the SSH rig. A start prepares the
 * directories, launches the daemon and signs in, and the resulting session carries the later
 * requests. Tasks are started by a request, polled until they are no longer running, and followed
 * by a wait for the cluster to stop being busy, so that the next task is not refused. The data
 * directory outlives the daemon, which is what lets a stop and a new start continue on the same
 * state. Many helpers report through gtest, so callers wrap the void ones in
 * ASSERT_NO_FATAL_FAILURE.
 */
#include "rig_cluster.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "temp_dir.hpp"

namespace tarsen::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kLogLineLimit = 300;
constexpr std::chrono::milliseconds kStartLimit{90000};

}  // namespace

std::string PackageArch() {
  utsname u{};
  uname(&u);
  std::string m = u.machine;
  // Only "aarch64" is renamed; a name such as "x86_64" is used as it is.
  return m == "aarch64" ? "arm64" : m;
}

int64_t TaskIDOf(const std::string& body) {
  auto v = json::DecodeFirst(body);
  if (!v || !v->is_object()) return 0;
  const json::object& o = v->as_object();
  // A nested task takes precedence: {"id":3,"task":{"id":7}} gives 7. If the nested object has no
  // integer id the result is 0, without falling back to the outer one.
  if (auto it = o.find("task"); it != o.end() && it->value().is_object()) {
    const json::object& t = it->value().as_object();
    auto id = t.find("id");
    return id != t.end() && id->value().is_int64() ? id->value().as_int64() : 0;
  }
  auto id = o.find("id");
  return id != o.end() && id->value().is_int64() ? id->value().as_int64() : 0;
}

RigCluster::RigCluster(const SshRig& rig, std::string dir) : rig_(rig), dir_(std::move(dir)) {}

void RigCluster::Start(const std::map<std::string, std::string>& scripts) {
  fs::create_directories(dir_ + "/installer/fellwick/bin");
  fs::create_directories(dir_ + "/data");
  // A fatal assertion returns only from the lambda, so each call is wrapped to make Start return
  // as well.
  auto write = [&](const std::string& name, const std::string& content) {
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  };
  ASSERT_NO_FATAL_FAILURE(write("installer/fellwick/brandle", "#!/bin/sh\n"));
  ASSERT_NO_FATAL_FAILURE(
      write("installer/kube-resources-" + PackageArch() + ".tar.gz", "package"));
  ASSERT_NO_FATAL_FAILURE(write("installer/init-package", "echo unpacked \"$1\" > unpacked\n"));
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // Scripts are stored through the API, so this has to follow the daemon's start and sign-in.
  for (const auto& [key, content] : scripts) {
    HttpResponse r =
        Send("PUT", "/api/system-scripts/" + key, json::Write(json::object{{"content", content}}));
    ASSERT_EQ(r.status, 200) << key << " " << r.body;
  }
}

void RigCluster::StartOnStore() {
  // Stays false for the object's lifetime, so a later Restart also leaves the tool directory
  // variable unset.
  installer_ = false;
  fs::create_directories(dir_ + "/data");
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
}

void RigCluster::StartDaemon() {
  DaemonOptions o;
  o.data_dir = dir_ + "/data";
  o.wrapper = rig_.clientCommand({});
  // The rig's wrapper and a sanitizer build start slowly on a busy machine.
  o.start_limit = kStartLimit;
  o.env["TARSEN_CLUSTERD_ADMIN_USER"] = kAdmin;
  o.env["TARSEN_CLUSTERD_ADMIN_PASSWORD"] = kAdminPassword;
  if (installer_) o.env["TARSEN_CLUSTERD_FELLWICK_DIR"] = dir_ + "/installer/fellwick";
  // Applied last, so a value given to SetEnv replaces one set above under the same name.
  for (const auto& [name, value] : env_) o.env[name] = value;
  auto d = Daemon::Start(o);
  ASSERT_TRUE(d) << d.error().text();
  daemon_ = std::move(*d);
  client_ = NewSession();
  // NewSession reports a failed login without stopping the test; the missing cookie is what makes
  // the start fail fatally here.
  ASSERT_FALSE(client_->cookies().empty()) << "the admin did not sign in";
}

std::unique_ptr<HttpClient> RigCluster::NewSession() {
  auto c = std::make_unique<HttpClient>(daemon_->port());
  auto login = c->Post("/api/auth/login", std::string(R"({"username":")") + kAdmin +
                                              R"(","password":")" + kAdminPassword + R"("})");
  EXPECT_TRUE(login && login->status == 200) << (login ? login->body : login.error().text());
  return c;
}

void RigCluster::Stop(int sig) {
  ASSERT_TRUE(daemon_);
  auto stopped = daemon_->Stop(sig, 30s);
  ASSERT_TRUE(stopped) << stopped.error().text();
  // Dropped only after a confirmed stop. Restart looks at daemon_ to decide whether there is
  // something to kill first.
  client_.reset();
  daemon_.reset();
}

void RigCluster::Restart() {
  if (daemon_) {
    ASSERT_NO_FATAL_FAILURE(Kill());
  }
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
}

std::string RigCluster::RegistrationBody(const std::string& name, const Registration& how) const {
  json::object ssh{{"ssh_user", rig_.passwordUser()},
                   {"ssh_port", rig_.port()},
                   {"password", how.password.empty() ? rig_.password() : how.password},
                   {"sudo", true},
                   {"auth_type", "password"}};
  json::object m{{"host", rig_.address(how.maintenance_host)},
                 {"ssh", ssh},
                 {"access_mode", "offline"},
                 {"installer_dir", how.installer_dir}};
  // An online address overrides the offline mode set above; the installer directory is sent in
  // both cases.
  if (!how.online_base_url.empty()) {
    m["access_mode"] = "online";
    m["kube_resources_base_url"] = how.online_base_url;
  }
  return json::Write(json::object{{"name", name}, {"maintenance", m}});
}

void RigCluster::Register(const std::string& name, const Registration& how) {
  // Set before the task runs, because RunTask ends in WaitIdle, which returns at once while no
  // cluster name is known.
  cluster_ = name;
  const std::string done = RunTask("/api/clusters", RegistrationBody(name, how));
  ASSERT_NE(done.find(R"("status":"success")"), std::string::npos) << done << "\n" << last_logs_;
}

std::string RigCluster::DatabaseBytes() const {
  std::string all;
  // SQLite may keep committed rows in the write-ahead log before they reach the main file, so a
  // search of the main file alone could miss them.
  for (const char* suffix : {"", "-wal", "-shm"}) all += readFile(dbPath() + suffix);
  return all;
}

HttpResponse RigCluster::Send(const std::string& method, const std::string& path,
                              const std::string& body) {
  HttpResponse r;
  // Tries for up to 30 seconds. Transport errors and the exact busy reply are retried, while any
  // other reply, errors included, is returned at once. If time runs out, the caller gets the last
  // busy reply, or status 0 when none arrived.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    auto sent = client_->Do({method, path, body, {{"Content-Type", "application/json"}}});
    if (!sent) continue;
    r = *sent;
    if (r.body != kBusy) break;
  }
  return r;
}

HttpResponse RigCluster::RemoveByForce(const std::string& name) {
  // Goes to the client directly rather than through Send, so a busy reply comes back to the test
  // instead of being retried.
  auto r = client_->Do(
      {"DELETE",
       "/api/clusters/" + name,
       json::Write(json::object{{"confirmation", "force remove " + name}, {"force", true}}),
       {{"Content-Type", "application/json"}}});
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : HttpResponse{};
}

std::string RigCluster::RunTask(const std::string& path, const std::string& body,
                                const std::string& method) {
  HttpResponse r = Send(method, path, body);
  EXPECT_EQ(r.status, 202) << method << " " << path << " " << r.body;
  const int64_t id = TaskIDOf(r.body);
  // The expectation above does not end the function, so this keeps it from polling for a task that
  // was never started.
  if (r.status != 202 || id == 0) return "";
  return WaitDone(id);
}

std::string RigCluster::WaitDone(int64_t id, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    auto r = client_->Get("/api/tasks/" + std::to_string(id));
    // A failed poll is not a verdict on the task; it is tried again until the limit.
    if (!r || r->status != 200) continue;
    // Success and failure both end the wait. Callers tell them apart by the status in the returned
    // body.
    if (r->body.find(R"("status":"running")") == std::string::npos) {
      last_logs_ = Logs(id);
      WaitIdle();
      return r->body;
    }
  }
  ADD_FAILURE() << "task " << id << " still running";
  return "";
}

void RigCluster::WaitIdle() {
  if (cluster_.empty()) return;  // nothing reports the runner before registration
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    json::value c = GetJSON("/api/clusters/" + cluster_);
    if (!c.is_object() || !c.as_object().contains("busy")) return;  // removed meanwhile
    // The task's row can be final while the runner is still finishing, so this flag, not the
    // task's status, decides.
    if (!c.at("busy").as_bool()) return;
  }
  ADD_FAILURE() << "runner still busy";
}

std::string RigCluster::LogsReply(int64_t id) {
  auto r = client_->Get("/api/tasks/" + std::to_string(id) + "/logs");
  return r ? r->body : "";
}

std::string RigCluster::Logs(int64_t id) {
  auto r = client_->Get("/api/tasks/" + std::to_string(id) + "/logs");
  if (!r) return "";
  auto v = json::DecodeFirst(r->body);
  // A reply that is not a list of lines, such as an error, is returned raw so that it still shows
  // in the failure message.
  if (!v || !v->is_array()) return r->body;
  std::string out;
  for (const json::value& l : v->as_array()) {
    std::string line(l.at("line").as_string());
    out += line.substr(0, kLogLineLimit) + "\n";
  }
  return out;
}

json::value RigCluster::GetJSON(const std::string& path) {
  auto r = client_->Get(path);
  if (!r || r->status != 200) return nullptr;
  auto v = json::DecodeFirst(r->body);
  return v ? *v : json::value(nullptr);
}

}  // namespace tarsen::testing
