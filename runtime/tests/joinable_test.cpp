// Tasks whose end goes back to their joiner: values, exceptions (the process goes on) and tasks
// that ended before anyone joined.
#include "vorn/runtime/joinable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "vorn/runtime/runtime.h"
#include "vorn/runtime/sync.h"

namespace vorn::runtime {
namespace {

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<int> broken() {
  // The co_return after the throw is never reached, but it makes the function a coroutine, so the
  // exception is raised when the task runs and not when broken() is called.
  throw std::logic_error("handler broke");
  co_return 0;
}
asio::awaitable<void> broken_void() {
  throw std::runtime_error("void broke");
  co_return;
}

// Copies the message out, because the exception object may go away with its last pointer. The
// pointer must not be null, and an exception not derived from std::exception passes through to the
// caller.
std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  }
}

TEST(Joinable, HandsTheValueOrTheExceptionToTheJoiner) {
  Runtime rt({.threads = 2, .blocking_threads = 1});
  // The closure is a temporary that the coroutine still uses for its captures. It lives to the end
  // of the full expression, and block_on returns only after the coroutine is done.
  auto got = rt.block_on([&]() -> asio::awaitable<std::tuple<Joined<int>, Joined<int>, Joined<void>>> {
    auto a = spawn_joinable_on_strand(rt.executor(), answer());
    auto b = spawn_joinable_on_strand(rt.executor(), broken());
    auto c = spawn_joinable(rt.executor(), broken_void());
    // While this join waits, b and c may already have failed; their exceptions are kept until
    // their own joins.
    auto ja = co_await a.join();
    auto jb = co_await b.join();
    auto jc = co_await c.join();
    co_return std::tuple{std::move(ja), std::move(jb), std::move(jc)};
  }());
  ASSERT_TRUE(std::get<0>(got).has_value());
  EXPECT_EQ(*std::get<0>(got), 42);
  ASSERT_FALSE(std::get<1>(got).has_value());
  EXPECT_EQ(what_of(std::get<1>(got).error()), "handler broke");
  ASSERT_FALSE(std::get<2>(got).has_value());
  EXPECT_EQ(what_of(std::get<2>(got).error()), "void broke");
  // The runtime goes on after the failed tasks.
  EXPECT_EQ(rt.block_on(answer()), 42);
}

TEST(Joinable, AJoinAfterTheTaskEndedStillGetsItsResult) {
  Runtime rt({.threads = 1, .blocking_threads = 1});
  Event ended;
  // Named so that the closure outlives the coroutine, which reaches ended through it.
  auto task = [&]() -> asio::awaitable<int> {
    ended.set();
    co_return 7;
  };
  auto j = spawn_joinable_on_strand(rt.executor(), task());
  auto got = rt.block_on([&]() -> asio::awaitable<Joined<int>> {
    co_await ended.wait();
    auto r = co_await j.join();
    co_return r;
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
}

}  // namespace
}  // namespace vorn::runtime
