/*
 * Pins down the engine's settings: the defaults made for a root folder, the order in which `check`
 * refuses bad values, and the conversions from option numbers to bytes, durations and counts. The
 * tests work on plain values and open no engine.
 */
#include "vorn/engine/config.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;

TEST(EngineConfig, DefaultsForARoot) {
  const EngineConfig c = EngineConfig::make("/drives/d1");
  EXPECT_EQ(c.root, "/drives/d1");
  EXPECT_EQ(c.trash_dir, "/drives/d1/trash");
  ASSERT_TRUE(c.cache);
  EXPECT_EQ(*c.cache, (storage::CacheOptions{"/drives/d1/cache", 67108864, 21474836480, 1073741824, false}));
  EXPECT_FALSE(c.sync);
  EXPECT_FALSE(c.local_only);
  ASSERT_TRUE(c.keys);
  EXPECT_EQ(c.keys->state_name(), "plain");
  EXPECT_EQ(c.flush_after, 750ms);
  EXPECT_EQ(c.version_retention, std::chrono::seconds(2592000));
  EXPECT_EQ(c.default_capacity, 1099511627776u);
  EXPECT_EQ(c.chunk_size, 8388608u);
  EXPECT_EQ(c.park_after, 8u);
  // An empty result from `check` means the settings are accepted.
  EXPECT_FALSE(c.check());
}

TEST(EngineConfig, RefusalsInOrder) {
  EngineConfig c = EngineConfig::make("/r");
  // Both settings are wrong at once: the chunk size is reported first, and the flush poll only
  // once the chunk size is mended.
  c.chunk_size = 0;
  c.flush_poll = Duration::zero();
  EXPECT_EQ(c.check(), (EngineError{EngineError::Invalid{"a chunk size of 0"}}));
  c.chunk_size = 1;
  EXPECT_EQ(c.check(), (EngineError{EngineError::Invalid{"a flush poll of 0"}}));
}

TEST(EngineConfig, OptionConversions) {
  EXPECT_EQ(options::gib_to_bytes(0.5), 536870912u);
  EXPECT_EQ(options::gib_to_bytes(0), 0u);
  EXPECT_EQ(options::gib_to_bytes(-3), 0u);
  EXPECT_EQ(options::gib_to_bytes(std::nan("")), 0u);
  // Too large a value stops at the maximum instead of wrapping round to a small size.
  EXPECT_EQ(options::gib_to_bytes(1e30), UINT64_MAX);
  EXPECT_EQ(options::gib_to_bytes(INFINITY), UINT64_MAX);
  EXPECT_EQ(options::mib_to_bytes(64), 67108864u);
  EXPECT_EQ(options::mib_to_bytes(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(options::from_ms(1500), 1500ms);
  EXPECT_EQ(options::park_after(0), 1u);
  EXPECT_EQ(options::park_after(-5), 1u);
  EXPECT_EQ(options::park_after(3), 3u);
}

}  // namespace
}  // namespace vorn::engine
