/*
 * Keeps the table of in-memory buffers, one entry for each item, and gathers the attribute values
 * they are rendered from. Removing an entry drops only the table's share, so a handle using the
 * buffer keeps it alive.
 */
#include "sidecar.h"

namespace vorn::smb {

std::optional<std::uint64_t> SidecarTable::size_of(const meta::NodeId& target) {
  std::lock_guard table(mutex);
  auto it = entries.find(target);
  if (it == entries.end()) return std::nullopt;
  std::lock_guard body(it->second.body->mutex);
  return it->second.body->bytes.size();
}

void SidecarTable::erase(const meta::NodeId& target) {
  std::lock_guard table(mutex);
  entries.erase(target);
}

void SidecarTable::erase_if_holds(const meta::NodeId& target, const std::shared_ptr<SidecarBody>& body) {
  std::lock_guard table(mutex);
  auto it = entries.find(target);
  // Compares pointers, not bytes, so an entry made later for the same item stays.
  if (it != entries.end() && it->second.body == body) entries.erase(it);
}

namespace sidecar {

appledouble::Attributes xattrs_of(const Drive& drive, const meta::NodeId& target,
                                  const std::vector<std::string>& names) {
  appledouble::Attributes out;
  for (const auto& name : names) {
    auto value = drive.engine->xattr(target, name);
    if (value) out.insert_or_assign(name, std::move(*value));
  }
  return out;
}

void sweep_sidecars(std::map<meta::NodeId, Sidecar>& entries, runtime::Clock::Instant now) {
  std::erase_if(entries, [&](const auto& entry) {
    const Sidecar& s = entry.second;
    // At exactly 60 seconds an entry is old enough. A non-empty one stays at any age, since its
    // bytes may not be stored yet.
    if (now - s.last_used < sidecar_idle) return false;
    std::lock_guard body(s.body->mutex);
    return s.body->bytes.empty();
  });
}

}  // namespace sidecar

}  // namespace vorn::smb
