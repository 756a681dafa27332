// Asynchronous locks and signals for coroutines on the runtime: a FIFO mutex, a FIFO
// reader-writer lock, a counting semaphore, a manual-reset event and a notify.
//
// Common contract:
// - Every wait is a coroutine (`asio::awaitable`) and a cancellation point: when the waiting
//   coroutine is cancelled (any cancellation type, e.g. through `||` of awaitable_operators or a
//   bound cancellation slot) it leaves the queue without taking anything and the wait throws
//   boost::system::system_error with asio::error::operation_aborted, exactly as an Asio timer
//   or socket wait does under use_awaitable. That is the one exception this room throws; it
//   unwinds the cancelled task and is swallowed by `spawn` (runtime.h).
// - Waiters are served first come, first served; what a waiter waits for is handed to it before
//   it is resumed (no barging: a newcomer never overtakes a parked waiter).
// - Guards and permits are RAII handles, movable, not copyable; they keep the primitive's state
//   alive, so a guard may outlive the object it came from.
// - Resumption is posted to the waiter's own executor; no primitive runs a waiter inline.
// - Each object keeps its state behind one internal std::mutex held for a few instructions; no
//   call blocks the thread. All calls are safe from any thread.
// - Destroying a primitive while coroutines wait on it resumes them with operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vorn/runtime/detail/waiters.h"

namespace vorn::runtime {

namespace asio = boost::asio;

// FIFO asynchronous mutex. A guard is held across waits (that is what it is for); it is never
// reentrant: locking it again from the holder waits forever.
class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }
    // Lets the mutex go now (handing it to the next waiter, if any); the guard becomes empty.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits until the mutex is this caller's. Cancellation: leaves the queue, throws operation_aborted.
  [[nodiscard]] asio::awaitable<Guard> lock();
  // The guard when the mutex is free and nobody waits for it; nothing otherwise.
  [[nodiscard]] std::optional<Guard> try_lock();
  // A snapshot, for checks and tests.
  [[nodiscard]] bool is_locked() const;

 private:
  std::shared_ptr<State> state_;
};

// FIFO asynchronous reader-writer lock: any number of readers or one writer. A writer that waits
// holds back readers that come after it (so writers are not starved); readers queued together
// behind a writer are let in together once it leaves.
class AsyncRwLock {
  struct State;

 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }
    [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Cancellation of either wait: leaves the queue (letting readers behind a cancelled writer in),
  // throws operation_aborted.
  [[nodiscard]] asio::awaitable<ReadGuard> read();
  [[nodiscard]] asio::awaitable<WriteGuard> write();
  [[nodiscard]] std::optional<ReadGuard> try_read();
  [[nodiscard]] std::optional<WriteGuard> try_write();

  struct Snapshot {
    std::size_t readers = 0;
    bool writer = false;
    std::size_t waiting = 0;
  };
  [[nodiscard]] Snapshot snapshot() const;

 private:
  std::shared_ptr<State> state_;
};

// Counting semaphore with FIFO grants: a waiter asking for n permits is served when n are free
// and everyone before it was served, so a large request is not starved by small ones.
class Semaphore {
  struct State;

 public:
  // Holds `count` permits until destroyed, `release`d or `forget`-ten.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    [[nodiscard]] std::size_t count() const { return count_; }
    // Gives the permits back now; the permit becomes empty.
    void release();
    // Keeps the permits out of the semaphore for good (its capacity shrinks by `count`).
    void forget();

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> s, std::size_t n) : state_(std::move(s)), count_(n) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for `n` permits (n ≥ 1). Cancellation: leaves the queue holding nothing (waiters behind
  // it may be served at once), throws operation_aborted.
  [[nodiscard]] asio::awaitable<Permit> acquire(std::size_t n = 1);
  // The permits when `n` are free and nobody waits; nothing otherwise.
  [[nodiscard]] std::optional<Permit> try_acquire(std::size_t n = 1);
  // Adds permits that were never handed out (grows the capacity).
  void add_permits(std::size_t n);
  [[nodiscard]] std::size_t available() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

// Manual-reset event: `set` lets every present and future waiter through until `reset`.
class Event {
  struct State;

 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void set();
  void reset();
  [[nodiscard]] bool is_set() const;
  // Returns at once when set. Cancellation: throws operation_aborted.
  [[nodiscard]] asio::awaitable<void> wait();

 private:
  std::shared_ptr<State> state_;
};

// Wake-up signal between tasks (the shape of tokio's Notify): `notify_one` wakes the oldest
// waiter, or, when nobody waits, stores one wake-up that the next `wait` takes at once (several
// stored wake-ups count as one); `notify_waiters` wakes everyone waiting now and stores nothing.
class Notify {
  struct State;

 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();
  void notify_waiters();
  // Cancellation: leaves the queue, consuming no wake-up; throws operation_aborted.
  [[nodiscard]] asio::awaitable<void> wait();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::runtime
