// `Syncer`: the handle of one drive's sync client, as the engine holds it. The engine creates it
// once for a drive that syncs (`Syncer::with_signal`), calls it after local changes and from its
// status, badge and settings code, and at shutdown stops it and runs the last cycle.
//
// The handle's operations never fail and never wait on the network, except `stop` (which waits
// for the cycle task to end) and `last_cycle` (which runs one cycle on the caller's task).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "vorn/sync/config.h"
#include "vorn/sync/error.h"
#include "vorn/sync/observer.h"
#include "vorn/sync/signal.h"

namespace vorn::engine {
struct MetaCell;
}

namespace vorn::sync {

struct SyncerStats {
  std::uint64_t sent = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t refused = 0;
  std::uint64_t dropped = 0;
  std::uint64_t parked = 0;
  std::uint64_t echoes = 0;
  std::uint64_t remote_applied = 0;
  std::uint64_t rebases = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t signals = 0;
  std::uint64_t backstop = 0;
  std::uint64_t backstop_caught = 0;
  std::uint64_t errors = 0;
  std::uint64_t pushes = 0;
  std::uint64_t pages = 0;
  std::uint64_t heads = 0;
  std::uint64_t waits = 0;
  // Pending records whose number is held for room on the server.
  std::uint64_t held = 0;
  std::uint64_t cursor = 0;
  std::uint64_t pending = 0;
  bool paused = false;
  std::optional<std::uint64_t> unreachable_since_ms;
  friend bool operator==(const SyncerStats&, const SyncerStats&) = default;
};

// Local sequence numbers the server would not take: parked ones and ones held for room.
struct Stuck {
  std::set<std::uint64_t> parked;
  std::set<std::uint64_t> held;
  friend bool operator==(const Stuck&, const Stuck&) = default;
};

class Syncer {
 public:
  virtual ~Syncer() = default;

  // Creates the client over the engine's store and starts its cycle task. `NotSynced` for a store
  // without a device id, `Config` for a server address that would carry the bearer in the clear
  // to another machine; nothing is started then.
  [[nodiscard]] static boost::asio::awaitable<std::expected<std::shared_ptr<Syncer>, SyncError>> with_signal(
      std::shared_ptr<engine::MetaCell> store, SyncConfig config, std::shared_ptr<ChangeSignal> signal);

  // Installs the observer, replacing any earlier one.
  virtual void observe(std::shared_ptr<ChangeObserver> observer) = 0;
  // Asks for a cycle soon; a burst of nudges makes one cycle.
  virtual void nudge() = 0;
  // While paused no cycle runs; clearing the flag asks for a cycle.
  virtual void pause(bool paused) = 0;
  // Offers every record held for room again; how many are held.
  virtual std::uint64_t retry_held() = 0;
  // Releases every parked record and offers the held ones; parked plus held.
  virtual std::uint64_t unpark_all() = 0;
  // A local write raced another device's and was kept as a branch: counted in `conflicts`.
  virtual void note_conflict() = 0;
  virtual SyncerStats stats() const = 0;
  virtual Stuck stuck() const = 0;
  // None before the first head answer since start; else whether the server announced the word.
  virtual std::optional<bool> server_supports(std::string_view feature) const = 0;
  // When the server became unreachable; none while it is reachable.
  virtual std::optional<std::uint64_t> unreachable_since_ms() const = 0;
  // Stops the client's tasks and waits for the cycle task to end; at once when already stopped.
  virtual boost::asio::awaitable<void> stop() = 0;
  // One cycle on the caller's task: the records pulled, or why it failed.
  virtual boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> last_cycle() = 0;
};

}  // namespace vorn::sync
