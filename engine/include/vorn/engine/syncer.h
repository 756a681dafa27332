// `Syncer`: the sync client as the engine core calls it, and how the engine starts one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "vorn/engine/meta_cell.h"
#include "vorn/engine/remote_change.h"
#include "vorn/engine/sync_config.h"
#include "vorn/engine/sync_error.h"

namespace vorn::engine {

class Syncer {
 public:
  virtual ~Syncer() = default;
  virtual void observe(std::shared_ptr<ChangeObserver> observer) = 0;
  virtual void nudge() = 0;
  virtual bool server_supports(std::string_view feature) const = 0;
  virtual void set_paused(bool paused) = 0;
  // One cycle now (push the outbox, pull).
  virtual boost::asio::awaitable<std::expected<void, SyncError>> cycle() = 0;
  // Raises the stop flag and waits for the cycle task to end.
  virtual boost::asio::awaitable<void> stop() = 0;
  // Ms since the server was last reachable; 0 while it is.
  virtual std::uint64_t unreachable_since_ms() const = 0;
  // Releases the client's parked records; how many.
  virtual std::uint64_t unpark() = 0;
};

// Starts the sync client over the shared store (its cycle task included).
using SyncStarter =
    std::function<boost::asio::awaitable<std::expected<std::shared_ptr<Syncer>, SyncError>>(std::shared_ptr<MetaCell>,
                                                                                            SyncConfig)>;

}  // namespace vorn::engine
