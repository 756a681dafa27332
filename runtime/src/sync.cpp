/*
 * Implements coroutine locks, a semaphore, an event and a notifier on one pattern: shared state
 * holding a mutex and a line of waiters. An acquiring call gives `park` a closure that tries to
 * take the resource at once; failing that, the caller waits in line. Whoever releases does the
 * bookkeeping on the waiter's behalf before waking it, so nothing is left to claim after `park`.
 * Guards and permits share ownership of the state and give back what they hold through it, even
 * once the primitive is gone. Destroying a primitive wakes its waiters with `operation_aborted`.
 */
#include "vorn/runtime/sync.h"

#include <utility>

#include "vorn/base/check.h"

namespace vorn::runtime {

using detail::Core;
using detail::park;
using detail::WaitList;

// ---- AsyncMutex ------------------------------------------------------------------------------

struct AsyncMutex::State : Core {
  bool locked = false;  // guarded by mutex
  WaitList waiters;     // guarded by mutex

  // The next waiter becomes the holder without the mutex ever looking free.
  void unlock() {
    std::lock_guard lock(mutex);
    VORN_CHECK(locked, "async mutex unlocked while not locked");
    if (!waiters.empty()) {
      // `locked` stays true here, since ownership passes straight to the woken waiter; clearing it
      // would let a newcomer take the mutex as well.
      waiters.wake_front();
    } else {
      locked = false;
    }
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other is taken over; the self-check above keeps
    // a self-assignment from dropping it.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  // Moving the pointer out first makes a second `unlock` do nothing, and `s` keeps the state alive
  // until the call returns.
  if (auto s = std::move(state_)) s->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all(asio::error::operation_aborted);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  State& s = *state_;
  co_await park(state_, s.waiters, 0, nullptr, [&] {
    // There is no need to look at the line: while someone waits in it, `locked` is true.
    if (s.locked) return false;
    s.locked = true;
    return true;
  });
  co_return Guard(state_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  // The answer may be out of date as soon as the lock here is released, so use `try_lock` to act
  // on it.
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

// ---- AsyncRwLock -----------------------------------------------------------------------------

namespace {
constexpr std::uint64_t want_read = 0;
constexpr std::uint64_t want_write = 1;
}  // namespace

struct AsyncRwLock::State : Core {
  std::size_t readers = 0;  // guarded by mutex
  bool writer = false;      // guarded by mutex
  WaitList waiters;         // guarded by mutex; readers and writers in one line

  // Lets in, from the front of the line, whoever can come in now.
  void grant() {
    // Strictly first come, first served, with the counts updated before the wake. With one reader
    // inside and a line of writer, reader, the writer stays at the front and holds back the reader
    // behind it. When the reader inside leaves, the writer enters alone; its unlock then admits
    // the waiting reader.
    while (!waiters.empty()) {
      if (waiters.front().want == want_write) {
        if (writer || readers > 0) return;
        writer = true;
        waiters.wake_front();
        return;
      }
      if (writer) return;
      ++readers;
      waiters.wake_front();
    }
  }

  // A waiter that gives up may have been what blocked the line. With one reader inside and a line
  // of writer, reader, reader, cancelling the writer lets both readers in at once, making three.
  void on_cancelled(WaitList&) override { grant(); }

  void unlock_read() {
    std::lock_guard lock(mutex);
    VORN_CHECK(readers > 0, "reader-writer lock: read unlock without a reader");
    --readers;
    grant();
  }

  void unlock_write() {
    std::lock_guard lock(mutex);
    VORN_CHECK(writer, "reader-writer lock: write unlock without the writer");
    writer = false;
    grant();
  }
};

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (auto s = std::move(state_)) s->unlock_read();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (auto s = std::move(state_)) s->unlock_write();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

AsyncRwLock::~AsyncRwLock() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all(asio::error::operation_aborted);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  State& s = *state_;
  co_await park(state_, s.waiters, want_read, nullptr, [&] {
    // A reader also queues behind those already waiting, even when only readers are inside;
    // otherwise a steady flow of readers could keep a writer out for ever.
    if (s.writer || !s.waiters.empty()) return false;
    ++s.readers;
    return true;
  });
  co_return ReadGuard(state_);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  State& s = *state_;
  co_await park(state_, s.waiters, want_write, nullptr, [&] {
    if (s.writer || s.readers > 0 || !s.waiters.empty()) return false;
    s.writer = true;
    return true;
  });
  co_return WriteGuard(state_);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  // The same rule as in `read`: trying does not jump the line, so this can fail while only readers
  // are inside.
  if (state_->writer || !state_->waiters.empty()) return std::nullopt;
  ++state_->readers;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (state_->writer || state_->readers > 0 || !state_->waiters.empty()) return std::nullopt;
  state_->writer = true;
  return WriteGuard(state_);
}

AsyncRwLock::Snapshot AsyncRwLock::snapshot() const {
  // One lock covers the three values, so they belong to the same moment.
  std::lock_guard lock(state_->mutex);
  return Snapshot{state_->readers, state_->writer, state_->waiters.size()};
}

// ---- Semaphore -------------------------------------------------------------------------------

struct Semaphore::State : Core {
  std::size_t available = 0;  // guarded by mutex
  WaitList waiters;           // guarded by mutex; `want` is the number of permits asked for

  void grant() {
    // Only the front is considered, so small requests cannot starve a large one. With 2 available
    // and a line of 3, 1, nobody enters; giving back 1 admits the request for 3, leaves 0
    // available, and the request for 1 goes on waiting.
    while (!waiters.empty() && waiters.front().want <= available) {
      available -= static_cast<std::size_t>(waiters.front().want);
      waiters.wake_front();
    }
  }

  // When a large request leaves the front, smaller ones behind it may already fit.
  void on_cancelled(WaitList&) override { grant(); }

  void give_back(std::size_t n) {
    std::lock_guard lock(mutex);
    available += n;
    grant();
  }
};

// The count is zeroed in the source along with its pointer, so the permits are given back once, by
// the new owner.
Semaphore::Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (auto s = std::move(state_)) s->give_back(std::exchange(count_, 0));
  count_ = 0;
}

// The permits are not given back: the semaphore stays smaller by that number until `add_permits`
// makes up for it.
void Semaphore::Permit::forget() {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

Semaphore::~Semaphore() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all(asio::error::operation_aborted);
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) {
  // A request for zero would produce a permit that holds nothing, so it is refused as a caller's
  // error.
  VORN_CHECK(n > 0, "a semaphore is asked for at least one permit");
  State& s = *state_;
  co_await park(state_, s.waiters, n, nullptr, [&] {
    // A request larger than the semaphore's total is not rejected: it waits, holding up those
    // behind it, until `add_permits` supplies enough or it is cancelled.
    if (!s.waiters.empty() || s.available < n) return false;
    s.available -= n;
    return true;
  });
  co_return Permit(state_, n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  VORN_CHECK(n > 0, "a semaphore is asked for at least one permit");
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.empty() || state_->available < n) return std::nullopt;
  state_->available -= n;
  return Permit(state_, n);
}

// This can raise the total above the constructor's number, and it admits waiters that now fit.
void Semaphore::add_permits(std::size_t n) { state_->give_back(n); }

std::size_t Semaphore::available() const {
  // Can be above zero while tasks wait, when the front one asks for more than is left.
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

// ---- Event -----------------------------------------------------------------------------------

struct Event::State : Core {
  bool set = false;  // guarded by mutex
  WaitList waiters;  // guarded by mutex
};

Event::Event() : state_(std::make_shared<State>()) {}

Event::~Event() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all(asio::error::operation_aborted);
}

void Event::set() {
  std::lock_guard lock(state_->mutex);
  // The flag stays up, so later waits pass at once until `reset`; setting it again changes
  // nothing.
  state_->set = true;
  state_->waiters.wake_all();
}

void Event::reset() {
  std::lock_guard lock(state_->mutex);
  state_->set = false;
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

asio::awaitable<void> Event::wait() {
  State& s = *state_;
  // The closure leaves the flag as it is, so one `set` serves any number of waits.
  co_await park(state_, s.waiters, 0, nullptr, [&] { return s.set; });
}

// ---- Notify ----------------------------------------------------------------------------------

struct Notify::State : Core {
  bool stored = false;  // guarded by mutex: one wake-up kept for the next waiter
  WaitList waiters;     // guarded by mutex
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all(asio::error::operation_aborted);
}

// A ring with nobody waiting is kept, but only one: three calls in a row let a single later `wait`
// through, and the next one parks.
void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.empty()) {
    state_->waiters.wake_front();
  } else {
    state_->stored = true;
  }
}

// Wakes those in line now and stores nothing, so a `wait` that begins afterwards parks unless an
// earlier `notify_one` left a ring.
void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  state_->waiters.wake_all();
}

asio::awaitable<void> Notify::wait() {
  State& s = *state_;
  co_await park(state_, s.waiters, 0, nullptr, [&] {
    if (!s.stored) return false;
    // The kept ring is used up here, so it lets exactly one wait through.
    s.stored = false;
    return true;
  });
}

}  // namespace vorn::runtime
