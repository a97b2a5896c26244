// Rendered views kept between reads, so that a read of unchanged rows neither
// evaluates nor encodes them again:
//  - NodeViewCache: per cluster, each node's JSON as the cluster reply shows
//    it, with the fingerprint of what it was made from (the stored row as
//    read and the node check requirements in force). A node whose stored
//    check the read had to rewrite is not kept: the next read sees the
//    rewritten row and keeps that.
//  - TaskViewCache: the JSON of finished tasks, by task id with the start
//    time and finish time it was made for. A finished task never changes.
//  - TaskListCache: per project, the whole task list reply, with the
//    store's change count it was read under.
// A cluster's node views and a project's list are reused whole, with no
// read of their rows, while the store's change count stays what it was when
// they were made (Store::ChangeCount moves with every write, ours or
// another process's).
// Each is bounded by the bytes of the text it holds and drops the least
// recently used entries first. Thread-safe: one lock each, held only for map
// operations; the texts are shared and immutable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/time.hpp"

namespace tarsen::store {
struct Task;
struct Node;
}  // namespace tarsen::store

namespace tarsen::api {

using SharedText = std::shared_ptr<const std::string>;

// Enough for the node views of a 2,000-node cluster with full check reports
// (about 4.3 KB a node) and some smaller ones beside it.
inline constexpr size_t kNodeViewCacheBytes = 12 << 20;
// The whole replies made of those views: a 2,000-node cluster's and a few
// smaller ones.
inline constexpr size_t kClusterReplyCacheBytes = 12 << 20;
// The finished tasks of many projects' lists (100 a list, 2 to 3 KB a task).
inline constexpr size_t kTaskViewCacheBytes = 4 << 20;
// A few projects' whole lists (up to 100 tasks, about 250 KB each).
inline constexpr size_t kTaskListCacheBytes = 2 << 20;

// Hits and misses since the start, for tests and benchmarks.
struct ViewCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t bytes = 0;    // text held now
  size_t entries = 0;  // views held now
};

// The bookkeeping the caches share: values by id, most recently used first,
// bounded by the bytes each value is said to hold. Not thread-safe: each
// cache holds it under its own lock.
template <class Value>
class ByteBoundedLru {
 public:
  explicit ByteBoundedLru(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The value kept for the id, now the most recently used; null when none.
  Value* Touch(int64_t id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.at);
    return &it->second.value;
  }
  // Replaces what is kept for the id. Without a value, or with one larger
  // than the whole bound, the id keeps nothing; otherwise the least recently
  // used values go until the new one fits.
  void Put(int64_t id, std::optional<Value> value, size_t bytes) {
    if (auto it = slots_.find(id); it != slots_.end()) {
      bytes_ -= it->second.bytes;
      order_.erase(it->second.at);
      slots_.erase(it);
    }
    if (!value || bytes > max_bytes_) return;
    while (bytes_ + bytes > max_bytes_ && !order_.empty()) {
      auto last = slots_.find(order_.back());
      bytes_ -= last->second.bytes;
      slots_.erase(last);
      order_.pop_back();
    }
    bytes_ += bytes;
    order_.push_front(id);
    slots_.emplace(id, Slot{std::move(*value), bytes, order_.begin()});
  }
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [id, slot] : slots_) f(slot.value);
  }
  size_t bytes() const { return bytes_; }
  size_t size() const { return slots_.size(); }
  size_t max_bytes() const { return max_bytes_; }

 private:
  using Order = std::list<int64_t>;
  struct Slot {
    Value value;
    size_t bytes = 0;
    Order::iterator at;
  };
  const size_t max_bytes_;
  Order order_;
  std::unordered_map<int64_t, Slot> slots_;
  size_t bytes_ = 0;
};

class NodeViewCache {
 public:
  struct NodeView {
    uint64_t fingerprint = 0;
    SharedText text;
  };
  // The views of one cluster's nodes by IP, as one read left them.
  struct ClusterViews {
    std::unordered_map<std::string, NodeView> nodes;
    size_t bytes = 0;
    // Set when the read kept every node's view and wrote nothing: the views
    // in store order, the store's change count read before the rows and
    // the fingerprint of the requirements in force.
    std::optional<uint64_t> change_count;
    uint64_t requirements = 0;
    std::vector<SharedText> in_order;
  };

  // The whole reply last made of one cluster's views, with what it was made
  // of: the node texts in order and the texts before and after them. Equal
  // parts make equal bytes, so the same parts again take this text as it is.
  struct ClusterReply {
    std::vector<SharedText> nodes;
    std::string head, tail;
    SharedText text;
  };

  explicit NodeViewCache(size_t max_bytes = kNodeViewCacheBytes,
                         size_t max_reply_bytes = kClusterReplyCacheBytes)
      : views_(max_bytes), replies_(max_reply_bytes) {}
  NodeViewCache(const NodeViewCache&) = delete;
  NodeViewCache& operator=(const NodeViewCache&) = delete;

  // The views the last read of the cluster left, or null.
  std::shared_ptr<const ClusterViews> Find(int64_t cluster_id);
  // Replaces the cluster's views (nodes no longer listed go with the old
  // set). A set larger than the whole bound is not kept.
  void Keep(int64_t cluster_id, std::shared_ptr<const ClusterViews> views);
  // Drops the cluster's views and its reply.
  void Drop(int64_t cluster_id);
  // The reply last kept for the cluster, or null.
  std::shared_ptr<const ClusterReply> FindReply(int64_t cluster_id);
  // Replaces the cluster's reply; one larger than the whole bound is not kept.
  void KeepReply(int64_t cluster_id, std::shared_ptr<const ClusterReply> reply);
  // Counts a node view reused or made.
  void Count(uint64_t hits, uint64_t misses);

  ViewCacheStats stats();
  size_t max_bytes() const { return views_.max_bytes(); }

 private:
  // Guards views_; taken alone, never across a store read or the building
  // of a view.
  std::mutex mu_;
  ByteBoundedLru<std::shared_ptr<const ClusterViews>> views_;
  ByteBoundedLru<std::shared_ptr<const ClusterReply>> replies_;
  std::atomic<uint64_t> hits_{0}, misses_{0};
};

class TaskViewCache {
 public:
  explicit TaskViewCache(size_t max_bytes = kTaskViewCacheBytes) : views_(max_bytes) {}
  TaskViewCache(const TaskViewCache&) = delete;
  TaskViewCache& operator=(const TaskViewCache&) = delete;

  // The view kept for the task as it now stands (the same start, finish,
  // status and exit code), or null: a task id stored again, or a task
  // finished again, is another task. Only finished rows are kept.
  SharedText Find(const store::Task& t);
  // Find of each task, under one taking of the lock; null for a task that
  // is not finished.
  std::vector<SharedText> FindFinished(const std::vector<store::Task>& tasks);
  void Keep(const store::Task& t, SharedText text);

  ViewCacheStats stats();
  size_t max_bytes() const { return views_.max_bytes(); }

 private:
  // A view with the row it was made for.
  struct View {
    Time started_at{};
    std::optional<Time> finished_at;
    std::string status;
    std::optional<int> exit_code;
    SharedText text;
  };
  SharedText FindLocked(const store::Task& t);

  // Guards views_ and the counts; taken alone, never across a store read or
  // the building of a view.
  std::mutex mu_;
  ByteBoundedLru<View> views_;
  uint64_t hits_ = 0, misses_ = 0;
};

class TaskListCache {
 public:
  struct List {
    uint64_t change_count = 0;
    SharedText text;
  };

  explicit TaskListCache(size_t max_bytes = kTaskListCacheBytes) : lists_(max_bytes) {}
  TaskListCache(const TaskListCache&) = delete;
  TaskListCache& operator=(const TaskListCache&) = delete;

  // The project's list kept under this change count, or null.
  std::shared_ptr<const List> Find(int64_t project_id, uint64_t change_count);
  // Replaces the project's list; one larger than the whole bound is not kept.
  void Keep(int64_t project_id, std::shared_ptr<const List> list);

  ViewCacheStats stats();
  size_t max_bytes() const { return lists_.max_bytes(); }

 private:
  // Guards lists_ and the counts; taken alone, never across a store read or
  // the building of a list.
  std::mutex mu_;
  ByteBoundedLru<std::shared_ptr<const List>> lists_;
  uint64_t hits_ = 0, misses_ = 0;
};

// A fingerprint of everything of a node row that its view or its check
// re-evaluation depends on (the sealed passwords are neither).
uint64_t nodeRowFingerprint(const store::Node& n);
// Mixes two fingerprints into one.
uint64_t mixFingerprints(uint64_t a, uint64_t b);

}  // namespace tarsen::api
