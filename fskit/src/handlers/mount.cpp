// The mount as a client steers it: eject and mount again. The keeper does the mounting; these
// only change the wish and, for eject, unmount once.
#include "handlers.h"
#include "vorn/fskit/mount.h"

namespace vorn::fskit {

void Daemon::set_unmount_host(UnmountHost host) {
  std::lock_guard lock(unmount_mutex_);
  unmount_ = std::move(host);
}

wire::Mounting Daemon::mount_again() {
  set_mount_wanted(true);
  return wire::Mounting{true};
}

boost::asio::awaitable<Reply> Daemon::eject() {
  set_mount_wanted(false);
  const auto mp = mountpoint();
  if (!mp) co_return server::ok(wire::Ejected{false});
  std::optional<UnmountHost> host;
  {
    std::lock_guard lock(unmount_mutex_);
    host = unmount_;
  }
  std::optional<std::string> refused;
  if (!host || !host->mounter || host->blocking == nullptr || !host->clock) {
    refused = "this daemon cannot unmount its volume";
  } else {
    // The host's shares live in this frame for as long as the unmount runs.
    auto done = co_await mount::unmount(*mp, *host->mounter, *host->blocking, *host->clock);
    refused = std::move(done);
  }
  if (refused) {
    // The keeper takes the volume back in hand, as if nothing had been asked.
    set_mount_wanted(true);
    co_return std::unexpected(WireError::make(Errno::Io, std::move(*refused)));
  }
  set_mount_state(MountState{mp, std::nullopt, false});
  co_return server::ok(wire::Ejected{true});
}

}  // namespace vorn::fskit
