/*
 * Requests a rebuild of a drive's store by leaving a marker file in its root and then calling for
 * a restart. A store set aside within the last hour stops the request, which keeps a store that
 * diverges repeatedly from restarting in a loop. The restart comes after the marker is in place,
 * and a marker that cannot be written means no restart.
 */
#include "vorn/sync/rebuild.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>

#include "vorn/base/text.h"
#include "vorn/platform/files.h"
#include "vorn/runtime/log.h"

namespace vorn::sync::rebuild {

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("sync::rebuild");
  return l;
}

// Whether some store set aside in the root is younger than an hour.
bool rebuilt_lately(const std::filesystem::path& root, std::uint64_t now_s) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(set_aside_prefix)) continue;
    const auto at = base::parse_u64(std::string_view(name).substr(set_aside_prefix.size()));
    if (!at) continue;
    // A store set aside at 1000 counts as recent at 4599 but not at 4600. Adding to the stored
    // time, not subtracting from now, also keeps a time ahead of the clock from wrapping below
    // zero.
    if (*at + 3600 > now_s) return true;
  }
  return false;
}

// The marker, whole or not at all: written beside it, synced, then renamed into place.
bool write_marker(const std::filesystem::path& root, std::string_view text) {
  const std::filesystem::path marker = root / marker_name;
  const std::filesystem::path partial = root / (std::string(marker_name) + ".partial");
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  bool ok = platform::pwrite_full(fd, {bytes, text.size()}, 0).has_value() && ::fsync(fd) == 0;
  // `close` stands first so that the descriptor is closed even after a failed write or sync.
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(partial, marker, ec);
  if (!ok || ec) {
    std::filesystem::remove(partial, ec);
    return false;
  }
  return true;
}

}  // namespace

void ask_for_rebuild(const std::filesystem::path& root, std::string_view text, const std::function<void()>& restart,
                     runtime::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock before the epoch counts as 0, since the cast would turn a negative number into a huge
  // one.
  const std::uint64_t now_s = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  if (rebuilt_lately(root, now_s)) {
    log().warn("this drive's store diverged again soon after a rebuild; not rebuilding it again");
    return;
  }
  if (!write_marker(root, text)) {
    log().error("could not mark this drive's store for a rebuild");
    return;
  }
  log().warn("this drive's store will be rebuilt from what this Mac shows; restarting");
  if (restart) restart();
}

}  // namespace vorn::sync::rebuild
