// `Syncer`: the sync client as the engine core calls it, and how the engine starts one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn/engine/meta_cell.h"
#include "vorn/engine/remote_change.h"
#include "vorn/engine/sync_config.h"
#include "vorn/engine/sync_error.h"

namespace vorn::engine {

// The client's counters as the statistics show them.
struct SyncerStats {
  std::uint64_t records_sent = 0;
  std::uint64_t remote_applied = 0;
  std::uint64_t rebases = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t parked = 0;
  std::uint64_t errors = 0;
  bool paused = false;
  std::optional<std::uint64_t> unreachable_since_ms;
  std::uint64_t pending = 0;
  std::uint64_t cursor = 0;
  std::uint64_t pushes = 0;
  std::uint64_t pulls = 0;
  std::uint64_t heads = 0;
  std::uint64_t held = 0;  // records held back for lack of room on the server
  friend bool operator==(const SyncerStats&, const SyncerStats&) = default;
};

class Syncer {
 public:
  virtual ~Syncer() = default;
  virtual void observe(std::shared_ptr<ChangeObserver> observer) = 0;
  virtual void nudge() = 0;
  virtual bool server_supports(std::string_view feature) const = 0;
  // While paused no cycle runs; resuming asks for a cycle.
  virtual void pause(bool paused) = 0;
  // Offers the records held for room on the server again; how many were held.
  virtual std::uint64_t retry_held() = 0;
  virtual SyncerStats stats() const = 0;
  // A finished write of this Mac was kept as a branch or a conflicted copy.
  virtual void note_conflict() = 0;
  // One cycle now (push the outbox, pull).
  virtual boost::asio::awaitable<std::expected<void, SyncError>> cycle() = 0;
  // Raises the stop flag and waits for the cycle task to end.
  virtual boost::asio::awaitable<void> stop() = 0;
  // When the server became unreachable (ms since the epoch); none while it answers.
  virtual std::optional<std::uint64_t> unreachable_since_ms() const = 0;
  // Releases the client's parked records and offers the held ones; how many in all.
  virtual std::uint64_t unpark_all() = 0;
};

// Starts the sync client over the shared store (its cycle task included).
using SyncStarter =
    std::function<boost::asio::awaitable<std::expected<std::shared_ptr<Syncer>, SyncError>>(std::shared_ptr<MetaCell>,
                                                                                            SyncConfig)>;

}  // namespace vorn::engine
