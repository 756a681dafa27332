// The fair wait over several sources: what is ready stays ready, deadlines ride the task's clock,
// and the starting source decides among several that are ready at once.
#include "vorn/runtime/select.h"

#include <gtest/gtest.h>

#include <vector>

#include "support.h"

namespace vorn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::start;

TEST(Select, TakesOneReadySourceFromTheStartAndKeepsTheRest) {
  auto clock = std::make_shared<ManualClock>();
  Select s(clock, 4);
  s.raise(1);
  s.raise(3);
  s.raise(3);  // raises of one source collapse into one
  EXPECT_EQ(s.poll(2), 3u);
  EXPECT_EQ(s.poll(2), 1u);  // the other one stayed ready
  EXPECT_EQ(s.poll(0), std::nullopt);
  // Sources outside the mask keep what they hold.
  s.raise(0);
  s.raise(2);
  EXPECT_EQ(s.poll(0, Select::Mask{1} << 2), 2u);
  EXPECT_EQ(s.poll(3), 0u);
  // Every source gets its turn when the start moves.
  for (std::size_t i = 0; i < 4; ++i) s.raise(i);
  std::vector<std::size_t> taken;
  for (std::size_t start = 0; start < 4; ++start) taken.push_back(*s.poll(start));
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3}));
  // A cleared source holds nothing.
  s.raise(1);
  s.raise_at(2, clock->now());
  s.clear(1);
  s.clear(2);
  EXPECT_EQ(s.poll(0), std::nullopt);
}

TEST(Select, AWaitEndsAtARaiseOrAtADeadlineOfTheClock) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  Select s(clock, 3);
  s.raise_at(2, clock->now() + 5s);
  std::vector<std::size_t> woke;
  auto waiter = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      const std::size_t got = co_await s.take(0);
      woke.push_back(got);
    }
  };
  auto t = start(ctx, waiter);
  settle(ctx);
  EXPECT_TRUE(woke.empty());
  EXPECT_EQ(clock->next_deadline(), clock->now() + 5s);
  s.raise(1);
  settle(ctx);
  EXPECT_EQ(woke, (std::vector<std::size_t>{1}));
  clock->advance(5s);
  settle(ctx);
  EXPECT_EQ(woke, (std::vector<std::size_t>{1, 2}));
  // A deadline that has passed is ready at once; a raise from another source while none waits
  // is stored.
  s.raise(0);
  settle(ctx);
  EXPECT_EQ(woke, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_TRUE(t->done);
  EXPECT_FALSE(t->error);
}

TEST(Select, ACancelledWaitTakesNothing) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  Select s(clock, 2);
  asio::cancellation_signal sig;
  auto t = start(ctx, [&]() -> asio::awaitable<void> { (void)co_await s.take(0); }, &sig);
  settle(ctx);
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(t->cancelled());
  s.raise(1);
  EXPECT_EQ(s.poll(0), 1u);
}

}  // namespace
}  // namespace vorn::runtime
