#include "platform/memory_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarsen {
namespace {

using namespace std::chrono_literals;

// The daemon's shutdown joins the trimmer: it must not wait out the interval.
TEST(MemoryTrimmerTest, EndsAtOnceWhateverItsInterval) {
  const auto start = std::chrono::steady_clock::now();
  {
    MemoryTrimmer trimmer(1h);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace tarsen
