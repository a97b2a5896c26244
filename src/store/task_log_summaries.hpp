// The cache of task log summaries (TaskLogSummary, tasks.hpp): each kept per task with the last
// sequence number it covers, so that a task list reads only the lines stored since the last look
// instead of every line of a hundred tasks. Tasks::SummarizeTaskLog is the way in; entries are
// bounded (the least recently used one goes first) and dropped with their task.
//
// Thread-safe: one lock, held only for map operations; the lines are read
// outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/time.hpp"
#include "store/tasks.hpp"

namespace tarsen::store {

// Enough for the lists of many projects (100 tasks each) at a few hundred
// bytes an entry.
inline constexpr size_t kMaxTaskLogSummaries = 4096;

class TaskLogSummaries {
 public:
  struct Entry {
    Time started_at{};  // a task id stored again with another start starts afresh
    int64_t last_seq = 0;
    TaskLogSummary summary;
  };

  explicit TaskLogSummaries(size_t capacity = kMaxTaskLogSummaries) : capacity_(capacity) {}

  // The entry of the task started at that time, or a fresh one.
  Entry Find(int64_t task_id, Time started_at);
  // Keeps the entry unless the one kept meanwhile covers more lines of the
  // same start.
  void Keep(int64_t task_id, const Entry& e);
  void Drop(int64_t task_id);
  size_t size();

 private:
  using Order = std::list<int64_t>;  // most recently used first
  struct Slot {
    Entry entry;
    Order::iterator at;
  };
  void touch(Slot& slot);

  const size_t capacity_;
  // Guards order_ and slots_; taken alone, for one lookup or store, beside
  // (never across) the reads the summaries come from.
  std::mutex mu_;
  Order order_;
  std::unordered_map<int64_t, Slot> slots_;
};

}  // namespace tarsen::store
