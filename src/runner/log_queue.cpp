/*
 * Passes copies of log lines to one subscriber through a queue bounded by line count. Offers drop
 * what does not fit and set missed_, which the taker reads and clears with TakeMissed. After
 * Close, offers are refused but queued lines can still be taken.
 */
#include "runner/log_queue.hpp"
#include "store/tasks.hpp"

#include <iterator>
#include <utility>

namespace tarsen::runner {

size_t LogQueue::Offer(const std::vector<store::TaskLog>& lines) {
  size_t taken = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    for (const auto& l : lines) {
      // With 98 of 100 slots used, an offer of five lines takes two, returns 2 and sets missed_.
      if (lines_.size() >= slots_) break;  // the rest would be missed too
      lines_.push_back(l);
      ++taken;
    }
    if (taken < lines.size()) missed_ = true;
  }
  if (taken > 0) cv_.notify_one();
  return taken;
}

bool LogQueue::Offer(const store::TaskLog& line) {
  {
    std::lock_guard lock(mu_);
    // A closed queue refuses the line without setting missed_, which records only a lack of room.
    if (closed_) return false;
    if (lines_.size() >= slots_) {
      missed_ = true;
      return false;
    }
    lines_.push_back(line);
  }
  cv_.notify_one();
  return true;
}

bool LogQueue::TakeMissed() {
  std::lock_guard lock(mu_);
  return std::exchange(missed_, false);
}

LogQueue::Took LogQueue::TakeUntil(std::chrono::steady_clock::time_point until,
                                   std::stop_token stop, store::TaskLog& out) {
  std::unique_lock lock(mu_);
  bool ready = cv_.wait_until(lock, stop, until, [&] { return !lines_.empty() || closed_; });
  // Tested before closed_ and the stop, so a waiting line wins over both.
  if (!lines_.empty()) {
    out = std::move(lines_.front());
    lines_.pop_front();
    return Took::line;
  }
  if (closed_) return Took::closed;
  if (!ready && stop.stop_requested()) return Took::stopped;
  return Took::timeout;
}

size_t LogQueue::TakeReady(std::vector<store::TaskLog>& out) {
  std::lock_guard lock(mu_);
  const size_t n = lines_.size();
  out.insert(out.end(), std::make_move_iterator(lines_.begin()),
             std::make_move_iterator(lines_.end()));
  lines_.clear();
  return n;
}

void LogQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool LogQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tarsen::runner
