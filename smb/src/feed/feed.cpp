/*
 * Links the engine's change log to a broadcast through a bounded queue and one task. The listener
 * pushes changes, the task pops them, resolves each to folder ids and sends the result. Shutdown
 * runs the same way: when the engine drops its listener, the closer inside it closes the queue,
 * pop returns none and the task ends.
 */
#include "feed.h"

#include "vorn/runtime/runtime.h"

namespace vorn::smb {

namespace asio = boost::asio;

// With 65536 changes waiting, the next one clears them and leaves a single Everything, so the size
// falls to 1. Pushes then return early until that entry is popped.
void ChangeQueue::push(const engine::Change& change) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || everything_queued_) return;
    if (items_.size() >= capacity) {
      items_.clear();
      engine::Change everything;
      everything.kind = engine::ChangeKind::Everything;
      items_.push_back(std::move(everything));
      everything_queued_ = true;
    } else {
      items_.push_back(change);
      everything_queued_ = change.kind == engine::ChangeKind::Everything;
    }
  }
  // Signalled after the lock is released, so the woken task does not run straight into a held
  // mutex.
  ready_.notify_one();
}

std::optional<engine::Change> ChangeQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  engine::Change c = std::move(items_.front());
  items_.pop_front();
  // Without this reset, push would go on dropping changes after the Everything was taken.
  if (c.kind == engine::ChangeKind::Everything) everything_queued_ = false;
  return c;
}

asio::awaitable<std::optional<engine::Change>> ChangeQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        engine::Change c = std::move(items_.front());
        items_.pop_front();
        if (c.kind == engine::ChangeKind::Everything) everything_queued_ = false;
        co_return c;
      }
      // Tested after the items, so changes queued before the close are still handed out.
      if (closed_) co_return std::nullopt;
    }
    // A push between the check and this wait leaves a stored wake-up, so none is lost.
    co_await ready_.wait();
  }
}

void ChangeQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Wakes a pop that is already waiting, which would otherwise not notice the close.
  ready_.notify_one();
}

std::size_t ChangeQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// A node that is gone by now, or that has no parent, yields nothing to send.
std::optional<smb_server::Changed> changed_of(const Drive& drive, const engine::Change& change) {
  using smb_server::Changed;
  switch (change.kind) {
    case engine::ChangeKind::Attributes: {
      auto attr = drive.getattr(change.node);
      if (!attr || !attr->parent) return std::nullopt;
      return Changed{Changed::Folders{folder_ids(drive, *attr->parent)}};
    }
    case engine::ChangeKind::Name:
      if (!change.parent) return std::nullopt;
      return Changed{Changed::Folders{folder_ids(drive, *change.parent)}};
    case engine::ChangeKind::Everything:
      return Changed{Changed::Everything{}};
  }
  return std::nullopt;
}

namespace {

// Closes the queue when the engine's change log lets go of the listener.
struct QueueCloser {
  explicit QueueCloser(std::shared_ptr<ChangeQueue> q) : queue(std::move(q)) {}
  QueueCloser(const QueueCloser&) = delete;
  QueueCloser& operator=(const QueueCloser&) = delete;
  ~QueueCloser() { queue->close(); }
  std::shared_ptr<ChangeQueue> queue;
};

asio::awaitable<void> feed_task(std::weak_ptr<engine::Engine> weak, Drive shape,
                                std::shared_ptr<ChangeQueue> queue, runtime::Broadcast<smb_server::Changed> out) {
  for (;;) {
    auto next = co_await queue->pop();
    if (!next) co_return;
    if (out.receiver_count() == 0) continue;  // nobody watches: nothing is looked up
    // The engine is held for one change at a time. A strong reference kept across the wait would
    // keep the engine, its listener and thus the open queue alive.
    auto strong = weak.lock();
    if (!strong) co_return;
    const Drive drive{std::move(strong), shape.calls, shape.clock};
    auto changed = changed_of(drive, *next);
    if (changed) out.send(std::move(*changed));
  }
}

}  // namespace

runtime::Broadcast<smb_server::Changed> follow_changes(const Drive& drive, const asio::any_io_executor& executor) {
  runtime::Broadcast<smb_server::Changed> changed(feed_keeps);
  auto queue = std::make_shared<ChangeQueue>();
  // Shared, so copies of the listener hold one closer and the queue closes when the last copy
  // goes.
  auto closer = std::make_shared<QueueCloser>(queue);
  drive.engine->changes()->subscribe([closer](const engine::Change& c) { closer->queue->push(c); });
  runtime::spawn(executor,
                 feed_task(drive.engine, Drive{nullptr, drive.calls, drive.clock}, std::move(queue), changed), "smb change feed");
  return changed;
}

}  // namespace vorn::smb
