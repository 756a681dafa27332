// The runtime's threads and blocking pool, and the primitives under real concurrency (these
// cases are what the ThreadSanitizer build is for).
#include "vorn/runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "vorn/runtime/channel.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/ordered.h"
#include "vorn/runtime/sync.h"

namespace vorn::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheResultAndRunBlockingUsesThePool) {
  Runtime rt({.threads = 3, .blocking_threads = 2});
  auto r = rt.block_on([&]() -> asio::awaitable<int> {
    // Taken inside the coroutine, so it is the thread that runs it. The pool's job must report a
    // different one, or blocking work would hold up other coroutines.
    const auto io_thread = std::this_thread::get_id();
    auto pool_thread = co_await run_blocking(rt.blocking(), [] { return std::this_thread::get_id(); });
    EXPECT_NE(pool_thread, io_thread);
    co_await run_blocking(rt.blocking(), [] {});
    co_return 41 + 1;
  }());
  EXPECT_EQ(r, 42);
}

TEST(Runtime, RunBlockingPassesExceptionsBack) {
  Runtime rt({.threads = 1, .blocking_threads = 1});
  // The return type is spelled out because a body that only throws would be deduced as void.
  EXPECT_THROW(rt.block_on(run_blocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);
}

// Counts finished tasks and opens `all_done` when the last one ends.
struct Finish {
  explicit Finish(int n) : left(n) {}
  void one() {
    // The decrement is atomic, so exactly one caller sees zero and opens the event. With n = 4
    // that is the fourth call, on whichever thread it comes.
    if (--left == 0) all_done.set();
  }
  std::atomic<int> left;
  Event all_done;
};

struct CounterCase {
  static constexpr int tasks = 32;
  static constexpr int rounds = 200;
  AsyncMutex m;
  // Deliberately not atomic: the mutex alone has to keep the updates apart.
  long counter = 0;
  Finish finish{tasks};

  asio::awaitable<void> bump() {
    for (int i = 0; i < rounds; ++i) {
      auto g = co_await m.lock();
      // A separate read and write, so two tasks inside at once could lose an update and the total
      // would fall short of 32 * 200 = 6400.
      counter = counter + 1;
    }
    // The guard of the last round is already released here, which is why try_lock must succeed
    // once all tasks have finished.
    finish.one();
  }
};

// Many tasks on several threads bump a plain counter under the async mutex.
TEST(RuntimeConcurrency, MutexKeepsAPlainCounterExact) {
  Runtime rt({.threads = 4, .blocking_threads = 1});
  CounterCase c;
  for (int t = 0; t < CounterCase::tasks; ++t) spawn(rt.executor(), c.bump(), "counter");
  rt.block_on(c.finish.all_done.wait());
  auto g = c.m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(c.counter, long{CounterCase::tasks} * CounterCase::rounds);
}

struct BoundCase {
  static constexpr int tasks = 24;
  AsyncRwLock l;
  Semaphore sem{3};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> writers_inside{0};
  std::atomic<bool> broken{false};
  Finish finish{tasks};

  asio::awaitable<void> run(int t) {
    for (int i = 0; i < 50; ++i) {
      auto p = co_await sem.acquire();
      const int now = ++inside;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now = 3 and seen =
      // 2, if another task stores 3 first, seen becomes 3 and the loop ends.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Every fourth task writes, so 6 of the 24 are writers and the others read.
      if (t % 4 == 0) {
        auto w = co_await l.write();
        // Any result but 1 means that a second writer was inside at the same time.
        if (++writers_inside != 1) broken = true;
        --writers_inside;
      } else {
        auto r = co_await l.read();
        if (writers_inside.load() != 0) broken = true;
      }
      // Comes before the permit p is released at the end of the round, so inside never exceeds the
      // number of permits held.
      --inside;
    }
    finish.one();
  }
};

TEST(RuntimeConcurrency, RwLockAndSemaphoreBoundWhatRunsAtOnce) {
  Runtime rt({.threads = 4, .blocking_threads = 1});
  BoundCase c;
  for (int t = 0; t < BoundCase::tasks; ++t) spawn(rt.executor(), c.run(t), "rw");
  rt.block_on(c.finish.all_done.wait());
  EXPECT_FALSE(c.broken.load());
  // An upper bound only, since how many tasks really overlap depends on scheduling.
  EXPECT_LE(c.most.load(), 3);
  EXPECT_EQ(c.sem.available(), 3u);
}

constexpr int queue_senders = 8;
constexpr int queue_each = 300;

// Takes the sender by value, so this task's copy goes away with the coroutine. Sender 2 starts at
// 600 and sends 600 to 899, so no two ranges overlap.
asio::awaitable<void> send_range(QueueSender<int> tx, int first) {
  for (int i = 0; i < queue_each; ++i) EXPECT_TRUE(co_await tx.send(first + i));
}

// The receiver is held by reference and must outlive the coroutine. An empty result means that the
// senders are gone and the queue is drained.
asio::awaitable<long> sum_all(QueueReceiver<int>& rx) {
  long total = 0;
  for (;;) {
    auto v = co_await rx.recv();
    if (!v) break;
    total += *v;
  }
  co_return total;
}

TEST(RuntimeConcurrency, QueueCarriesEveryValueFromManySenders) {
  Runtime rt({.threads = 4, .blocking_threads = 1});
  auto [tx, rx] = make_queue<int>(4);
  for (int s = 0; s < queue_senders; ++s) spawn(rt.executor(), send_range(tx, s * queue_each), "sender");
  // Drops the test's own sender. While it lived, recv would never report the end and sum_all would
  // wait forever.
  tx = QueueSender<int>{};
  const long total = rt.block_on(sum_all(rx));
  const long n = long{queue_senders} * queue_each;
  // Each value from 0 to 2399 arrives once: 2400 * 2399 / 2 = 2878800. A lost or doubled value,
  // other than 0, would change the sum.
  EXPECT_EQ(total, n * (n - 1) / 2);
}

struct BroadcastCase {
  static constexpr int receivers = 4;
  static constexpr int values = 2000;
  std::atomic<long> accounted{0};
  Finish finish{receivers};

  asio::awaitable<void> listen(BroadcastReceiver<int> rx) {
    long seen = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (v) {
        ++seen;
      } else if (v.error().lagged()) {
        // A receiver that fell behind is told how many values it missed. Adding them keeps seen
        // equal to the number sent, whether or not each value was received.
        seen += static_cast<long>(v.error().missed);
      } else {
        break;
      }
    }
    accounted += seen;
    finish.one();
  }
};

TEST(RuntimeConcurrency, BroadcastReceiversAccountForEveryValue) {
  Runtime rt({.threads = 4, .blocking_threads = 1});
  BroadcastCase c;
  // An optional, so that the reset below can destroy the sender and let the receivers' loops end.
  // With room for 8 and 2000 sends, receivers may well lag.
  std::optional<Broadcast<int>> tx(std::in_place, 8);
  // Subscribing happens here, before the first send, and not inside the coroutine. A receiver that
  // starts late is therefore still due all 2000 values.
  for (int r = 0; r < BroadcastCase::receivers; ++r) spawn(rt.executor(), c.listen(tx->subscribe()), "receiver");
  for (int i = 0; i < BroadcastCase::values; ++i) tx->send(i);
  tx.reset();
  rt.block_on(c.finish.all_done.wait());
  EXPECT_EQ(c.accounted.load(), long{BroadcastCase::receivers} * BroadcastCase::values);
}

struct TimeoutCase {
  static constexpr int tasks = 16;
  static constexpr int rounds = 40;
  Notify n;
  std::shared_ptr<Clock> clock = real_clock();
  std::atomic<int> woke{0};
  std::atomic<int> timed_out{0};
  Finish finish{tasks};

  asio::awaitable<void> run() {
    for (int i = 0; i < rounds; ++i) {
      // Either outcome is fine; what counts is that each wait gives exactly one of them, so the
      // two counters add up to 16 * 40 = 640.
      const bool in_time = co_await with_timeout(*clock, 200us, n.wait());
      if (in_time) {
        ++woke;
      } else {
        ++timed_out;
      }
    }
    finish.one();
  }
};

TEST(RuntimeConcurrency, TimeoutsRaceWithWakeUpsOnTheRealClock) {
  Runtime rt({.threads = 4, .blocking_threads = 1});
  TimeoutCase c;
  for (int t = 0; t < TimeoutCase::tasks; ++t) spawn(rt.executor(), c.run(), "waiter");
  std::atomic<bool> stop{false};
  std::thread poker([&] {
    while (!stop) c.n.notify_one();
  });
  rt.block_on(c.finish.all_done.wait());
  stop = true;
  // The thread uses c.n by reference, so it must have ended before c is destroyed.
  poker.join();
  EXPECT_EQ(c.woke + c.timed_out, TimeoutCase::tasks * TimeoutCase::rounds);
}

TEST(RuntimeConcurrency, OrderedStreamOnManyThreads) {
  Runtime rt({.threads = 4, .blocking_threads = 2});
  using Stream = OrderedStream<std::size_t, int>;
  auto& pool = rt.blocking();
  Stream stream(rt.executor(), 200, 16, [&pool](std::size_t i) -> asio::awaitable<Stream::Result> {
    auto twice = [i] { return i * 2; };
    auto v = co_await run_blocking(pool, std::move(twice));
    co_return v;
  });
  auto total = rt.block_on([](Stream& s) -> asio::awaitable<std::size_t> {
    std::size_t expect = 0;
    std::size_t sum = 0;
    for (;;) {
      auto r = co_await s.next();
      if (!r) break;
      // Results must come in index order even though the pool's threads may finish them out of
      // order: the one for index 7 is 14.
      EXPECT_EQ(r->value(), expect * 2);
      ++expect;
      sum += r->value();
    }
    co_return sum;
  }(stream));
  // The sum of 2 * i for i from 0 to 199, which is 39800.
  EXPECT_EQ(total, 199u * 200u);
  rt.block_on(stream.stop());
}

}  // namespace
}  // namespace vorn::runtime

namespace vorn::runtime {
namespace {

// Both parameters are references, so the objects behind them must outlive the task; the test joins
// it before they go.
asio::awaitable<void> wait_forever(Notify& never, std::atomic<bool>& unwound) {
  struct Mark {
    std::atomic<bool>& flag;
    // Runs when the coroutine's frame unwinds, which shows that the cancelled task cleaned up its
    // locals.
    ~Mark() { flag = true; }
  } mark{unwound};
  co_await never.wait();
}

asio::awaitable<void> quick(std::atomic<int>& ran) {
  ++ran;
  co_return;
}

TEST(TaskHandle, CancelStopsTheTaskAtItsWaitAndJoinWaitsForIt) {
  Runtime rt({.threads = 3, .blocking_threads = 1});
  Notify never;
  std::atomic<bool> unwound{false};
  auto h = spawn_task(rt.executor(), wait_forever(never, unwound), "forever");
  EXPECT_FALSE(h.finished());
  h.cancel();
  // Nobody notifies never, so this join can return only because the cancel ended the wait.
  rt.block_on(h.join());
  EXPECT_TRUE(h.finished());
  EXPECT_TRUE(unwound.load());
  h.cancel();  // after the end: nothing happens

  std::atomic<int> ran{0};
  std::vector<TaskHandle> many;
  for (int i = 0; i < 50; ++i) many.push_back(spawn_task(rt.executor(), quick(ran)));
  for (auto& t : many) t.cancel();  // races with the tasks' own ends
  for (auto& t : many) rt.block_on(t.join());
  // Only an upper bound holds, as timing decides whether a task ran before its cancel.
  EXPECT_LE(ran.load(), 50);
}

TEST(TaskHandle, ATaskSpawnedFromARuntimeThreadMayEndBeforeTheSpawnReturns) {
  Runtime rt({.threads = 1, .blocking_threads = 1});
  std::atomic<int> ran{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto h = spawn_task(ex, quick(ran), "quick");
    // There is a single runtime thread, so the join has to suspend and not block it, and it must
    // also return when the task has already ended.
    co_await h.join();
  }());
  EXPECT_EQ(ran.load(), 1);
}

asio::awaitable<void> wait_on_either(Notify& a, Notify& b) {
  using namespace asio::experimental::awaitable_operators;
  // The operator ends when one wait does and cancels the other. Neither is notified here, so only
  // the task's cancel can end them.
  co_await (a.wait() || b.wait());
}

TEST(TaskHandle, AStoppedTaskWaitingOnEitherOfTwoEndsQuietly) {
  // Both waits are cancelled at once, which Asio reports as several exceptions: still a stop.
  Runtime rt({.threads = 2, .blocking_threads = 1});
  Notify a, b;
  auto h = spawn_task(rt.executor(), wait_on_either(a, b), "either");
  h.cancel();
  rt.block_on(h.join());
  EXPECT_TRUE(h.finished());
}

}  // namespace
}  // namespace vorn::runtime
