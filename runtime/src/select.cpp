/*
 * Lets a task wait for one of several numbered sources, raised at once or due at a clock instant.
 * `raise` and `raise_at` record the mark under the mutex and then ring the bell; `take` loops over
 * `poll` and, when it finds nothing, sleeps until the bell or the earliest due time among the
 * selected sources. A source that is returned has its mark consumed.
 */
#include "vorn/runtime/select.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <random>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/runtime/sync.h"

namespace vorn::runtime {

struct Select::State {
  std::shared_ptr<Clock> clock;
  std::mutex mutex;  // guards ready and due
  std::vector<bool> ready;
  std::vector<std::optional<Clock::Instant>> due;
  Notify bell;  // rung by every raise, so the waiter looks again
};

Select::Select(std::shared_ptr<Clock> clock, std::size_t sources) : state_(std::make_shared<State>()) {
  VORN_CHECK(sources > 0 && sources <= max_sources, "a select over 1 to 64 sources");
  state_->clock = std::move(clock);
  state_->ready.assign(sources, false);
  state_->due.assign(sources, std::nullopt);
}

Select::~Select() = default;

// Read without the lock: the constructor fixes the size and nothing changes it later.
std::size_t Select::sources() const { return state_->ready.size(); }

// Raises do not add up: two before the next `poll` yield the source once.
void Select::raise(std::size_t source) {
  {
    std::lock_guard lock(state_->mutex);
    state_->ready.at(source) = true;
  }
  state_->bell.notify_one();
}

void Select::raise_at(std::size_t source, Clock::Instant at) {
  {
    std::lock_guard lock(state_->mutex);
    state_->due.at(source) = at;
  }
  state_->bell.notify_one();
}

void Select::clear(std::size_t source) {
  std::lock_guard lock(state_->mutex);
  state_->ready.at(source) = false;
  state_->due.at(source).reset();
}

std::optional<std::size_t> Select::poll(std::size_t start, Mask among) {
  State& s = *state_;
  const std::size_t n = s.ready.size();
  const Clock::Instant now = s.clock->now();
  std::lock_guard lock(s.mutex);
  for (std::size_t i = 0; i < n; ++i) {
    // The scan wraps round from `start`: with 3 sources and start 2 it looks at 2, 0, 1, so
    // `start` has the highest priority.
    const std::size_t at = (start + i) % n;
    if ((among >> at & 1) == 0) continue;
    if (s.ready[at]) {
      // Only the ready mark goes; a due time on the same source stays and can yield it again.
      s.ready[at] = false;
      return at;
    }
    if (s.due[at] && *s.due[at] <= now) {
      s.due[at].reset();
      return at;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::size_t> Select::take(std::size_t start, Mask among) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The state is held by this frame too, so a wait outlives nothing it needs.
  const std::shared_ptr<State> s = state_;
  // A ring is only a hint, as it may concern a source outside `among`, so `poll` decides afresh
  // each round.
  for (;;) {
    if (auto taken = poll(start, among)) co_return *taken;
    std::optional<Clock::Instant> earliest;
    {
      std::lock_guard lock(s->mutex);
      for (std::size_t i = 0; i < s->due.size(); ++i) {
        if ((among >> i & 1) == 0 || !s->due[i]) continue;
        if (!earliest || *s->due[i] < *earliest) earliest = s->due[i];
      }
    }
    // A raise between the poll and this wait rang the bell, which keeps its ring for this wait.
    if (earliest) {
      auto rung = co_await (s->bell.wait() || s->clock->sleep_until(*earliest));
      (void)rung;
    } else {
      co_await s->bell.wait();
    }
  }
}

// The random start keeps a source that is always ready from starving those after it. The generator
// is used before the first suspension, so it stays on its own thread.
boost::asio::awaitable<std::size_t> Select::take_any(Mask among) {
  thread_local std::minstd_rand pick{std::random_device{}()};
  const std::size_t start = static_cast<std::size_t>(pick()) % state_->ready.size();
  co_return co_await take(start, among);
}

}  // namespace vorn::runtime
