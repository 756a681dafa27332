// The badge helpers: `Unsent` (the nodes with metadata records waiting in the sync outbox, by why
// they wait), `Under` (item states carried up to every ancestor, the most urgent kept per folder)
// and the staged-file rule (the state one staged file shows).
//
// `Unsent` is built once and never changed, so it is shared between threads freely. `Under`
// belongs to one caller and takes no lock; `mark` reads the tree, so its caller holds the metadata
// store's read lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorn/engine/feeds.h"
#include "vorn/engine/staging/staged.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/record.h"
#include "vorn/meta/tree.h"

namespace vorn::engine {

// How urgent a state is when a folder shows the states below it: higher wins; the settled states
// (synced, incoming, local) rank 0.
int urgency(ItemState s);

// The node a record names: its `file` for the content records, else its `id`.
meta::NodeId record_node(const meta::WalRecord& record);

struct Unsent {
  std::unordered_set<meta::NodeId> queued;  // waiting their turn: pending
  std::unordered_set<meta::NodeId> held;    // held until the server has room: waiting
  std::unordered_set<meta::NodeId> parked;  // parked by the sync client: problem

  // Splits the pending records by the sequence numbers the sync client holds or parked.
  static Unsent build(const std::vector<std::pair<std::uint64_t, meta::WalRecord>>& pending,
                      const std::set<std::uint64_t>& parked, const std::set<std::uint64_t>& held);

  // queued as pending, then held as waiting, then parked as problem; a node in two sets twice.
  std::vector<std::pair<meta::NodeId, ItemState>> states() const;
  // problem over waiting over pending; none without a record.
  std::optional<ItemState> state_of(const meta::NodeId& id) const;
  friend bool operator==(const Unsent&, const Unsent&) = default;
};

struct Under {
  std::unordered_map<meta::NodeId, ItemState> states;  // the most urgent state at or below
  std::unordered_set<meta::NodeId> held_below;         // a held record at or below

  // Marks `start` and its ancestors with `state` (and `held`), stopping where nothing would
  // change any more; `start` is advanced in place. A node the tree no longer holds is marked
  // itself and ends the climb.
  void mark(const meta::Tree& tree, std::optional<meta::NodeId>& start, ItemState state, bool held);
};

// The state a staged file shows: synced when clean; parked: waiting after repeated failures,
// problem on a permanent one; then retrying after a failure, uploading, else pending. The caller
// holds the staged file's mutex.
ItemState staged_state(const Staged& s);

}  // namespace vorn::engine
