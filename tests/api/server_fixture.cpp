/*
 * Builds the API stack from the bottom up for each test and takes it apart so that running tasks
 * can still report. SetUp opens the store, gives it to the runner, gives both to the API handler,
 * and serves that handler from a second thread. Requests then travel over loopback HTTP through
 * clients that sign in lazily: Viewer relies on Admin, and both start from Anonymous.
 * HasSecurityHeaders stands apart and looks only at the reply it is given.
 */
#include "server_fixture.hpp"

#include "api/server.hpp"
#include "system_script_seeds.hpp"

namespace tarsen::api {

using namespace std::chrono_literals;

ApiServerTest::ApiServerTest() = default;
ApiServerTest::~ApiServerTest() = default;

void ApiServerTest::SetUp() {
  cfg_.data_dir = dir_.path() + "/data";
  cfg_.database.type = "sqlite";
  cfg_.database.dsn = dir_.path() + "/data/test.db";
  cfg_.database.sqlite_path = cfg_.database.dsn;
  cfg_.db_path = cfg_.database.dsn;
  cfg_.cluster_name = "cluster01";
  // Port 0 lets the system pick a free port, so fixtures running side by side do not collide;
  // port() reports the one chosen.
  cfg_.addr = "127.0.0.1:0";
  auto opened = store::OpenDatabase(cfg_.database, testing::DaemonOpenOptions());
  ASSERT_TRUE(opened) << opened.error().text();
  store_ = std::move(*opened);
  runner_ = std::make_unique<runner::Runner>(*store_, Duration(0));
  fellwick::Client installer;
  installer.cluster_name = cfg_.cluster_name;
  api_ = std::make_unique<Server>(*store_, runner_.get(), installer, cfg_);
  http_ = std::make_unique<http::Server>(http::ServerOptions{cfg_.addr, api_->Handler()});
  // Listening happens on the test's thread, before Serve starts, so a bind failure stops the test
  // here and port() is usable as soon as SetUp returns.
  Status st = http_->Listen();
  ASSERT_TRUE(st) << st.error().text();
  serving_ = std::async(std::launch::async, [this] { return http_->Serve(); });
}

void ApiServerTest::TearDown() {
  admin_.reset();
  viewer_.reset();
  // Null when SetUp stopped at a failed assertion, since gtest still calls TearDown then, and on a
  // second call.
  if (http_) {
    (void)http_->Shutdown(std::chrono::steady_clock::now() + 5s);
    // The future is invalid if Listen failed before Serve was started, and wait() on it would be
    // undefined. Otherwise the serving thread must have left Serve before http_ is destroyed.
    if (serving_.valid()) serving_.wait();
  }
  http_.reset();
  // A test that stopped early may leave a task running, and its completion
  // reports to the server: the runner goes first, ending that task's
  // processes and waiting for its completion.
  runner_.reset();
  // The handler was built on *store_, so it goes before the store is closed.
  api_.reset();
  if (store_) (void)store_->Close();
  store_.reset();
}

std::unique_ptr<testing::HttpClient> ApiServerTest::Anonymous() {
  return std::make_unique<testing::HttpClient>(port());
}

testing::HttpClient& ApiServerTest::Admin() {
  if (!admin_) {
    admin_ = Anonymous();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return a reference.
    auto r = admin_->Post("/api/setup", R"({"username":"admin","password":"admin-password"})");
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().text());
  }
  return *admin_;
}

testing::HttpClient& ApiServerTest::Viewer() {
  if (!viewer_) {
    // Calling Admin() first also performs setup when the test has not used the administrator yet.
    auto created = Admin().Post(
        "/api/users", R"({"username":"viewer","password":"viewer-password","role":"View"})");
    EXPECT_TRUE(created && created->status == 201) << (created ? created->body : "");
    viewer_ = Anonymous();
    auto r =
        viewer_->Post("/api/auth/login", R"({"username":"viewer","password":"viewer-password"})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
  }
  return *viewer_;
}

::testing::AssertionResult HasSecurityHeaders(const testing::HttpResponse& r) {
  if (r.header("X-Content-Type-Options") != "nosniff") {
    return ::testing::AssertionFailure()
           << "X-Content-Type-Options is \"" << r.header("X-Content-Type-Options") << "\"";
  }
  if (r.header("X-Frame-Options") != "DENY") {
    return ::testing::AssertionFailure()
           << "X-Frame-Options is \"" << r.header("X-Frame-Options") << "\"";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tarsen::api
