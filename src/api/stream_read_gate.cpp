/*
 * Bounds concurrent readers: a Pass waits in its constructor until inside_ is below limit_, and
 * its destructor gives the place back.
 */
#include "api/stream_read_gate.hpp"

#include <algorithm>

namespace tarsen::api {

StreamReadGate::StreamReadGate(unsigned limit) : limit_(std::max(1u, limit)) {}

StreamReadGate::Pass::Pass(StreamReadGate& gate) : gate_(gate) { gate_.Enter(); }

StreamReadGate::Pass::~Pass() { gate_.Leave(); }

void StreamReadGate::Enter() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return inside_ < limit_; });
  ++inside_;
  passes_.fetch_add(1, std::memory_order_relaxed);
}

void StreamReadGate::Leave() {
  {
    std::lock_guard lock(mu_);
    --inside_;
  }
  // One place came free, so one waiter is enough.
  cv_.notify_one();
}

}  // namespace tarsen::api
