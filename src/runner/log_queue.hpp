// A bounded queue of task log lines between the runner and one live
// subscriber (an event stream). The runner offers lines without ever waiting:
// a full queue misses the line. The subscriber takes lines, waiting with a
// time limit and a stop token, until the queue is closed.
//
// Thread-safe: any number of offering threads and one taking thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "store/tasks.hpp"

namespace tarsen::runner {

inline constexpr size_t kSubscriberQueueSlots = 100;

class LogQueue {
 public:
  explicit LogQueue(size_t slots = kSubscriberQueueSlots) : slots_(slots) {}
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Offers each line in order; the lines that find the queue full or closed
  // are missed. Returns how many were taken in.
  size_t Offer(const std::vector<store::TaskLog>& lines);
  bool Offer(const store::TaskLog& line);

  // What TakeUntil gives.
  enum class Took { line, timeout, stopped, closed };

  // Waits for the next line until `until`, a stop request or the close.
  // Lines still queued are handed out before `closed` is reported.
  Took TakeUntil(std::chrono::steady_clock::time_point until, std::stop_token stop,
                 store::TaskLog& out);

  // Moves every line queued now to the end of `out`, without waiting; how
  // many. A taker that writes in bursts takes the rest of a burst this way.
  size_t TakeReady(std::vector<store::TaskLog>& out);

  // True when a line found the queue full since the last call (the flag is
  // cleared), so the taker knows to read what it missed from the store.
  bool TakeMissed();

  // Ends the queue: later offers are missed and a waiting taker wakes.
  void Close();
  bool closed() const;

 private:
  const size_t slots_;
  // Guards lines_, closed_ and missed_; taken alone (the runner offers and
  // closes outside its own locks).
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<store::TaskLog> lines_;
  bool closed_ = false;
  bool missed_ = false;
};

}  // namespace tarsen::runner
