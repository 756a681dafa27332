// Runs one coroutine to its end on this thread's test io_context, for tests of asynchronous code
// that needs no runtime of its own. The context lives as long as the thread, as the runtime's does
// in the daemon: a store's kept-alive connections stay usable from one run to the next.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vorn::testing {

// One context per thread for every result type (a static inside the template would be one per
// type, and a connection opened under one would wait forever under another).
inline boost::asio::io_context& test_io() {
  static thread_local boost::asio::io_context io;
  return io;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context& io = test_io();
  io.restart();
  std::optional<T> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failed = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

}  // namespace vorn::testing
