// The manual clock drives sleeps and time-outs without real waiting.
#include "vorn/runtime/clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "support.h"
#include "vorn/runtime/sync.h"

namespace vorn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::start;

TEST(ManualClock, SleepersWakeInDeadlineOrderWhenTheClockReachesThem) {
  asio::io_context ctx;
  ManualClock clock;
  const auto t0 = clock.now();
  const auto w0 = clock.wall_now();
  std::vector<int> woke;
  // Started out of order, so waking as 1, 2, 3 can only come from the deadlines and not from the
  // order of the starts.
  for (int s : {3, 1, 2}) {
    start(ctx, [&, s]() -> asio::awaitable<void> {
      co_await clock.sleep(std::chrono::seconds(s));
      woke.push_back(s);
    });
  }
  // The coroutines have to reach their sleeps before the clock moves, because each deadline counts
  // from the time at which the sleep begins.
  settle(ctx);
  EXPECT_EQ(clock.sleepers(), 3u);
  EXPECT_EQ(clock.next_deadline(), t0 + 1s);
  clock.advance(999ms);
  settle(ctx);
  EXPECT_TRUE(woke.empty());
  // The clock now stands at t0 + 2.999s: one jump passes the deadlines at 1s and 2s, which must
  // still wake in order, and stops a millisecond short of the third.
  clock.advance(2s);
  settle(ctx);
  EXPECT_EQ(woke, (std::vector<int>{1, 2}));
  clock.advance_to(t0 + 3s);
  settle(ctx);
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.wall_now() - w0, 3s);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, PastDeadlineCompletesAtOnceAndCancelledSleepLeaves) {
  asio::io_context ctx;
  ManualClock clock;
  bool woke = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    // Neither deadline lies ahead of the clock and nothing advances it here, so woke turns true
    // only if both sleeps end by themselves.
    co_await clock.sleep_until(clock.now() - 1s);
    co_await clock.sleep(0s);
    woke = true;
  });
  settle(ctx);
  EXPECT_TRUE(woke);
  asio::cancellation_signal sig;
  auto t = start(ctx, [&]() -> asio::awaitable<void> { co_await clock.sleep(10s); }, &sig);
  settle(ctx);
  EXPECT_EQ(clock.sleepers(), 1u);
  // The clock stays where it is, so the sleeper can leave the count only by being cancelled.
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(t->cancelled());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(WithTimeout, GivesUpAndCancelsTheOperation) {
  asio::io_context ctx;
  ManualClock clock;
  Event never;
  // Starts empty, so the comparison with false below also fails if the coroutine never got to its
  // end.
  std::optional<bool> in_time;
  start(ctx, [&]() -> asio::awaitable<void> { in_time = co_await with_timeout(clock, 5s, never.wait()); });
  settle(ctx);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(5s);
  settle(ctx);
  EXPECT_EQ(in_time, false);

  Semaphore sem(0);
  // The outer optional is filled when the coroutine finishes; the inner one is empty on a time-out
  // and holds the permit otherwise.
  std::optional<std::optional<Semaphore::Permit>> got;
  start(ctx, [&]() -> asio::awaitable<void> { got = co_await with_timeout(clock, 5s, sem.acquire()); });
  settle(ctx);
  EXPECT_EQ(sem.waiting(), 1u);
  sem.add_permits(1);
  settle(ctx);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->count(), 1u);
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing sleep was cancelled
  // Destroying the permit gives it back, which is why one is available afterwards.
  got.reset();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(WithDeadline, SettlesABurstUntilQuietOrTheLimit) {
  // The shape of "wait for one more value until the earlier of a quiet time and a hard limit".
  asio::io_context ctx;
  ManualClock clock;
  Notify n;
  int extra = 0;
  bool settled = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    // The limit is fixed once, while the quiet deadline is worked out anew on each pass, so every
    // notification restarts the 100ms but cannot push the wait past one second.
    const auto limit = clock.now() + 1s;
    for (;;) {
      const bool woke = co_await with_deadline(clock, std::min(limit, clock.now() + 100ms), n.wait());
      if (!woke) break;
      ++extra;
    }
    settled = true;
  });
  // Notifications come at 50, 100 and 150ms, each inside the quiet time of the one before. The
  // last moves the quiet deadline to 250ms, which the later advance of 100ms reaches exactly, long
  // before the limit.
  for (int i = 0; i < 3; ++i) {
    settle(ctx);
    clock.advance(50ms);
    n.notify_one();
  }
  settle(ctx);
  EXPECT_EQ(extra, 3);
  EXPECT_FALSE(settled);
  clock.advance(100ms);
  settle(ctx);
  EXPECT_TRUE(settled);

  // A deadline already past gives up at once without waiting.
  std::optional<bool> r;
  start(ctx, [&]() -> asio::awaitable<void> { r = co_await with_deadline(clock, clock.now() - 1s, n.wait()); });
  settle(ctx);
  EXPECT_EQ(r, false);
}

TEST(RealClock, SleepsOnATimer) {
  asio::io_context ctx;
  auto clock = real_clock();
  const auto t0 = clock->now();
  bool woke = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    co_await clock->sleep(2ms);
    woke = true;
  });
  // Returns once the context has no work left, so after the timer has fired. Only a lower bound is
  // checked below, since a timer may fire late.
  ctx.run();
  EXPECT_TRUE(woke);
  EXPECT_GE(clock->now() - t0, 2ms);
}

}  // namespace
}  // namespace vorn::runtime
