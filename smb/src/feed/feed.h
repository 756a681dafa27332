// The share's change feed: the engine's change log, as the folders that SMB watchers follow.
//
// The engine calls the feed's listener on the thread that records a change; the listener only
// copies the change into a `ChangeQueue`, so the engine's write path never waits for SMB
// clients. One feed task takes the changes out in order, turns each into a `Changed` (the folder
// that holds the change, then every ancestor up to the root) and broadcasts it, the newest 256
// kept for slow receivers.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorn/engine/engine.h"
#include "vorn/engine/feeds.h"
#include "vorn/runtime/channel.h"
#include "vorn/runtime/sync.h"
#include "vorn/smb/names.h"

namespace vorn::smb {

inline constexpr std::size_t feed_keeps = 256;

// The queue between the engine's listener and the feed task. It is bounded: a burst of pulled
// changes while the task is starved would otherwise grow it without limit. When full, what is
// queued is replaced by one `Everything` change, which makes every watcher list again (what a
// lagged receiver gets too); while an `Everything` waits in the queue, further changes add
// nothing to it and are not queued.
//
// Concurrency: one mutex ("change queue"), held only while the deque is read or changed; `push`
// never waits; one task pops.
class ChangeQueue {
 public:
  static constexpr std::size_t capacity = 65536;

  void push(const engine::Change& change);
  // The next change, waiting while there is none; none once the queue is closed and empty.
  boost::asio::awaitable<std::optional<engine::Change>> pop();
  std::optional<engine::Change> try_pop();
  void close();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;  // "change queue": guards items_, everything_queued_, closed_
  std::deque<engine::Change> items_;
  bool everything_queued_ = false;
  bool closed_ = false;
  runtime::Notify ready_;
};

// What one change tells the watchers, when anything: the folders above an attribute change's
// node, the folders above a name change's parent, or `Everything`.
std::optional<smb_server::Changed> changed_of(const Drive& drive, const engine::Change& change);

// Creates the broadcast, subscribes the queue's listener to the engine's change log and starts
// the feed task on `executor`; the broadcast's sending side for the backend to keep.
// The task holds the engine weakly and ends with it (its change log, and the listener with it, go
// when the engine does, which closes the queue).
runtime::Broadcast<smb_server::Changed> follow_changes(const Drive& drive, const boost::asio::any_io_executor& executor);

}  // namespace vorn::smb
