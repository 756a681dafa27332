// Ordered stream: the window bounds what runs, results come in order, the earliest error cancels
// the rest.
#include "vorn/runtime/ordered.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "vorn/runtime/clock.h"

namespace vorn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::settle;
using testing::start;

using Stream = OrderedStream<int, std::string>;

// Task i sleeps (on the manual clock) for delays[i] seconds, then answers i*10, or fails when
// fails[i] is set.
struct Script {
  // The clock and the two records are shared pointers because make() copies them into its lambda:
  // the tasks and the test then see the same objects. The delays and fails are plain copies.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<int> delays;
  std::vector<bool> fails;
  std::shared_ptr<std::vector<std::size_t>> started = std::make_shared<std::vector<std::size_t>>();
  std::shared_ptr<int> cancelled = std::make_shared<int>(0);

  Stream::Make make() const {
    return [clock = clock, delays = delays, fails = fails, started = started,
            cancelled = cancelled](std::size_t i) -> asio::awaitable<Stream::Result> {
      // Noted before the first suspension, so the list holds the tasks in the order they started,
      // finished or not.
      started->push_back(i);
      try {
        co_await clock->sleep(std::chrono::seconds(delays[i]));
      } catch (...) {
        // Cancellation comes out of the sleep as an exception. It is counted and thrown on, so the
        // task still ends as cancelled.
        ++*cancelled;
        throw;
      }
      // A failure is a returned value, not an exception; this is the error that the stream hands
      // out in order.
      if (fails[i]) co_return std::unexpected("task " + std::to_string(i) + " failed");
      co_return static_cast<int>(i) * 10;
    };
  }
};

TEST(OrderedStream, RunsAtMostTheWindowAndHandsResultsOverInOrder) {
  asio::io_context ctx;
  Script s{.delays = {3, 1, 2, 1, 1}, .fails = {false, false, false, false, false}};
  // Five tasks with a window of two.
  Stream stream(ctx.get_executor(), 5, 2, s.make());
  std::vector<int> got;
  bool ended = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await stream.next();
      if (!r) break;
      got.push_back(r->value());
    }
    ended = true;
  });
  settle(ctx);
  EXPECT_EQ(*s.started, (std::vector<std::size_t>{0, 1}));
  s.clock->advance(1s);  // task 1 is done but task 0 is not: nothing is handed out, none started
  settle(ctx);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(s.started->size(), 2u);
  s.clock->advance(2s);  // task 0 done: 0 and 1 handed out, 2 and 3 started
  settle(ctx);
  EXPECT_EQ(got, (std::vector<int>{0, 10}));
  EXPECT_EQ(*s.started, (std::vector<std::size_t>{0, 1, 2, 3}));
  // Two steps are needed. Tasks 2 and 3 fill the window until this advance ends them, so task 4
  // starts only at 8s and its one-second sleep needs the next advance.
  s.clock->advance(5s);
  settle(ctx);
  s.clock->advance(5s);
  settle(ctx);
  EXPECT_EQ(got, (std::vector<int>{0, 10, 20, 30, 40}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(stream.running(), 0u);
}

TEST(OrderedStream, EarliestErrorEndsTheStreamAndCancelsLaterTasks) {
  asio::io_context ctx;
  Script s{.delays = {2, 1, 5, 5, 5}, .fails = {false, true, false, false, false}};
  Stream stream(ctx.get_executor(), 5, 4, s.make());
  std::vector<Stream::Result> got;
  bool ended = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await stream.next();
      if (!r) break;
      // Keeps the whole result, since calling value() on the failed one would throw.
      got.push_back(*r);
    }
    ended = true;
  });
  settle(ctx);
  EXPECT_EQ(s.started->size(), 4u);
  s.clock->advance(1s);  // task 1 fails: 2 and 3 are cancelled, 4 never starts
  settle(ctx);
  EXPECT_EQ(*s.cancelled, 2);
  EXPECT_EQ(stream.running(), 1u);  // task 0 still runs: its result comes before the error
  s.clock->advance(1s);
  settle(ctx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], std::unexpected(std::string("task 1 failed")));
  EXPECT_TRUE(ended);
  // Handing out the error made room in the window, yet task 4 was still not started.
  EXPECT_EQ(s.started->size(), 4u);
}

TEST(OrderedStream, StopCancelsEverythingAndWaitsForIt) {
  asio::io_context ctx;
  Script s{.delays = {9, 9, 9}, .fails = {false, false, false}};
  Stream stream(ctx.get_executor(), 3, 3, s.make());
  bool stopped = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    // The clock never moves, so nine-second sleeps can end only by cancellation. All three have
    // counted theirs by the time stop() returns, and a later next() reports the end instead of
    // waiting.
    co_await stream.stop();
    stopped = true;
    EXPECT_FALSE((co_await stream.next()).has_value());
  });
  settle(ctx);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(*s.cancelled, 3);
  EXPECT_EQ(stream.running(), 0u);
}

TEST(OrderedStream, EmptyStreamEndsAtOnce) {
  asio::io_context ctx;
  // Both lists are empty, so starting even one task would index past their end; with a count of 0
  // the make function must not be called.
  Script s;
  Stream stream(ctx.get_executor(), 0, 4, s.make());
  bool ended = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE((co_await stream.next()).has_value());
    ended = true;
  });
  settle(ctx);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vorn::runtime
