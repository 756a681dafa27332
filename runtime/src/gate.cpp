#include "vorn/runtime/gate.h"

#include <mutex>

#include "vorn/base/check.h"
#include "vorn/runtime/sync.h"

namespace vorn::runtime {

struct Gate::State {
  mutable std::mutex mutex;  // guards `inside` and `closed`
  std::size_t inside = 0;
  bool closed = false;
  // Set once the gate is closed and empty; it stays so, since a closed gate lets nobody in.
  Event empty;

  // Called with `mutex` held.
  void settle() {
    if (closed && inside == 0) empty.set();
  }
};

Gate::Holder& Gate::Holder::operator=(Holder&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Gate::Holder::leave() {
  auto s = std::move(state_);
  if (!s) return;
  std::lock_guard lock(s->mutex);
  VORN_CHECK(s->inside > 0, "a gate was left more often than it was entered");
  --s->inside;
  s->settle();
}

Gate::Gate() : state_(std::make_shared<State>()) {}

Gate::~Gate() = default;

std::optional<Gate::Holder> Gate::enter() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::nullopt;
  ++state_->inside;
  return Holder(state_);
}

void Gate::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->settle();
}

asio::awaitable<void> Gate::wait() {
  // The state, not `this`: the gate may be dropped once its holders are gone.
  const std::shared_ptr<State> s = state_;
  co_await s->empty.wait();
}

asio::awaitable<void> Gate::close_and_wait() {
  close();
  co_await wait();
}

bool Gate::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Gate::holders() const {
  std::lock_guard lock(state_->mutex);
  return state_->inside;
}

}  // namespace vorn::runtime
