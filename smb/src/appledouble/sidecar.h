// The sidecar table: the "._" files clients hold open or have just written, in memory, by the
// item whose metadata they carry. Every node handle and AppleDouble handle of a backend shares it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/bytes.h"
#include "vorn/meta/ids.h"
#include "vorn/runtime/clock.h"
#include "vorn/smb/appledouble.h"
#include "vorn/smb/names.h"

namespace vorn::smb {

// The bytes of one "._" file, shared by every handle on the same item.
struct SidecarBody {
  std::mutex mutex;  // "sidecar": guards bytes
  base::Bytes bytes;
};

struct Sidecar {
  std::shared_ptr<SidecarBody> body;
  runtime::Clock::Instant last_used{};  // when the entry was made; not renewed
};

// The largest "._" file a client may write.
inline constexpr std::uint64_t sidecar_max_bytes = 16 * 1024 * 1024;
// An empty entry this old is dropped by the next open of a "._" file.
inline constexpr auto sidecar_idle = std::chrono::seconds(60);

// Locks: the table's mutex, then an entry's buffer mutex (never the other way round).
struct SidecarTable {
  std::mutex mutex;  // "sidecars": guards entries
  std::map<meta::NodeId, Sidecar> entries;

  // The current length of the item's "._" file held here, if one is.
  std::optional<std::uint64_t> size_of(const meta::NodeId& target);
  // Takes the item's entry out.
  void erase(const meta::NodeId& target);
  // Takes the item's entry out when it still holds `body`.
  void erase_if_holds(const meta::NodeId& target, const std::shared_ptr<SidecarBody>& body);
};

namespace sidecar {

// The (name, value) pairs of these attribute names whose value the engine gives for the item; a
// name whose value is missing or unreadable is left out.
appledouble::Attributes xattrs_of(const Drive& drive, const meta::NodeId& target,
                                  const std::vector<std::string>& names);
// Drops the entries that are empty and at least `sidecar_idle` old at `now` (the caller holds the
// table's mutex).
void sweep_sidecars(std::map<meta::NodeId, Sidecar>& entries, runtime::Clock::Instant now);

}  // namespace sidecar

}  // namespace vorn::smb
