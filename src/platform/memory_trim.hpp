// Keeping the daemon's size with its load. Every connection runs on a
// thread of its own, and glibc's malloc spreads threads over arenas (by
// default up to eight per core); what the threads of a burst freed stays
// mapped in those arenas. FixAllocatorLimits caps the arenas and keeps the
// thresholds at which memory goes back to the system from rising with every
// large reply; MemoryTrimmer hands back, every kMemoryTrimInterval, the
// whole free pages amid the arenas' live blocks, which no threshold reaches.
//
// Threads: FixAllocatorLimits before any other thread starts. A
// MemoryTrimmer runs one thread of its own, started by the constructor and
// joined by the destructor; Trim may run on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace tarsen {

inline constexpr std::chrono::seconds kMemoryTrimInterval{10};
// Blocks of this size and more get mappings of their own, unmapped when
// freed; a heap gives back the free memory at its top beyond the trim
// threshold. Fixed, because glibc otherwise raises both whenever a large
// block is freed (up to 32 and 64 MiB): after a few replies of megabytes
// every arena would keep megabytes free for good. The mapping threshold is
// not lower: a task list or a page of a log reply (hundreds of KiB) mapped
// and unmapped on every request costs the busy daemon much of its rate.
inline constexpr size_t kAllocatorMmapThreshold = size_t{1} << 20;
inline constexpr size_t kAllocatorTrimThreshold = size_t{128} << 10;
// Arenas per processor: each keeps what its threads freed, so the daemon's
// idle size grows with their number (glibc's default is eight per core).
inline constexpr int kAllocatorArenasPerCore = 1;

// Sets the allocator's thresholds and arena count above. Call once, first
// thing in main, before any other thread runs.
void FixAllocatorLimits();

class MemoryTrimmer {
 public:
  explicit MemoryTrimmer(std::chrono::milliseconds every = kMemoryTrimInterval);
  ~MemoryTrimmer();
  MemoryTrimmer(const MemoryTrimmer&) = delete;
  MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

  // Releases the free pages of every arena now; whether any were released.
  static bool Trim();

 private:
  // Guards no data: it only lets the trimming thread wait on cv_ until its
  // stop is requested. Taken alone, and never across a trim.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace tarsen
