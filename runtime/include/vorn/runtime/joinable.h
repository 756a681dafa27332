// A task whose end, value or exception alike, goes back to the one that waits for it.
//
// `spawn` treats an escaped exception as a fault and ends the process; some callers can do better
// because they have someone to tell: a server's request task runs its handler as a task of its own
// and answers the client with an error when the handler ends by an exception, and the server goes
// on. `spawn_joinable` starts such a task and gives back a `Joinable`, whose `join` hands over the
// task's value or the exception it ended with (a cancellation too, as the exception it was).
//
// The task runs to its end whether or not anybody joins; dropping the `Joinable` drops the result.
// The result is kept in a one-shot channel (channel.h), so handles and the task may sit on any
// threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <expected>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "vorn/base/check.h"
#include "vorn/runtime/channel.h"

namespace vorn::runtime {

namespace asio = boost::asio;

// What a joined task gave: its value (std::monostate for a task of void), or the exception it
// ended with.
template <class T>
using Joined = std::expected<std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>;

template <class T>
class Joinable {
 public:
  Joinable() = default;
  explicit Joinable(OneShotReceiver<Joined<T>> rx) : rx_(std::move(rx)) {}

  // Waits for the task's end. Once per handle. A cancellation point for the waiter (the task goes
  // on; a later `join` of the same handle still gets its result).
  [[nodiscard]] asio::awaitable<Joined<T>> join() {
    VORN_CHECK(rx_.has_value(), "join of an empty joinable task");
    auto got = co_await rx_->wait();
    if (!got) {
      // The task's frame went without ending (its executor was destroyed first).
      co_return std::unexpected(std::make_exception_ptr(std::runtime_error("the task was dropped before it ended")));
    }
    co_return std::move(*got);
  }

 private:
  std::optional<OneShotReceiver<Joined<T>>> rx_;
};

// Starts `task` on `ex` as it is (callers that need a strand of their own pass one) and hands its
// end to the returned handle. The task never ends the process, whatever it throws.
template <class T>
[[nodiscard]] Joinable<T> spawn_joinable(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto [tx, rx] = make_oneshot<Joined<T>>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), [tx = std::move(tx)](std::exception_ptr e) mutable {
      if (e) tx.send(std::unexpected(e));
      else tx.send(std::monostate{});
    });
  } else {
    asio::co_spawn(ex, std::move(task), [tx = std::move(tx)](std::exception_ptr e, T value) mutable {
      if (e) tx.send(std::unexpected(e));
      else tx.send(std::move(value));
    });
  }
  return Joinable<T>(std::move(rx));
}

// As above, on a new strand of `ex`, as `spawn` starts its tasks.
template <class T>
[[nodiscard]] Joinable<T> spawn_joinable_on_strand(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  return spawn_joinable(asio::any_io_executor(asio::make_strand(ex)), std::move(task));
}

}  // namespace vorn::runtime
