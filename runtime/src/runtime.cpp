#include "vorn/runtime/runtime.h"

#include <boost/asio/multiple_exceptions.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <mutex>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "vorn/base/check.h"
#include "vorn/runtime/sync.h"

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
  // What was sent just before (a task's cancellation, the last steps it takes on it) runs first:
  // a task cancelled and then dropped with the runtime would stay parked in its primitive, which
  // it keeps alive in turn. The io_context stops by itself once nothing is left; whatever still
  // runs after a moment (a timer re-armed, a socket still open) is stopped as before.
  const auto until = std::chrono::steady_clock::now() + drain_for;
  while (!threads_.empty() && !io_.stopped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
  } catch (const asio::multiple_exceptions& many) {
    // Both sides of an awaitable `a || b` cancelled at once (the task was stopped mid-wait).
    return is_cancellation(many.first_exception());
  } catch (...) {
    return false;
  }
}

// An escaped exception other than cancellation means the task's state may be broken.
void end_of_task(std::string_view name, const std::exception_ptr& e) {
  if (!e || is_cancellation(e)) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    what = err.what();
  } catch (...) {
  }
  VORN_FATAL("task " + std::string(name) + " failed: " + what);
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name) {
  asio::co_spawn(asio::make_strand(ex), std::move(task),
                 [name = std::string(name)](std::exception_ptr e) { end_of_task(name, e); });
}

struct TaskHandle::State {
  // Guards `signal` (emitting is not thread safe) and `ended`. The signal's slot holds co_spawn's
  // handler, which passes the cancellation to the task's strand.
  std::mutex mutex;
  asio::cancellation_signal signal;
  bool ended = false;
  Event done;
};

void TaskHandle::cancel() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->ended) state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskHandle::join() {
  VORN_CHECK(state_ != nullptr, "join of an empty task handle");
  co_await state_->done.wait();
}

bool TaskHandle::finished() const { return state_ && state_->done.is_set(); }

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view name) {
  auto st = std::make_shared<TaskHandle::State>();
  auto strand = asio::make_strand(ex);
  auto on_end = [st, strand, name = std::string(name)](std::exception_ptr e) {
    {
      std::lock_guard lock(st->mutex);
      st->ended = true;
    }
    st->done.set();
    end_of_task(name, e);
    // A cancellation emitted just before the end may still be queued on the strand and points
    // into the signal: the state is let go only after it.
    asio::post(strand, [keep = st] {});
  };
  {
    std::lock_guard lock(st->mutex);
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(st->signal.slot(), std::move(on_end)));
  }
  return TaskHandle(st);
}

}  // namespace vorn::runtime
