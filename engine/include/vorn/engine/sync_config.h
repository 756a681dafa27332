// `SyncConfig`: what the engine sets in the sync client's configuration before it starts the
// client.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vorn/meta/ids.h"

namespace vorn::engine {

struct SyncConfig {
  std::string server;  // the sync server's address
  bool paused = false;
  // Whether a node has a staged file here (shared with the client).
  std::shared_ptr<std::function<bool(const meta::NodeId&)>> staged;
};

}  // namespace vorn::engine
