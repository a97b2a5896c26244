/*
 * Finds, replaces and counts cached JSON views, and computes the row fingerprints that show
 * whether a node's view still fits its row. A lookup moves the entry to the front of its
 * ByteBoundedLru; a Keep hands over a value with its byte count, or no value to forget the id.
 * Lookups return shared pointers, so a text in a caller's hands outlives its eviction. On null the
 * caller builds the view without the lock and then calls Keep.
 */
#include "api/view_caches.hpp"
#include "store/clusters.hpp"
#include "store/task_status_words.hpp"
#include "store/tasks.hpp"

#include <functional>

namespace tarsen::api {

std::shared_ptr<const NodeViewCache::ClusterViews> NodeViewCache::Find(int64_t cluster_id) {
  std::lock_guard lock(mu_);
  auto* views = views_.Touch(cluster_id);
  return views ? *views : nullptr;
}

void NodeViewCache::Keep(int64_t cluster_id, std::shared_ptr<const ClusterViews> views) {
  std::lock_guard lock(mu_);
  // Read before the move below: the order in which call arguments are evaluated is unspecified, so
  // the size cannot be taken from views inside the call.
  const size_t bytes = views ? views->bytes : 0;
  views_.Put(cluster_id, views ? std::optional(std::move(views)) : std::nullopt, bytes);
}

void NodeViewCache::Drop(int64_t cluster_id) {
  // Both calls take mu_ themselves, and std::mutex is not recursive, so Drop must not hold it.
  // Another thread may run between the two steps.
  Keep(cluster_id, nullptr);
  KeepReply(cluster_id, nullptr);
}

std::shared_ptr<const NodeViewCache::ClusterReply> NodeViewCache::FindReply(int64_t cluster_id) {
  std::lock_guard lock(mu_);
  auto* reply = replies_.Touch(cluster_id);
  return reply ? *reply : nullptr;
}

void NodeViewCache::KeepReply(int64_t cluster_id, std::shared_ptr<const ClusterReply> reply) {
  std::lock_guard lock(mu_);
  // Node texts count here as pointers only, since the reply shares them. A non-null reply must
  // carry a text, because its size is read.
  const size_t bytes = reply ? reply->text->size() + reply->head.size() + reply->tail.size() +
                                   reply->nodes.size() * sizeof(SharedText)
                             : 0;
  replies_.Put(cluster_id, reply ? std::optional(std::move(reply)) : std::nullopt, bytes);
}

void NodeViewCache::Count(uint64_t hits, uint64_t misses) {
  hits_.fetch_add(hits, std::memory_order_relaxed);
  misses_.fetch_add(misses, std::memory_order_relaxed);
}

ViewCacheStats NodeViewCache::stats() {
  std::lock_guard lock(mu_);
  // Bytes cover the views and not the replies. Entries count nodes, not clusters: clusters of 3
  // and 5 nodes give 8.
  ViewCacheStats s{hits_.load(), misses_.load(), views_.bytes(), 0};
  views_.ForEach(
      [&](const std::shared_ptr<const ClusterViews>& v) { s.entries += v->nodes.size(); });
  return s;
}

SharedText TaskViewCache::Find(const store::Task& t) {
  std::lock_guard lock(mu_);
  return FindLocked(t);
}

std::vector<SharedText> TaskViewCache::FindFinished(const std::vector<store::Task>& tasks) {
  std::vector<SharedText> out(tasks.size());
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < tasks.size(); ++i) {
    // A skipped task leaves a null in its slot, so out[i] still belongs to tasks[i], and it counts
    // as neither hit nor miss.
    if (tasks[i].status != store::kTaskRunning && tasks[i].finished_at) {
      out[i] = FindLocked(tasks[i]);
    }
  }
  return out;
}

// The caller must hold mu_. An entry made for another state of the task is a miss but stays until
// Keep replaces it.
SharedText TaskViewCache::FindLocked(const store::Task& t) {
  const View* v = views_.Touch(t.id);
  if (v == nullptr || v->started_at != t.started_at || v->finished_at != t.finished_at ||
      v->status != t.status || v->exit_code != t.exit_code) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  return v->text;
}

void TaskViewCache::Keep(const store::Task& t, SharedText text) {
  std::lock_guard lock(mu_);
  // An unfinished task may still change, so its id is cleared, along with any view left from an
  // earlier run.
  if (!text || !t.finished_at) {
    views_.Put(t.id, std::nullopt, 0);
    return;
  }
  const size_t bytes = text->size();
  views_.Put(t.id, View{t.started_at, t.finished_at, t.status, t.exit_code, std::move(text)},
             bytes);
}

ViewCacheStats TaskViewCache::stats() {
  std::lock_guard lock(mu_);
  return ViewCacheStats{hits_, misses_, views_.bytes(), views_.size()};
}

std::shared_ptr<const TaskListCache::List> TaskListCache::Find(int64_t project_id,
                                                               uint64_t change_count) {
  std::lock_guard lock(mu_);
  auto* list = lists_.Touch(project_id);
  // A differing count in either direction is a miss; the old list stays until Keep replaces it.
  if (list == nullptr || (*list)->change_count != change_count) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  return *list;
}

void TaskListCache::Keep(int64_t project_id, std::shared_ptr<const List> list) {
  std::lock_guard lock(mu_);
  if (!list || !list->text) {
    lists_.Put(project_id, std::nullopt, 0);
    return;
  }
  const size_t bytes = list->text->size();
  lists_.Put(project_id, std::move(list), bytes);
}

ViewCacheStats TaskListCache::stats() {
  std::lock_guard lock(mu_);
  return ViewCacheStats{hits_, misses_, lists_.bytes(), lists_.size()};
}

// The order of the arguments matters, so a chain of calls also fingerprints the order of the
// fields. Overflow wraps, as the type is unsigned.
uint64_t mixFingerprints(uint64_t a, uint64_t b) {
  // The 64-bit finaliser of MurmurHash3 over the pair.
  uint64_t h = a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The value is good only within one run of the process, since std::hash may give other results in
// the next. It must not be stored.
uint64_t nodeRowFingerprint(const store::Node& n) {
  std::hash<std::string_view> text;
  uint64_t h = 0;
  auto add_text = [&](std::string_view s) { h = mixFingerprints(h, text(s) ^ s.size()); };
  auto add_int = [&](int64_t v) { h = mixFingerprints(h, static_cast<uint64_t>(v)); };
  auto add_time = [&](const std::optional<Time>& t) {
    // The flag tells a missing time from one at the epoch: the first adds 0, the second adds 1 and
    // then 0.
    add_int(t ? 1 : 0);
    if (t) add_int(t->time_since_epoch().count());
  };
  add_int(n.id);
  add_int(n.cluster_id);
  add_text(n.ip);
  // The count comes before the roles, so a role cannot pass for the field after them; -1 tells a
  // missing list from an empty one.
  add_int(n.roles ? static_cast<int64_t>(n.roles->size()) : -1);
  if (n.roles) {
    for (const std::string& r : *n.roles) add_text(r);
  }
  add_text(n.ssh_user);
  add_int(n.ssh_port);
  add_text(n.auth_type);
  add_text(n.ssh_private_key_path);
  add_int(n.sudo ? 1 : 0);
  add_int(n.is_maintenance ? 1 : 0);
  add_text(n.xpu_mode);
  add_text(n.xpu_type);
  add_text(n.status);
  add_text(n.check_report_json);
  add_text(n.storage_plan_json);
  add_time(n.checked_at);
  add_time(n.initialized_at);
  return h;
}

}  // namespace tarsen::api
