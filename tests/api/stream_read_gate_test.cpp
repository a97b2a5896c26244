// The bound on the event streams' reads of stored lines: never more readers
// inside than the limit, every waiting reader gets its turn, and the server
// sizes it from its own store.
#include "api/stream_read_gate.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "server_fixture.hpp"

namespace tarsen::api {
namespace {

TEST(StreamReadGateTest, HoldsAtMostItsLimitAndLetsEveryoneThrough) {
  for (const unsigned limit : {0u, 1u, 3u}) {
    StreamReadGate gate(limit);
    EXPECT_EQ(gate.limit(), std::max(1u, limit));
    constexpr unsigned kReaders = 12;
    std::atomic<unsigned> inside{0}, entered{0}, most{0}, done{0};
    std::vector<std::jthread> readers;
    for (unsigned i = 0; i < kReaders; ++i) {
      readers.emplace_back([&] {
        StreamReadGate::Pass pass(gate);
        ++entered;
        const unsigned now = ++inside;
        for (unsigned seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Stay until the gate is full (or nobody is left to fill it), so
        // that the most seen inside is the limit on any machine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inside.load() < gate.limit() && entered.load() < kReaders &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --inside;
        ++done;
      });
    }
    readers.clear();  // joins
    EXPECT_EQ(done.load(), kReaders) << limit;
    EXPECT_EQ(most.load(), gate.limit()) << limit;
  }
}

TEST_F(ApiServerTest, StreamReadsTakeHalfTheStoresReaders) {
  EXPECT_EQ(api_->streamReads().limit(), std::max(1u, store_->readerCount() / 2));
}

}  // namespace
}  // namespace tarsen::api
