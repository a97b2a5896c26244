/*
 * Keeps a running summary per task and folds only the log lines it has not covered yet. A
 * summarizing call copies the task's entry with Find, reads the lines after its last_seq, folds
 * them into the copy and hands it back with Keep. The map lock is free during that read, so Keep
 * settles races between callers. The map and the recency list hold the same task ids and must
 * change together.
 */
#include "store/task_log_summaries.hpp"

#include <fmt/format.h>

#include "store/internal/store_parts.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace tarsen::store {

using internal::Reader;
using internal::WriterLock;

// Requires mu_. splice relinks the list node without copying it, so slot.at stays valid.
void TaskLogSummaries::touch(Slot& slot) { order_.splice(order_.begin(), order_, slot.at); }

TaskLogSummaries::Entry TaskLogSummaries::Find(int64_t task_id, Time started_at) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(task_id);
  // An entry of another start counts as missing: last_seq 0 makes the caller fold the log from its
  // first line. The old slot stays until Keep overwrites it.
  if (it == slots_.end() || it->second.entry.started_at != started_at) {
    return Entry{started_at, 0, {}};
  }
  touch(it->second);
  return it->second.entry;
}

void TaskLogSummaries::Keep(int64_t task_id, const Entry& e) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(task_id);
  if (it != slots_.end()) {
    Entry& cur = it->second.entry;
    if (cur.started_at != e.started_at || cur.last_seq < e.last_seq) cur = e;
    touch(it->second);
    return;
  }
  if (slots_.size() >= capacity_ && !order_.empty()) {
    slots_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(task_id);
  slots_.emplace(task_id, Slot{e, order_.begin()});
}

void TaskLogSummaries::Drop(int64_t task_id) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(task_id);
  if (it == slots_.end()) return;
  order_.erase(it->second.at);
  slots_.erase(it);
}

size_t TaskLogSummaries::size() {
  std::lock_guard lock(mu_);
  return slots_.size();
}

Result<TaskLogSummary> Tasks::SummarizeTaskLog(const Task& task, TaskLogFold fold) {
  TaskLogSummaries::Entry e = parts_.summaries.Find(task.id, task.started_at);
  TRY_ASSIGN(std::vector<TaskLog> lines, ListTaskLogs(task.id, e.last_seq));
  // Nothing new to fold, so the entry is returned as found; a task without lines gets no slot.
  if (lines.empty()) return e.summary;
  for (const auto& l : lines) {
    fold(e.summary, l);
    if (l.seq > e.last_seq) e.last_seq = l.seq;
  }
  parts_.summaries.Keep(task.id, e);
  return e.summary;
}

Result<std::vector<TaskLogSummary>> Tasks::SummarizeTaskLogs(const std::vector<Task>& tasks,
                                                             TaskLogFold fold) {
  std::vector<TaskLogSummaries::Entry> entries;
  entries.reserve(tasks.size());
  std::vector<TaskLogSummary> out;
  out.reserve(tasks.size());
  if (tasks.empty()) return out;
  // One statement for every task: the pairs (task id, last line folded) as a
  // JSON array, each joined with the task's later lines.
  std::string pairs = "[";
  for (size_t i = 0; i < tasks.size(); ++i) {
    entries.push_back(parts_.summaries.Find(tasks[i].id, tasks[i].started_at));
    fmt::format_to(std::back_inserter(pairs), "{}[{},{}]", i ? "," : "", tasks[i].id,
                   entries.back().last_seq);
  }
  pairs += ']';
  std::vector<bool> changed(tasks.size(), false);
  {
    TRY_ASSIGN(Reader rd, parts_.reader());
    // CROSS JOIN makes SQLite keep the pairs as the outer loop; the ordering hands each task's
    // lines to fold in sequence.
    TRY_ASSIGN(
        Stmt s,
        rd.db().prepare("SELECT j.key, l.seq, l.stream, l.line FROM json_each(?) AS j "
                        "CROSS JOIN task_logs AS l ON l.task_id = json_extract(j.value, '$[0]') "
                        "AND l.seq > json_extract(j.value, '$[1]') ORDER BY j.key, l.seq, l.id"));
    s.bindAll(pairs);
    TaskLog line;
    for (;;) {
      TRY_ASSIGN(bool row, s.step());
      if (!row) break;
      const size_t i = static_cast<size_t>(s.int64(0));
      if (i >= tasks.size()) continue;
      line.task_id = tasks[i].id;
      line.seq = s.int64(1);
      line.stream = s.text(2);
      line.line = s.text(3);
      TaskLogSummaries::Entry& e = entries[i];
      fold(e.summary, line);
      if (line.seq > e.last_seq) e.last_seq = line.seq;
      changed[i] = true;
    }
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    // Keep copies the entry, so it must run before the summary is moved out.
    if (changed[i]) parts_.summaries.Keep(tasks[i].id, entries[i]);
    out.push_back(std::move(entries[i].summary));
  }
  return out;
}

}  // namespace tarsen::store
