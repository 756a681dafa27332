// The divergence callback's work: when a drive's metadata store no longer follows the sync
// server, mark the store to be rebuilt from what this Mac shows and ask for a restart, unless the
// store was rebuilt less than an hour ago (a rebuild that diverges again at once would only loop).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "vorn/runtime/clock.h"

namespace vorn::sync::rebuild {

// The marker in the drive root that asks the next start to rebuild the store; it holds the text.
inline constexpr std::string_view marker_name = "rebuild-from-view";
// A store an earlier rebuild set aside in the root: "meta.db.diverged-<seconds since the epoch>".
inline constexpr std::string_view set_aside_prefix = "meta.db.diverged-";

// Writes the marker (replacing any) and calls `restart`; or, when a store set aside in `root` is
// less than an hour old by `clock`'s wall time, only logs. A marker that cannot be written is
// logged and asks for no restart. Never fails and never waits.
void ask_for_rebuild(const std::filesystem::path& root, std::string_view text, const std::function<void()>& restart,
                     runtime::Clock& clock);

}  // namespace vorn::sync::rebuild
