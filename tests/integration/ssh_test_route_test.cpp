// POST /api/ssh/test end to end: the real daemon, started so that its ssh
// steps see the rig's known_hosts, tests logins against a real sshd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon.hpp"
#include "fellwick/command.hpp"
#include "http_client.hpp"
#include "platform/json.hpp"
#include "ssh_rig.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"
#include "system_script_seeds.hpp"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::DaemonOptions;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAdmin[] = "root";
constexpr char kAdminPassword[] = "rootpass1";

// Each test starts its own daemon and logs in as the admin. A test then posts to the route with
// Start, follows the task id through WaitDone and reads the output with Logs. Nothing starts in a
// set-up hook, because one test must edit the database before the daemon runs.
class SshTestRouteTest : public testing::SshRigTest<1> {
 protected:
  // The ASSERT lines in here return from this function alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void StartDaemon() {
    DaemonOptions o;
    o.data_dir = data_.path() + "/data";
    o.wrapper = rig().clientCommand({});
    o.env["TARSEN_CLUSTERD_ADMIN_USER"] = kAdmin;
    o.env["TARSEN_CLUSTERD_ADMIN_PASSWORD"] = kAdminPassword;
    auto d = Daemon::Start(o);
    ASSERT_TRUE(d) << d.error().text();
    daemon_ = std::move(*d);
    client_ = std::make_unique<testing::HttpClient>(daemon_->port());
    // The body is joined as plain text with no JSON escaping, so the two constants must stay free
    // of quotes and backslashes.
    auto login =
        client_->Post("/api/auth/login", std::string(R"({"username":")") + kAdmin +
                                             R"(","password":")" + kAdminPassword + R"("})");
    ASSERT_TRUE(login && login->status == 200);
  }

  std::string Body(const std::string& password) {
    json::object ssh{{"ssh_user", rig().passwordUser()},
                     {"ssh_port", rig().port()},
                     {"password", password},
                     {"sudo", true},
                     {"auth_type", "password"}};
    return json::Write(json::object{{"host", rig().address(1)}, {"ssh", ssh}});
  }

  // Starts a test and returns the task as the 202 reply gave it.
  json::object Start(const std::string& password) {
    // Since this function returns a value it can use EXPECT but not ASSERT. A failed request or a
    // reply that is not an object therefore yields an empty object, without an "id".
    auto r = client_->Post("/api/ssh/test", Body(password));
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->status, 202) << r->body;
    auto v = json::DecodeFirst(r->body);
    return v && v->is_object() ? v->as_object() : json::object{};
  }

  // Polls the task until it is no longer running; its JSON text. The limit is
  // generous: with the whole suite running, rig logins can take a minute.
  std::string WaitDone(int64_t id) {
    // The sleep sits in the loop's step, so the continue after a failed poll also waits 100 ms
    // before the next try.
    for (auto end = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      auto r = client_->Get("/api/tasks/" + std::to_string(id));
      if (!r || r->status != 200) continue;
      // This is a text match that relies on the reply having no space after the colon. Whatever
      // other status appears ends the wait, so callers check for success or failure themselves.
      if (r->body.find(R"("status":"running")") == std::string::npos) return r->body;
    }
    ADD_FAILURE() << "task " << id << " still running";
    return "";
  }

  std::string Logs(int64_t id) {
    auto r = client_->Get("/api/tasks/" + std::to_string(id) + "/logs");
    return r ? r->body : "";
  }

  // Every byte the database holds on disk, journal included.
  std::string DatabaseBytes() {
    std::string all;
    // SQLite in WAL mode can keep recent writes in the -wal file until a checkpoint, so reading
    // the main file alone could miss them. A file that does not exist adds nothing.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(data_.path() + "/data/tarsen-clusterd.db" + suffix, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  // Members are destroyed in reverse order: the client goes first, then the daemon, and the
  // directory holding its database last.
  testing::TempDir data_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<testing::HttpClient> client_;
};

TEST_F(SshTestRouteTest, PasswordLoginWithSudoSucceedsAndLeavesNoPasswordBehind) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  json::object task = Start(rig().password());
  ASSERT_TRUE(task.contains("id"));
  EXPECT_EQ(task.at("type").as_string(), "test-maintenance-ssh");
  EXPECT_EQ(task.at("started_by").as_string(), kAdmin);
  EXPECT_EQ(task.at("status").as_string(), "running");
  const int64_t id = task.at("id").as_int64();
  const std::string done = WaitDone(id);
  EXPECT_THAT(done, HasSubstr(R"("status":"success")"));
  const std::string logs = Logs(id);
  EXPECT_THAT(logs, HasSubstr("maintenance ssh connected"));
  EXPECT_THAT(logs, HasSubstr("user=root"));  // through sudo

  const std::string pw = rig().password();
  // Quoting may escape characters inside the password, and then a search for the plain form would
  // miss the quoted one. Both are looked for in the first reply, the finished task, the logs and
  // the database, which is read while the daemon is still up.
  for (const std::string& form : {pw, fellwick::shellQuote(pw)}) {
    EXPECT_THAT(json::Write(task), Not(HasSubstr(form)));
    EXPECT_THAT(done, Not(HasSubstr(form)));
    EXPECT_THAT(logs, Not(HasSubstr(form)));
    EXPECT_THAT(DatabaseBytes(), Not(HasSubstr(form))) << form;
  }
}

TEST_F(SshTestRouteTest, WrongPasswordAndChangedHostKeyFail) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const int64_t wrong = Start("not-the-password").at("id").as_int64();
  const std::string done = WaitDone(wrong);
  EXPECT_THAT(done, HasSubstr(R"("status":"failed")"));
  // ssh exits with 255 for its own errors, such as a refused login; otherwise it passes on the
  // remote command's status.
  EXPECT_THAT(done, HasSubstr(R"("exit_code":255)"));

  // First contact records the key; a host that comes back with another one
  // is refused.
  EXPECT_THAT(WaitDone(Start(rig().password()).at("id").as_int64()),
              HasSubstr(R"("status":"success")"));
  ASSERT_TRUE(rig().restartHost(1, true).has_value());
  // The password is right this time, so the new host key is what makes the login fail; the log
  // check below confirms that reason.
  const int64_t changed = Start(rig().password()).at("id").as_int64();
  EXPECT_THAT(WaitDone(changed), HasSubstr(R"("status":"failed")"));
  EXPECT_THAT(Logs(changed), HasSubstr("REMOTE HOST IDENTIFICATION HAS CHANGED"));
}

TEST_F(SshTestRouteTest, SecondStartWhileRunningIsRefused) {
  // A stored edit of the test script holds the task on the maintenance node
  // until the test lets it go, however slow the machine.
  {
    // The path must match the data directory that StartDaemon passes, or the daemon would not see
    // the edited script. The store is closed before the daemon opens the same file.
    config::DatabaseConfig db{"sqlite", data_.path() + "/data/tarsen-clusterd.db",
                              data_.path() + "/data/tarsen-clusterd.db"};
    auto store = store::OpenDatabase(db, testing::DaemonOpenOptions());
    ASSERT_TRUE(store) << store.error().text();
    auto script = (*store)->settings().GetSystemScript("test-maintenance-ssh");
    ASSERT_TRUE(script) << script.error().text();
    ASSERT_TRUE((*store)->settings().UpdateSystemScriptContent(
        "test-maintenance-ssh",
        "while [ ! -e /tmp/ssh-test-release ]; do sleep 0.05; done; echo slow test"));
    ASSERT_TRUE((*store)->Close());
  }
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  const int64_t id = Start(rig().password()).at("id").as_int64();
  // The release file does not exist yet, so the first task is still held when this request
  // arrives.
  auto second = client_->Post("/api/ssh/test", Body(rig().password()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "{\"error\":\"another task is running\"}\n");
  ASSERT_EQ(rig().runOnHost(1, "touch /tmp/ssh-test-release").status, 0);
  EXPECT_THAT(WaitDone(id), HasSubstr(R"("status":"success")"));
  EXPECT_THAT(Logs(id), HasSubstr("slow test"));
}

}  // namespace
}  // namespace tarsen
