/*
 * Keeps the running record of what changed in the drive and works out the one status shown for an
 * item. A change is stored under its sequence number first and handed to the listeners afterwards.
 * Item states go to a separate log, which stores the finished view rather than the facts behind
 * it.
 */
#include "vorn/engine/feeds.h"

#include "vorn/base/overloaded.h"

namespace vorn::engine {

Change ChangeLog::push(const meta::NodeId& node, std::optional<meta::NodeId> parent, std::optional<std::string> name,
                       ChangeKind kind) {
  Change stored = feed_.push([&](std::uint64_t seq) { return Change{seq, node, parent, name, kind}; });
  std::vector<std::shared_ptr<const Listener>> listeners;
  {
    // The list is copied under the lock and called outside it, so a listener can subscribe another
    // without blocking on this mutex. One added during the calls first hears the next change.
    std::lock_guard lock(listeners_mutex_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) (*l)(stored);
  return stored;
}

void ChangeLog::subscribe(Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::make_shared<const Listener>(std::move(listener)));
}

void ChangeLog::changed(const sync::RemoteChange& change) {
  std::visit(Overloaded{
                 [&](const sync::RemoteChange::Attributes& a) { attributes(a.id); },
                 [&](const sync::RemoteChange::Name& n) { name(n.parent, n.id, n.name); },
                 [&](const sync::RemoteChange::Everything&) {
                   push(meta::NodeId::ROOT, std::nullopt, std::nullopt, ChangeKind::Everything);
                 },
             },
             change.v);
}

// The first matching branch wins, so the order is the priority: a raised item needs attention even
// when it is Synced and Pinned. A Waiting item that is not held shows Offline or Syncing,
// depending on the connection.
ItemView ItemView::of(ItemState state, PinState pin, const ItemFacts& f) {
  ItemView v{state, std::nullopt, pin, pin != PinState::None};
  const Status moving = f.offline ? Status::Offline : Status::Syncing;
  using S = ItemState;
  using P = PinState;
  if (f.raised) {
    v.status = Status::NeedsAttention;
  } else if (state == S::Local) {
    v.status = Status::OnThisMac;
  } else if (state == S::Problem || (state == S::Waiting && f.held)) {
    v.status = Status::NeedsAttention;
  } else if (state != S::Synced) {  // pending, uploading, retrying, waiting, incoming
    v.status = moving;
  } else if (pin == P::Pinned) {
    v.status = Status::OnThisMac;
  } else if (pin == P::Paused && f.paused_for_space) {
    v.status = Status::NeedsAttention;
  } else if (pin == P::Paused || pin == P::Hydrating) {
    v.status = moving;
  } else if (!f.on_disk) {
    // on_disk has three answers: empty gives no status at all, true means the content is here, and
    // false leaves the connection to decide.
    v.status = std::nullopt;  // a folder
  } else if (*f.on_disk) {
    v.status = Status::OnThisMac;
  } else {
    v.status = f.offline ? Status::Offline : Status::InVorn;
  }
  return v;
}

StateChange StateLog::push(const meta::NodeId& node, const ItemView& view, bool subtree) {
  return feed_.push([&](std::uint64_t seq) {
    return StateChange{seq, node, view.state, view.pin, view.status, view.kept, subtree};
  });
}

}  // namespace vorn::engine
