// The badge helpers: outbox sets, states carried up the tree, and a staged file's own state.
#include "vorn/engine/badges.h"

#include <variant>

namespace vorn::engine {

// Ranks states for the walk in Under::mark. A state of rank 0 can never replace one already stored
// there.
int urgency(ItemState s) {
  switch (s) {
    case ItemState::Pending: return 1;
    case ItemState::Uploading: return 2;
    case ItemState::Retrying: return 3;
    case ItemState::Waiting: return 4;
    case ItemState::Problem: return 5;
    case ItemState::Synced:
    case ItemState::Incoming:
    case ItemState::Local: return 0;
  }
  return 0;
}

// Records that have a file member are known by it, the rest by id; a record type with neither does
// not compile.
meta::NodeId record_node(const meta::WalRecord& record) {
  return std::visit(
      [](const auto& r) -> meta::NodeId {
        if constexpr (requires { r.file; }) {
          return r.file;
        } else {
          return r.id;
        }
      },
      record.v);
}

// Sorts by sequence number, not by node, so a node with several records can end up in more than
// one set. Parked is tested before held.
Unsent Unsent::build(const std::vector<std::pair<std::uint64_t, meta::WalRecord>>& pending,
                     const std::set<std::uint64_t>& parked, const std::set<std::uint64_t>& held) {
  Unsent u;
  for (const auto& [seq, record] : pending) {
    const meta::NodeId node = record_node(record);
    if (parked.contains(seq)) {
      u.parked.insert(node);
    } else if (held.contains(seq)) {
      u.held.insert(node);
    } else {
      u.queued.insert(node);
    }
  }
  return u;
}

// A node in two sets is listed twice, the more urgent state later.
std::vector<std::pair<meta::NodeId, ItemState>> Unsent::states() const {
  std::vector<std::pair<meta::NodeId, ItemState>> out;
  out.reserve(queued.size() + held.size() + parked.size());
  for (const auto& id : queued) out.emplace_back(id, ItemState::Pending);
  for (const auto& id : held) out.emplace_back(id, ItemState::Waiting);
  for (const auto& id : parked) out.emplace_back(id, ItemState::Problem);
  return out;
}

// Asks the most urgent set first, so a node that is both queued and parked reports Problem.
std::optional<ItemState> Unsent::state_of(const meta::NodeId& id) const {
  if (parked.contains(id)) return ItemState::Problem;
  if (held.contains(id)) return ItemState::Waiting;
  if (queued.contains(id)) return ItemState::Pending;
  return std::nullopt;
}

// Climbs from start towards the root, raising each folder to the more urgent state. It stops at a
// folder that gains nothing, since the earlier walk that marked it went on to its parents. After
// Uploading, a Pending mark stops at once, while a Problem mark climbs on. A held mark also
// continues as long as held_below gains folders. start is moved along the way.
void Under::mark(const meta::Tree& tree, std::optional<meta::NodeId>& start, ItemState state, bool held) {
  const int rank = urgency(state);
  while (start) {
    const meta::NodeId n = *start;
    auto [it, fresh] = states.try_emplace(n, state);
    if (urgency(it->second) < rank) {
      it->second = state;
      if (held) held_below.insert(n);
    } else if (!held) {
      if (!fresh) return;
    } else {
      const bool new_held = held_below.insert(n).second;
      if (!fresh && !new_held) return;
    }
    auto node = tree.get(n);
    if (!node || !(*node)->parent) return;
    start = *(*node)->parent;
  }
}

// Order decides here: a file being sent again after a failure shows Retrying, not Uploading, and a
// parked one is a Problem only when the parking is permanent.
ItemState staged_state(const Staged& s) {
  if (s.retired || !s.dirty()) return ItemState::Synced;
  if (s.parked) return s.parked->permanent ? ItemState::Problem : ItemState::Waiting;
  if (s.failures > 0) return ItemState::Retrying;
  if (s.upload_state != 0) return ItemState::Uploading;
  return ItemState::Pending;
}

}  // namespace vorn::engine
