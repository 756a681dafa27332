// The process's asynchronous runtime: one io_context run by a few threads, on which every task
// is a C++20 coroutine (`asio::awaitable<T>`), and a separate blocking pool (asio::thread_pool)
// for work that would stall those threads: hashing, sealing, file I/O, directory walks.
//
// Ownership: the `Runtime` owns the io_context, its threads and the pool. Everything that holds
// sockets, timers or parked coroutines of this room's primitives must be gone before the
// runtime is destroyed (as with any io_context). The pool is joined before the io_context goes,
// since pool threads post their completions to it; code that pairs a pool of its own with a
// context of its own (tests) must keep that order too, or a pool thread may still be signalling
// the context while it is destroyed (ThreadSanitizer reports it).
//
// Strands: the io_context is run by several threads, so a task's completion handlers may run on
// any of them. `spawn` starts each task on a strand of its own, which keeps one task's steps and
// its cancellation signals in order (Asio's per-operation cancellation needs that). Code that
// co_spawns by hand should do the same.
//
// Cancellation: waits of this room throw boost::system::system_error(operation_aborted) when the
// waiting task is cancelled, like every Asio wait under use_awaitable; `is_cancellation` tells
// that exception apart and `spawn` treats it as a normal end of the task.
#pragma once

#include <chrono>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace vorn::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  struct Options {
    std::size_t threads = 4;           // threads running the io_context (at least 1)
    std::size_t blocking_threads = 4;  // threads of the blocking pool (at least 1)
  };

  // Starts the threads at once; they run until `stop` or destruction.
  explicit Runtime(Options options);
  Runtime() : Runtime(Options{}) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // `stop`, then the pool finishes what it was given and joins.
  ~Runtime();

  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] asio::thread_pool& blocking() { return pool_; }

  // Lets the io_context run out of work for up to `drain_for` (so tasks cancelled just before
  // see their cancellation and end), then stops it and joins its threads (from outside them);
  // tasks still pending stay suspended and are destroyed with the runtime. Idempotent.
  static constexpr std::chrono::milliseconds drain_for{200};
  void stop();

  // Runs `task` on the runtime and blocks the calling thread, which must not be one of the
  // runtime's, until it ends; its result or exception comes back here. For `main` and tests.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  asio::thread_pool pool_;
};

// True when `e` is the cancellation of a wait (operation_aborted).
[[nodiscard]] bool is_cancellation(const std::exception_ptr& e);

// Starts `task` detached on a new strand of `ex`. A task that ends by cancellation ends quietly;
// one that ends by any other exception is a fault: the process stops with "task <name> failed:
// <what>" (tasks report failures as values; an escaped exception means state may be broken).
void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name = "");

// The end `spawn` gives a task, for the completion of a task started with co_spawn by hand (one
// that must cost no more than a co_spawn, such as a server's per-request task): nothing, or a
// cancellation, ends quietly; any other exception stops the process as above.
void end_of_task(std::string_view name, const std::exception_ptr& e);

// A task started by `spawn_task`, which its owner can stop and wait for (the engine's task slots,
// a server's accept loop). Copies share the one task. The task's coroutine holds no reference to
// the handle; dropping every handle leaves the task running.
class TaskHandle {
  struct State;

 public:
  TaskHandle() = default;

  // Asks the task to stop: a terminal cancellation at its current (or next) wait. Safe from any
  // thread, more than once, and after the task has ended (then it does nothing).
  void cancel();
  // Waits until the task has ended, however it ends. A cancellation point for the waiter (the
  // task goes on).
  [[nodiscard]] asio::awaitable<void> join();
  [[nodiscard]] bool finished() const;

 private:
  friend TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name);
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// As `spawn`, and gives a handle to stop and join the task. An exception other than cancellation
// ends the process as with `spawn`.
[[nodiscard]] TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task,
                                    std::string_view name = "");

// Runs `f()` on `pool` and resumes the calling coroutine on its own executor with the result
// (an exception thrown by `f` is rethrown in the caller). `f` runs to its end even when the
// caller is cancelled meanwhile, so it may borrow from the caller's frame; the caller sees the
// cancellation at its next wait. Not a cancellation point for that reason.
// With g++ 12, never write a lambda that owns something (a captured shared or weak pointer) inside
// the co_await expression itself: that compiler destroys it twice. Capture by reference, or name
// the lambda first and move it in.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::variant<std::monostate, Out, std::exception_ptr> out;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(pool, [&out, &f, h = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.template emplace<1>();
            } else {
              out.template emplace<1>(f());
            }
          } catch (...) {
            out.template emplace<2>(std::current_exception());
          }
          // Posted through the handler's own executor, so this thread keeps no copy of it: the
          // caller may resume and finish (dropping its strand) before this lambda is destroyed.
          asio::post(std::move(h));
        });
      },
      asio::use_awaitable);
  if (out.index() == 2) std::rethrow_exception(std::get<2>(out));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<1>(out));
}

}  // namespace vorn::runtime
