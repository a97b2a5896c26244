// A bound on how many event streams read stored lines at once.
//
// The event streams' reads of stored lines share part of the store's
// readers. A hundred followers of a task that logs faster than their queues
// take catch up from the store page after page; unchecked, they would keep
// every reader busy and each API request would wait behind them for one.
// The log replies (GET .../logs) read and encode their pages under the same
// bound, for the same reason and for the processors the encoding takes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarsen::api {

class StreamReadGate {
 public:
  // At most `limit` readers at a time (0 counts as 1).
  explicit StreamReadGate(unsigned limit);
  StreamReadGate(const StreamReadGate&) = delete;
  StreamReadGate& operator=(const StreamReadGate&) = delete;

  // Holds one place for as long as it lives; waits for one to come free.
  class Pass {
   public:
    explicit Pass(StreamReadGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    StreamReadGate& gate_;
  };

  unsigned limit() const { return limit_; }
  // How many passes were given since the start: the stored-line reads of
  // event streams and the pages of log replies.
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  void Enter();
  void Leave();

  const unsigned limit_;
  // Guards inside_; taken alone, never across the read it admits.
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned inside_ = 0;
  std::atomic<uint64_t> passes_{0};
};

}  // namespace tarsen::api
