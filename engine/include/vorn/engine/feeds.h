// The engine's two bounded in-memory feeds, followed by sequence number: the change log
// ("changes": namespace changes the kernel did not make itself) and the state log ("states":
// changes of an item's badge view). Each keeps the newest 4096 entries; a reader whose cursor
// fell behind them learns it through `lost` and starts over from a full view.
//
// Concurrency: any task pushes or reads at any time. Each feed has one mutex, held only while its
// queue is read or changed; waiting readers are woken all at once after every push; a push never
// waits for readers. The change log's listener list has its own mutex, held only while it is
// copied or extended; listeners run with no lock held and must not block.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorn/meta/ids.h"
#include "vorn/runtime/clock.h"
#include "vorn/runtime/sync.h"
#include "vorn/sync/observer.h"

namespace vorn::engine {

template <class T>
struct Since {
  std::vector<T> entries;  // oldest first
  std::uint64_t cursor = 0;  // the last returned entry's number, else the asked cursor
  bool lost = false;         // the entry after the asked cursor is no longer held
};

template <class T>
class Feed {
 public:
  static constexpr std::size_t max_entries = 4096;

  explicit Feed(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Numbers the entry (`make(seq)` builds it), stores it, drops the oldest past the limit, then
  // wakes every waiter. Returns a copy of the stored entry.
  template <class Make>
  T push(Make make) {
    std::vector<std::shared_ptr<runtime::Event>> wake;
    T entry;
    {
      std::lock_guard lock(mutex_);
      entry = make(next_++);
      entries_.push_back(entry);
      while (entries_.size() > max_entries) entries_.pop_front();
      wake.swap(waiters_);
    }
    for (auto& e : wake) e->set();
    return entry;
  }

  Since<T> since(std::uint64_t cursor) const {
    std::lock_guard lock(mutex_);
    return since_locked(cursor);
  }

  // The number of the newest entry ever pushed; 0 for a new feed.
  std::uint64_t cursor() const {
    std::lock_guard lock(mutex_);
    return next_ - 1;
  }

  // As `since`, but when there is nothing after the cursor, waits for a push or until `timeout`
  // (on the feed's clock) has passed since the call, then answers empty. A cancellation point.
  boost::asio::awaitable<Since<T>> wait(std::uint64_t cursor, runtime::Clock::Duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto deadline = clock_->now() + timeout;
    for (;;) {
      auto woken = std::make_shared<runtime::Event>();
      {
        // Registering under the lock that the read takes means a push after the read still wakes
        // this reader.
        std::lock_guard lock(mutex_);
        Since<T> s = since_locked(cursor);
        if (!s.entries.empty() || s.lost) co_return s;
        std::erase_if(waiters_, [](const auto& w) { return w.use_count() == 1; });  // readers gone
        waiters_.push_back(woken);
      }
      if (clock_->now() >= deadline) co_return Since<T>{{}, cursor, false};
      auto r = co_await (woken->wait() || clock_->sleep_until(deadline));
      if (r.index() == 1) {
        // The deadline came first: the registration is dropped at the next push.
        co_return Since<T>{{}, cursor, false};
      }
    }
  }

 private:
  Since<T> since_locked(std::uint64_t cursor) const {
    Since<T> s;
    s.cursor = cursor;
    if (entries_.empty()) return s;
    const std::uint64_t oldest = seq_of(entries_.front());
    const std::uint64_t after = cursor == UINT64_MAX ? cursor : cursor + 1;
    s.lost = after < oldest;
    for (const T& e : entries_) {
      if (seq_of(e) > cursor) s.entries.push_back(e);
    }
    if (!s.entries.empty()) s.cursor = seq_of(s.entries.back());
    return s;
  }
  static std::uint64_t seq_of(const T& e) { return e.seq; }

  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;  // guards entries_, next_, waiters_
  std::deque<T> entries_;
  std::uint64_t next_ = 1;
  std::vector<std::shared_ptr<runtime::Event>> waiters_;
};

// ---- The change log ----------------------------------------------------------------------------

// One byte each; the volume protocol writes the same names and numbers.
enum class ChangeKind : std::uint8_t {
  Attributes = 0,  // the node's attributes or content changed; its name and place did not
  Name = 1,        // the node appeared or now has this name in this folder
  Everything = 2,  // anything may have changed (local records rebased over remote ones)
};

struct Change {
  std::uint64_t seq = 0;
  meta::NodeId node;  // the root (nil) for `Everything`
  std::optional<meta::NodeId> parent;  // `Name` only
  std::optional<std::string> name;     // `Name` only
  ChangeKind kind = ChangeKind::Attributes;
  friend bool operator==(const Change&, const Change&) = default;
};

class ChangeLog final : public sync::ChangeObserver {
 public:
  using Listener = std::function<void(const Change&)>;

  explicit ChangeLog(std::shared_ptr<runtime::Clock> clock) : feed_(std::move(clock)) {}

  Change push(const meta::NodeId& node, std::optional<meta::NodeId> parent, std::optional<std::string> name,
              ChangeKind kind);
  Change attributes(const meta::NodeId& node) { return push(node, std::nullopt, std::nullopt, ChangeKind::Attributes); }
  Change name(const meta::NodeId& parent, const meta::NodeId& node, std::string name) {
    return push(node, parent, std::move(name), ChangeKind::Name);
  }

  Since<Change> since(std::uint64_t cursor) const { return feed_.since(cursor); }
  std::uint64_t cursor() const { return feed_.cursor(); }
  boost::asio::awaitable<Since<Change>> wait(std::uint64_t cursor, runtime::Clock::Duration timeout) {
    return feed_.wait(cursor, timeout);
  }

  // Listeners are only added; each is called with every change pushed after it subscribed, in the
  // order they subscribed.
  void subscribe(Listener listener);

  // One pulled change, pushed as it came. Called under the metadata store's write lock: it takes
  // only this log's own locks.
  void changed(const sync::RemoteChange& change) override;

 private:
  Feed<Change> feed_;
  std::mutex listeners_mutex_;  // "listeners"
  std::vector<std::shared_ptr<const Listener>> listeners_;
};

// ---- Badge views and the state log -------------------------------------------------------------

enum class ItemState : std::uint8_t { Pending, Uploading, Retrying, Waiting, Problem, Synced, Incoming, Local };
enum class PinState : std::uint8_t { None, Hydrating, Paused, Pinned };
enum class Status : std::uint8_t { OnThisMac, InVorn, Syncing, Offline, NeedsAttention };

// The facts besides state and pin from which an item's status follows.
struct ItemFacts {
  bool held = false;              // its record is held back: the server has no room for it
  bool paused_for_space = false;  // its covering Keep Downloaded root is paused for the disk's reserve
  bool offline = false;           // the engine counts itself offline
  bool raised = false;            // the file has branches raised beside its content
  std::optional<bool> on_disk;    // none for a folder; for a file, all its chunks are on this Mac
};

struct ItemView {
  ItemState state = ItemState::Synced;
  std::optional<Status> status;  // none: no badge
  PinState pin = PinState::None;
  bool kept = false;  // pin is not None

  static ItemView of(ItemState state, PinState pin, const ItemFacts& facts);
  friend bool operator==(const ItemView&, const ItemView&) = default;
};

struct StateChange {
  std::uint64_t seq = 0;
  meta::NodeId node;
  ItemState state = ItemState::Synced;
  PinState pin = PinState::None;
  std::optional<Status> status;
  bool kept = false;
  bool subtree = false;  // stands for the node and everything below it
  friend bool operator==(const StateChange&, const StateChange&) = default;
};

class StateLog {
 public:
  explicit StateLog(std::shared_ptr<runtime::Clock> clock) : feed_(std::move(clock)) {}

  StateChange push(const meta::NodeId& node, const ItemView& view, bool subtree);
  Since<StateChange> since(std::uint64_t cursor) const { return feed_.since(cursor); }
  std::uint64_t cursor() const { return feed_.cursor(); }
  boost::asio::awaitable<Since<StateChange>> wait(std::uint64_t cursor, runtime::Clock::Duration timeout) {
    return feed_.wait(cursor, timeout);
  }

 private:
  Feed<StateChange> feed_;
};

}  // namespace vorn::engine
