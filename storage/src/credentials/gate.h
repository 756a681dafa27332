// The fetch gate: an asynchronous mutex that lets one task through at a time, hands the gate to
// waiters in the order they came, and tells a caller at once whether it is taken. Waiting never
// blocks a thread; a waiter resumes on its own executor.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::storage::detail {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes the gate when it is free; false when another task holds it.
  bool try_lock() {
    std::lock_guard l(lock_);
    if (taken_) return false;
    taken_ = true;
    return true;
  }

  // Waits until the gate is this task's.
  boost::asio::awaitable<void> lock() {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock l(lock_);
          auto ex = boost::asio::get_associated_executor(handler);
          auto resume = [ex, h = std::move(handler)]() mutable { boost::asio::post(ex, std::move(h)); };
          if (!taken_) {
            taken_ = true;
            l.unlock();
            resume();
            return;
          }
          waiters_.emplace_back(std::move(resume));
        },
        boost::asio::use_awaitable);
  }

  // Lets the gate go: to the longest waiter (which then holds it), or free.
  void unlock() {
    std::unique_lock l(lock_);
    if (waiters_.empty()) {
      taken_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    next();
  }

 private:
  std::mutex lock_;  // "fetch gate": guards taken_ and waiters_
  bool taken_ = false;
  std::deque<std::move_only_function<void()>> waiters_;  // each resumes one waiter
};

// Holds the gate for a scope.
class GateHeld {
 public:
  explicit GateHeld(Gate& g) : gate_(g) {}
  GateHeld(const GateHeld&) = delete;
  GateHeld& operator=(const GateHeld&) = delete;
  ~GateHeld() { gate_.unlock(); }

 private:
  Gate& gate_;
};

}  // namespace vorn::storage::detail
