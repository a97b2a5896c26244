// The daemon's entry: no arguments; configuration comes from the file named by
// TARSEN_CLUSTERD_CONFIG and the TARSEN_CLUSTERD_* environment.
#include <pthread.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/clusters.hpp"
#include "api/console_files.hpp"
#include "api/server.hpp"
#include "api/single_cluster.hpp"
#include "cluster/node_check.hpp"
#include "config/config.hpp"
#include "fellwick/client.hpp"
#include "images/image_copy_plan.hpp"
#include "platform/error.hpp"
#include "platform/http_server.hpp"
#include "platform/log.hpp"
#include "platform/memory_trim.hpp"
#include "runner/runner.hpp"
#include "runner/temp_dir.hpp"
#include "store/clusters.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"
#include "system_script_seed_table.hpp"

namespace tarsen {
namespace {

// Interrupt and terminate are taken on a thread of their own through sigwait:
// the first sets the stop condition; later ones during shutdown are absorbed.
// Releasing the registration drains what is pending, then restores the default.
class SignalRegistration {
 public:
  SignalRegistration() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::thread([this] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        std::lock_guard lock(mu_);
        if (released_) return;
        stopped_ = true;
        cv_.notify_all();
      }
    });
  }

  ~SignalRegistration() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    // Wake the waiter with a signal of its own set, aimed at it alone.
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
    const timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

  // Waits until a signal came or `done` turns true (checked under the lock).
  template <class Pred>
  void Wait(Pred done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || done(); });
  }
  void Notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::thread waiter_;
  // Guards stopped_ and released_; taken alone.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool released_ = false;
};

constexpr auto kShutdownGrace = std::chrono::seconds(10);

// The removals among the tasks a previous run left running: a cluster
// removal names its cluster, a destroy the project of the configured cluster.
Result<store::InterruptedRemovals> interruptedRemovals(store::Store& db,
                                                       const std::string& configured_name) {
  TRY_ASSIGN(std::vector<store::Task> running, db.tasks().ListRunningTasks());
  store::InterruptedRemovals out;
  out.destroyed_name = configured_name;
  for (const store::Task& t : running) {
    if (t.type == api::kTaskRemoveCluster && t.cluster_id) out.cluster_ids.push_back(*t.cluster_id);
    if (t.type == api::kTaskDestroyCluster) out.destroy_project_ids.push_back(t.project_id);
  }
  return out;
}

// The serving result, handed over once; the serving thread never blocks on it.
struct ServeSlot {
  std::mutex mu;  // guards result; taken alone
  std::optional<Status> result;
};

Status run() {
  SignalRegistration signals;

  const std::string config_path =
      config::getenv("TARSEN_CLUSTERD_CONFIG", config::kDefaultConfigPath);
  config::LoadResult loaded = config::Load(config_path);
  if (!loaded.status) return Err(wrap("load config", loaded.status.error()));
  const config::Config cfg = std::move(loaded.config);

  auto opened = store::OpenDatabase(cfg.database, {.system_scripts = systemScriptSeeds()});
  if (!opened) return Err(wrap("open database", opened.error()));
  // The parts below are declared in the order they depend on each other, so
  // that every way out ends them in reverse: the HTTP server first (its
  // connections ended and their threads joined), then the API, the task
  // runner, the temporary directory and last the store.
  const std::unique_ptr<store::Store> database = std::move(*opened);
  store::Store& db = *database;
  // From here on the store is closed on every way out.
  struct CloseStore {
    store::Store& db;
    // On the way out the run's own result is the one reported.
    ~CloseStore() { (void)db.Close(); }
  } close_store{db};

  // Clusters, nodes and image repositories whose status names work of a task
  // that was running when the daemon last stopped: they would otherwise wait
  // for a completion that never comes, and their failed statuses each have a
  // way out. A node whose check was cut off gets the report of a failed check
  // task in place of its last one, which may have passed. A removal leaves
  // the status it found, so the task itself tells which clusters it had begun
  // to take apart; these are read, and their clusters failed, before the
  // tasks are, so that a stop in between loses neither.
  Result<store::InterruptedRemovals> removals = interruptedRemovals(db, cfg.cluster_name);
  if (!removals) return Err(wrap("fail interrupted work", removals.error()));
  const cluster::nodeCheckRequirements check_requirements = cluster::loadNodeCheckRequirements(db);
  Result<store::InterruptedWork> interrupted_work = db.clusters().FailInterruptedWork(
      [&check_requirements](std::string_view ip, Time now) {
        const cluster::nodeCheckOutcome out = cluster::nodeCheckFailure(
            ip, cluster::kNodeCheckTaskFailedMessage, check_requirements, now);
        return store::FailedNodeCheck{cluster::nodeCheckReportJSON(out.report),
                                      cluster::nodeStoragePlanJSON(out.plan)};
      },
      *removals);
  if (!interrupted_work) return Err(wrap("fail interrupted work", interrupted_work.error()));
  // A task that was running when the daemon last stopped has no process any
  // more; it ends as failed instead of showing "running" for ever.
  // (The task's own log says why.)
  Result<int> interrupted = runner::FailInterruptedTasks(db);
  if (!interrupted) return Err(wrap("fail interrupted tasks", interrupted.error()));
  // Copy tasks run on past a restart, but not those whose target is gone:
  // nothing could reach their job any more.
  Result<int> orphaned = images::FailOrphanedImageCopyTasks(db);
  if (!orphaned) return Err(wrap("fail orphaned image copy tasks", orphaned.error()));

  // Steps and terminals keep their temporary files (askpass scripts and
  // their secrets) in a private directory, emptied here of what interrupted
  // ones left behind. Set before any step or connection thread exists.
  // Emptied again on every way out, once every step and terminal has ended.
  struct ClearStepTemp {
    std::string dir;
    ~ClearStepTemp() {
      if (dir.empty()) return;
      if (Status st = runner::ClearStepTempDir(dir); !st) LogLine(st.error().message);
    }
  } clear_step_temp;
  if (!cfg.data_dir.empty()) {
    auto tmp = runner::PrepareStepTempDir(cfg.data_dir);
    if (!tmp) return Err(wrap("prepare step temporary directory", tmp.error()));
    ::setenv("TMPDIR", tmp->c_str(), 1);
    clear_step_temp.dir = *tmp;
  }

  fellwick::Client installer;
  installer.dir = cfg.fellwick_dir;
  installer.cluster_name = cfg.cluster_name;
  installer.installer_dir = std::string(fellwick::kDefaultInstallerDir);
  installer.resource_url = cfg.resource_url;
  installer.installer_url = cfg.installer_url;
  installer.resources_url = cfg.resources_url;

  auto task_runner = std::make_unique<runner::Runner>(db, cfg.command_timeout);
  api::Server api(db, task_runner.get(), std::move(installer), cfg, &api::EmbeddedWebFS());
  // Task completions use the server's parts (its installer settings and
  // secret box): on every way out, the runner ends its task before they go.
  struct StopRunnerFirst {
    std::unique_ptr<runner::Runner>& runner;
    ~StopRunnerFirst() { runner.reset(); }
  } stop_runner_first{task_runner};
  if (Status st = api.BootstrapAdmin(); !st) return Err(wrap("bootstrap admin", st.error()));

  http::ServerOptions options;
  options.addr = cfg.addr;
  options.handler = api.Handler();
  options.read_header_timeout = http::kReadHeaderTimeout;
  http::Server server(std::move(options));

  // Port 0 lets the system pick a free port; the listening line then names
  // the one it gave, so whoever started the daemon can reach it. A failed
  // listen here is reported by Serve, which tries again.
  std::string shown_addr = cfg.addr;
  if (cfg.addr.ends_with(":0") && server.Listen()) {
    shown_addr = cfg.addr.substr(0, cfg.addr.size() - 1) + std::to_string(server.Port());
  }

  auto slot = std::make_shared<ServeSlot>();
  std::thread serving([&server, slot, &signals, addr = shown_addr] {
    LogLine("tarsen-clusterd listening on " + addr);
    Status st = server.Serve();
    {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(st);
    }
    signals.Notify();
  });
  struct JoinServing {
    std::thread& t;
    ~JoinServing() {
      if (t.joinable()) t.join();
    }
  } join_serving{serving};

  // What the connection threads of a burst freed goes back to the system
  // once the burst is over.
  MemoryTrimmer trimmer;

  auto has_result = [&] {
    std::lock_guard lock(slot->mu);
    return slot->result.has_value();
  };
  signals.Wait(has_result);

  if (has_result()) {
    std::lock_guard lock(slot->mu);
    Status& st = *slot->result;
    if (!st && !st.error().is(ErrorKind::closed)) return Err(wrap("serve", st.error()));
    return Ok();
  }

  // Open task log streams would otherwise hold the shutdown for its whole
  // grace period: they end now, and browsers reconnect to the next process.
  task_runner->CloseSubscriptions();
  Status down = server.Shutdown(std::chrono::steady_clock::now() + kShutdownGrace);
  if (!down) return Err(wrap("shutdown server", down.error()));
  // Every request has ended: the task runner can stop its task and go.
  serving.join();
  task_runner.reset();
  LogLine("tarsen-clusterd stopped");
  // An open browser terminal was not waited for: it ends as the server goes,
  // after the stop is logged.
  return Ok();
}

}  // namespace
}  // namespace tarsen

int main() {
  tarsen::FixAllocatorLimits();
  // A client that goes away mid-reply costs only its own connection.
  std::signal(SIGPIPE, SIG_IGN);
  tarsen::Status st = tarsen::run();
  if (!st) {
    tarsen::LogLine(st.error().text());
    return 1;
  }
  return 0;
}
