// `Pins`: the Keep Downloaded roots, and the nodes the last refresh found under them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "vorn/meta/ids.h"

namespace vorn::engine {

class Pins {
 public:
  explicit Pins(std::vector<std::pair<meta::NodeId, std::uint64_t>> roots);

  bool any() const;
  bool is_root(const meta::NodeId& id) const;
  // A root, or a node the last refresh found under one.
  bool is_covered(const meta::NodeId& id) const;
  void add_root(const meta::NodeId& id, std::uint64_t at_ms);
  void remove_root(const meta::NodeId& id);
  void set_covered(std::set<meta::NodeId> covered);
  std::vector<meta::NodeId> roots() const;

 private:
  mutable std::mutex mutex_;  // "pins"
  std::map<meta::NodeId, std::uint64_t> roots_;
  std::set<meta::NodeId> covered_;
};

}  // namespace vorn::engine
