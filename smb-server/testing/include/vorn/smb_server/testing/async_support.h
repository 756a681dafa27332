// Running coroutines to completion in tests, and listening to the server's log events.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "log.h"

namespace vorn::smb_server::testing {

// Runs `task` on a fresh io_context until it is done and answers its result.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

// Waits, without a clock, until `done()` holds (yielding between tries); false when it still
// does not after many tries, so a test that would wait for ever fails instead.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 10'000'000; ++i) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

// Every event of every target while it lives, as "target: message".
class CapturedEvents {
 public:
  CapturedEvents();
  ~CapturedEvents();
  std::vector<std::string> events() const;
  bool contains(std::string_view text) const;
  // How many events hold `text`.
  std::size_t count(std::string_view text) const;
  // Waits (on a condition variable, not a clock) until `times` events hold `text`.
  void wait_for(std::string_view text, std::size_t times = 1) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vorn::smb_server::testing
