/*
 * Tunes glibc's allocator and runs the periodic trim.
 */
#include "platform/memory_trim.hpp"

#include <malloc.h>

#include <algorithm>

namespace tarsen {

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds every)
    : thread_([this, every](std::stop_token stop) {
        std::unique_lock lock(mu_);
        for (;;) {
          // The predicate is constantly false, so a spurious wakeup goes back to waiting; only the
          // timeout or a stop request ends the wait.
          cv_.wait_for(lock, stop, every, [] { return false; });
          if (stop.stop_requested()) return;
          lock.unlock();
          Trim();
          lock.lock();
        }
      }) {}

MemoryTrimmer::~MemoryTrimmer() {
  // This also wakes the wait on cv_, so join does not sit out the interval.
  thread_.request_stop();
  thread_.join();
}

void FixAllocatorLimits() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kAllocatorMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kAllocatorTrimThreshold));
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(cores) * kAllocatorArenasPerCore);
}

bool MemoryTrimmer::Trim() { return malloc_trim(0) != 0; }

}  // namespace tarsen
