/*
 * Holds batches of log lines for followers and hands them over through a bounded queue. Offer
 * never waits for room, while TakeUntil sleeps until a batch, the close, a stop or the time limit.
 * The queue's state changes only under mu_, and bytes_ follows the batches queued.
 */
#include "runner/log_batch.hpp"
#include "store/tasks.hpp"

#include <iterator>
#include <utility>

namespace tarsen::runner {

size_t LogBatch::computeBytes() const {
  // Runs as the initializer of bytes_, so lines_ must stay declared before it.
  size_t n = sizeof(LogBatch) + lines_.capacity() * sizeof(store::TaskLog);
  for (const store::TaskLog& l : lines_) n += l.line.capacity() + l.stream.capacity();
  return n;
}

const LogBatch::Encoded& LogBatch::encoded(EncodeFn encode) const {
  std::call_once(once_, [&] {
    encoded_.ends.reserve(lines_.size());
    for (const store::TaskLog& l : lines_) {
      encode(encoded_.bytes, l);
      // Ends are running totals: encodings of 10 and 7 bytes give 10 and 17.
      encoded_.ends.push_back(encoded_.bytes.size());
    }
  });
  return encoded_;
}

bool BatchQueue::Offer(SharedBatch batch) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // An oversized batch still enters an empty queue; otherwise it could never be delivered.
    if (batches_.size() >= slots_ || (!batches_.empty() && bytes_ + batch->bytes() > max_bytes_)) {
      missed_ = true;
      return false;
    }
    bytes_ += batch->bytes();
    batches_.push_back(std::move(batch));
  }
  cv_.notify_one();
  return true;
}

BatchQueue::Took BatchQueue::TakeUntil(std::chrono::steady_clock::time_point until,
                                       std::stop_token stop, SharedBatch& out) {
  std::unique_lock lock(mu_);
  bool ready = cv_.wait_until(lock, stop, until, [&] { return !batches_.empty() || closed_; });
  if (!batches_.empty()) {
    out = std::move(batches_.front());
    batches_.pop_front();
    // A batch's size is fixed at construction, so this takes off exactly what Offer added.
    bytes_ -= out->bytes();
    return Took::batch;
  }
  if (closed_) return Took::closed;
  if (!ready && stop.stop_requested()) return Took::stopped;
  return Took::timeout;
}

size_t BatchQueue::TakeReady(std::vector<SharedBatch>& out) {
  std::lock_guard lock(mu_);
  const size_t n = batches_.size();
  out.insert(out.end(), std::make_move_iterator(batches_.begin()),
             std::make_move_iterator(batches_.end()));
  batches_.clear();
  bytes_ = 0;
  return n;
}

bool BatchQueue::TakeMissed() {
  std::lock_guard lock(mu_);
  return std::exchange(missed_, false);
}

void BatchQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace tarsen::runner
