// The mount keepers of both adapters and the unmount they and the eject request share.
//
// A keeper calls `Daemon::set_adapter` once, then, while `Daemon::mount_wanted` holds, keeps the
// volume mounted: it tries, reports every result through `Daemon::set_mount_state`, and after a
// failure tries again every `retry` (or at once when the wish changes: `set_mount_wanted`,
// `mount_again`). While mounted it looks every `retry` whether the mount is still there. A keeper
// without a mountpoint reports the volume as not mounted, with the reason, and waits for the wish
// to change. It runs until cancelled; its system calls run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vorn/fskit/server.h"
#include "vorn/platform/mounter.h"
#include "vorn/runtime/clock.h"

namespace vorn::fskit {

// The endpoint file a mount's sentinel folder holds for the file-system module.
inline constexpr std::string_view endpoint_file = ".vornconfig.json";

struct KeeperHost {
  std::shared_ptr<platform::Mounter> mounter;
  boost::asio::thread_pool* blocking = nullptr;
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
  std::chrono::seconds retry{5};
};

// The sentinel folder of the daemon on `port` ("vorn-<port>", the module's resource name) under
// `sentinels`, with its endpoint file {"host":"127.0.0.1","port":N} written whole (a ".tmp"
// sibling moved over it). The folder, or the text of what failed.
std::expected<std::filesystem::path, std::string> write_sentinel(const std::filesystem::path& sentinels,
                                                                 std::uint16_t port);

// The FSKit adapter's keeper: mounts the sentinel folder as file-system type "vorn".
boost::asio::awaitable<void> keep_mounted(std::shared_ptr<Daemon> daemon, KeeperHost host,
                                          std::filesystem::path sentinel, std::optional<std::string> mountpoint);

// The SMB adapter's keeper: mounts the loopback share.
boost::asio::awaitable<void> keep_mounted_smb(std::shared_ptr<Daemon> daemon, KeeperHost host, platform::SmbMount share,
                                              std::optional<std::string> mountpoint);

namespace mount {
inline constexpr int gone_checks = 50;
inline constexpr std::chrono::milliseconds gone_check_every{100};

// Unmounts the volume at `mountpoint`: a plain unmount, then, when refused, a forced one (MNT_FORCE,
// and MNT_DETACH when that is refused too); then waits until the mount is gone (at most 50 checks
// 100 ms apart on `clock`). Nothing, or the error text.
boost::asio::awaitable<std::optional<std::string>> unmount(std::string mountpoint, platform::Mounter& mounter,
                                                           boost::asio::thread_pool& blocking, runtime::Clock& clock);
}  // namespace mount

}  // namespace vorn::fskit
