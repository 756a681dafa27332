// The engine's eight task slots: filling one cancels what was there, emptying one waits for the
// task's end.
#include "engine/state.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace asio = boost::asio;

// Each slot is a mutex and an optional handle, found by the enum's numeric value, which the name
// list's order must match. Handles are swapped under the mutex but cancelled and joined after it
// is released, so a slow task never blocks the slot.
std::string_view slot_name(Slot s) {
  static constexpr std::array<std::string_view, slot_count> names{
      "flusher", "streamer", "pinner", "checkpointer", "repairer", "reclaimer", "importer", "sweeper"};
  return names[static_cast<std::size_t>(s)];
}

void Engine::State::set_slot(Slot slot, runtime::TaskHandle handle) {
  auto& s = slots_[static_cast<std::size_t>(slot)];
  std::optional<runtime::TaskHandle> old;
  {
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.handle, std::move(handle));
  }
  // Cancelled but not joined: the old task may still be winding down while the new one runs.
  if (old) old->cancel();
}

asio::awaitable<void> Engine::State::stop_slot(Slot slot) {
  auto& s = slots_[static_cast<std::size_t>(slot)];
  std::optional<runtime::TaskHandle> handle;
  {
    std::lock_guard lock(s.mutex);
    // Emptied before the join, so a second stop returns at once.
    handle = std::exchange(s.handle, std::nullopt);
  }
  if (!handle) co_return;
  handle->cancel();
  co_await handle->join();
}

bool Engine::State::slot_filled(Slot slot) const {
  const auto& s = slots_[static_cast<std::size_t>(slot)];
  std::lock_guard lock(s.mutex);
  return s.handle.has_value();
}

}  // namespace vorn::engine
