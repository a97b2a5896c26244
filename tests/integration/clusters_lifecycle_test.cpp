// A cluster's life end to end: the real daemon, started so that its ssh steps
// see the rig's known_hosts, registers clusters whose maintenance node is rig
// host 1 reached as the password user with sudo, uploads a local installer
// tree and prepares the node offline; failures, manual advance, refused
// starts, removal during a task, concurrent registrations and a daemon killed
// in the middle of a task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "fellwick/command.hpp"
#include "http_client.hpp"
#include "images/image_copy_meta.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "rig_cluster.hpp"
#include "ssh_rig.hpp"
#include "store/clusters.hpp"
#include "store/image_repositories.hpp"
#include "store/projects.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"
#include "temp_dir.hpp"

namespace tarsen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PackageArch;
using testing::RigCluster;

// Each test drives one daemon over HTTP and reads the outcome back from task replies, logs,
// cluster replies and, where needed, the database itself. The usual path is StartDaemon with
// replacement scripts that slow down or fail a step, a registration that answers 202 with a task
// id, WaitDone on that id, and then checks of the cluster's status. Timing is part of the set-up:
// a script's sleep is the window in which competing requests, a removal or a kill must arrive. The
// store is opened directly only while the daemon is down, to add rows or to check what was left.
class ClustersLifecycleTest : public testing::SshRigTest<1> {
 protected:
  // The base class goes first because RigCluster is built on its rig. The daemon is not started
  // here, so that each test can choose its own scripts.
  void SetUp() override {
    testing::SshRigTest<1>::SetUp();
    cl_ = std::make_unique<RigCluster>(rig(), data_.path());
  }

  // Writes the installer tree and starts the daemon with the given system
  // scripts in place.
  void StartDaemon(const std::map<std::string, std::string>& scripts = {}) {
    // A fatal failure inside Start ends only this helper, so the tests wrap their call of
    // StartDaemon in the same macro to stop as well.
    ASSERT_NO_FATAL_FAILURE(cl_->Start(scripts));
  }

  // Opens the daemon's own SQLite file. Callers stop or kill the daemon first, and check the
  // result, because a failed open is reported but returns null.
  std::unique_ptr<store::Store> OpenStore() {
    config::DatabaseConfig db{"sqlite", cl_->dbPath(), cl_->dbPath()};
    auto s = store::OpenDatabase(db);
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  static RigCluster::Registration With(
      const std::string& password,
      const std::string& installer_dir = RigCluster::kRemoteInstaller) {
    RigCluster::Registration how;
    how.password = password;
    how.installer_dir = installer_dir;
    return how;
  }

  // One registration as sent, busy runner or not.
  testing::HttpResponse Register(const std::string& name, const std::string& password,
                                 testing::HttpClient* c = nullptr) {
    // Threads pass a client of their own; without one the fixture's shared client is used. The
    // reply is returned whatever its status, so a refusal such as a 409 reaches the caller.
    auto r = (c ? c : &cl_->client())
                 ->Post("/api/clusters", cl_->RegistrationBody(name, With(password)));
    EXPECT_TRUE(r.has_value());
    return r ? *r : testing::HttpResponse{};
  }

  // The runner counts as busy until a task's completion has returned, a
  // moment after the task row is final: registers once it is free again.
  testing::HttpResponse RegisterWhenIdle(
      const std::string& name, const std::string& password,
      const std::string& installer_dir = RigCluster::kRemoteInstaller) {
    return cl_->Send("POST", "/api/clusters",
                     cl_->RegistrationBody(name, With(password, installer_dir)));
  }

  int64_t TaskOf(const testing::HttpResponse& r) { return testing::TaskIDOf(r.body); }
  std::string WaitDone(int64_t id) { return cl_->WaitDone(id); }
  std::string Logs(int64_t id) { return cl_->LogsReply(id); }

  // Returns null for a missing reply, a status other than 200 or a body that does not decode, so
  // callers check is_null() before reading members. The optional status is 0 when there was no
  // reply at all.
  json::value Cluster(const std::string& key, int* status = nullptr) {
    auto r = cl_->client().Get("/api/clusters/" + key);
    if (status) *status = r ? r->status : 0;
    if (!r || r->status != 200) return nullptr;
    auto v = json::DecodeFirst(r->body);
    return v ? *v : json::value(nullptr);
  }

  // Folds two answers into one string for short comparisons: the cluster's status if it can be
  // read, otherwise the HTTP status as text. A removed cluster thus gives "404", and a request
  // without a reply gives "0".
  std::string ClusterStatus(const std::string& key) {
    int status = 0;
    json::value c = Cluster(key, &status);
    return c.is_null() ? std::to_string(status) : std::string(c.at("status").as_string());
  }

  // Declared before cl_ and so destroyed after it: the directory still exists while the RigCluster
  // that was given its path is torn down.
  testing::TempDir data_;
  std::unique_ptr<RigCluster> cl_;
};

TEST_F(ClustersLifecycleTest, OfflinePreparationWithSudoPasswordLeavesNoPasswordBehind) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  testing::HttpResponse r = Register("alpha", rig().password());
  ASSERT_EQ(r.status, 202) << r.body;
  const int64_t task = TaskOf(r);
  const std::string done = WaitDone(task);
  // Read after WaitDone, so that the log covers the finished task and the password search below
  // sees all of it.
  const std::string logs = Logs(task);
  EXPECT_THAT(done, HasSubstr(R"("status":"success")")) << logs;
  EXPECT_THAT(done, HasSubstr(R"("type":"prepare-cluster")"));

  json::value c = Cluster("alpha");
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c.at("status").as_string(), "prepared");
  ASSERT_EQ(c.at("nodes").as_array().size(), 1u);
  EXPECT_EQ(c.at("nodes").at(0).at("status").as_string(), "active");
  EXPECT_EQ(c.at("nodes").at(0).at("ip").as_string(), rig().address(1));
  EXPECT_EQ(c.at("latest_task").at("id").as_int64(), task);

  // The maintenance node received the installer tree and nothing else.
  auto listing =
      rig().runOnHost(1, std::string("cd ") + RigCluster::kRemoteInstaller + " && find . | sort");
  EXPECT_EQ(listing.out,
            ".\n./.inited\n./fellwick\n./fellwick/bin\n./fellwick/brandle\n"
            "./init-package\n./kube-resources-" +
                PackageArch() + ".tar.gz\n./unpacked\n");
  EXPECT_EQ(
      rig().runOnHost(1, std::string("cat ") + RigCluster::kRemoteInstaller + "/unpacked").out,
      "unpacked " + PackageArch() + "\n");

  const std::string cluster_json = json::Write(c);
  const std::string db = cl_->DatabaseBytes();
  // Shows that the bytes read do hold a stored password, in an encoded form. Without this, the
  // searches below would also pass on a database that had never received one.
  EXPECT_THAT(db, HasSubstr(R"("password":"v1:)"));
  const std::string pw = rig().password();
  // Quoting can change the password enough for a search of the plain text to miss it. With a'b the
  // shell form is 'a'\''b', which does not contain a'b, and with a"b the JSON form is "a\"b". Each
  // form is therefore looked for in every output.
  for (const std::string& form : {pw, fellwick::shellQuote(pw), json::Quote(pw)}) {
    EXPECT_THAT(r.body, Not(HasSubstr(form)));
    EXPECT_THAT(cluster_json, Not(HasSubstr(form)));
    EXPECT_THAT(done, Not(HasSubstr(form)));
    EXPECT_THAT(logs, Not(HasSubstr(form)));
    EXPECT_THAT(db, Not(HasSubstr(form))) << form;
    EXPECT_THAT(cl_->daemon().Stderr(), Not(HasSubstr(form)));
  }
}

TEST_F(ClustersLifecycleTest, OnlinePreparationFetchesThePackageFromTheResourcesServer) {
  // The handler runs on the server's side while the test thread reads the list at the end, so both
  // take this mutex.
  std::mutex mu;
  std::vector<std::string> fetched;
  http::ServerOptions options;
  options.addr = "127.0.0.1:0";
  options.handler = [&](http::ResponseWriter& w, const http::Request& r) {
    {
      std::lock_guard lock(mu);
      // Recorded before the path is checked, so requests that end in a 404 count as well and the
      // comparison at the end catches any extra one.
      fetched.push_back(r.method + " " + r.path);
    }
    if (r.path != "/resources/kube-resources-" + PackageArch() + ".tar.gz") {
      http::PlainError(w, "404 page not found", 404);
      return;
    }
    w.WriteHeader(200);
    w.Write("package from the resources server");
  };
  http::Server resources(std::move(options));
  // Must come before Port() is read: the address asks for port 0, and the system picks the real
  // one when the server starts to listen.
  ASSERT_TRUE(resources.Listen());
  // The future returned by std::async waits in its destructor until Serve has returned, so
  // something has to shut the server down before that.
  auto serving = std::async(std::launch::async, [&] { return resources.Serve(); });
  // Declared after the future and therefore destroyed first: Shutdown lets Serve return, and only
  // then does the future wait for it. This also holds when an ASSERT leaves the test early, which
  // would otherwise hang there.
  struct Stop {
    http::Server& s;
    ~Stop() { (void)s.Shutdown(std::chrono::steady_clock::now() + 5s); }
  } stop{resources};

  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // The package is not in the upload; the node fetches it from this server.
  fs::remove(cl_->installerPath() + "/kube-resources-" + PackageArch() + ".tar.gz");
  const std::string base = "http://127.0.0.1:" + std::to_string(resources.Port()) + "/resources/";
  // A directory of its own, because the node keeps files from earlier uploads. A package left in
  // the default directory by another test could hide that nothing was fetched.
  RigCluster::Registration online = With(rig().password(), "/opt/rig-online/installer");
  online.online_base_url = base;
  auto r = cl_->client().Post("/api/clusters", cl_->RegistrationBody("online", online));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  EXPECT_THAT(r->body, HasSubstr(R"("access_mode":"online")"));
  const int64_t task = TaskOf(*r);
  EXPECT_THAT(WaitDone(task), HasSubstr(R"("status":"success")")) << Logs(task);
  EXPECT_EQ(ClusterStatus("online"), "prepared");
  EXPECT_EQ(
      rig()
          .runOnHost(1, "cat /opt/rig-online/installer/kube-resources-" + PackageArch() + ".tar.gz")
          .out,
      "package from the resources server");
  std::lock_guard lock(mu);
  // Equality with a one-element list demands exactly one request: no second fetch, no probe of
  // another path.
  EXPECT_EQ(fetched,
            std::vector<std::string>{"GET /resources/kube-resources-" + PackageArch() + ".tar.gz"});
}

TEST_F(ClustersLifecycleTest, FailedPreparationsEndPrepareFailedAndAdvanceByHand) {
  ASSERT_NO_FATAL_FAILURE(StartDaemon());
  // A wrong password fails at the first login.
  const int64_t wrong = TaskOf(Register("wrong", "not-the-password"));
  // Waiting for the end also matters for the next registration, which needs the runner to be free.
  EXPECT_THAT(WaitDone(wrong), HasSubstr(R"("status":"failed")"));
  // The right password, but the offline package is missing on the node.
  fs::remove(cl_->installerPath() + "/kube-resources-" + PackageArch() + ".tar.gz");
  // (A directory of its own: the node keeps what earlier uploads left.)
  const int64_t missing =
      TaskOf(RegisterWhenIdle("missing", rig().password(), "/opt/rig-missing/installer"));
  const std::string missing_done = WaitDone(missing);
  EXPECT_THAT(missing_done, HasSubstr(R"("status":"failed")"));
  // Together with the log line below this places the failure: the upload had completed, so it was
  // a later step that ended with 1 for want of the package.
  EXPECT_THAT(missing_done, HasSubstr(R"("exit_code":1)"));
  EXPECT_THAT(Logs(missing), HasSubstr("Upload installer to maintenance node completed"));

  for (const std::string name : {"wrong", "missing"}) {
    json::value c = Cluster(name);
    ASSERT_FALSE(c.is_null()) << name;
    EXPECT_EQ(c.at("status").as_string(), "prepare_failed") << name;
    EXPECT_EQ(c.at("nodes").at(0).at("status").as_string(), "error") << name;
  }
  // The way out by hand: it moves the cluster from prepare_failed to prepared and its node from
  // error to active, without running the preparation again.
  auto advanced = cl_->client().Post("/api/clusters/missing/advance-status", "");
  ASSERT_TRUE(advanced);
  EXPECT_EQ(advanced->status, 200) << advanced->body;
  EXPECT_THAT(advanced->body, HasSubstr(R"("status":"prepared")"));
  json::value c = Cluster("missing");
  EXPECT_EQ(c.at("nodes").at(0).at("status").as_string(), "active");
  // The cluster is now prepared, which is no longer a failed status, so the same request is
  // refused instead of moving it one step further.
  auto again = cl_->client().Post("/api/clusters/missing/advance-status", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "{\"error\":\"cluster status cannot be advanced manually\"}\n");
  // Advancing one cluster leaves the other failed one as it was.
  EXPECT_EQ(ClusterStatus("wrong"), "prepare_failed");
}

TEST_F(ClustersLifecycleTest, RefusedStartsAndRemovalDuringTheTaskLeaveNothingBehind) {
  // A slow upload keeps the preparation running for a while.
  ASSERT_NO_FATAL_FAILURE(
      StartDaemon({{"upload-installer-to-maintenance", "sleep 4; echo slow upload"}}));
  // The upload script sleeps four seconds, and both the refused registration and the removal below
  // have to arrive within that time.
  testing::HttpResponse first = Register("alpha", rig().password());
  ASSERT_EQ(first.status, 202) << first.body;
  const int64_t task = TaskOf(first);

  // Refused registration: the name stays free, no row is left.
  testing::HttpResponse busy = Register("beta", rig().password());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "{\"error\":\"another task is running\"}\n");
  EXPECT_EQ(ClusterStatus("beta"), "404");

  // Removal by force while its preparation runs: the completion brings nothing back.
  testing::HttpResponse removed = cl_->RemoveByForce("alpha");
  EXPECT_EQ(removed.status, 200) << removed.body;
  // The removal does not stand in for the task's end: the task is still waited for, so that a
  // completion that wrote the cluster back would show in the 404 and the empty list below.
  EXPECT_THAT(WaitDone(task), HasSubstr("slow upload"));
  EXPECT_THAT(Logs(task), HasSubstr("slow upload"));
  EXPECT_EQ(ClusterStatus("alpha"), "404");
  auto list = cl_->client().Get("/api/clusters");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, "[]\n");

  // Both names can be registered now.
  EXPECT_EQ(RegisterWhenIdle("beta", rig().password()).status, 202);
  // The daemon has to be gone before the test opens its database; beta's slow preparation may
  // still be under way, hence the generous limit.
  ASSERT_TRUE(cl_->daemon().Stop(SIGTERM, 20s));
  auto s = OpenStore();
  ASSERT_TRUE(s);
  // Asks the store by project and name, so that a row which the API merely no longer shows would
  // be found as well.
  auto alpha = s->clusters().GetClusterInProject(s->projects().DefaultProject()->id, "alpha");
  EXPECT_FALSE(alpha);
}

TEST_F(ClustersLifecycleTest, OfConcurrentInitsOneRunsAndOnlyItsEndMovesTheCluster) {
  // The preparation step, which the init task runs too, holds a while and
  // fails, so that a failed init admits the next round of starts.
  ASSERT_NO_FATAL_FAILURE(
      StartDaemon({{"prepare-maintenance-offline", "sleep 1; echo slow preparation; exit 3"}}));
  // The replaced script exits with 3, so this first preparation fails as well. The cluster is then
  // advanced by hand to prepared, the status from which the first round of inits starts.
  const int64_t registered = TaskOf(RegisterWhenIdle("alpha", rig().password()));
  EXPECT_THAT(WaitDone(registered), HasSubstr(R"("status":"failed")"));
  auto advanced = cl_->Send("POST", "/api/clusters/alpha/advance-status", "");
  ASSERT_EQ(advanced.status, 200) << advanced.body;
  ASSERT_EQ(ClusterStatus("alpha"), "prepared");

  // Fifty starts in each of four rounds make 200 requests, of which 4 are to be accepted and 196
  // refused.
  constexpr int kRacers = 50;
  constexpr int kRounds = 4;
  std::vector<std::unique_ptr<testing::HttpClient>> clients;
  for (int i = 0; i < kRacers; ++i) {
    clients.push_back(std::make_unique<testing::HttpClient>(cl_->daemon().port()));
    // Copying the cookies lets every client act in the session that is already logged in, without
    // fifty logins.
    clients.back()->cookies() = cl_->client().cookies();
    // Connected beforehand, so that the starts reach the daemon together.
    ASSERT_TRUE(clients.back()->Get("/api/me"));
  }
  for (int round = 1; round <= kRounds; ++round) {
    std::atomic<bool> go{false};
    std::vector<testing::HttpResponse> replies(kRacers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      // The index is captured by value because the loop variable moves on while threads start.
      // Each thread uses its own client and writes its own slot of replies, so no lock is needed,
      // and the slots are read only after the joins.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (auto r = clients[i]->Post("/api/clusters/alpha/init", "{}")) replies[i] = *r;
      });
    }
    // Releases all the threads at once, after the last one has been created; without the flag the
    // early threads would be done before the late ones exist.
    go = true;
    for (auto& t : threads) t.join();
    int accepted = 0;
    int64_t task = 0;
    for (const auto& r : replies) {
      if (r.status == 202) {
        ++accepted;
        task = TaskOf(r);
        continue;
      }
      // A loser may meet either check, depending on timing: the runner already has a task, or the
      // cluster has already left its startable status. A request without a reply leaves a default
      // response in its slot and fails here too.
      EXPECT_TRUE(r.status == 409 &&
                  (r.body == RigCluster::kBusy ||
                   r.body == "{\"error\":\"cluster must be prepared before init\"}\n"))
          << r.status << " " << r.body;
    }
    // Fatal, because the steps below need the task id of the one accepted start; with none
    // accepted, task would still be 0.
    ASSERT_EQ(accepted, 1) << "round " << round;
    // Every refused start has answered: none of them put the cluster back.
    EXPECT_EQ(ClusterStatus("alpha"), "initing") << "round " << round;
    // Only the winner's task moves the cluster on, from initing to init_failed. The next round
    // then starts from init_failed, where the first one started from prepared.
    EXPECT_THAT(WaitDone(task), HasSubstr(R"("status":"failed")")) << Logs(task);
    EXPECT_EQ(ClusterStatus("alpha"), "init_failed") << "round " << round;
  }
}

TEST_F(ClustersLifecycleTest, ConcurrentRegistrationsOfOneNameLetExactlyOneIn) {
  ASSERT_NO_FATAL_FAILURE(
      StartDaemon({{"upload-installer-to-maintenance", "sleep 2; echo slow upload"}}));
  constexpr int kRacers = 8;
  std::vector<std::unique_ptr<testing::HttpClient>> clients;
  // Each racer has a session of its own, made before the threads start, so that only the
  // registrations race.
  for (int i = 0; i < kRacers; ++i) clients.push_back(cl_->NewSession());
  std::atomic<bool> go{false};
  std::vector<testing::HttpResponse> replies(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      replies[i] = Register("same", rig().password(), clients[i].get());
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int accepted = 0;
  for (const auto& r : replies) {
    if (r.status == 202) {
      ++accepted;
      continue;
    }
    // The losers must hear about the name and not about the busy runner, although the winner's
    // slow upload may be running by then. A different name sent during a task gets "another task
    // is running" instead.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"error\":\"cluster name already exists in project\"}\n");
  }
  EXPECT_EQ(accepted, 1);
  auto list = cl_->client().Get("/api/clusters");
  ASSERT_TRUE(list);
  auto v = json::DecodeFirst(list->body);
  ASSERT_TRUE(v && v->is_array());
  // Counts the rows as well as the replies: a loser that was refused but had already stored its
  // cluster would make this two.
  EXPECT_EQ(v->as_array().size(), 1u);
}

TEST_F(ClustersLifecycleTest, RestartAfterAKillFailsEveryInterruptedStatus) {
  ASSERT_NO_FATAL_FAILURE(
      StartDaemon({{"upload-installer-to-maintenance", "sleep 20; echo never finished"}}));
  testing::HttpResponse r = Register("alpha", rig().password());
  ASSERT_EQ(r.status, 202) << r.body;
  const int64_t task = TaskOf(r);
  // The upload script sleeps for twenty seconds, so the status read here and the kill below both
  // fall within the preparation.
  EXPECT_EQ(ClusterStatus("alpha"), "preparing");
  // A kill gives the daemon no chance to tidy up: the task stays running and the cluster stays
  // preparing in the database, which is the state that the restart has to deal with.
  ASSERT_NO_FATAL_FAILURE(cl_->Kill());

  // While it is down: more rows whose statuses name work that will never end.
  int64_t other_id = 0;
  int64_t gone_cluster_id = 0, harbor_id = 0;
  int64_t copy_kept = 0, copy_no_repo = 0, copy_no_cluster = 0;
  {
    auto s = OpenStore();
    ASSERT_TRUE(s);
    const int64_t pid = s->projects().DefaultProject()->id;
    // The order of this list matters: other_id is overwritten on each pass and ends as the id of
    // "ready", to which the nodes, the harbor repository and the copy tasks are attached. "
    // Installing" carries a space and a capital on purpose; it must be recognised as installing
    // all the same.
    for (const auto& [name, status] : std::vector<std::pair<std::string, std::string>>{
             {"initing", "initing"}, {"installing", " Installing"}, {"ready", "ready"}}) {
      store::Cluster c;
      c.project_id = pid;
      c.name = name;
      c.status = status;
      auto saved = s->clusters().SaveCluster(c);
      ASSERT_TRUE(saved) << saved.error().text();
      other_id = saved->id;
    }
    // Two nodes are caught in unfinished work, and the ready one is the control that the restart
    // must leave alone.
    for (const auto& [ip, status] : std::vector<std::pair<std::string, std::string>>{
             {"10.0.0.2", "checking"}, {"10.0.0.3", "initing"}, {"10.0.0.4", "ready"}}) {
      store::Node n;
      n.cluster_id = other_id;
      n.ip = ip;
      n.roles = std::vector<std::string>{"worker"};
      n.status = status;
      // Set on all three nodes, so that the checks after the restart can tell a node that lost it
      // from one that kept it.
      n.initialized_at = NowUTC();
      ASSERT_TRUE(s->clusters().UpsertNode(n));
    }
    store::ImageRepository repo;
    repo.project_id = pid;
    repo.cluster_id = other_id;
    repo.name = "harbor";
    repo.status = "installing";
    repo.deploy_host = "10.0.0.4";
    auto saved = s->imageRepositories().SaveImageRepository(repo);
    ASSERT_TRUE(saved) << saved.error().text();
    harbor_id = saved->id;
    // Copy tasks: one whose target stays, one whose target repository is
    // gone, one whose repository's cluster is gone.
    store::Cluster gone;
    gone.project_id = pid;
    gone.name = "gone";
    auto gone_saved = s->clusters().SaveCluster(gone);
    ASSERT_TRUE(gone_saved) << gone_saved.error().text();
    // Copied from repo, so it is "installing" too; only its name and its cluster differ.
    store::ImageRepository orphan = repo;
    orphan.name = "orphan";
    orphan.cluster_id = gone_saved->id;
    auto orphan_saved = s->imageRepositories().SaveImageRepository(orphan);
    ASSERT_TRUE(orphan_saved) << orphan_saved.error().text();
    // Deleting through the store takes the cluster and leaves the repository row behind, which
    // gives a target that exists but whose cluster does not.
    ASSERT_TRUE(s->clusters().DeleteCluster(gone_saved->id));
    gone_cluster_id = gone_saved->id;
    // Only two repositories are stored, so harbor_id + 100 names none: with harbor at 1 the task
    // points to 101. The pointers let the loop below put each new task id into its own variable.
    const std::vector<std::pair<int64_t, int64_t*>> copies{{harbor_id, &copy_kept},
                                                           {harbor_id + 100, &copy_no_repo},
                                                           {orphan_saved->id, &copy_no_cluster}};
    for (const auto& [target, id] : copies) {
      // The target's id is written into the text stored with the task, as encoded metadata ahead
      // of the command. After the restart this is what ties the task to its repository.
      const std::string meta = images::encodeImageCopyTaskMeta(
          {target, "/tmp/sk-tarsen/1", "r.example/a:1", "h/library/a:1"});
      auto t = s->tasks().CreateTaskWithProjectAndCluster(pid, other_id, "copy-image",
                                                          meta + "\nssh ...", "admin");
      ASSERT_TRUE(t) << t.error().text();
      *id = t->id;
    }
    // More tasks after the interrupted one than a page of the task list.
    for (int i = 0; i < 250; ++i) {
      auto newer = s->tasks().CreateTaskWithProjectAndCluster(pid, std::nullopt, "copy-image",
                                                              "newer", "admin");
      ASSERT_TRUE(newer) << newer.error().text();
      // Finished at once, so these rows are not interrupted work themselves; they only push the
      // older running tasks far down the list.
      ASSERT_TRUE(s->tasks().FinishTask(newer->id, "failed", 1));
    }
    // Closed before the restart, so that the daemon is again the only one to have the database
    // open.
    ASSERT_TRUE(s->Close());
  }

  ASSERT_NO_FATAL_FAILURE(cl_->Restart());
  const std::string interrupted = WaitDone(task);
  EXPECT_THAT(interrupted, HasSubstr(R"("status":"failed")"));
  EXPECT_THAT(
      interrupted,
      HasSubstr(R"("error_message":"task failed: the daemon restarted while it was running")"));
  // Gives an empty text when there is no reply, so the HasSubstr checks below fail with a message
  // instead of reading a missing response.
  auto task_view = [&](int64_t id) {
    auto r = cl_->client().Get("/api/tasks/" + std::to_string(id));
    return r ? r->body : "";
  };
  // A copy task runs on past a restart unless its target is gone.
  EXPECT_THAT(task_view(copy_kept), HasSubstr(R"("status":"running")"));
  EXPECT_THAT(task_view(copy_no_repo), HasSubstr(R"("status":"failed")"));
  // The message names the id that the task was pointed to, the one that no stored repository has.
  EXPECT_THAT(task_view(copy_no_repo),
              HasSubstr(R"("error_message":"Image copy task failed: target image repository )" +
                        std::to_string(harbor_id + 100) + " no longer exists\""));
  EXPECT_THAT(task_view(copy_no_cluster), HasSubstr(R"("status":"failed")"));
  EXPECT_THAT(task_view(copy_no_cluster),
              HasSubstr(R"("error_message":"Image copy task failed: cluster )" +
                        std::to_string(gone_cluster_id) +
                        " of target image repository orphan no longer exists\""));
  json::value alpha = Cluster("alpha");
  ASSERT_FALSE(alpha.is_null());
  // The kill left this cluster at preparing with its task unfinished, so the restart has to settle
  // three things together: the task, the cluster and its node.
  EXPECT_EQ(alpha.at("status").as_string(), "prepare_failed");
  EXPECT_EQ(alpha.at("nodes").at(0).at("status").as_string(), "error");
  EXPECT_EQ(ClusterStatus("initing"), "init_failed");
  EXPECT_EQ(ClusterStatus("installing"), "install_failed");
  json::value ready = Cluster("ready");
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready.at("status").as_string(), "ready");
  // Maps each node's address to its status and to whether the reply still carries initialized_at.
  std::map<std::string, std::pair<std::string, bool>> nodes;
  for (const auto& n : ready.at("nodes").as_array()) {
    nodes[std::string(n.at("ip").as_string())] = {std::string(n.at("status").as_string()),
                                                  n.as_object().contains("initialized_at")};
  }
  EXPECT_EQ(nodes["10.0.0.2"].first, "check_failed");
  // An interrupted init also loses its initialized_at, so the node no longer counts as
  // initialized; the ready node below keeps both its status and the time.
  EXPECT_EQ(nodes["10.0.0.3"], std::make_pair(std::string("init_failed"), false));
  EXPECT_EQ(nodes["10.0.0.4"], std::make_pair(std::string("ready"), true));

  // Each failed status has its way out.
  auto advanced = cl_->client().Post("/api/clusters/alpha/advance-status", "");
  ASSERT_TRUE(advanced);
  EXPECT_EQ(advanced->status, 200) << advanced->body;
  EXPECT_EQ(ClusterStatus("alpha"), "prepared");

  // The cluster goes while the daemon runs: the removal ends the copy task
  // first, with the reason that its job could not be asked (this cluster
  // names no maintenance node); later refreshes answer as before and the
  // task ends once.
  auto removed = cl_->client().Do({"DELETE",
                                   "/api/clusters/ready",
                                   R"({"confirmation":"force remove ready","force":true})",
                                   {{"Content-Type", "application/json"}}});
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200) << removed->body;
  // The second round shows that the first refresh changed nothing: the same answer comes back, and
  // the log check below would find a second ending.
  for (int refresh = 1; refresh <= 2; ++refresh) {
    auto r =
        cl_->client().Post("/api/image-copy-tasks/" + std::to_string(copy_kept) + "/refresh", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << refresh;
    EXPECT_EQ(r->body, "{\"error\":\"not found\"}\n") << refresh;
  }
  const std::string kept = task_view(copy_kept);
  EXPECT_THAT(kept, HasSubstr(R"("status":"failed")"));
  // The adjacent literals join into one string, so the whole message has to match, from the name
  // of the removed cluster to the reason at its end.
  EXPECT_THAT(kept, HasSubstr(R"("error_message":"Image copy task failed: cluster ready was )"
                              R"(removed; the copy job could not be reached, so its outcome is )"
                              R"(unknown (the image may still reach the target repository): )"
                              R"(maintenance node is not configured")"));
  const std::string kept_logs = cl_->LogsReply(copy_kept);
  // Needed before the next comparison: if the text were missing, find and rfind would both return
  // npos and count as equal.
  EXPECT_NE(kept_logs.find("Image copy task failed"), std::string::npos) << kept_logs;
  // First and last occurrence being the same place means that the ending was logged exactly once.
  EXPECT_EQ(kept_logs.find("Image copy task failed"), kept_logs.rfind("Image copy task failed"))
      << kept_logs;

  ASSERT_TRUE(cl_->daemon().Stop(SIGTERM, 20s));
  auto s = OpenStore();
  ASSERT_TRUE(s);
  auto repos = s->imageRepositories().ListImageRepositories(s->projects().DefaultProject()->id);
  ASSERT_TRUE(repos);
  ASSERT_EQ(repos->size(), 2u);  // harbor, and the orphan of the removed cluster
  // Both rows were stored as "installing", so the restart has changed each of them, the orphan
  // without a cluster included. Harbor is still listed although its cluster was removed by force
  // above.
  for (const store::ImageRepository& repo : *repos) {
    EXPECT_EQ(repo.status, "install_failed") << repo.name;
  }
}

}  // namespace
}  // namespace tarsen
