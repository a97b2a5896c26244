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

  explicit NodeViewCache(size_t max_bytes = kNodeViewCacheBytes) : max_bytes_(max_bytes) {}
  NodeViewCache(const NodeViewCache&) = delete;
  NodeViewCache& operator=(const NodeViewCache&) = delete;

  // The views the last read of the cluster left, or null.
  std::shared_ptr<const ClusterViews> Find(int64_t cluster_id);
  // Replaces the cluster's views (nodes no longer listed go with the old
  // set). A set larger than the whole bound is not kept.
  void Keep(int64_t cluster_id, std::shared_ptr<const ClusterViews> views);
  void Drop(int64_t cluster_id);
  // Counts a node view reused or made.
  void Count(uint64_t hits, uint64_t misses);

  ViewCacheStats stats();
  size_t max_bytes() const { return max_bytes_; }

 private:
  using Order = std::list<int64_t>;  // most recently used first
  struct Slot {
    std::shared_ptr<const ClusterViews> views;
    Order::iterator at;
  };

  const size_t max_bytes_;
  std::mutex mu_;
  Order order_;
  std::unordered_map<int64_t, Slot> slots_;
  size_t bytes_ = 0;
  std::atomic<uint64_t> hits_{0}, misses_{0};
};

class TaskViewCache {
 public:
  explicit TaskViewCache(size_t max_bytes = kTaskViewCacheBytes) : max_bytes_(max_bytes) {}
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
  size_t max_bytes() const { return max_bytes_; }

 private:
  using Order = std::list<int64_t>;
  struct Slot {
    Time started_at{};
    std::optional<Time> finished_at;
    std::string status;
    std::optional<int> exit_code;
    SharedText text;
    Order::iterator at;
  };
  SharedText FindLocked(const store::Task& t);

  const size_t max_bytes_;
  std::mutex mu_;
  Order order_;
  std::unordered_map<int64_t, Slot> slots_;
  size_t bytes_ = 0;
  uint64_t hits_ = 0, misses_ = 0;
};

class TaskListCache {
 public:
  struct List {
    uint64_t change_count = 0;
    // The tasks that were running: a runner may come to hold an outcome
    // for one that the row does not show yet, which the list then shows.
    std::vector<int64_t> running;
    SharedText text;
  };

  explicit TaskListCache(size_t max_bytes = kTaskListCacheBytes) : max_bytes_(max_bytes) {}
  TaskListCache(const TaskListCache&) = delete;
  TaskListCache& operator=(const TaskListCache&) = delete;

  // The project's list kept under this change count, or null.
  std::shared_ptr<const List> Find(int64_t project_id, uint64_t change_count);
  // Replaces the project's list; one larger than the whole bound is not kept.
  void Keep(int64_t project_id, std::shared_ptr<const List> list);

  ViewCacheStats stats();
  size_t max_bytes() const { return max_bytes_; }

 private:
  using Order = std::list<int64_t>;
  struct Slot {
    std::shared_ptr<const List> list;
    Order::iterator at;
  };

  const size_t max_bytes_;
  std::mutex mu_;
  Order order_;
  std::unordered_map<int64_t, Slot> slots_;
  size_t bytes_ = 0;
  uint64_t hits_ = 0, misses_ = 0;
};

// A fingerprint of everything of a node row that its view or its check
// re-evaluation depends on (the sealed passwords are neither).
uint64_t nodeRowFingerprint(const store::Node& n);
// Mixes two fingerprints into one.
uint64_t mixFingerprints(uint64_t a, uint64_t b);

}  // namespace tarsen::api
