// Channels between tasks: a bounded multi-producer queue, a one-shot, and a broadcast that tells
// slow receivers how much they missed.
//
// Common contract (as in sync.h): waits are cancellation points that throw operation_aborted
// and take nothing when cancelled; waiters are served first come, first served, and what they
// wait for is handed over before they are resumed; resumption is posted to the waiter's own
// executor; one internal std::mutex per channel guards its state and is never held across a wait.
// Handles keep the shared state alive and may move between threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "vorn/base/check.h"
#include "vorn/runtime/detail/waiters.h"

namespace vorn::runtime {

namespace asio = boost::asio;

// ---- bounded queue ---------------------------------------------------------------------------

namespace detail {

template <class T>
struct QueueState : Core {
  struct SendSlot {
    T* value;
    bool taken = false;
  };

  explicit QueueState(std::size_t cap) : capacity(cap) {}

  // All guarded by mutex.
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver = true;
  bool closed = false;     // no more sends: set by close(), by the receiver going, or by the last sender going
  WaitList send_waiters;   // slot: SendSlot*
  WaitList recv_waiters;   // slot: std::optional<T>*

  // Under mutex: stops sends; parked senders are resumed without their value taken; parked
  // receivers are resumed with nothing once the queue is empty.
  void close_locked() {
    closed = true;
    send_waiters.wake_all();
    if (items.empty()) recv_waiters.wake_all();
  }

  // Under mutex: moves the oldest parked sender's value into the queue.
  void admit_parked_sender() {
    if (send_waiters.empty() || closed) return;
    auto* slot = static_cast<SendSlot*>(send_waiters.front().slot);
    items.push_back(std::move(*slot->value));
    slot->taken = true;
    send_waiters.wake_front();
  }

  // Under mutex: a value offered now goes to a parked receiver or into the queue.
  bool offer(T& value) {
    if (closed) return false;
    if (!recv_waiters.empty()) {
      *static_cast<std::optional<T>*>(recv_waiters.front().slot) = std::move(value);
      recv_waiters.wake_front();
      return true;
    }
    if (items.size() < capacity && send_waiters.empty()) {
      items.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // Under mutex: the oldest value, if any, letting a parked sender in behind it.
  std::optional<T> take() {
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    admit_parked_sender();
    if (closed && items.empty()) recv_waiters.wake_all();
    return v;
  }
};

}  // namespace detail

// Why a `try_send` did not send; the value comes back.
template <class T>
struct TrySendError {
  enum class Reason { Full, Closed };
  Reason reason;
  T value;
};

template <class T>
class QueueReceiver;

// A sending end of a bounded queue. Copies are further senders; when the last sender goes the
// queue closes (the receiver drains what is left and then sees the end).
template <class T>
class QueueSender {
  using State = detail::QueueState<T>;

 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : state_(other.state_) { retain(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      retain();
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { drop(); }

  // Waits while the queue is full. True when the value was queued; false when the queue is or
  // becomes closed first (the value is then dropped). Cancellation: the value is dropped, nothing
  // is queued, throws operation_aborted.
  [[nodiscard]] asio::awaitable<bool> send(T value) {
    VORN_CHECK(state_ != nullptr, "send on an empty queue sender");
    State& s = *state_;
    typename State::SendSlot slot{&value};
    bool sent = false;
    co_await detail::park(state_, s.send_waiters, 0, &slot, [&] {
      if (s.closed) return true;
      if (s.offer(value)) return sent = true;
      return false;
    });
    co_return sent || slot.taken;
  }

  // Queues the value when there is room now; otherwise gives it back with the reason.
  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) {
    VORN_CHECK(state_ != nullptr, "send on an empty queue sender");
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Reason::Closed, std::move(value)});
    }
    if (!state_->offer(value)) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Reason::Full, std::move(value)});
    }
    return {};
  }

  // Closes the queue for every sender; values already queued can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
  explicit QueueSender(std::shared_ptr<State> s) : state_(std::move(s)) { retain(); }

  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->close_locked();
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// The one receiving end. Dropping it closes the queue: parked and later sends fail.
template <class T>
class QueueReceiver {
  using State = detail::QueueState<T>;

 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { drop(); }

  // The next value, waiting while the queue is empty; nothing once the queue is closed and empty.
  // Cancellation: takes nothing, throws operation_aborted.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() {
    VORN_CHECK(state_ != nullptr, "recv on an empty queue receiver");
    State& s = *state_;
    std::optional<T> out;
    co_await detail::park(state_, s.recv_waiters, 0, &out, [&] {
      if ((out = s.take())) return true;
      return s.closed;
    });
    co_return out;
  }

  // The next value when one is queued now.
  [[nodiscard]] std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return state_->take();
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->close_locked();
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
  explicit QueueReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->close_locked();
      state_->items.clear();
      state_->recv_waiters.wake_all(asio::error::operation_aborted);
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// A queue that holds up to `capacity` values (capacity ≥ 1), with one sender and its receiver.
template <class T>
[[nodiscard]] std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  VORN_CHECK(capacity > 0, "a bounded queue holds at least one value");
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// ---- one-shot --------------------------------------------------------------------------------

namespace detail {

template <class T>
struct OneShotState : Core {
  // All guarded by mutex.
  std::optional<T> value;
  bool sender = true;
  bool receiver = true;
  bool delivered = false;
  WaitList waiters;  // slot: std::optional<T>*
};

}  // namespace detail

template <class T>
class OneShotReceiver;

// Sends at most one value. Dropping it unsent tells the receiver that nothing will come.
template <class T>
class OneShotSender {
  using State = detail::OneShotState<T>;

 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Hands the value over; false (value dropped) when the receiver is gone. The sender is used up.
  bool send(T value) {
    VORN_CHECK(state_ != nullptr, "send on a used or empty one-shot sender");
    bool ok = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender = false;
      if (state_->receiver) {
        ok = true;
        if (!state_->waiters.empty()) {
          *static_cast<std::optional<T>*>(state_->waiters.front().slot) = std::move(value);
          state_->delivered = true;
          state_->waiters.wake_front();
        } else {
          state_->value = std::move(value);
        }
      }
    }
    state_.reset();
    return ok;
  }

  [[nodiscard]] bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender = false;
      state_->waiters.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <class T>
class OneShotReceiver {
  using State = detail::OneShotState<T>;

 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  // The value once sent; nothing when the sender went without sending (or it was taken before).
  // Cancellation: throws operation_aborted; a value sent later can still be waited for again.
  [[nodiscard]] asio::awaitable<std::optional<T>> wait() {
    VORN_CHECK(state_ != nullptr, "wait on an empty one-shot receiver");
    State& s = *state_;
    std::optional<T> out;
    co_await detail::park(state_, s.waiters, 0, &out, [&] {
      if (s.value) {
        out = std::move(s.value);
        s.value.reset();
        s.delivered = true;
        return true;
      }
      return !s.sender || s.delivered;
    });
    co_return out;
  }

  // The value when it was sent already.
  [[nodiscard]] std::optional<T> try_take() {
    std::lock_guard lock(state_->mutex);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    if (out) state_->delivered = true;
    return out;
  }

  // True once the sender is gone, with or without sending.
  [[nodiscard]] bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      state_->value.reset();
      state_->waiters.wake_all(asio::error::operation_aborted);
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---- broadcast -------------------------------------------------------------------------------

// Why a broadcast receive gave no value: the receiver fell more than the capacity behind and
// `missed` values were dropped for it (it goes on with the oldest value still kept), or every
// sender is gone and the receiver has seen everything.
struct RecvError {
  enum class Kind { Lagged, Closed };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;

  [[nodiscard]] bool lagged() const { return kind == Kind::Lagged; }
  [[nodiscard]] bool closed() const { return kind == Kind::Closed; }
  bool operator==(const RecvError&) const = default;
};

namespace detail {

template <class T>
struct BroadcastState : Core {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  // All guarded by mutex.
  const std::size_t capacity;
  std::deque<T> ring;          // the last `capacity` values; ring.front() has sequence `first`
  std::uint64_t first = 0;     // sequence of ring.front()
  std::uint64_t next = 0;      // sequence the next value will get
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiters;            // receivers waiting for `next` to move; woken all at once
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side of a broadcast of copyable values. Copies are further senders; the broadcast
// closes when the last one goes. Sending never waits: the oldest value is dropped when the ring
// is full, and receivers that had not seen it get a Lagged report.
template <class T>
class Broadcast {
  using State = detail::BroadcastState<T>;

 public:
  // Keeps the last `capacity` values (capacity ≥ 1) for receivers that are behind.
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {
    VORN_CHECK(capacity > 0, "a broadcast keeps at least one value");
    state_->senders = 1;
  }
  Broadcast(const Broadcast& other) : state_(other.state_) { retain(); }
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(const Broadcast& other) {
    if (this != &other) {
      drop();
      state_ = other.state_;
      retain();
    }
    return *this;
  }
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Broadcast() { drop(); }

  // Sends a copy to every receiver; the number of receivers that exist now (0: nobody listens,
  // the value is kept for nobody and later subscribers do not see it).
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.ring.size() == s.capacity) {
      s.ring.pop_front();
      ++s.first;
    }
    s.ring.push_back(std::move(value));
    ++s.next;
    s.waiters.wake_all();
    return s.receivers;
  }

  // A receiver that sees the values sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const;

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  friend class BroadcastReceiver<T>;
  void retain() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->waiters.wake_all();
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <class T>
class BroadcastReceiver {
  using State = detail::BroadcastState<T>;

 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { drop(); }

  // The next value this receiver has not seen, waiting when there is none; Lagged(n) once when n
  // values were dropped before it saw them (the next call gives the oldest kept value); Closed
  // when every sender is gone and nothing is left. Cancellation: throws operation_aborted and
  // loses nothing.
  [[nodiscard]] asio::awaitable<std::expected<T, RecvError>> recv() {
    VORN_CHECK(state_ != nullptr, "recv on an empty broadcast receiver");
    for (;;) {
      std::optional<std::expected<T, RecvError>> out;
      State& s = *state_;
      co_await detail::park(state_, s.waiters, 0, nullptr, [&] {
        out = poll_locked();
        return out.has_value();
      });
      if (out) co_return std::move(*out);
    }
  }

  // As `recv` without waiting: nothing when there is no value yet and senders remain.
  [[nodiscard]] std::optional<std::expected<T, RecvError>> try_recv() {
    std::lock_guard lock(state_->mutex);
    return poll_locked();
  }

  // A new receiver of the same broadcast that sees values sent from now on.
  [[nodiscard]] BroadcastReceiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    return BroadcastReceiver(state_, state_->next);
  }

 private:
  friend class Broadcast<T>;
  BroadcastReceiver(std::shared_ptr<State> s, std::uint64_t cursor)
      : state_(std::move(s)), cursor_(cursor) {
    ++state_->receivers;  // the caller holds the mutex
  }

  // Under mutex.
  std::optional<std::expected<T, RecvError>> poll_locked() {
    State& s = *state_;
    if (cursor_ < s.first) {
      const std::uint64_t missed = s.first - cursor_;
      cursor_ = s.first;
      return std::expected<T, RecvError>(std::unexpect, RecvError{RecvError::Kind::Lagged, missed});
    }
    if (cursor_ < s.next) {
      const T& v = s.ring[static_cast<std::size_t>(cursor_ - s.first)];
      ++cursor_;
      return std::expected<T, RecvError>(v);
    }
    if (s.senders == 0) {
      return std::expected<T, RecvError>(std::unexpect, RecvError{RecvError::Kind::Closed, 0});
    }
    return std::nullopt;
  }

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
  std::uint64_t cursor_ = 0;  // sequence of the next value this receiver wants; used only by its owner
};

template <class T>
BroadcastReceiver<T> Broadcast<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return BroadcastReceiver<T>(state_, state_->next);
}

}  // namespace vorn::runtime
