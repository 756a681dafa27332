#include "vorn/storage/cache/l1.h"

#include <gtest/gtest.h>

namespace vorn::storage {
namespace {

using namespace std::chrono_literals;

model::ShardKey key(std::uint8_t b) {
  model::ShardKey k;
  k.hash.bytes[0] = b;
  return k;
}
model::SharedBytes chunk(std::size_t n) { return std::make_shared<const model::Bytes>(n, std::uint8_t{7}); }

TEST(L1, CeilingAndEviction) {
  auto clock = std::make_shared<runtime::ManualClock>();
  L1 zero(0, clock);
  EXPECT_EQ(zero.insert(key(1), chunk(1)), 0u);
  EXPECT_FALSE(zero.contains(key(1)));
  EXPECT_EQ(zero.insert(key(2), chunk(0)), 0u);  // an empty chunk is held and costs nothing
  EXPECT_TRUE(zero.contains(key(2)));
  EXPECT_EQ(zero.bytes(), 0u);

  L1 l1(100, clock);
  l1.insert(key(1), chunk(40));
  l1.insert(key(2), chunk(40));
  EXPECT_EQ(l1.bytes(), 80u);
  EXPECT_TRUE(l1.contains(key(1)));  // contains does not protect key 1
  EXPECT_EQ(l1.insert(key(3), chunk(40)), 1u);
  EXPECT_FALSE(l1.contains(key(1)));
  ASSERT_TRUE(l1.get(key(2)));  // get does: key 3 is now the oldest
  EXPECT_EQ(l1.insert(key(4), chunk(40)), 1u);
  EXPECT_FALSE(l1.contains(key(3)));
  EXPECT_TRUE(l1.contains(key(2)));

  // A present key growing evicts others, never itself.
  EXPECT_EQ(l1.insert(key(4), chunk(90)), 1u);
  EXPECT_EQ(l1.bytes(), 90u);
  EXPECT_TRUE(l1.contains(key(4)));
  // A chunk exactly the ceiling stays and evicts everything else; one past it is dropped.
  EXPECT_EQ(l1.insert(key(5), chunk(100)), 1u);
  EXPECT_EQ(l1.bytes(), 100u);
  EXPECT_EQ(l1.insert(key(6), chunk(101)), 0u);
  EXPECT_TRUE(l1.contains(key(5)));
  l1.remove(key(9));  // absent: nothing changes
  l1.remove(key(5));
  EXPECT_EQ(l1.bytes(), 0u);
  l1.insert(key(1), chunk(10));
  l1.clear();
  EXPECT_EQ(l1.bytes(), 0u);
  EXPECT_FALSE(l1.contains(key(1)));
}

TEST(L1, ReadTimesAndSharedBuffers) {
  auto clock = std::make_shared<runtime::ManualClock>();
  L1 l1(100, clock);
  auto c = chunk(10);
  l1.insert(key(1), c);
  clock->advance(2s);
  auto first = l1.read(key(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.get(), c.get());  // the same buffer, not a copy
  EXPECT_EQ(first->second, 2s);
  clock->advance(250ms);
  ASSERT_TRUE(l1.get(key(1)));  // does not reset the time
  auto second = l1.read(key(1));
  EXPECT_EQ(second->second, 250ms);
  EXPECT_FALSE(l1.read(key(2)));
}

}  // namespace
}  // namespace vorn::storage
