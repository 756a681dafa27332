/*
 * Tests the bandwidth limits and the slow-down pauses placed in front of a store. A ThrottledStore
 * passes calls on to a fake inner store and consults a shared Limits object, which does the
 * waiting and keeps the counters. Time comes from a manual clock that the drive helper moves on
 * only while something sleeps on it, so a wait of many seconds is measured without really passing.
 * Counters, debt and pauses carry over from call to call, so the order of calls within a test
 * matters.
 */
#include "vorn/storage/limits.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "vorn/storage/testing/fake_store.h"
#include "vorn/testing/log.h"
#include "vorn/storage/testing/run.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeStore;
constexpr std::uint64_t MiB = 1 << 20;

// Runs `task` on this thread's test context, moving the manual clock on by `step` whenever
// everything is asleep on it; the result and how far the clock moved.
template <class T>
std::pair<T, runtime::Clock::Duration> drive(runtime::ManualClock& clock, asio::awaitable<T> task,
                                             runtime::Clock::Duration step = 10ms) {
  auto& io = testing::test_io();
  io.restart();
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // The exception leaves through io.poll below, so a task that throws fails the test instead of
    // leaving the loop waiting for a result.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  const auto start = clock.now();
  while (!out) {
    io.poll();
    // poll stops the context once it has no work left, and a stopped context would run nothing on
    // the next turn.
    io.restart();
    // Time moves in whole steps, so a measured wait can be off by about one step; the tests allow
    // for that in their bounds.
    if (!out && clock.sleepers() > 0) clock.advance(step);
  }
  return {std::move(*out), clock.now() - start};
}

StorageError status(int code) {
  return StorageError::backend(ClientError::generic("S3", "status code: " + std::to_string(code)));
}

struct Fixture {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakeStore> inner = std::make_shared<FakeStore>();
  std::shared_ptr<Limits> limits;
  std::shared_ptr<ThrottledStore> store;
  // limits takes clock in the initializer list, which works because clock is declared, and so
  // built, before it. A rate of 0 means unlimited.
  Fixture(std::uint64_t up, std::uint64_t down) : limits(std::make_shared<Limits>(up, down, clock)) {
    store = std::make_shared<ThrottledStore>(inner, limits);
  }
  SharedBytes bytes(std::uint64_t n) { return std::make_shared<const model::Bytes>(static_cast<std::size_t>(n)); }
  // Returns how far the clock moved during the upload, which is the time the limiter held it back.
  runtime::Clock::Duration put(std::uint64_t n) {
    auto b = bytes(n);
    auto [r, took] = drive(*clock, store->put(model::ShardKey::for_stored_bytes(*b), b));
    EXPECT_TRUE(r);
    return took;
  }
};

TEST(Limits, UnlimitedNeverWaitsAndStillCounts) {
  Fixture f(0, 0);
  EXPECT_EQ(f.put(50 * MiB), 0ms);
  auto k = f.inner->add(model::Bytes(3 * MiB));
  auto [r, took] = drive(*f.clock, f.store->get(k));
  ASSERT_TRUE(r);
  EXPECT_EQ(took, 0ms);
  const auto s = f.limits->sample();
  EXPECT_EQ(s.up_bytes, 50 * MiB);
  EXPECT_EQ(s.down_bytes, 3 * MiB);
  EXPECT_EQ(s.throttle_waits, 0u);
}

TEST(Limits, ABurstGoesAtOnceAndTheNextWaitsInShortSleeps) {
  // One MiB a second with room for a burst of 4 MiB. The first put empties the bucket, and the
  // second has to wait for 4 MiB to flow back, four seconds.
  Fixture f(1 * MiB, 0);
  EXPECT_EQ(f.put(4 * MiB), 0ms);
  const auto took = f.put(4 * MiB);
  EXPECT_GE(took, 3990ms);
  EXPECT_LE(took, 4010ms);
  // The four seconds are made of many short sleeps but count as one wait.
  EXPECT_EQ(f.limits->sample().throttle_waits, 1u);
}

TEST(Limits, APutLargerThanTheCapacityLeavesTheBucketInDebt) {
  Fixture f(1 * MiB, 0);
  EXPECT_EQ(f.put(6 * MiB), 0ms);
  // A put larger than the 4 MiB capacity could never gather enough tokens, so it goes once the
  // bucket is full and leaves 4 - 6 = -2 MiB.
  EXPECT_DOUBLE_EQ(f.limits->tokens(f.limits->up()), -2.0 * MiB);
  // The debt and the next chunk's own megabyte: three seconds.
  const auto took = f.put(1 * MiB);
  EXPECT_GE(took, 2990ms);
  EXPECT_LE(took, 3010ms);
}

TEST(Limits, AFailedGetPaysNothing) {
  Fixture f(0, 1 * MiB);
  // The default key is not in the fake store, so the get fails. A download is counted by the bytes
  // that arrive, and here none do.
  auto [r, took] = drive(*f.clock, f.store->get(model::ShardKey{}));
  EXPECT_FALSE(r);
  EXPECT_EQ(f.limits->sample().down_bytes, 0u);
}

TEST(Limits, SlowDownDoublesTheBaseAndSuccessesHalveIt) {
  vorn::testing::CapturedLog log{spdlog::level::trace};
  Fixture f(0, 0);
  auto k = f.inner->add(model::Bytes(10));
  f.inner->fail_with(status(503));
  auto [r, took] = drive(*f.clock, f.store->head(k));
  EXPECT_FALSE(r);
  EXPECT_EQ(took, 0ms);
  EXPECT_EQ(f.limits->base_ms(), 2000u);
  // The base doubles from 1000 to 2000, while the pause falls between half and one and a half
  // times the earlier 1000. The failing call itself returned at once; the pause is for the calls
  // after it.
  const auto pause = f.limits->sample().cooldown_remaining_ms;
  EXPECT_GE(pause, 500u);
  EXPECT_LT(pause, 1500u);
  EXPECT_EQ(log.count("store asked us to slow down; pausing requests pause_ms="), 1u);
  // Every request but prefetch waits the pause out.
  f.inner->fail_with(std::nullopt);
  // Prefetch has to run before the get: the get waits the pause out, and after that a prefetch
  // taking no time would prove nothing.
  auto [p, prefetch_took] = drive(*f.clock, f.store->prefetch(k));
  EXPECT_EQ(prefetch_took, 0ms);
  auto [g, get_took] = drive(*f.clock, f.store->get(k));
  ASSERT_TRUE(g);
  EXPECT_GE(get_took, std::chrono::milliseconds(pause));
  EXPECT_LE(get_took, std::chrono::milliseconds(pause + 10));
  EXPECT_EQ(f.limits->base_ms(), 1000u);
  // Up to the ceiling, then back down, never below 1000.
  f.inner->fail_with(status(429));
  // Seven more refusals take the base from 1000 through 2000, 4000, 8000, 16000 and 32000, then
  // 64000 is cut to 60000 and stays there. Each call first sits out the pause before it, so the
  // longer step keeps the number of loop turns down.
  for (int i = 0; i < 7; ++i) (void)drive(*f.clock, f.store->head(k), 100ms);
  EXPECT_EQ(f.limits->base_ms(), 60000u);
  EXPECT_EQ(f.limits->sample().cooldowns, 8u);
  f.inner->fail_with(std::nullopt);
  for (const std::uint64_t want : {30000u, 15000u, 7500u, 3750u, 1875u, 1000u}) {
    (void)drive(*f.clock, f.store->head(k), 100ms);
    // Each success halves the base. The last step would give 937, which is raised to the floor of
    // 1000.
    EXPECT_EQ(f.limits->base_ms(), want);
  }
  // Other failures leave it alone.
  f.inner->fail_with(status(500));
  (void)drive(*f.clock, f.store->head(k));
  // Neither a 500 nor a missing object asks for less traffic, so no pause starts and the cooldown
  // count stays at 8.
  f.inner->fail_with(StorageError::not_found(k));
  (void)drive(*f.clock, f.store->head(k));
  EXPECT_EQ(f.limits->base_ms(), 1000u);
  EXPECT_EQ(f.limits->sample().cooldowns, 8u);
}

TEST(Limits, SetAppliesAndLogs) {
  vorn::testing::CapturedLog log{spdlog::level::trace};
  Fixture f(0, 0);
  // New rates take effect on an existing Limits object, and the sample shows them without a
  // transfer in between.
  f.limits->set(5, 7);
  const auto s = f.limits->sample();
  EXPECT_EQ(s.up_bps, 5u);
  EXPECT_EQ(s.down_bps, 7u);
  EXPECT_EQ(log.count("bandwidth limits set (0 = unlimited) up_bps=5 down_bps=7"), 1u);
}

}  // namespace
}  // namespace vorn::storage
