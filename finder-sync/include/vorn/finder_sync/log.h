// The extension's logging: the subsystem "com.vorn.client" with one category per component
// ("finder-sync", "state-feed", "menu"), each a log target of its own. Paths are private values:
// redacted as "<private>" unless the debug setting shows them.
#pragma once

#include <spdlog/logger.h>

#include <string>
#include <string_view>

namespace vorn::finder_sync {

inline constexpr std::string_view log_subsystem = "com.vorn.client";

// The logger of one category, as the target "com.vorn.client::<category>".
spdlog::logger& categoryLog(std::string_view category);
// A private value as it may be logged.
std::string privateValue(std::string_view value);
// The debug setting: whether private values are logged as they are (off by default).
void showPrivateValues(bool show);

}  // namespace vorn::finder_sync
