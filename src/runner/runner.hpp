// The task runner: executes a task, an ordered list of steps, each one local
// process, one task at a time on a thread of its own. It stops at the first
// failing step, stores every output line (the task's secrets masked) as a
// numbered task log line and hands each stored line to the live subscribers of
// that task, collects the captured standard output of the steps that ask for
// it, finishes the task row, and finally calls the completion callback, still
// counting as busy until the callback has returned.
//
// Lines reach the store through a writer thread per task that commits in
// groups: each commit takes every line that arrived while the previous one
// ran, so a quiet step still has each line stored (and published) at once.
// Lines are published only once stored, in their order. A store that cannot
// take lines for now (locked by another connection, a full disk) is retried;
// meanwhile the lines wait in a bounded backlog, and a full backlog stops the
// reading of the step's output, so the step waits on its pipe. Lines that are
// lost all the same (refused by the store, or left over when the task is
// stopped) are counted in one stored "system" line, and the task fails.
//
// Each step's process gets a TMPDIR of its own (ProcessTempDir, temp_dir.hpp),
// removed when the step has ended, however it ended.
//
// An optional whole-task deadline bounds only the processes: a step that runs
// into it is killed with everything it started, and the task ends "failed"
// with exit code -1; the log lines are written regardless of it.
//
// Threads: every method is safe from any thread. The runner's lock guards the
// busy flag, the running task's secrets and the subscriber table; it is never
// held while the store or a callback is called. Destroying the runner kills
// the running task's processes and waits for its thread (callback included).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/duration.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"
#include "runner/log_batch.hpp"
#include "runner/log_queue.hpp"
#include "runner/step.hpp"
#include "store/store.hpp"
#include "store/tasks.hpp"

namespace tarsen::runner {

// The refusal of a start while another task is accepted and not yet ended.
inline const Error ErrBusy{"another task is running", ErrorKind::busy};

inline constexpr int64_t kDefaultCaptureLimit = 1 << 20;  // for a limit of 0 or less
inline constexpr int64_t kStderrCaptureLimit = 65536;
inline constexpr std::string_view kMask = "******";

// Log streams written by the runner.
inline constexpr std::string_view kStreamSystem = "system";
inline constexpr std::string_view kStreamStdout = "stdout";
inline constexpr std::string_view kStreamStderr = "stderr";
inline constexpr std::string_view kStreamError = "error";

// A store write of the runner or of a completion that fails for now (a full
// disk, a lock held elsewhere) is retried with a delay that doubles from the
// first to the last value; the runner stays busy meanwhile, so no second task
// shows "running" beside it and the one-task slot frees only once the row is
// final.
inline constexpr std::chrono::milliseconds kStoreRetryFirst{100};
inline constexpr std::chrono::milliseconds kStoreRetryMax{5000};

// Backlog of a task's log lines waiting for the store, the group being written
// included; a step that prints faster than the store takes lines, or while
// the store takes none, waits for room, which in turn holds back the process.
inline constexpr size_t kMaxPendingLines = 16384;
inline constexpr size_t kMaxPendingBytes = size_t{16} << 20;
// A group (one commit, one published batch) takes at most half of the
// backlog, so that the step's output still has the other half to go on into
// while the group is written. A group of the whole backlog would leave no
// room until its commit, and the step and the store would take turns instead
// of working side by side.
inline constexpr size_t kMaxGroupLines = kMaxPendingLines / 2;
inline constexpr size_t kMaxGroupBytes = kMaxPendingBytes / 2;

// The outcome of a task whose steps have ended while the store has not yet
// taken its finishing row.
struct HeldFinish {
  std::string status;  // "success" or "failed"
  int exit_code = 0;
  Time finished_at{};
};

// Captured standard output of the steps that ran, by capture key.
using Results = std::map<std::string, std::string>;

// Completion callbacks, called on the task thread after the task row is final,
// or after the runner, being destroyed, gave up on it. `ok` is false for a
// task that ended "failed", and for one whose finishing row the store never
// took (the next start-up fails that row). Their store work goes through
// Runner::Persist.
using DoneFunc = std::function<void(int64_t task_id, bool ok)>;
using DoneWithResultsFunc = std::function<void(int64_t task_id, bool ok, const Results& results)>;

class Runner;

// A live subscription to one task's lines (LogQueue) or to their batches
// (BatchQueue, log_batch.hpp). Cancel (or destruction) removes the queue from
// the runner and closes it; it may be called more than once.
template <class Queue>
class SubscriptionTo {
 public:
  SubscriptionTo() = default;
  SubscriptionTo(SubscriptionTo&& o) noexcept
      : runner_(std::exchange(o.runner_, nullptr)),
        task_id_(o.task_id_),
        queue_(std::move(o.queue_)) {}
  SubscriptionTo& operator=(SubscriptionTo&& o) noexcept {
    if (this != &o) {
      Cancel();
      runner_ = std::exchange(o.runner_, nullptr);
      task_id_ = o.task_id_;
      queue_ = std::move(o.queue_);
    }
    return *this;
  }
  ~SubscriptionTo() { Cancel(); }

  Queue& queue() { return *queue_; }
  void Cancel();

 private:
  friend class Runner;
  SubscriptionTo(Runner* runner, int64_t task_id, std::shared_ptr<Queue> queue)
      : runner_(runner), task_id_(task_id), queue_(std::move(queue)) {}

  Runner* runner_ = nullptr;
  int64_t task_id_ = 0;
  std::shared_ptr<Queue> queue_;
};

using Subscription = SubscriptionTo<LogQueue>;
using BatchSubscription = SubscriptionTo<BatchQueue>;

// The recent batches the runner keeps for followers that fell behind: the
// last published batches of the task that published last, up to this many
// bytes of lines (the newest batch is kept whatever its size; the encodings
// followers make add about as much again).
inline constexpr size_t kLogTailBytes = 4 << 20;

class Runner {
 public:
  // `timeout` is the whole-task deadline; 0 or less means none. The store
  // must outlive the runner.
  Runner(store::Store& store, Duration timeout);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Accepts a task and starts it in the background; returns the task row as
  // inserted (status "running"). Errors: "task has no steps" (nothing
  // stored), ErrBusy, or the store's error for the insert (runner idle again).
  // The project id 0 means the default project.
  Result<store::Task> StartForProjectCluster(std::string_view type, int64_t project_id,
                                             std::optional<int64_t> cluster_id,
                                             std::string_view started_by, std::vector<Step> steps,
                                             DoneFunc done = {});
  Result<store::Task> StartForProjectClusterWithResults(std::string_view type, int64_t project_id,
                                                        std::optional<int64_t> cluster_id,
                                                        std::string_view started_by,
                                                        std::vector<Step> steps,
                                                        DoneWithResultsFunc done = {});

  // Every line stored for the task from now on is offered to the returned
  // queue (kSubscriberQueueSlots slots; a full queue misses lines). A task
  // that has ended or never runs simply gives nothing.
  Subscription Subscribe(int64_t task_id);
  // The same with each stored batch of lines shared, not copied: every batch
  // stored for the task from now on is offered to the returned queue
  // (kSubscriberBatchSlots batches; a full queue misses the batch).
  BatchSubscription SubscribeBatches(int64_t task_id);
  // The kept batches holding the task's lines after `seq`, oldest first
  // (none when nothing later was published); nullopt when the tail does not
  // reach back to the line after `seq`, so the caller must read the store.
  std::optional<std::vector<SharedBatch>> TailAfter(int64_t task_id, int64_t seq) const;

  bool IsBusy() const;

  // Whether the runner runs the task: from its acceptance through its
  // finishing row and its callback. While a start is being accepted (its id
  // not yet known) every id counts.
  bool Runs(int64_t task_id) const;
  // The held outcome of the task while its finishing row waits for the
  // store. Not a stored status: views show the row, never this.
  std::optional<HeldFinish> HeldFinishOf(int64_t task_id) const;

  // For completion callbacks, on the task thread: runs `op` (a store write,
  // or a read a write depends on) until it succeeds or fails for good,
  // retrying while the store is unavailable, and once more after the runner
  // is being destroyed. A failure that remains, other than not_found (the
  // record is gone: the caller decides), is stored as a "system" line of the
  // task, "failed to update " + what + ": " + the error (and written to the
  // process log when the store takes that line neither), then returned.
  template <class F>
  auto Persist(int64_t task_id, std::string_view what, F&& op) -> decltype(op());

  // Closes every subscriber queue, and those of later subscriptions at once,
  // so that open event streams end (for shutdown). Tasks keep running.
  void CloseSubscriptions();

  // Blocks until no task is running (the callback included).
  void WaitIdle();

 private:
  friend class SubscriptionTo<LogQueue>;
  friend class SubscriptionTo<BatchQueue>;

  void Unsubscribe(int64_t task_id, const std::shared_ptr<LogQueue>& queue);
  void Unsubscribe(int64_t task_id, const std::shared_ptr<BatchQueue>& queue);
  void Publish(int64_t task_id, std::vector<store::TaskLog> lines);
  std::vector<std::string> MaskingList() const;
  void Run(int64_t task_id, std::vector<Step> steps, DoneWithResultsFunc done);
  // The outcome of writing the finishing row.
  struct Finished {
    bool stored = false;
    std::optional<Error> first_error;  // for the log, when a try failed
  };
  // Writes the finishing row, retrying with backoff until the store takes it
  // or, once the runner is being destroyed, one last try has failed too.
  Finished Finish(int64_t task_id, std::string_view status, int code);
  // Waits the given retry delay, or until the runner is being destroyed (the
  // caller then tries one last time).
  void PauseBeforeRetry(std::chrono::milliseconds delay);
  // Records a completion write that stayed failed (see Persist).
  void ReportUnsaved(int64_t task_id, std::string_view what, const Error& error);

  store::Store& store_;
  const Duration timeout_;
  std::stop_source stop_;  // requested by the destructor: ends the running task's processes

  // Guards the fields from busy_ to batch_subs_. Taken alone and never
  // across a store call, a step, the task thread's start or join, or a
  // subscriber queue's Offer or Close.
  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  bool busy_ = false;
  int64_t running_id_ = 0;  // the task accepted and not yet ended; 0 while being accepted
  std::optional<std::pair<int64_t, HeldFinish>> held_;
  bool subscriptions_closed_ = false;
  std::vector<std::string> masking_list_;  // the running task's values to mask (collectSecrets)
  std::unordered_map<int64_t, std::vector<std::shared_ptr<LogQueue>>> subs_;
  std::unordered_map<int64_t, std::vector<std::shared_ptr<BatchQueue>>> batch_subs_;

  // Guards the tail of recent batches (the three fields below); its own
  // lock, never held with mu_.
  mutable std::mutex tail_mu_;
  int64_t tail_task_ = 0;
  std::deque<SharedBatch> tail_;
  size_t tail_bytes_ = 0;

  std::thread thread_;  // the last task thread; touched only by the one who set busy_
};

// The line FailInterruptedTasks gives each task it finishes.
inline constexpr std::string_view kInterruptedTaskLine =
    "task failed: the daemon restarted while it was running";

// Finishes every task that a previous run of the daemon left "running" (the
// runner never resumes one), however many tasks came after it, as "failed"
// with exit code -1, after an "error" line saying so (kInterruptedTaskLine),
// which the task view then gives as the task's error. Tasks of type
// "copy-image" are left alone: their job runs on the maintenance node and is
// settled by its refresh. Call at start-up, before the runner accepts a task.
// Returns how many tasks were finished.
Result<int> FailInterruptedTasks(store::Store& store);

// ---- helpers of the runner, exposed for the handlers and for tests ----

// The masking list of a task: each step's secrets, then the value after an
// argument "--password" or "--db-influx-token", then the values of env
// entries whose upper-cased name contains "TOKEN" or "PASS"; no repeats, no
// empty values, in that order per step. After them, each non-empty line of
// every secret that spans lines (without a carriage return that ends it).
std::vector<std::string> collectSecrets(const std::vector<Step>& steps);

// Replaces every occurrence of each non-empty secret, in list order, with
// kMask; a short one only where it stands as a whole token (MaskSecret).
std::string sanitize(std::string_view line, const std::vector<std::string>& secrets);

// "[i/n name] redacted" for every step, joined with " && ".
std::string redactedPipeline(const std::vector<Step>& steps);

// The last `limit` (0 or less: 3) non-empty trimmed lines, in text order,
// joined with " | "; longer than 1000 bytes: the first 1000 and "...".
std::string lastNonEmptyLines(std::string_view text, int limit);

template <class F>
auto Runner::Persist(int64_t task_id, std::string_view what, F&& op) -> decltype(op()) {
  auto delay = kStoreRetryFirst;
  for (;;) {
    const bool last = stop_.stop_requested();
    auto result = op();
    if (result || !result.error().is(ErrorKind::unavailable) || last) {
      if (!result && !result.error().is(ErrorKind::not_found)) {
        ReportUnsaved(task_id, what, result.error());
      }
      return result;
    }
    PauseBeforeRetry(delay);
    delay = std::min(delay * 2, kStoreRetryMax);
  }
}

template <class Queue>
void SubscriptionTo<Queue>::Cancel() {
  if (runner_ && queue_) runner_->Unsubscribe(task_id_, queue_);
  runner_ = nullptr;
}

}  // namespace tarsen::runner
