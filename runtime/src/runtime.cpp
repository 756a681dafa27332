#include "vorn/runtime/runtime.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "vorn/base/check.h"

namespace vorn::runtime {

Runtime::Runtime(Options options)
    : work_(std::in_place, io_.get_executor()),
      pool_(options.blocking_threads == 0 ? 1 : options.blocking_threads) {
  const std::size_t n = options.threads == 0 ? 1 : options.threads;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  stop();
  pool_.join();
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      VORN_CHECK(t.get_id() != std::this_thread::get_id(), "the runtime is stopped from one of its own threads");
      t.join();
    }
  }
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name) {
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [name = std::string(name)](std::exception_ptr e) {
                   if (!e || is_cancellation(e)) return;
                   std::string what = "unknown exception";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     what = err.what();
                   } catch (...) {
                   }
                   VORN_FATAL("task " + name + " failed: " + what);
                 });
}

}  // namespace vorn::runtime
