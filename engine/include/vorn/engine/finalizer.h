// `Finalizer`: what turns one staged file into a durable version.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vorn/engine/error.h"
#include "vorn/meta/ids.h"

namespace vorn::engine {

class Engine;

// Makes one staged file durable: freeze, hash, seal, record the version, upload, mark the content
// durable, retire the staging. `Engine::finalize` holds the node's finalize gate and counts the
// call around it.
class Finalizer {
 public:
  virtual ~Finalizer() = default;
  virtual boost::asio::awaitable<EngineResult<void>> finalize(std::shared_ptr<Engine> engine, meta::NodeId node) = 0;
};

}  // namespace vorn::engine
