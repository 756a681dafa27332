// One drive's files on this Mac, as start-up prepares them: the data directory with its drive
// root, sentinels and cache folders; the rebuild of the metadata store that a divergence asked
// for; and the removal of stores earlier rebuilds set aside long ago.
//
// Everything here runs before the engine opens, on the starting thread, and may block on the disk.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace vorn::daemon {

struct DataDir {
  std::filesystem::path dir;        // the data directory (0700)
  std::filesystem::path root;       // drives/<drive-id>/ (0700)
  std::filesystem::path sentinels;  // sentinels/ (0700)
};

// Makes the data directory, `drives/<drive>/`, `sentinels/` and `cache/` (each mode 0700, also
// when they were there with wider modes), or the text that stops start-up.
std::expected<DataDir, std::string> prepare_data_dir(const std::filesystem::path& dir, const std::string& drive);

// When the marker "rebuild-from-view" is in the root: the store's view is written into a new
// store, the old `meta.db` (with its journal files) is set aside as `meta.db.diverged-<secs>`
// (`now`'s seconds since the epoch), the new one takes its name and the marker goes. Without a
// marker nothing happens. The text that stops start-up when the rebuild fails (the old store then
// stays in place, and the marker with it).
std::expected<void, std::string> rebuild_if_asked(const std::filesystem::path& root,
                                                  std::chrono::system_clock::time_point now);

// Removes every `meta.db.diverged-<secs>` in the root (with its journal files) older than 30
// days by `now`; answers how many stores went. Failures are logged and skipped.
std::size_t remove_old_set_aside(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

inline constexpr std::chrono::hours set_aside_kept_for{24 * 30};

}  // namespace vorn::daemon
