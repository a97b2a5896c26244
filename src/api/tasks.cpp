// The task routes: the list, one task, its stored lines after a sequence
// number, and the event stream of its lines (stored ones, then live ones).
#include "api/tasks.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "api/console_files.hpp"
#include "api/frame.hpp"
#include "api/reply_coding.hpp"
#include "api/stream_read_gate.hpp"
#include "api/view_caches.hpp"
#include "images/image_copy_meta.hpp"
#include "platform/json_write.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "runner/runner.hpp"
#include "store/task_status_words.hpp"
#include "store/tasks.hpp"

namespace tarsen::api {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTasksPrefix = "/api/tasks/";

bool StartsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }

// The text between prefix and suffix when the text has both without overlap.
std::optional<std::string_view> Between(std::string_view text, std::string_view prefix,
                                        std::string_view suffix) {
  if (text.size() < prefix.size() + suffix.size()) return std::nullopt;
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return std::nullopt;
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

void Summarize(TaskLogSummary& s, const store::TaskLog& l) {
  std::string text(TrimUnicodeSpace(normalizeTaskLogLine(l.line)));
  if (text.empty()) return;
  if (StartsWith(text, "Step ") || StartsWith(text, "==> Step ") || StartsWith(text, "<== Step ")) {
    s.phase = text;
  }
  if (l.stream == "error" || StartsWith(text, "ERROR:")) s.error_message = text;
}

json::value PublicLogJSON(store::TaskLog l) {
  l.line = normalizeTaskLogLine(l.line);
  return store::toJSON(l);
}

// The "after" parameter: not a number counts as 0, beyond the range as the bound.
int64_t AfterParam(const Request& r) {
  const std::string text = r.Query("after");
  auto v = parseInt64(text);
  if (v) return *v;
  if (v.error().message.ends_with("value out of range")) {
    return text.starts_with("-") ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
  }
  return 0;
}

Result<std::vector<store::TaskLog>> ReadStoredPage(store::Store& store, StreamReadGate& reads,
                                                   int64_t task_id, int64_t after) {
  StreamReadGate::Pass pass(reads);
  return store.tasks().ListTaskLogsPage(task_id, after, kStreamStoredPage);
}

// The event of one line as a stream sends it (writeSSE of its public form).
void EncodeEvent(std::string& out, const store::TaskLog& l) {
  out += "data: ";
  json::AppendJSON(out, PublicLogJSON(l));
  out += "\n\n";
}

// Stored lines first, then live ones, each exactly once by sequence number.
// The subscription comes before the read of the stored lines, so a line
// stored meanwhile arrives live and is skipped when already sent. Live lines
// come in the runner's shared batches, encoded once for every stream; a
// stream that missed batches (its queue was full) or sees a gap catches up
// from the runner's tail of recent batches, and from the store only beyond
// it. Each event is still a write (a chunk) of its own; every batch queued
// when the stream wakes is written before one flush, so a burst leaves in a
// few sends while a lone line still leaves at once.
void streamTask(store::Store& store, runner::Runner* runner, StreamReadGate& reads,
                const StreamPing& ping, ResponseWriter& w, int64_t task_id) {
  std::optional<runner::BatchSubscription> sub;
  if (runner) sub.emplace(runner->SubscribeBatches(task_id));
  std::stop_token gone = w.ClientGoneToken();

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  // The head leaves now and the replay after it in sends of bounded size.
  // Until a stream's first flush its writes are kept as one body, which for
  // a long task would hold the whole replay in memory for every follower
  // and show the follower nothing until the last page was read.
  if (!w.Flush()) return;

  int64_t last = 0;
  auto send_stored = [&]() -> bool {
    for (;;) {
      auto lines = ReadStoredPage(store, reads, task_id, last);
      if (!lines) return true;  // not reported; the live lines go on
      for (const auto& l : *lines) {
        if (l.seq <= last) continue;
        if (!writeSSE(w, PublicLogJSON(l))) return false;
        last = l.seq;
      }
      if (static_cast<int64_t>(lines->size()) < kStreamStoredPage) return true;
    }
  };
  if (!send_stored() || !w.Flush()) return;

  // The lines of a batch after the last one sent, from its shared encoding;
  // false with `gap` set when the batch starts beyond the next line.
  auto send_batch = [&](const runner::LogBatch& b, bool& gap) -> bool {
    gap = false;
    if (b.last_seq() <= last) return true;
    if (b.first_seq() > last + 1) {
      gap = true;
      return true;
    }
    const runner::LogBatch::Encoded& e = b.encoded(EncodeEvent);
    const std::string_view bytes = e.bytes;
    const std::vector<store::TaskLog>& lines = b.lines();
    for (size_t i = static_cast<size_t>(last + 1 - b.first_seq()); i < lines.size(); ++i) {
      if (!w.Write(bytes.substr(e.begin(i), e.end(i) - e.begin(i)))) return false;
      last = lines[i].seq;
    }
    return true;
  };
  // After missed batches or a gap: the runner's tail, else the store.
  auto catch_up = [&]() -> bool {
    if (auto tail = runner->TailAfter(task_id, last)) {
      bool gap = false;
      for (const runner::SharedBatch& b : *tail) {
        if (!send_batch(*b, gap)) return false;
        if (gap) break;
      }
      if (!gap) return true;
    }
    return send_stored();
  };
  auto send_live = [&](const runner::LogBatch& b) -> bool {
    bool gap = false;
    if (!send_batch(b, gap)) return false;
    if (!gap) return true;
    return catch_up() && send_batch(b, gap);
  };

  const std::chrono::milliseconds ping_every = ping.every;
  auto next_ping = Clock::now() + ping_every;
  runner::SharedBatch batch;
  std::vector<runner::SharedBatch> ready;
  for (;;) {
    runner::BatchQueue::Took took = runner::BatchQueue::Took::timeout;
    if (sub) {
      took = sub->queue().TakeUntil(next_ping, gone, batch);
    } else {
      // Guards nothing: the wait needs a lock, and this one is nobody else's.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_until(lock, gone, next_ping, [] { return false; });
      took = gone.stop_requested() ? runner::BatchQueue::Took::stopped
                                   : runner::BatchQueue::Took::timeout;
    }
    switch (took) {
      case runner::BatchQueue::Took::batch:
        if (!send_live(*batch)) return;
        batch.reset();
        ready.clear();
        sub->queue().TakeReady(ready);
        for (const auto& b : ready) {
          if (!send_live(*b)) return;
        }
        ready.clear();
        break;
      case runner::BatchQueue::Took::timeout:
        if (!w.Write(": ping\n\n")) return;
        next_ping = Clock::now() + ping_every;
        break;
      case runner::BatchQueue::Took::stopped:
      case runner::BatchQueue::Took::closed:
        return;
    }
    // A missed batch is stored already; after the last batch of a task no
    // later number would reveal the gap, so catch up now.
    if (sub && sub->queue().TakeMissed() && !catch_up()) return;
    if (!w.Flush()) return;
  }
}

// The reply of GET .../logs: the JSON list of the public lines after
// `after`, a page of the store at a time. A log of one page is answered
// whole; a longer one leaves as a stream, each page sent as soon as the one
// after it has been read and encoded (an empty one ends the list), so the
// reply holds two pages at most whether or not its client reads. With
// `gzip` (the client accepts it) a reply of kMinGzipBytes or more is sent
// gzip-compressed, each page's bytes flushed as it leaves. Pages are read
// and encoded under the gate of the streams' stored-line reads: a crowd of
// readers of long logs then leaves the store's other readers and most of
// the processors to the rest of the API. A later page that cannot be read
// (or compressed) cuts the stream off rather than ending the list early:
// the client sees a broken reply, not a shorter log.
void writeTaskLogs(store::Store& store, StreamReadGate& reads, ResponseWriter& w, int64_t task_id,
                   int64_t after, bool gzip) {
  bool first = true;
  // The page after `after_seq` appended to `out`; how many lines it held.
  auto read_page = [&](int64_t& after_seq, std::string& out) -> Result<int64_t> {
    StreamReadGate::Pass pass(reads);
    TRY_ASSIGN(std::vector<store::TaskLog> lines,
               store.tasks().ListTaskLogsPage(task_id, after_seq, kTaskLogReplyPage));
    for (store::TaskLog& l : lines) {
      if (!first) out += ',';
      first = false;
      after_seq = l.seq;
      json::AppendJSON(out, PublicLogJSON(std::move(l)));
    }
    return static_cast<int64_t>(lines.size());
  };
  std::string text = "[";
  auto lines = read_page(after, text);
  if (!lines) return writeError(w, lines.error());
  w.Header().Set("Content-Type", "application/json");
  const bool compressible = *lines == kTaskLogReplyPage || text.size() >= kMinGzipBytes;
  std::optional<GzipStream> packer;
  if (compressible) w.Header().Set("Vary", "Accept-Encoding");
  if (compressible && gzip) packer.emplace();
  // Sends `part`; the last one ends the reply.
  auto send = [&](std::string part, bool last) {
    if (!packer) return last ? w.WriteOwned(std::move(part)) : w.Write(part) && w.Flush();
    std::string packed = packer->Pack(part, last);
    if (packed.empty()) {
      w.Abort();
      return false;
    }
    return w.WriteOwned(std::move(packed)) && (last || w.Flush());
  };
  if (packer) w.Header().Set("Content-Encoding", "gzip");
  w.WriteHeader(200);
  std::string next;
  while (*lines == kTaskLogReplyPage) {
    lines = read_page(after, next);
    if (!lines) return w.Abort();
    if (*lines == 0) break;
    if (!send(std::exchange(text, std::move(next)), false)) return;
    next.clear();
  }
  text += "]\n";
  send(std::move(text), true);
}

}  // namespace

std::string normalizeTaskLogLine(std::string_view raw) {
  std::string text(TrimUnicodeSpace(raw));
  ReplaceAll(text, "任务执行超时或被取消:", "task timed out or was canceled:");
  std::string_view t = text;
  constexpr std::string_view kMissingPrefix = "本地可执行文件 ";
  constexpr std::string_view kMissingWord = " 不存在";
  if (t.starts_with(kMissingPrefix)) {
    std::string_view rest = t.substr(kMissingPrefix.size());
    size_t at = rest.find(kMissingWord);
    if (at != std::string_view::npos && at > 0) {
      return fmt::format("local executable {} was not found; install it and retry",
                         rest.substr(0, at));
    }
  }
  if (auto x = Between(t, "==> 阶段 ", " 开始")) return fmt::format("==> Step {} started", *x);
  if (auto x = Between(t, "<== 阶段 ", " 完成")) return fmt::format("<== Step {} completed", *x);
  constexpr std::string_view kStagePrefix = "阶段 ";
  constexpr std::string_view kFailed = " 失败: ";
  if (t.starts_with(kStagePrefix)) {
    std::string_view rest = t.substr(kStagePrefix.size());
    size_t at = rest.find(kFailed);
    if (at != std::string_view::npos) {
      return fmt::format("Step {} failed: {}", rest.substr(0, at),
                         rest.substr(at + kFailed.size()));
    }
  }
  return text;
}

std::vector<store::TaskLog> publicTaskLogs(const std::vector<store::TaskLog>& lines) {
  std::vector<store::TaskLog> out = lines;
  for (auto& l : out) l.line = normalizeTaskLogLine(l.line);
  return out;
}

TaskLogSummary taskLogSummary(const std::vector<store::TaskLog>& lines) {
  TaskLogSummary s;
  for (const auto& l : lines) Summarize(s, l);
  return s;
}

namespace {

// The task view with the summary already read (none: a read failure).
json::value taskPayloadWithSummary(const store::Task& task,
                                   const std::optional<TaskLogSummary>& summary) {
  json::object o;
  o["id"] = task.id;
  o["project_id"] = task.project_id;
  o["type"] = task.type;
  o["status"] = task.status;
  o["started_by"] = task.started_by;
  o["started_at"] = FormatRFC3339(task.started_at);
  o["command_redacted"] = images::stripImageCopyTaskMeta(task.command_redacted);
  if (task.type == "copy-image") {
    if (auto meta = images::decodeImageCopyTaskMeta(task)) {
      json::object copy;
      copy["source_image"] = meta->source_image;
      copy["target_image"] = meta->target_image;
      copy["target_repository_id"] = meta->target_repository_id;
      o["image_copy"] = std::move(copy);
    }
  }
  if (task.cluster_id) o["cluster_id"] = *task.cluster_id;
  if (task.finished_at) o["finished_at"] = FormatRFC3339(*task.finished_at);
  if (task.exit_code) o["exit_code"] = *task.exit_code;
  if (summary) {
    if (!summary->phase.empty()) o["phase"] = summary->phase;
    if (!summary->error_message.empty()) o["error_message"] = summary->error_message;
  }
  json::SortKeys(o);
  return o;
}

// A row that will not change again: finished, as stored.
bool finishedRow(const store::Task& t) {
  return t.status != store::kTaskRunning && t.finished_at.has_value();
}

// The list as reply text: the views of finished tasks come from the
// server's kept views; the others are rendered now, their log summaries read
// together in one statement. `whole` is cleared when a view was made without
// its summary (the list is then not kept whole).
std::string taskListText(store::Store& store, TaskViewCache& kept,
                         const std::vector<store::Task>& tasks, bool& whole) {
  std::vector<SharedText> views = kept.FindFinished(tasks);
  std::vector<store::Task> render;
  std::vector<size_t> at;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!views[i]) {
      render.push_back(tasks[i]);
      at.push_back(i);
    }
  }
  if (!render.empty()) {
    Result<std::vector<TaskLogSummary>> summaries =
        store.tasks().SummarizeTaskLogs(render, Summarize);
    if (!summaries) whole = false;
    for (size_t k = 0; k < render.size(); ++k) {
      std::optional<TaskLogSummary> summary;
      if (summaries) summary = std::move((*summaries)[k]);
      std::string text;
      json::AppendJSON(text, taskPayloadWithSummary(render[k], summary));
      auto view = std::make_shared<const std::string>(std::move(text));
      // A view made without its summary is not kept.
      if (summaries && finishedRow(render[k])) kept.Keep(render[k], view);
      views[at[k]] = std::move(view);
    }
  }
  size_t size = 3 + views.size();
  for (const SharedText& v : views) size += v->size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out += ',';
    out += *views[i];
  }
  out += "]\n";
  return out;
}

}  // namespace

json::value taskPayload(store::Store& store, const store::Task& task) {
  std::optional<TaskLogSummary> summary;
  if (auto s = store.tasks().SummarizeTaskLog(task, Summarize)) summary = std::move(*s);
  return taskPayloadWithSummary(task, summary);
}

void writeRunnerError(ResponseWriter& w, const Error& err) { writeError(w, err); }

bool writeSSE(ResponseWriter& w, const json::value& v) {
  std::string event = "data: ";
  json::WriteTo(event, v);
  event += "\n\n";
  return w.Write(event);
}

void handleTasks(Frame& f, store::Store& store, TaskViewCache& views, TaskListCache& lists,
                 ResponseWriter& w, const Request& r) {
  if (!f.require(w, r)) return;
  if (r.method != "GET") return methodNotAllowed(w);
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return;
  // Read before the rows: a write after it moves it, so a list kept under
  // it is never older than its count.
  Result<uint64_t> changes = store.ChangeCount();
  if (changes) {
    if (auto kept = lists.Find(project->id, *changes)) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write(*kept->text);
      return;
    }
  }
  auto tasks = store.tasks().ListTasksInProject(project->id, kTaskListLimit);
  if (!tasks) return writeError(w, tasks.error());
  bool whole = changes.has_value();
  auto list = std::make_shared<TaskListCache::List>();
  list->text = std::make_shared<const std::string>(taskListText(store, views, *tasks, whole));
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*list->text);
  if (!whole) return;
  list->change_count = *changes;
  lists.Keep(project->id, std::move(list));
}

Opened<TaskScope> handleTask(Frame& f, store::Store& store, ResponseWriter& w, const Request& r) {
  if (!f.require(w, r)) return std::nullopt;
  const std::vector<PathPart> parts = rawParts(subtreeRest(r.path, kTasksPrefix));
  auto id = parseInt64(*parts[0]);
  if (!id) {
    writeErrorText(w, 400, "invalid task id");
    return std::nullopt;
  }
  std::optional<store::Project> project = f.requireProject(w, r);
  if (!project) return std::nullopt;
  auto task = store.tasks().GetTask(*id);
  if (!task || task->project_id != project->id) {
    writeErrorText(w, 404, "not found");
    return std::nullopt;
  }
  return SubtreeOpening<TaskScope>{matchSubtree(taskRoutes(), parts), TaskScope{std::move(*task)}};
}

void showTask(store::Store& store, ResponseWriter& w, const Request&, const TaskScope& scope) {
  writeJSON(w, 200, taskPayload(store, scope.task));
}

void showTaskLogs(store::Store& store, StreamReadGate& reads, ResponseWriter& w, const Request& r,
                  const TaskScope& scope) {
  writeTaskLogs(store, reads, w, scope.task.id, AfterParam(r),
                acceptsGzip(r.Header("Accept-Encoding")));
}

void streamTaskLogs(store::Store& store, runner::Runner* runner, StreamReadGate& reads,
                    const StreamPing& ping, ResponseWriter& w, const Request&,
                    const TaskScope& scope) {
  streamTask(store, runner, reads, ping, w, scope.task.id);
}

}  // namespace tarsen::api
