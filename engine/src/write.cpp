// Writes into staging.
#include "vorn/engine/engine.h"

namespace vorn::engine {

void Engine::find_sparse_sources(const std::vector<meta::NodeId>&) {}

}  // namespace vorn::engine
