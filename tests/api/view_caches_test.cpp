// The byte bound the view caches share: least recently used values go first,
// a replaced value gives its bytes back, and a value larger than the whole
// bound is not kept (nor is the one it would have replaced).
#include "api/view_caches.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarsen::api {
namespace {

TEST(ByteBoundedLruTest, EvictsTheLeastRecentlyUsedAndNeverHoldsMoreThanItsBound) {
  ByteBoundedLru<std::string> lru(10);
  lru.Put(1, "a", 4);
  lru.Put(2, "b", 4);
  ASSERT_NE(lru.Touch(1), nullptr);  // 2 is now the least recently used
  lru.Put(3, "c", 4);
  EXPECT_EQ(lru.Touch(2), nullptr);
  ASSERT_NE(lru.Touch(1), nullptr);
  EXPECT_EQ(*lru.Touch(1), "a");
  EXPECT_EQ(*lru.Touch(3), "c");
  EXPECT_EQ(lru.bytes(), 8u);

  // A replacement gives the old bytes back before it is counted.
  lru.Put(3, "c2", 6);
  EXPECT_EQ(lru.bytes(), 10u);
  EXPECT_EQ(lru.size(), 2u);
  EXPECT_EQ(*lru.Touch(3), "c2");

  // Too large for the bound: not kept, and the id's old value is gone too.
  lru.Put(1, "huge", 11);
  EXPECT_EQ(lru.Touch(1), nullptr);
  EXPECT_EQ(lru.bytes(), 6u);

  // No value: the id keeps nothing.
  lru.Put(3, std::nullopt, 0);
  EXPECT_EQ(lru.Touch(3), nullptr);
  EXPECT_EQ(lru.bytes(), 0u);
  EXPECT_EQ(lru.size(), 0u);
}

}  // namespace
}  // namespace tarsen::api
