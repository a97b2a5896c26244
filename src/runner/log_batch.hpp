// Published batches of a task's stored log lines, shared by every live
// follower instead of copied into each one's queue.
//
// LogBatch: the lines of one commit of the runner's log writer, in sequence
// order without gaps. Its encoded form (what a follower sends for each line)
// is made once, by the first follower that asks, and then shared by all.
//
// BatchQueue: the bounded queue of batches between the runner and one
// follower. The runner offers batches without waiting; a full queue misses
// the batch and says so, and the follower then catches up from the runner's
// tail of recent batches (Runner::TailAfter) or, beyond it, from the store.
//
// Thread-safe: a batch is immutable once published (its encoding is made
// under a once-flag); a queue has any number of offering threads and one
// taking thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "store/tasks.hpp"

namespace tarsen::runner {

// Batches a follower's queue holds, and the bytes of line they may hold
// together (one batch is always taken into an empty queue): a batch is one
// commit of the log writer, which may hold thousands of lines, and a stalled
// follower must not pin more than this of them.
inline constexpr size_t kSubscriberBatchSlots = 100;
inline constexpr size_t kSubscriberBatchBytes = 8 << 20;

class LogBatch {
 public:
  // Appends the encoding of one line to out. Every caller of encoded() must
  // pass the same function: the first call's result is the one kept.
  using EncodeFn = void (*)(std::string& out, const store::TaskLog& line);

  explicit LogBatch(std::vector<store::TaskLog> lines) : lines_(std::move(lines)) {}
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  const std::vector<store::TaskLog>& lines() const { return lines_; }
  int64_t first_seq() const { return lines_.empty() ? 0 : lines_.front().seq; }
  int64_t last_seq() const { return lines_.empty() ? 0 : lines_.back().seq; }
  // Bytes the batch holds (line texts and the records around them), for the
  // tail's bound; the encoding is counted once made.
  size_t bytes() const { return bytes_; }

  // The lines encoded one after another; line i is bytes[begin(i), end(i)).
  struct Encoded {
    std::string bytes;
    std::vector<size_t> ends;
    size_t begin(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
    size_t end(size_t i) const { return ends[i]; }
  };
  const Encoded& encoded(EncodeFn encode) const;

 private:
  std::vector<store::TaskLog> lines_;
  size_t bytes_ = computeBytes();
  mutable std::once_flag once_;
  mutable Encoded encoded_;

  size_t computeBytes() const;
};

using SharedBatch = std::shared_ptr<const LogBatch>;

class BatchQueue {
 public:
  explicit BatchQueue(size_t slots = kSubscriberBatchSlots,
                      size_t max_bytes = kSubscriberBatchBytes)
      : slots_(slots), max_bytes_(max_bytes) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // False when the queue was full, in slots or bytes (the batch is missed,
  // and TakeMissed says so), or closed.
  bool Offer(SharedBatch batch);

  enum class Took { batch, timeout, stopped, closed };
  // Waits for the next batch until `until`, a stop request or the close.
  // Batches still queued are handed out before `closed` is reported.
  Took TakeUntil(std::chrono::steady_clock::time_point until, std::stop_token stop,
                 SharedBatch& out);
  // Moves every batch queued now to the end of `out`, without waiting.
  size_t TakeReady(std::vector<SharedBatch>& out);
  // True when a batch found the queue full since the last call (cleared).
  bool TakeMissed();

  void Close();

 private:
  const size_t slots_;
  const size_t max_bytes_;
  // Guards batches_, bytes_ and closed_; taken alone (the runner offers and
  // closes outside its own locks).
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<SharedBatch> batches_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool missed_ = false;
};

}  // namespace tarsen::runner
