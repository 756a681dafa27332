/*
 * Keeps a two-way table between engine nodes and the 64-bit item numbers that stand for them,
 * handing out a number when a node is first seen. The root pair is seeded at construction, and
 * nothing here removes a pair.
 */
#include "vorn/fskit/server.h"

namespace vorn::fskit {

Ids::Ids() {
  by_node_.emplace(meta::NodeId::ROOT, root_item);
  by_id_.emplace(root_item, meta::NodeId::ROOT);
}

std::uint64_t Ids::id(const meta::NodeId& node) {
  {
    // Known nodes need only this shared lock, which is released before the exclusive one is taken
    // because a shared_mutex cannot be upgraded.
    std::shared_lock lock(by_node_mutex_);
    if (auto it = by_node_.find(node); it != by_node_.end()) return it->second;
  }
  std::unique_lock node_lock(by_node_mutex_);
  // Holding both locks keeps the two maps in step. Any other code that needs both must take them
  // in this order, or it could deadlock.
  std::unique_lock id_lock(by_id_mutex_);
  // Another task may have added it between the two locks.
  if (auto it = by_node_.find(node); it != by_node_.end()) return it->second;
  const std::uint64_t item = next_.fetch_add(1, std::memory_order_relaxed);
  by_node_.emplace(node, item);
  by_id_.emplace(item, node);
  return item;
}

std::expected<meta::NodeId, WireError> Ids::node(std::uint64_t item) const {
  std::shared_lock lock(by_id_mutex_);
  if (auto it = by_id_.find(item); it != by_id_.end()) return it->second;
  return std::unexpected(WireError::stale(item));
}

}  // namespace vorn::fskit
