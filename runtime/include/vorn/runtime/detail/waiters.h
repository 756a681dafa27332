// The one parking mechanism under every primitive of this room: a coroutine that must wait is put
// on a wait list of the primitive, and leaves it either because a waker took it off (having
// already handed it what it waited for) or because the coroutine was cancelled.
//
// Ownership: a primitive keeps its state in a `Core` held by shared_ptr. Parked coroutines are
// owned by their wait-list entries (the entry holds the coroutine's completion handler); the
// cancellation handler installed in the coroutine's cancellation slot holds another reference to
// the core, so a cancellation that arrives late never touches freed memory.
//
// Locking: `Core::mutex` guards the primitive's state and all of its wait lists. It is a plain
// std::mutex held only for a few instructions; no wait happens under it. Resuming a waiter posts
// its handler to the waiter's own executor, so wakers may resume under the mutex and never run a
// waiter's code inline.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vorn::runtime::detail {

namespace asio = boost::asio;

using Completion = std::move_only_function<void(boost::system::error_code)>;

// One parked coroutine. `want` is what it waits for (permits, a read/write tag, a deadline in
// ticks); `slot` points into the parked coroutine's frame, where a waker may write what it hands
// over while the entry is still on the list (the frame cannot go away while it is parked).
struct Waiter {
  std::uint64_t id = 0;
  std::uint64_t want = 0;
  void* slot = nullptr;
  Completion done;
};

// Waiters in arrival order. Not thread safe: every call is made under the owning core's mutex.
class WaitList {
 public:
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  Waiter& front() { return items_.front(); }
  std::deque<Waiter>& items() { return items_; }

  std::uint64_t push(std::uint64_t want, void* slot, Completion done) {
    const std::uint64_t id = next_id_++;
    items_.push_back(Waiter{id, want, slot, std::move(done)});
    return id;
  }

  // Takes the first waiter off and resumes it with success.
  void wake_front() {
    Completion done = std::move(items_.front().done);
    items_.pop_front();
    done({});
  }

  // Takes every waiter off and resumes each with `ec`, first come first resumed.
  void wake_all(boost::system::error_code ec = {}) {
    std::deque<Waiter> all;
    all.swap(items_);
    for (auto& w : all) w.done(ec);
  }

  // Takes off the waiter `id` when it is still parked and resumes it with `ec`.
  bool wake(std::uint64_t id, boost::system::error_code ec) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->id == id) {
        Completion done = std::move(it->done);
        items_.erase(it);
        done(ec);
        return true;
      }
    }
    return false;
  }

 private:
  std::deque<Waiter> items_;
  std::uint64_t next_id_ = 1;
};

// The shared state of one primitive.
struct Core {
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  virtual ~Core() = default;

  // Runs under `mutex` after a cancelled waiter left `list`: a primitive that grants in order
  // (semaphore, reader-writer lock) may now grant the waiters behind it.
  virtual void on_cancelled(WaitList& list) { (void)list; }

  std::mutex mutex;
};

struct CancelWaiter {
  std::shared_ptr<Core> core;
  WaitList* list;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    std::lock_guard lock(core->mutex);
    if (list->wake(id, asio::error::operation_aborted)) core->on_cancelled(*list);
  }
};

// Parks the calling coroutine on `list` unless `ready()` says the wait is already over. `ready`
// runs under the core's mutex, once before parking and once more while parking; it may change
// state only when it returns true. A waker resumes the coroutine by taking its entry off the list
// under the mutex (with `wake_front`/`wake_all`), after handing over what it waited for through
// `slot`. A cancellation of the coroutine takes the entry off instead and the wait throws
// boost::system::system_error(operation_aborted), as every Asio wait does under use_awaitable.
template <class Ready>
asio::awaitable<void> park(std::shared_ptr<Core> core, WaitList& list, std::uint64_t want,
                           void* slot, Ready ready) {
  {
    std::lock_guard lock(core->mutex);
    if (ready()) co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [&](auto handler) {
        auto cancel_slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        std::lock_guard lock(core->mutex);
        if (ready()) {
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
          return;
        }
        Completion done = [h = std::move(handler), ex](boost::system::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        const std::uint64_t id = list.push(want, slot, std::move(done));
        // Installed under the mutex: a cancellation racing with this call blocks on the mutex
        // until the entry is on the list, so it cannot be lost.
        if (cancel_slot.is_connected()) cancel_slot.template emplace<CancelWaiter>(core, &list, id);
      },
      asio::use_awaitable);
}

}  // namespace vorn::runtime::detail
