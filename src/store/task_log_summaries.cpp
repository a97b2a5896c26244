#include "store/task_log_summaries.hpp"

#include "store/store.hpp"

namespace tarsen::store {

void TaskLogSummaries::touch(Slot& slot) { order_.splice(order_.begin(), order_, slot.at); }

TaskLogSummaries::Entry TaskLogSummaries::Find(int64_t task_id, Time started_at) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(task_id);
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

Result<TaskLogSummary> Store::SummarizeTaskLog(const Task& task, TaskLogFold fold) {
  TaskLogSummaries::Entry e = summaries_.Find(task.id, task.started_at);
  TRY_ASSIGN(std::vector<TaskLog> lines, ListTaskLogs(task.id, e.last_seq));
  if (lines.empty()) return e.summary;
  for (const auto& l : lines) {
    fold(e.summary, l);
    if (l.seq > e.last_seq) e.last_seq = l.seq;
  }
  summaries_.Keep(task.id, e);
  return e.summary;
}

}  // namespace tarsen::store
