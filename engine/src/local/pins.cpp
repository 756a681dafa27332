// The Keep Downloaded roots and the nodes found under them, behind the lock "pins".
#include "vorn/engine/pins.h"

namespace vorn::engine {

Pins::Pins(std::vector<std::pair<meta::NodeId, std::uint64_t>> roots) {
  for (auto& [id, at] : roots) roots_.emplace(id, at);
}

bool Pins::any() const {
  std::lock_guard lock(mutex_);
  return !roots_.empty();
}

bool Pins::is_root(const meta::NodeId& id) const {
  std::lock_guard lock(mutex_);
  return roots_.contains(id);
}

bool Pins::is_covered(const meta::NodeId& id) const {
  std::lock_guard lock(mutex_);
  return roots_.contains(id) || covered_.contains(id);
}

void Pins::add_root(const meta::NodeId& id, std::uint64_t at_ms) {
  std::lock_guard lock(mutex_);
  roots_.emplace(id, at_ms);
}

void Pins::remove_root(const meta::NodeId& id) {
  std::lock_guard lock(mutex_);
  roots_.erase(id);
}

void Pins::set_covered(std::set<meta::NodeId> covered) {
  std::lock_guard lock(mutex_);
  covered_ = std::move(covered);
}

std::vector<meta::NodeId> Pins::roots() const {
  std::lock_guard lock(mutex_);
  std::vector<meta::NodeId> out;
  out.reserve(roots_.size());
  for (const auto& [id, at] : roots_) out.push_back(id);
  return out;
}

}  // namespace vorn::engine
