// The pool of large message buffers: what it keeps, what it hands back, and its bounds.
#include "conn/buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vorn::smb_server {
namespace {

// Empties the pool (other tests of this process may have left buffers in it).
void drain() {
  std::vector<Bytes> held;
  for (std::size_t i = 0; i < pooled_buffers; ++i) held.push_back(take_buffer(pooled_min_bytes));
}

TEST(BufferPoolTest, AGivenBufferIsTakenAgainEmptyWithItsCapacity) {
  drain();
  Bytes b = take_buffer(1024 * 1024 + 3);
  EXPECT_TRUE(b.empty());
  EXPECT_GE(b.capacity(), 1024u * 1024 + 3);
  const std::size_t capacity = b.capacity();
  b.resize(1000, 0xAB);
  give_buffer(std::move(b));
  // A smaller request takes it, handed back empty.
  Bytes again = take_buffer(512 * 1024);
  EXPECT_EQ(again.capacity(), capacity);
  EXPECT_TRUE(again.empty());
}

// Told apart by capacity (an address may come back from the allocator anyway): a kept buffer
// returns with the capacity it was given with, a fresh one with the capacity asked for.
TEST(BufferPoolTest, SizesOutsideThePooledRangeAreNotKept) {
  struct Case {
    const char* name;
    std::size_t given;
    std::size_t asked;
    std::size_t expected;
  };
  constexpr std::size_t lo = pooled_min_bytes;
  constexpr std::size_t hi = pooled_max_bytes;
  for (const Case c : {Case{"smallest pooled", lo, lo, lo}, Case{"in between", lo + 5, lo, lo + 5},
                       Case{"largest pooled", hi, lo, hi},
                       Case{"above the pooled range", hi + 1, lo, lo},
                       Case{"asked below the pooled range", lo + 5, 100, 100}}) {
    SCOPED_TRACE(c.name);
    drain();
    Bytes b;
    b.reserve(c.given);
    give_buffer(std::move(b));
    EXPECT_EQ(take_buffer(c.asked).capacity(), c.expected);
  }
}

TEST(BufferPoolTest, KeepsAtMostItsCountAndHandsOutNoneTooSmall) {
  drain();
  // Buffers told apart by their capacities: `pooled_min_bytes` + 1, + 2, ...
  for (std::size_t i = 1; i <= pooled_buffers + 2; ++i) {
    Bytes b;
    b.reserve(pooled_min_bytes + i);
    give_buffer(std::move(b));
  }
  // Larger than any kept one: a fresh buffer, the kept ones stay.
  EXPECT_EQ(take_buffer(pooled_min_bytes + pooled_buffers + 1).capacity(),
            pooled_min_bytes + pooled_buffers + 1);
  std::vector<std::size_t> capacities;
  std::vector<Bytes> taken;
  for (std::size_t i = 0; i < pooled_buffers + 1; ++i) {
    taken.push_back(take_buffer(pooled_min_bytes));
    capacities.push_back(taken.back().capacity());
  }
  std::vector<std::size_t> expected;
  for (std::size_t i = 1; i <= pooled_buffers; ++i) expected.push_back(pooled_min_bytes + i);
  expected.push_back(pooled_min_bytes);  // the pool is empty: a fresh one
  std::sort(capacities.begin(), capacities.end() - 1);
  EXPECT_EQ(capacities, expected);
}

}  // namespace
}  // namespace vorn::smb_server
