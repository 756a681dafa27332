// A bounded, ordered stream of task results: task i of n is `make(i)`; at most `window` tasks are
// started and not yet taken (running, or finished and waiting for the consumer), and the consumer
// takes the results in index order. The earliest failure ends the stream: when task k fails,
// every started task after k is cancelled and none after k is started; the consumer still gets
// the results before k, then k's error, then the end. This is the shape of "fetch these chunks,
// at most 16 at once, and hand them over in order".
//
// Ownership: the stream owns `make` and a shared state that every running task holds too, so
// tasks that are still being cancelled may outlive the stream object. `make` and the awaitables
// it returns must therefore own what they use, or the owner must `co_await stop()` before what
// they borrow goes away.
//
// Threads: each task runs on a strand of its own on the given executor. One internal std::mutex
// guards the state; `next` and `stop` are meant for one consumer at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/runtime/detail/waiters.h"
#include "vorn/runtime/runtime.h"
#include "vorn/runtime/sync.h"

namespace vorn::runtime {

template <class T, class E>
class OrderedStream {
 public:
  using Result = std::expected<T, E>;
  using Make = std::function<asio::awaitable<Result>(std::size_t index)>;

  // Starts the first `window` tasks (window ≥ 1) at once.
  OrderedStream(asio::any_io_executor ex, std::size_t count, std::size_t window, Make make)
      : state_(std::make_shared<State>(std::move(ex), count, window, std::move(make))) {
    VORN_CHECK(window > 0, "an ordered stream runs at least one task at a time");
    {
      std::lock_guard lock(state_->mutex);
      state_->start_more();
    }
    State::spawn_pending(state_);
  }
  OrderedStream(const OrderedStream&) = delete;
  OrderedStream& operator=(const OrderedStream&) = delete;
  // Cancels the tasks still running without waiting for them.
  ~OrderedStream() {
    std::lock_guard lock(state_->mutex);
    state_->stop_locked();
    state_->consumer.wake_all(asio::error::operation_aborted);
    state_->idle.wake_all(asio::error::operation_aborted);
  }

  // The next result in index order; nothing after the last one, after an error was handed out,
  // or after `stop`. Cancellation: throws operation_aborted, takes nothing, leaves tasks running.
  [[nodiscard]] asio::awaitable<std::optional<Result>> next() {
    State& s = *state_;
    for (;;) {
      std::optional<Result> out;
      bool ended = false;
      co_await detail::park(state_, s.consumer, 0, nullptr, [&] {
        if (s.stopped || s.next_take == s.count || (s.failed_at && s.next_take > *s.failed_at)) {
          return ended = true;
        }
        auto it = s.slots.find(s.next_take);
        if (it == s.slots.end() || !it->second.result) return false;
        out = std::move(it->second.result);
        s.slots.erase(it);
        ++s.next_take;
        s.start_more();
        return true;
      });
      State::spawn_pending(state_);
      if (ended) co_return std::nullopt;
      if (out) co_return out;
    }
  }

  // Cancels every task still running, starts no more, and waits until each has ended.
  [[nodiscard]] asio::awaitable<void> stop() {
    State& s = *state_;
    {
      std::lock_guard lock(s.mutex);
      s.stop_locked();
    }
    co_await detail::park(state_, s.idle, 0, nullptr, [&] { return s.running == 0; });
  }

  // Tasks started and not yet ended, for tests.
  [[nodiscard]] std::size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }

 private:
  struct Slot {
    std::optional<Result> result;
    std::shared_ptr<Event> cancel = std::make_shared<Event>();
  };

  struct State : detail::Core {
    State(asio::any_io_executor e, std::size_t n, std::size_t w, Make m)
        : ex(std::move(e)), count(n), window(w), make(std::move(m)) {}

    const asio::any_io_executor ex;
    const std::size_t count;
    const std::size_t window;
    const Make make;

    // All guarded by mutex.
    std::size_t next_take = 0;
    std::size_t next_start = 0;
    std::size_t running = 0;
    bool stopped = false;
    std::optional<std::size_t> failed_at;
    std::map<std::size_t, Slot> slots;  // started and not taken
    std::vector<std::pair<std::size_t, std::shared_ptr<Event>>> to_spawn;
    detail::WaitList consumer;
    detail::WaitList idle;

    // Under mutex: queues the tasks the window lets start; `spawn_pending` starts them unlocked.
    void start_more() {
      while (!stopped && !failed_at && next_start < count && next_start - next_take < window) {
        auto& slot = slots[next_start];
        to_spawn.emplace_back(next_start, slot.cancel);
        ++next_start;
        ++running;
      }
    }

    void stop_locked() {
      stopped = true;
      for (auto& [i, slot] : slots) slot.cancel->set();
      consumer.wake_all();
    }

    static void spawn_pending(const std::shared_ptr<State>& st) {
      std::vector<std::pair<std::size_t, std::shared_ptr<Event>>> todo;
      {
        std::lock_guard lock(st->mutex);
        todo.swap(st->to_spawn);
      }
      for (auto& [i, cancel] : todo) spawn(st->ex, run_one(st, i, std::move(cancel)), "ordered stream task");
    }

    static asio::awaitable<void> run_one(std::shared_ptr<State> st, std::size_t i,
                                         std::shared_ptr<Event> cancel) {
      using namespace asio::experimental::awaitable_operators;
      std::optional<Result> r;
      auto v = co_await (st->make(i) || cancel->wait());
      if (v.index() == 0) r = std::move(std::get<0>(v));
      {
        std::lock_guard lock(st->mutex);
        st->finish(i, std::move(r));
      }
      spawn_pending(st);
    }

    // Under mutex.
    void finish(std::size_t i, std::optional<Result> r) {
      --running;
      auto it = slots.find(i);
      if (r && it != slots.end()) {
        if (!r->has_value() && (!failed_at || i < *failed_at)) {
          failed_at = i;
          for (auto later = slots.upper_bound(i); later != slots.end(); ++later) {
            later->second.cancel->set();
          }
        }
        it->second.result = std::move(r);
      }
      consumer.wake_all();
      if (running == 0) idle.wake_all();
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace vorn::runtime
