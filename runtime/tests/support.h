// Test helpers: run coroutines on a one-thread io_context and step it by hand.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "vorn/runtime/runtime.h"

namespace vorn::runtime::testing {

namespace asio = boost::asio;

// One task started on the context; `done` and `error` tell how it ended.
struct Task {
  bool done = false;
  std::exception_ptr error;
  [[nodiscard]] bool cancelled() const { return is_cancellation(error); }
};

// Starts `make()` on `ctx` (not yet run) with `sig` (if given) as its cancellation signal.
// `make` is kept alive by co_spawn while the coroutine runs, so a capturing lambda is safe here
// (a lambda coroutine called on the spot would leave its captures dangling).
template <class Make>
std::shared_ptr<Task> start(asio::io_context& ctx, Make make, asio::cancellation_signal* sig = nullptr) {
  auto t = std::make_shared<Task>();
  auto done = [t](std::exception_ptr e) {
    t->done = true;
    t->error = e;
  };
  if (sig) {
    asio::co_spawn(ctx, std::move(make), asio::bind_cancellation_slot(sig->slot(), done));
  } else {
    asio::co_spawn(ctx, std::move(make), done);
  }
  return t;
}

// Runs every ready handler of `ctx` (without waiting for time).
inline void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

}  // namespace vorn::runtime::testing
