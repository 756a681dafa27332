// The engine's feeds and its count of finalizes under way.
#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

std::uint64_t Engine::finalizing() const { return s_->finalizing_.load(std::memory_order_acquire); }

const std::shared_ptr<ChangeLog>& Engine::changes() const { return s_->changes_; }

const std::shared_ptr<StateLog>& Engine::states() const { return s_->states_; }

}  // namespace vorn::engine
