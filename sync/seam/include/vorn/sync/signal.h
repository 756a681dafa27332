// `ChangeSignal`: a shared source of local wake-ups for the sync client's cycle task, and
// `NullSignal`, the one this system passes, which never fires.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "vorn/runtime/sync.h"

namespace vorn::sync {

// One subscriber's view of a signal; used by one task at a time.
class Subscription {
 public:
  virtual ~Subscription() = default;
  // True once the signal fired since the last call; false when the subscription has ended.
  virtual boost::asio::awaitable<bool> changed() = 0;
};

class ChangeSignal {
 public:
  virtual ~ChangeSignal() = default;
  virtual boost::asio::awaitable<void> notify() = 0;
  virtual boost::asio::awaitable<std::unique_ptr<Subscription>> subscribe() = 0;
};

// A subscription that never completes (until its waiter is cancelled).
class NullSubscription final : public Subscription {
 public:
  boost::asio::awaitable<bool> changed() override {
    co_await never_.wait();
    co_return false;
  }

 private:
  runtime::Event never_;  // never set
};

class NullSignal final : public ChangeSignal {
 public:
  boost::asio::awaitable<void> notify() override { co_return; }
  boost::asio::awaitable<std::unique_ptr<Subscription>> subscribe() override {
    co_return std::make_unique<NullSubscription>();
  }
};

}  // namespace vorn::sync
