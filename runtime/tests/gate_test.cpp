/*
 * Exercises a gate that counts those inside through the holders it hands out and lets a coroutine
 * wait until it is both closed and empty. Closing refuses new entries, while holders from before
 * the close go on counting until they leave. The coroutine cases settle an io_context between
 * steps, so a wait can be looked at while it is still pending. The last two cases use real
 * threads: block_on drives the wait on a Runtime while holders leave or new entries race with the
 * close.
 */
#include "vorn/runtime/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "support.h"
#include "vorn/runtime/runtime.h"

namespace vorn::runtime {
namespace {

using testing::settle;
using testing::start;

TEST(Gate, EnteringAClosedGateIsRefusedAndLeavingTwiceIsOnce) {
  Gate gate;
  auto holder = gate.enter();
  ASSERT_TRUE(holder.has_value());
  EXPECT_TRUE(holder->holds());
  EXPECT_EQ(gate.holders(), 1u);
  gate.close();
  EXPECT_TRUE(gate.is_closed());
  EXPECT_FALSE(gate.enter().has_value());
  // Who was inside before the close stays until it leaves.
  EXPECT_EQ(gate.holders(), 1u);
  holder->leave();
  // One passage counts once: the second call finds nothing held, so the count stays at 0 instead
  // of dropping below it.
  holder->leave();
  EXPECT_FALSE(holder->holds());
  EXPECT_EQ(gate.holders(), 0u);
  gate.close();  // again: the same
  EXPECT_FALSE(gate.enter().has_value());
}

TEST(Gate, CloseWaitsUntilEveryHolderHasLeft) {
  asio::io_context ctx;
  Gate gate;
  std::optional<Gate::Holder> a = gate.enter();
  std::optional<Gate::Holder> b = gate.enter();
  // A holder moved elsewhere is still one passage.
  Gate::Holder moved = std::move(*b);
  auto closing = start(ctx, [&]() -> asio::awaitable<void> { co_await gate.close_and_wait(); });
  settle(ctx);
  EXPECT_FALSE(closing->done);
  // Takes the count from 2 to 1. The optional b is still engaged, but it was moved from and no
  // longer counts.
  a.reset();
  settle(ctx);
  EXPECT_FALSE(closing->done);
  EXPECT_EQ(gate.holders(), 1u);
  // Assigning an empty holder gives up the passage held until now. It is the last one, so the wait
  // can end.
  moved = Gate::Holder{};
  settle(ctx);
  EXPECT_TRUE(closing->done);
  EXPECT_FALSE(closing->error);
  // Once closed and empty, a wait returns at once.
  auto again = start(ctx, [&]() -> asio::awaitable<void> { co_await gate.wait(); });
  settle(ctx);
  EXPECT_TRUE(again->done);
}

TEST(Gate, AWaitBeforeTheCloseEndsOnlyAfterIt) {
  asio::io_context ctx;
  Gate gate;
  auto waiting = start(ctx, [&]() -> asio::awaitable<void> { co_await gate.wait(); });
  settle(ctx);
  EXPECT_FALSE(waiting->done);  // empty, but still open
  gate.close();
  settle(ctx);
  EXPECT_TRUE(waiting->done);
}

TEST(Gate, ACancelledWaitThrowsAndLeavesTheGateAsItWas) {
  asio::io_context ctx;
  Gate gate;
  auto holder = gate.enter();
  asio::cancellation_signal sig;
  auto closing = start(ctx, [&]() -> asio::awaitable<void> { co_await gate.close_and_wait(); }, &sig);
  settle(ctx);
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(closing->done);
  EXPECT_TRUE(closing->cancelled());
  // Cancelling ends only the wait. The close that came first stays in force, and the holder inside
  // is still counted.
  EXPECT_TRUE(gate.is_closed());
  EXPECT_EQ(gate.holders(), 1u);
}

TEST(Gate, HoldersMayOutliveTheGate) {
  std::optional<Gate::Holder> holder;
  {
    Gate gate;
    holder = gate.enter();
  }
  // The Gate object is already gone here, so leaving must not depend on it being alive.
  holder.reset();  // leaves a gate nobody waits on
}

TEST(Gate, HoldersLeavingOnOtherThreadsEndTheWait) {
  Runtime rt({.threads = 2, .blocking_threads = 1});
  Gate gate;
  constexpr int workers = 8;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  std::vector<Gate::Holder> holders;
  // All eight enter on this thread before the close below, so none can be refused and the
  // dereference always finds a holder.
  for (int i = 0; i < workers; ++i) holders.push_back(*gate.enter());
  for (auto& h : holders) {
    threads.emplace_back([&finished, h = std::move(h)]() mutable {
      std::this_thread::yield();
      // Counted before leaving. The other way round, the wait could end while finished was still
      // below 8.
      finished.fetch_add(1);
      h.leave();
    });
  }
  rt.block_on(gate.close_and_wait());
  // Every holder's work happened before its leaving, so before the wait ended.
  EXPECT_EQ(finished.load(), workers);
  EXPECT_EQ(gate.holders(), 0u);
  for (auto& t : threads) t.join();
}

TEST(Gate, ACloseRacingEntriesLetsInNobodyAfterItAndWaitsForWhoGotIn) {
  Runtime rt({.threads = 2, .blocking_threads = 1});
  for (int round = 0; round < 20; ++round) {
    Gate gate;
    std::atomic<int> inside_work{0};
    std::atomic<bool> wait_ended{false};
    std::atomic<int> entered_after_the_end{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          auto h = gate.enter();
          if (!h) {
            // Refused once, refused for good.
            EXPECT_FALSE(gate.enter().has_value());
            return;
          }
          if (wait_ended.load()) entered_after_the_end.fetch_add(1);
          // Up and down both happen while h is held, so a count above zero after the wait would
          // mean that someone was still inside.
          inside_work.fetch_add(1);
          inside_work.fetch_sub(1);
        }
      });
    }
    rt.block_on(gate.close_and_wait());
    wait_ended.store(true);
    // Nobody was inside when the wait ended, and nobody got in afterwards.
    EXPECT_EQ(inside_work.load(), 0);
    EXPECT_EQ(gate.holders(), 0u);
    // Joined only after the two checks above: with the threads ended, both counts would be zero
    // whatever the gate had done.
    for (auto& t : threads) t.join();
    EXPECT_EQ(entered_after_the_end.load(), 0);
  }
}

}  // namespace
}  // namespace vorn::runtime
