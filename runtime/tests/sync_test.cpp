// Async mutex, reader-writer lock, semaphore, event and notify: order of service, try-forms and
// cancellation while queued.
#include "vorn/runtime/sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace vorn::runtime {
namespace {

using testing::settle;
using testing::start;

// Taking the lock through try_lock first forces all four coroutines to queue, so the order in
// which they were started becomes the order of service being checked.
TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex m;
  std::vector<int> order;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the body first runs inside settle, after the loop variable
    // is gone; `m` and `order` outlive the run and can be references.
    start(ctx, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    });
  }
  settle(ctx);
  EXPECT_TRUE(order.empty());
  // One unlock serves the whole queue: each coroutine's guard dies at the end of its body and
  // passes the mutex on, and a single settle keeps polling until that chain is finished.
  first->unlock();
  settle(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, UnlockHandsOverWithoutBarging) {
  asio::io_context ctx;
  AsyncMutex m;
  auto g = m.try_lock();
  bool waiter_ran = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    auto held = co_await m.lock();
    waiter_ran = true;
  });
  // start merely schedules the coroutine. Without this settle nobody would be queued yet, and the
  // unlock below would leave the mutex free.
  settle(ctx);
  g->unlock();
  // The waiter owns the mutex before it has even run: a newcomer cannot slip in.
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock());
  settle(ctx);
  EXPECT_TRUE(waiter_ran);
  EXPECT_FALSE(m.is_locked());
}

// The cancelled waiter stands ahead of another one, so the later unlock must skip it and reach the
// second; a stale queue entry would swallow the handover.
TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  asio::io_context ctx;
  AsyncMutex m;
  auto g = m.try_lock();
  asio::cancellation_signal sig;
  bool got = false;
  auto t1 = start(ctx, [&]() -> asio::awaitable<void> {
    auto held = co_await m.lock();
    got = true;
  }, &sig);
  bool second = false;
  auto t2 = start(ctx, [&]() -> asio::awaitable<void> {
    auto held = co_await m.lock();
    second = true;
  });
  settle(ctx);
  // Coroutines spawned by Asio accept terminal cancellation by default. The pending lock then
  // throws inside the coroutine, so `got = true` is skipped and the exception lands in the task's
  // `error`.
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(t1->done);
  EXPECT_TRUE(t1->cancelled());
  EXPECT_FALSE(got);
  g->unlock();
  settle(ctx);
  EXPECT_TRUE(second);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndAWaitingWriterHoldsBackLaterReaders) {
  asio::io_context ctx;
  AsyncRwLock l;
  std::vector<std::string> log;
  auto r1 = l.try_read();
  auto r2 = l.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(l.try_write());
  start(ctx, [&]() -> asio::awaitable<void> {
    auto w = co_await l.write();
    log.push_back("w");
  });
  start(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await l.read();
    log.push_back("r3");
  });
  settle(ctx);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(l.try_read());  // a writer waits: no new reader overtakes it
  // One of two readers leaves, which is not enough for the writer. Once the second leaves, the
  // writer enters, and r3 follows when the writer's guard is destroyed.
  r1->unlock();
  settle(ctx);
  EXPECT_TRUE(log.empty());
  r2->unlock();
  settle(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"w", "r3"}));
  auto snap = l.snapshot();
  EXPECT_EQ(snap.readers, 0u);
  EXPECT_FALSE(snap.writer);
}

// r1 is held throughout, so the queued writer is the sole thing stopping the reader. Removing the
// writer has to wake the reader by itself, as no unlock happens here.
TEST(AsyncRwLock, CancelledWriterLetsTheReadersBehindItIn) {
  asio::io_context ctx;
  AsyncRwLock l;
  auto r1 = l.try_read();
  asio::cancellation_signal sig;
  auto tw = start(ctx, [&]() -> asio::awaitable<void> { auto w = co_await l.write(); }, &sig);
  bool reader = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await l.read();
    reader = true;
  });
  settle(ctx);
  EXPECT_FALSE(reader);
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(tw->cancelled());
  EXPECT_TRUE(reader);
}

TEST(Semaphore, GrantsInOrderSoALargeRequestIsNotStarved) {
  asio::io_context ctx;
  Semaphore s(3);
  auto p = s.try_acquire(2);
  ASSERT_TRUE(p);
  EXPECT_EQ(s.available(), 1u);
  std::vector<std::string> log;
  start(ctx, [&]() -> asio::awaitable<void> {
    auto big = co_await s.acquire(3);
    log.push_back("big");
  });
  settle(ctx);
  // One permit is free, but the big request came first.
  EXPECT_FALSE(s.try_acquire(1));
  start(ctx, [&]() -> asio::awaitable<void> {
    auto small = co_await s.acquire(1);
    log.push_back("small");
  });
  settle(ctx);
  EXPECT_TRUE(log.empty());
  // The 1 free permit plus the 2 released make the 3 that "big" needs. "small" gets its permit
  // when "big" ends and gives its own back.
  p->release();
  settle(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(s.available(), 3u);
}

TEST(Semaphore, CancelledLargeRequestUnblocksSmallerOnes) {
  asio::io_context ctx;
  Semaphore s(1);
  asio::cancellation_signal sig;
  // Two permits are asked of a semaphore that has one, so this request stays at the head of the
  // queue and blocks the one behind it until cancelled.
  auto big = start(ctx, [&]() -> asio::awaitable<void> { auto p = co_await s.acquire(2); }, &sig);
  bool small = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    auto p = co_await s.acquire(1);
    small = true;
  });
  settle(ctx);
  EXPECT_FALSE(small);
  // Requests are counted here, not permits: 2 waiting, although together they ask for 3.
  EXPECT_EQ(s.waiting(), 2u);
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(big->cancelled());
  EXPECT_TRUE(small);
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, ForgetAndAddPermits) {
  Semaphore s(2);
  auto p = s.try_acquire(2);
  ASSERT_TRUE(p);
  // A forgotten permit never returns to the semaphore: both are gone, and the count stays 0 until
  // add_permits raises it to 1.
  p->forget();
  EXPECT_EQ(s.available(), 0u);
  s.add_permits(1);
  EXPECT_EQ(s.available(), 1u);
  Semaphore::Permit moved;
  {
    auto q = s.try_acquire();
    ASSERT_TRUE(q);
    // The move leaves `q` empty, so its destruction at the end of the block releases nothing;
    // otherwise available() would read 1 below.
    moved = std::move(*q);
  }
  EXPECT_EQ(moved.count(), 1u);
  EXPECT_EQ(s.available(), 0u);
  // Assigning over a permit that is still held releases it first, which brings the count from 0
  // back to 1.
  moved = Semaphore::Permit{};
  EXPECT_EQ(s.available(), 1u);
}

TEST(Event, LetsEveryWaiterThroughUntilReset) {
  asio::io_context ctx;
  Event e;
  int through = 0;
  for (int i = 0; i < 3; ++i) {
    start(ctx, [&]() -> asio::awaitable<void> {
      co_await e.wait();
      ++through;
    });
  }
  settle(ctx);
  EXPECT_EQ(through, 0);
  e.set();
  settle(ctx);
  EXPECT_EQ(through, 3);
  // The event is still set, so this late waiter passes without another set().
  start(ctx, [&]() -> asio::awaitable<void> {
    co_await e.wait();
    ++through;
  });
  settle(ctx);
  EXPECT_EQ(through, 4);
  e.reset();
  EXPECT_FALSE(e.is_set());
  start(ctx, [&]() -> asio::awaitable<void> {
    co_await e.wait();
    ++through;
  });
  settle(ctx);
  EXPECT_EQ(through, 4);
  e.set();
  settle(ctx);
  EXPECT_EQ(through, 5);
}

TEST(Notify, StoresOneWakeUpAndWakesWaitersInOrder) {
  asio::io_context ctx;
  Notify n;
  n.notify_one();
  n.notify_one();  // still one stored wake-up
  int woke = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await n.wait();
    ++woke;
  };
  // Both waiters come from copies of one lambda. The stored wake-up lets one through, and the
  // other stays queued for notify_waiters.
  start(ctx, waiter);
  start(ctx, waiter);
  settle(ctx);
  EXPECT_EQ(woke, 1);
  n.notify_waiters();
  settle(ctx);
  EXPECT_EQ(woke, 2);
  // notify_waiters stores nothing.
  start(ctx, waiter);
  settle(ctx);
  EXPECT_EQ(woke, 2);
  n.notify_one();
  settle(ctx);
  EXPECT_EQ(woke, 3);
}

TEST(Notify, CancelledWaiterConsumesNoWakeUp) {
  asio::io_context ctx;
  Notify n;
  asio::cancellation_signal sig;
  auto t = start(ctx, [&]() -> asio::awaitable<void> { co_await n.wait(); }, &sig);
  settle(ctx);
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(t->cancelled());
  // Nobody is queued any more, so this wake-up is stored for the next waiter. Had the cancelled
  // one kept its place, the wake-up would be lost on it.
  n.notify_one();
  bool woke = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    co_await n.wait();
    woke = true;
  });
  settle(ctx);
  EXPECT_TRUE(woke);
}

// Optionals let the test destroy each primitive while a coroutine is suspended on it. No signal is
// bound to either task, so the cancellation they report comes from the destruction itself.
TEST(SyncPrimitives, DestroyingOneWithWaitersResumesThemCancelled) {
  asio::io_context ctx;
  std::optional<AsyncMutex> m(std::in_place);
  auto held = m->try_lock();
  auto t = start(ctx, [&]() -> asio::awaitable<void> { auto g = co_await m->lock(); });
  // With zero permits, the default acquire of one has to wait without anything being taken first.
  std::optional<Semaphore> s(std::in_place, 0);
  auto u = start(ctx, [&]() -> asio::awaitable<void> { auto p = co_await s->acquire(); });
  settle(ctx);
  m.reset();
  s.reset();
  settle(ctx);
  EXPECT_TRUE(t->cancelled());
  EXPECT_TRUE(u->cancelled());
  held->unlock();  // the guard outlived its mutex: still fine
}

}  // namespace
}  // namespace vorn::runtime
