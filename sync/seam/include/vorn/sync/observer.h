// `RemoteChange` and `ChangeObserver`: what the sync client tells the engine's change log of the
// records it pulled, and `observer::changes_of`, which names the changes of one pulled record.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/meta/tree.h"
#include "vorn/meta/wal.h"

namespace vorn::sync {

struct RemoteChange {
  // The node's own data (content, attributes, extended attributes, times, mode) changed.
  struct Attributes {
    meta::NodeId id;
    friend bool operator==(const Attributes&, const Attributes&) = default;
  };
  // The entry `name` in folder `parent`, naming node `id`, appeared, went or changed.
  struct Name {
    std::string name;
    meta::NodeId parent;
    meta::NodeId id;
    friend bool operator==(const Name&, const Name&) = default;
  };
  // Anything may have changed.
  struct Everything {
    friend bool operator==(const Everything&, const Everything&) = default;
  };
  std::variant<Attributes, Name, Everything> v;

  static RemoteChange attributes(const meta::NodeId& id) { return {Attributes{id}}; }
  static RemoteChange named(std::string name, const meta::NodeId& parent, const meta::NodeId& id) {
    return {Name{std::move(name), parent, id}};
  }
  static RemoteChange everything() { return {Everything{}}; }
  friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
};

// Told of each pulled change. For the changes of a page it is called while the metadata store's
// write lock is held, so it must return promptly and must not take that lock.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void changed(const RemoteChange& change) = 0;
};

namespace observer {

// The changes one pulled record makes, in order, given the mirror before it is applied. A node
// the mirror does not hold has no old place to name.
std::vector<RemoteChange> changes_of(const meta::Tree& mirror, const meta::GlobalRecord& record);

}  // namespace observer
}  // namespace vorn::sync
