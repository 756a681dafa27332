/*
 * Names this module's log targets by category and masks private values unless one process-wide
 * switch shows them.
 */
#include "vorn/finder_sync/log.h"

#include <atomic>

#include "vorn/runtime/log.h"

namespace vorn::finder_sync {

namespace {
// Relaxed access is enough, as no other data depends on this flag.
std::atomic<bool> show_private{false};
}

spdlog::logger& categoryLog(std::string_view category) {
  return runtime::log::target(std::string(log_subsystem) + "::" + std::string(category));
}

std::string privateValue(std::string_view value) {
  return show_private.load(std::memory_order_relaxed) ? std::string(value) : std::string("<private>");
}

void showPrivateValues(bool show) { show_private.store(show, std::memory_order_relaxed); }

}  // namespace vorn::finder_sync
