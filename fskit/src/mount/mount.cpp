// The mount keepers and the unmount (see mount.h).
#include "vorn/fskit/mount.h"

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <system_error>

#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"

namespace vorn::fskit {

namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() {
  static auto& l = runtime::log::target("fskit::mount");
  return l;
}

// The loop both keepers share; `attempt` mounts once (blocking) and answers why not.
using Attempt = std::function<std::expected<void, std::string>()>;

// The loop has no exit of its own. Each pass mounts when the volume is wanted and not mounted, or
// checks that a mounted one is still there, then waits. It never unmounts: a wish withdrawn while
// mounted leaves the volume in place.
boost::asio::awaitable<void> keep(std::shared_ptr<Daemon> daemon, KeeperHost host, std::string_view adapter,
                                  std::optional<std::string> mountpoint, Attempt attempt) {
  daemon->set_adapter(adapter);
  auto& mounter = *host.mounter;
  // The last failure seen, so that a mount failing the same way on each retry is logged once; a
  // success clears it, and the same error is then logged afresh.
  std::optional<std::string> last_error;
  for (;;) {
    auto state = daemon->mount_state();
    const bool wanted = daemon->mount_wanted();
    // The mountpoint is fixed for the life of the loop, so a timed retry could change nothing:
    // this waits on the wish alone.
    if (!mountpoint) {
      daemon->set_mount_state(MountState{std::nullopt, std::string("no mountpoint was given (--mount)"), false});
      co_await daemon->mount_wish_changed().wait();
      continue;
    }
    if (wanted && !state.mounted) {
      auto job = [&] { return attempt(); };
      // The job refers to `attempt` in this coroutine's frame, which stays alive because the call
      // is awaited here.
      auto done = co_await runtime::run_blocking(*host.blocking, std::move(job));
      if (done) {
        daemon->set_mount_state(MountState{mountpoint, std::nullopt, true});
        logger().info("mounted the volume event=volume_mounted adapter={} mountpoint={}", adapter, *mountpoint);
        last_error.reset();
      } else {
        daemon->set_mount_state(MountState{mountpoint, done.error(), false});
        if (last_error != done.error())
          logger().warn("could not mount the volume; will retry event=mount_failed adapter={} error={}", adapter,
                        done.error());
        last_error = done.error();
      }
    } else if (state.mounted) {
      const std::string mp = *mountpoint;
      auto look = [&mounter, &mp] { return mounter.is_mounted(mp); };
      const bool still = co_await runtime::run_blocking(*host.blocking, std::move(look));
      if (!still) {
        daemon->set_mount_state(MountState{mountpoint, std::string("the volume was unmounted"), false});
        logger().info("the volume is no longer mounted event=volume_unmounted mountpoint={}", mp);
        // Skips the wait below, so a volume still wanted is mounted again at once rather than
        // after host.retry.
        continue;
      }
    }
    // Until the wish changes, or the next look.
    (void)co_await runtime::with_timeout(*host.clock, host.retry, daemon->mount_wish_changed().wait());
  }
}

}  // namespace

std::expected<fs::path, std::string> write_sentinel(const fs::path& sentinels, std::uint16_t port) {
  const fs::path dir = sentinels / fmt::format("vorn-{}", port);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("could not make the sentinel folder: {}", ec.message()));
  const fs::path file = dir / endpoint_file;
  // Written beside the final name and renamed over it, so a reader finds the old file or the new
  // one, never half a line.
  const fs::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << fmt::format("{{\"host\":\"127.0.0.1\",\"port\":{}}}\n", port);
    // The stream buffers, so a full disk may show only at the flush; the check has to follow it.
    out.flush();
    if (!out) return std::unexpected("could not write the endpoint file");
  }
  fs::rename(tmp, file, ec);
  if (ec) return std::unexpected(fmt::format("could not put the endpoint file in place: {}", ec.message()));
  return dir;
}

boost::asio::awaitable<void> keep_mounted(std::shared_ptr<Daemon> daemon, KeeperHost host, fs::path sentinel,
                                          std::optional<std::string> mountpoint) {
  auto mounter = host.mounter;
  // The empty fallback never reaches the mounter, as keep makes no attempt without a mountpoint.
  platform::VornMount m{sentinel.string(), mountpoint.value_or(std::string())};
  Attempt attempt = [mounter, m] { return mounter->mount_vorn(m); };
  co_await keep(std::move(daemon), std::move(host), "fskit", std::move(mountpoint), std::move(attempt));
}

boost::asio::awaitable<void> keep_mounted_smb(std::shared_ptr<Daemon> daemon, KeeperHost host, platform::SmbMount share,
                                              std::optional<std::string> mountpoint) {
  auto mounter = host.mounter;
  // Replaces whatever mountpoint the caller left in share, so the place mounted is the place keep
  // reports.
  share.mountpoint = mountpoint.value_or(std::string());
  Attempt attempt = [mounter, share = std::move(share)] { return mounter->mount_smb(share); };
  co_await keep(std::move(daemon), std::move(host), "smb", std::move(mountpoint), std::move(attempt));
}

namespace mount {

// Answers nothing once the volume is gone, otherwise the reason. It leaves the daemon's wish
// alone, and a keeper whose wish still stands would mount the volume again.
boost::asio::awaitable<std::optional<std::string>> unmount(std::string mountpoint, platform::Mounter& mounter,
                                                           boost::asio::thread_pool& blocking, runtime::Clock& clock) {
  using Force = platform::UnmountForce;
  auto once = [&](Force force) { return mounter.unmount(mountpoint, force); };
  auto plain = [&] { return once(Force::None); };
  auto done = co_await runtime::run_blocking(blocking, std::move(plain));
  // Each harsher step runs only after the one before has failed, and the error returned is that of
  // the last, the detach.
  if (!done) {
    logger().warn("the volume would not unmount; forcing it event=unmount_forced error={}", done.error().text);
    auto forced = [&] { return once(Force::Force); };
    done = co_await runtime::run_blocking(blocking, std::move(forced));
    if (!done) {
      auto detached = [&] { return once(Force::Detach); };
      done = co_await runtime::run_blocking(blocking, std::move(detached));
    }
    if (!done) co_return done.error().text;
  }
  // A successful unmount call is not taken as proof: the mount is looked for up to gone_checks
  // times, with a sleep after each look that still finds it.
  for (int i = 0; i < gone_checks; ++i) {
    auto look = [&] { return mounter.is_mounted(mountpoint); };
    const bool still = co_await runtime::run_blocking(blocking, std::move(look));
    if (!still) co_return std::nullopt;
    co_await clock.sleep(gone_check_every);
  }
  co_return fmt::format("{} is still mounted after the unmount", mountpoint);
}

}  // namespace mount

}  // namespace vorn::fskit
