// `RemoteChange` and `ChangeObserver`: what the sync client tells the engine about changes it
// applied from the server.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "vorn/meta/ids.h"

namespace vorn::engine {

// One change the sync client applied from a pulled page: a node's attributes, a node's name and
// place, or pending local records rebased over remote ones.
struct RemoteChange {
  struct Attributes {
    meta::NodeId node;
    friend bool operator==(const Attributes&, const Attributes&) = default;
  };
  struct Named {
    meta::NodeId node;
    meta::NodeId parent;
    std::string name;
    friend bool operator==(const Named&, const Named&) = default;
  };
  struct Rebased {
    friend bool operator==(const Rebased&, const Rebased&) = default;
  };
  std::variant<Attributes, Named, Rebased> v;
  friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
};

// What the sync client tells after it applied a page or rebased pending records.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void changed(const std::vector<RemoteChange>& changes) = 0;
};

}  // namespace vorn::engine
