#include "runner/runner.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/strings.hpp"
#include "runner/temp_dir.hpp"
#include "store/projects.hpp"
#include "store/task_status_words.hpp"
#include "store/tasks.hpp"

namespace tarsen::runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimedOut = "task timed out or was canceled: ";
// The runner's stop is requested only when the daemon stops (the runner is
// destroyed): that, not a bare "context canceled", is what ended the step.
constexpr std::string_view kDaemonStopped = "the daemon stopped while the task was running";

void AppendCapture(std::string& capture, std::string_view line, size_t limit) {
  if (capture.size() >= limit) return;
  if (!capture.empty()) capture.push_back('\n');
  capture.append(line.substr(0, limit - capture.size()));
}

// Stores the lines of one task in group commits on a thread of its own and
// publishes each line once stored, in order. A group the store cannot take
// for now is retried after a pause until the runner is being destroyed; a
// line the store refuses for good is lost alone. Lost lines are counted.
class LogWriter {
 public:
  using MaskingListFn = std::function<std::vector<std::string>()>;
  using PublishFn = std::function<void(std::vector<store::TaskLog>)>;
  // Waits a retry delay, or less once the runner is being destroyed.
  using PauseFn = std::function<void(std::chrono::milliseconds)>;

  // What was lost, and the store's last refusal.
  struct Loss {
    uint64_t lines = 0;
    std::optional<Error> error;
  };

  LogWriter(store::Store& store, int64_t task_id, MaskingListFn masking_list, PublishFn publish,
            PauseFn pause, std::stop_token stop)
      : store_(store),
        task_id_(task_id),
        masking_list_(std::move(masking_list)),
        publish_(std::move(publish)),
        pause_(std::move(pause)),
        stop_(std::move(stop)),
        thread_([this] { Loop(); }) {}

  ~LogWriter() { Close(); }

  // A line of the step's output. Waits for room until `give_up` (the task's
  // deadline, after which the process must be killed rather than kept
  // waiting) or the runner's stop; a backlog still full then loses the line,
  // and every output line after it: the log keeps the output up to a point,
  // and the loss line after it says how much followed. Were later lines
  // taken again once the store made room, the log would show a hole with
  // nothing at its place to say so.
  void AddOutput(std::string_view stream, std::string_view line,
                 std::optional<Clock::time_point> give_up) {
    std::unique_lock lock(mu_);
    if (losing_output_) {
      ++loss_.lines;
      return;
    }
    auto room = [&] {
      return backlog_lines_ < kMaxPendingLines && backlog_bytes_ < kMaxPendingBytes;
    };
    if (!room()) {
      if (give_up) {
        room_cv_.wait_until(lock, stop_, *give_up, room);
      } else {
        room_cv_.wait(lock, stop_, room);
      }
    }
    if (!room()) {
      losing_output_ = true;
      ++loss_.lines;
      return;
    }
    PushLocked(stream, line);
    lock.unlock();
    work_cv_.notify_one();
  }

  // A line of the runner's own (a few per step): never waits for room.
  void AddOwn(std::string_view stream, std::string_view line) {
    {
      std::lock_guard lock(mu_);
      PushLocked(stream, line);
    }
    work_cv_.notify_one();
  }

  // Waits until every line added so far is stored (and published) or lost.
  void Flush() {
    std::unique_lock lock(mu_);
    const uint64_t target = added_;
    done_cv_.wait(lock, [&] { return written_ >= target; });
  }

  Loss lost() {
    std::lock_guard lock(mu_);
    return loss_;
  }

  void Close() {
    if (!thread_.joinable()) return;
    Flush();
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_cv_.notify_one();
    thread_.join();
  }

 private:
  void PushLocked(std::string_view stream, std::string_view line) {
    pending_.push_back(store::TaskLogLine{std::string(stream), std::string(line)});
    ++backlog_lines_;
    backlog_bytes_ += line.size();
    ++added_;
  }

  // The oldest pending lines, at most a group's worth (one line at least).
  void TakeGroupLocked(std::vector<store::TaskLogLine>& batch) {
    size_t n = 0, bytes = 0;
    while (n < pending_.size() && n < kMaxGroupLines &&
           (n == 0 || bytes + pending_[n].line.size() <= kMaxGroupBytes)) {
      bytes += pending_[n].line.size();
      ++n;
    }
    if (n == pending_.size()) {
      batch.swap(pending_);
      return;
    }
    const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(n);
    batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(end));
    pending_.erase(pending_.begin(), end);
  }

  void Loop() {
    std::vector<store::TaskLogLine> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return closing_ || !pending_.empty(); });
        if (pending_.empty()) return;
        TakeGroupLocked(batch);
      }
      const size_t n = batch.size();
      size_t bytes = 0;
      for (const auto& l : batch) bytes += l.line.size();
      Write(batch);
      batch.clear();
      {
        std::lock_guard lock(mu_);
        written_ += n;
        backlog_lines_ -= n;
        backlog_bytes_ -= bytes;
      }
      room_cv_.notify_all();
      done_cv_.notify_all();
    }
  }

  // Stores or loses every line of the group, in order.
  void Write(std::vector<store::TaskLogLine>& batch) {
    const std::vector<std::string> secrets = masking_list_();
    if (!secrets.empty()) {
      for (auto& l : batch) l.line = sanitize(l.line, secrets);
    }
    auto delay = kStoreRetryFirst;
    while (!batch.empty()) {
      const bool last = stop_.stop_requested();
      auto stored = store_.tasks().AddTaskLogs(task_id_, batch);
      if (stored) {
        publish_(std::move(*stored));
        return;
      }
      Refused(stored.error(), 0);
      if (!stored.error().is(ErrorKind::unavailable) && StoreEach(batch)) return;
      if (last) {
        Refused(std::nullopt, batch.size());
        return;
      }
      pause_(delay);
      delay = std::min(delay * 2, kStoreRetryMax);
    }
  }

  // The group holds a line the store refuses for good: stores line by line,
  // losing only the refused ones, up to a line the store cannot take for
  // now, which stays first in `batch`. True when no line is left.
  bool StoreEach(std::vector<store::TaskLogLine>& batch) {
    std::vector<store::TaskLog> stored;
    size_t done = 0;
    for (; done < batch.size(); ++done) {
      const auto& l = batch[done];
      auto one = store_.tasks().AddTaskLog(task_id_, l.stream, l.line);
      if (one) {
        stored.push_back(std::move(*one));
        continue;
      }
      if (one.error().is(ErrorKind::unavailable)) break;
      Refused(one.error(), 1);
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
    if (!stored.empty()) publish_(std::move(stored));
    return batch.empty();
  }

  void Refused(std::optional<Error> error, size_t lost) {
    std::lock_guard lock(mu_);
    if (error) loss_.error = std::move(error);
    loss_.lines += lost;
  }

  store::Store& store_;
  const int64_t task_id_;
  const MaskingListFn masking_list_;
  const PublishFn publish_;
  const PauseFn pause_;
  const std::stop_token stop_;

  // Guards the fields from pending_ to closing_; taken alone, and never
  // across a store write or a publish (the writer thread takes a group out
  // and writes it unlocked).
  std::mutex mu_;
  std::condition_variable work_cv_;      // lines pending, or closing
  std::condition_variable_any room_cv_;  // the backlog shrank
  std::condition_variable done_cv_;      // written_ moved
  std::vector<store::TaskLogLine> pending_;
  size_t backlog_lines_ = 0;  // pending_ and the group being written
  size_t backlog_bytes_ = 0;
  uint64_t added_ = 0;
  uint64_t written_ = 0;  // stored or lost
  Loss loss_;
  bool losing_output_ = false;  // an output line was lost for want of room
  bool closing_ = false;
  std::thread thread_;  // last: starts after the members above exist
};

struct StepRun {
  int code = 0;
  std::optional<Error> error;  // none: the step succeeded
  std::string out;             // captured standard output (capturing steps only)
  std::string err;             // captured standard error
};

StepRun RunStep(LogWriter& writer, const Step& step, std::optional<Clock::time_point> deadline,
                std::stop_token stop) {
  StepRun run;
  if (step.args.empty()) {
    run.code = 1;
    run.error = Error{"step has no program"};
    return run;
  }
  const bool capture_out = !step.capture_key.empty();
  const size_t out_limit =
      static_cast<size_t>(step.capture_limit > 0 ? step.capture_limit : kDefaultCaptureLimit);
  const size_t err_limit = static_cast<size_t>(kStderrCaptureLimit);

  // Removed when the step has ended, killed or not: a killed shell leaves
  // its askpass secrets behind.
  Result<ProcessTempDir> tmp = ProcessTempDir::Make();
  if (!tmp) {
    writer.AddOwn(kStreamSystem, tmp.error().message);  // the failure line shows only the code
    run.code = 1;
    run.error = tmp.error();
    return run;
  }

  ProcessOptions o;
  o.args = step.args;
  o.dir = step.dir;
  o.env = step.env;
  o.env.push_back(tmp->EnvEntry());
  o.input = step.input;
  o.deadline = deadline;
  o.stop = stop;
  o.out.line = [&](std::string_view line) {
    writer.AddOutput(kStreamStdout, line, deadline);
    if (capture_out) AppendCapture(run.out, line, out_limit);
  };
  o.err.line = [&](std::string_view line) {
    writer.AddOutput(kStreamStderr, line, deadline);
    AppendCapture(run.err, line, err_limit);
  };
  auto scanner_error = [&](const Error& e) {
    writer.AddOwn(kStreamSystem, "log scanner error: " + e.message);
  };
  o.out.read_error = scanner_error;
  o.err.read_error = scanner_error;

  auto exit = RunProcess(o);
  if (!exit) {
    run.code = 1;
    run.error = exit.error();
    return run;
  }
  if (!exit->success()) {
    run.code = exit->exit_code();
    run.error =
        Error{exit->describe(), exit->deadline_exceeded ? ErrorKind::deadline : ErrorKind::other};
  }
  return run;
}

std::string FormatStepError(std::optional<Clock::time_point> deadline, std::stop_token stop,
                            const Step& step, int code, const Error& error,
                            std::string_view stderr_text, std::string_view stdout_text) {
  if (deadline && Clock::now() >= *deadline) {
    return std::string(kTimedOut) + "context deadline exceeded";
  }
  if (stop.stop_requested()) return std::string(kTimedOut) + std::string(kDaemonStopped);
  if (error.kind == ErrorKind::program_not_found && !step.args.empty() && !step.args[0].empty()) {
    return fmt::format("local executable {} was not found; install it and retry",
                       GoQuote(step.args[0]));
  }
  std::string summary = lastNonEmptyLines(stderr_text, 3);
  if (summary.empty()) summary = lastNonEmptyLines(stdout_text, 3);
  std::string base = code != 0 ? fmt::format("exit code {}", code) : error.message;
  if (summary.empty()) return base;
  return base + ": " + summary;
}

}  // namespace

// ---- Runner ----

Runner::Runner(store::Store& store, Duration timeout) : store_(store), timeout_(timeout) {}

Runner::~Runner() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Result<store::Task> Runner::StartForProjectCluster(std::string_view type, int64_t project_id,
                                                   std::optional<int64_t> cluster_id,
                                                   std::string_view started_by,
                                                   std::vector<Step> steps, DoneFunc done) {
  DoneWithResultsFunc wrapped;
  if (done) {
    wrapped = [done = std::move(done)](int64_t id, bool ok, const Results&) { done(id, ok); };
  }
  return StartForProjectClusterWithResults(type, project_id, cluster_id, started_by,
                                           std::move(steps), std::move(wrapped));
}

Result<store::Task> Runner::StartForProjectClusterWithResults(
    std::string_view type, int64_t project_id, std::optional<int64_t> cluster_id,
    std::string_view started_by, std::vector<Step> steps, DoneWithResultsFunc done) {
  if (steps.empty()) return Err("task has no steps");
  {
    std::lock_guard lock(mu_);
    if (busy_) return Err(ErrBusy);
    busy_ = true;
    masking_list_ = collectSecrets(steps);
  }
  // The builders mask the display texts; masking the command text again with
  // the collected secrets keeps a value a builder missed out of the row too.
  auto task = store_.tasks().CreateTaskWithProjectAndCluster(
      project_id, cluster_id, type, sanitize(redactedPipeline(steps), MaskingList()), started_by);
  if (!task) {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      masking_list_.clear();
    }
    idle_cv_.notify_all();
    return Err(task.error());
  }
  {
    std::lock_guard lock(mu_);
    running_id_ = task->id;
  }
  // The previous task thread has cleared busy_ and is at its very end.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread(&Runner::Run, this, task->id, std::move(steps), std::move(done));
  return *task;
}

void Runner::Run(int64_t task_id, std::vector<Step> steps, DoneWithResultsFunc done) {
  std::optional<Clock::time_point> deadline;
  if (timeout_ > Duration::zero()) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_);
  }
  const std::stop_token stop = stop_.get_token();
  Results results;
  bool ok = true;
  int code = 0;
  {
    LogWriter writer(
        store_, task_id, [this] { return MaskingList(); },
        [this, task_id](std::vector<store::TaskLog> lines) { Publish(task_id, std::move(lines)); },
        [this](std::chrono::milliseconds delay) { PauseBeforeRetry(delay); }, stop);
    const size_t n = steps.size();
    for (size_t i = 0; i < n; ++i) {
      const Step& step = steps[i];
      const std::string label = fmt::format("Step {}/{}: {}", i + 1, n, step.name);
      writer.AddOwn(kStreamSystem, "==> " + label + " started");
      writer.AddOwn(kStreamSystem, "$ " + step.redacted);
      StepRun run = RunStep(writer, step, deadline, stop);
      if (!step.capture_key.empty()) results[step.capture_key] = run.out;
      if (run.error) {
        ok = false;
        code = run.code;
        writer.AddOwn(kStreamError, label + " failed: " +
                                        FormatStepError(deadline, stop, step, run.code, *run.error,
                                                        run.err, run.out));
        break;
      }
      writer.AddOwn(kStreamSystem, "<== " + label + " completed");
    }
    if (ok) code = 0;
    // The row becomes final only after every line is stored or counted lost,
    // and a log with lines missing is no success.
    writer.Flush();
    if (const LogWriter::Loss loss = writer.lost(); loss.lines > 0) {
      ok = false;
      if (code == 0) code = 1;
      std::string line = fmt::format("log lines lost: {}", loss.lines);
      if (loss.error) line += "; last store error: " + loss.error->message;
      writer.AddOwn(kStreamSystem, line);
      writer.Flush();
    }
    const Finished finished = Finish(task_id, ok ? store::kTaskSuccess : store::kTaskFailed, code);
    if (finished.first_error) {
      writer.AddOwn(kStreamSystem,
                    "failed to update task status: " + finished.first_error->message);
    }
    // Never stored: the next start-up fails the row, so the completion must
    // not record a success beside it.
    if (!finished.stored) ok = false;
    writer.Close();
  }
  if (done) done(task_id, ok, results);
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    running_id_ = 0;
    masking_list_.clear();
  }
  idle_cv_.notify_all();
}

Runner::Finished Runner::Finish(int64_t task_id, std::string_view status, int code) {
  Finished out;
  auto delay = kStoreRetryFirst;
  for (;;) {
    const bool last = stop_.stop_requested();
    Status st = store_.tasks().FinishTask(task_id, status, code);
    if (st) {
      out.stored = true;
      break;
    }
    if (!out.first_error) {
      out.first_error = st.error();
      std::lock_guard lock(mu_);
      held_.emplace(task_id, HeldFinish{std::string(status), code, NowUTC()});
    }
    if (last) break;  // the row stays "running" and the next start-up fails it
    PauseBeforeRetry(delay);
    delay = std::min(delay * 2, kStoreRetryMax);
  }
  std::lock_guard lock(mu_);
  held_.reset();
  return out;
}

void Runner::PauseBeforeRetry(std::chrono::milliseconds delay) {
  // Guards nothing: the wait below needs a lock, and this one is nobody
  // else's.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop_.get_token(), delay, [] { return false; });
}

void Runner::ReportUnsaved(int64_t task_id, std::string_view what, const Error& error) {
  const std::string line =
      sanitize(fmt::format("failed to update {}: {}", what, error.message), MaskingList());
  auto stored = store_.tasks().AddTaskLog(task_id, kStreamSystem, line);
  if (stored) {
    Publish(task_id, {std::move(*stored)});
    return;
  }
  LogLine(
      fmt::format("task {}: {} (not in the task log: {})", task_id, line, stored.error().message));
}

bool Runner::Runs(int64_t task_id) const {
  std::lock_guard lock(mu_);
  return busy_ && (running_id_ == 0 || running_id_ == task_id);
}

std::optional<HeldFinish> Runner::HeldFinishOf(int64_t task_id) const {
  std::lock_guard lock(mu_);
  if (held_ && held_->first == task_id) return held_->second;
  return std::nullopt;
}

Subscription Runner::Subscribe(int64_t task_id) {
  auto queue = std::make_shared<LogQueue>(kSubscriberQueueSlots);
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = subscriptions_closed_;
    if (!closed) subs_[task_id].push_back(queue);
  }
  if (closed) queue->Close();
  return Subscription(this, task_id, std::move(queue));
}

BatchSubscription Runner::SubscribeBatches(int64_t task_id) {
  auto queue = std::make_shared<BatchQueue>(kSubscriberBatchSlots);
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = subscriptions_closed_;
    if (!closed) batch_subs_[task_id].push_back(queue);
  }
  if (closed) queue->Close();
  return BatchSubscription(this, task_id, std::move(queue));
}

std::optional<std::vector<SharedBatch>> Runner::TailAfter(int64_t task_id, int64_t seq) const {
  std::vector<SharedBatch> out;
  std::lock_guard lock(tail_mu_);
  if (tail_task_ != task_id || tail_.empty() || tail_.front()->first_seq() > seq + 1) {
    return std::nullopt;
  }
  for (const SharedBatch& b : tail_) {
    if (b->last_seq() > seq) out.push_back(b);
  }
  return out;
}

void Runner::CloseSubscriptions() {
  std::vector<std::shared_ptr<LogQueue>> queues;
  std::vector<std::shared_ptr<BatchQueue>> batch_queues;
  {
    std::lock_guard lock(mu_);
    subscriptions_closed_ = true;
    for (auto& [id, v] : subs_) queues.insert(queues.end(), v.begin(), v.end());
    for (auto& [id, v] : batch_subs_) batch_queues.insert(batch_queues.end(), v.begin(), v.end());
  }
  for (const auto& q : queues) q->Close();
  for (const auto& q : batch_queues) q->Close();
}

void Runner::Unsubscribe(int64_t task_id, const std::shared_ptr<LogQueue>& queue) {
  {
    std::lock_guard lock(mu_);
    auto it = subs_.find(task_id);
    if (it != subs_.end()) {
      auto& v = it->second;
      v.erase(std::remove(v.begin(), v.end(), queue), v.end());
      if (v.empty()) subs_.erase(it);
    }
  }
  // Closed outside the runner's lock: the queue has a lock of its own.
  queue->Close();
}

void Runner::Unsubscribe(int64_t task_id, const std::shared_ptr<BatchQueue>& queue) {
  {
    std::lock_guard lock(mu_);
    auto it = batch_subs_.find(task_id);
    if (it != batch_subs_.end()) {
      auto& v = it->second;
      v.erase(std::remove(v.begin(), v.end(), queue), v.end());
      if (v.empty()) batch_subs_.erase(it);
    }
  }
  queue->Close();
}

void Runner::Publish(int64_t task_id, std::vector<store::TaskLog> lines) {
  if (lines.empty()) return;
  auto batch = std::make_shared<const LogBatch>(std::move(lines));
  {
    std::lock_guard lock(tail_mu_);
    if (tail_task_ != task_id) {
      tail_.clear();
      tail_bytes_ = 0;
      tail_task_ = task_id;
    }
    tail_.push_back(batch);
    tail_bytes_ += batch->bytes();
    while (tail_.size() > 1 && tail_bytes_ > kLogTailBytes) {
      tail_bytes_ -= tail_.front()->bytes();
      tail_.pop_front();
    }
  }
  std::vector<std::shared_ptr<LogQueue>> queues;
  std::vector<std::shared_ptr<BatchQueue>> batch_queues;
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(task_id); it != subs_.end()) queues = it->second;
    if (auto it = batch_subs_.find(task_id); it != batch_subs_.end()) batch_queues = it->second;
  }
  for (const auto& q : queues) q->Offer(batch->lines());
  for (const auto& q : batch_queues) q->Offer(batch);
}

std::vector<std::string> Runner::MaskingList() const {
  std::lock_guard lock(mu_);
  return masking_list_;
}

bool Runner::IsBusy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void Runner::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return !busy_; });
}

// ---- helpers ----

std::vector<std::string> collectSecrets(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& s) {
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  };
  for (const auto& step : steps) {
    for (const auto& s : step.secrets) add(s);
    for (size_t i = 0; i + 1 < step.args.size(); ++i) {
      if (step.args[i] == "--password" || step.args[i] == "--db-influx-token") {
        add(step.args[i + 1]);
      }
    }
    for (const auto& e : step.env) {
      auto eq = e.find('=');
      if (eq == std::string::npos) continue;
      std::string name = e.substr(0, eq);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      });
      if (name.find("TOKEN") != std::string::npos || name.find("PASS") != std::string::npos) {
        add(e.substr(eq + 1));
      }
    }
  }
  // Lines are masked one at a time, so a secret that spans lines never
  // matches one whole: each of its lines is a secret too, as the log reader
  // splits them (a carriage return before the line feed dropped). They come
  // after every whole secret, so that a longer one holding such a line is
  // still masked whole.
  const size_t whole = out.size();
  for (size_t i = 0; i < whole; ++i) {
    const std::string secret = out[i];
    if (secret.find('\n') == std::string::npos) continue;
    for (std::string_view rest = secret; !rest.empty();) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      add(std::string(line));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  return out;
}

std::string sanitize(std::string_view line, const std::vector<std::string>& secrets) {
  std::string out(line);
  for (const auto& secret : secrets) {
    if (secret.empty() || out.find(secret) == std::string::npos) continue;
    out = MaskSecret(out, secret, kMask);
  }
  return out;
}

std::string redactedPipeline(const std::vector<Step>& steps) {
  std::string out;
  const size_t n = steps.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += " && ";
    out += fmt::format("[{}/{} {}] {}", i + 1, n, steps[i].name, steps[i].redacted);
  }
  return out;
}

std::string lastNonEmptyLines(std::string_view text, int limit) {
  if (limit <= 0) limit = 3;
  std::vector<std::string_view> picked;
  size_t end = text.size();
  for (;;) {
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = TrimASCIISpace(text.substr(begin, end - begin));
    if (!line.empty()) {
      picked.push_back(line);
      if (static_cast<int>(picked.size()) >= limit) break;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  std::string out;
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    if (!out.empty()) out += " | ";
    out.append(*it);
  }
  if (out.size() > 1000) {
    out.resize(1000);
    out += "...";
  }
  return out;
}

Result<int> FailInterruptedTasks(store::Store& store) {
  TRY_ASSIGN(std::vector<store::Task> tasks, store.tasks().ListRunningTasks());
  int finished = 0;
  for (const auto& t : tasks) {
    if (t.type == "copy-image") continue;
    // On the error stream, so the task view gives it as the task's error.
    TRY(store.tasks().AddTaskLog(t.id, kStreamError, kInterruptedTaskLine));
    TRY(store.tasks().FinishTask(t.id, store::kTaskFailed, -1));
    ++finished;
  }
  return finished;
}

}  // namespace tarsen::runner
