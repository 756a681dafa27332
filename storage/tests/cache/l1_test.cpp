#include "vorn/storage/cache/l1.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Reads of the most recent entry take the lock shared; the others move their entry to the front.
// Both mark the read, and an opened form of another version is no hit and changes nothing.
TEST(L1, ReadsReorderAndMarkWhicheverEntryTheyHit) {
  auto clock = std::make_shared<runtime::ManualClock>();
  L1 l1(100, clock);
  l1.insert(key(1), chunk(40));
  l1.insert(key(2), chunk(40));  // the most recent
  l1.keep_opened(key(1), 3, chunk(10));
  clock->advance(2s);
  EXPECT_EQ(l1.read(key(2))->second, 2s);         // already first
  EXPECT_FALSE(l1.read_opened(key(1), 4));         // another version: key 1 stays the oldest
  EXPECT_EQ(l1.read_opened(key(1), 3)->second, 2s);  // now first
  clock->advance(1s);
  EXPECT_EQ(l1.read(key(1))->second, 1s);  // first already: the shared path marks it too
  EXPECT_EQ(l1.insert(key(3), chunk(40)), 1u);
  EXPECT_FALSE(l1.contains(key(2)));  // key 2 was the oldest
  EXPECT_TRUE(l1.contains(key(1)));
}

// Readers of one entry share the lock while others reorder, insert and evict around them.
TEST(L1, ConcurrentReadsInsertsAndEvictions) {
  L1 l1(100, runtime::real_clock());
  l1.insert(key(1), chunk(30));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const auto k = key(static_cast<std::uint8_t>(t % 2 == 0 ? 1 : 1 + i % 4));
        if (auto r = l1.read(k)) {
          EXPECT_EQ(r->first->size(), 30u);
        }
        (void)l1.read_opened(k, 1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      l1.insert(key(static_cast<std::uint8_t>(1 + i % 4)), chunk(30));
      if (i % 3 == 0) l1.keep_opened(key(1), 1, chunk(5));
      if (i % 7 == 0) l1.remove(key(2));
    }
  });
  for (std::size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
  stop = true;
  threads.back().join();
  EXPECT_LE(l1.bytes(), 100u);
}

}  // namespace
}  // namespace vorn::storage
