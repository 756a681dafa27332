// Keeping the kernel's cache of names and sizes on the daemon's own mount in step with changes
// that did not come through the volume (records pulled from other devices, for one).
//
// The follower reads every change of the engine's change log and, while the volume is mounted,
// makes the kernel look again by a harmless call on the mount: it touches a name that should be
// there, removes one that should not, or truncates a changed file to zero and back to its size.
// Those calls come back to this daemon as create, mkdir, unlink and truncate requests; the guards
// the nudge holds around its call (`Guard`, server.h) make the handlers answer them without
// changing the drive.
//
// Every call on the mount goes through `platform::NudgeCalls`, relative to the mount's own folder
// opened once per batch and checked to be the Vorn volume: a folder below it is reached without
// following any link or leaving the mount, and a file is truncated only when its device is the
// mount's and its inode number is the item's. So a nudge never changes anything off the volume.
//
// One follower task; its nudges run on the blocking pool one at a time (their calls block until
// this daemon has answered the requests they provoke). A nudge never fails: its failures are
// reported (`report`) and dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "vorn/engine/feeds.h"
#include "vorn/platform/nudge.h"
#include "vorn/runtime/clock.h"

namespace vorn::fskit {

class Daemon;

namespace coherence {

inline constexpr auto batch_wait = std::chrono::seconds(30);
inline constexpr auto delivered_wait = std::chrono::milliseconds(250);
inline constexpr auto delivered_poll = std::chrono::milliseconds(5);

// A failed nudge: the system's error, or one of this module's own texts ("not on the Vorn
// volume", "the path resolves to another item", "path contains NUL") with EINVAL beside it.
struct NudgeError {
  std::error_code code;
  std::string message;
  static NudgeError system(std::error_code c) { return {c, c.message()}; }
  static NudgeError own(std::string message) { return {std::make_error_code(std::errc::invalid_argument), std::move(message)}; }
  bool is_eperm() const { return code == std::errc::operation_not_permitted; }
  std::string text() const { return message; }
};

// The mount as one batch of nudges sees it: its open folder, checked to be the Vorn volume.
struct Mount {
  std::string mountpoint;
  platform::NudgeDir dir;
  std::uint64_t device = 0;
};

// Opens the mount point and checks that it is the Vorn volume ("not on the Vorn volume").
std::expected<Mount, NudgeError> open_mount(platform::NudgeCalls& calls, const std::string& mountpoint);

// The follower: runs until its task is cancelled or the process ends.
// Its waits take `clock`; its nudges run on `pool`.
boost::asio::awaitable<void> follow(std::shared_ptr<Daemon> daemon, std::shared_ptr<platform::NudgeCalls> calls,
                                    std::shared_ptr<runtime::Clock> clock, boost::asio::thread_pool& pool);

// One change's nudge on the opened mount. Blocking; never fails.
void nudge(Daemon& daemon, platform::NudgeCalls& calls, const Mount& mount, const engine::Change& change);

// Makes the kernel look up `name` in the folder `dir` below the mount.
std::expected<void, NudgeError> touch_name(platform::NudgeCalls& calls, const Mount& mount, const std::string& dir,
                                           const std::string& name);
// Makes the kernel refresh the size of the file at `path` below the mount, which must be the item
// `id` on the mount's device.
std::expected<void, NudgeError> resize(platform::NudgeCalls& calls, const Mount& mount, const std::string& path,
                                       std::uint64_t id, std::uint64_t size);
// Makes the kernel forget `name` in the folder `dir` below the mount.
std::expected<void, NudgeError> forget_name(platform::NudgeCalls& calls, const Mount& mount, const std::string& dir,
                                            const std::string& name);

// Logs a failed nudge of `what` ("name", "size" or "forget"); the first EPERM in the life of the
// process warns and sets the daemon's `volume_access_denied`.
void report(Daemon& daemon, std::string_view what, const NudgeError& error);

}  // namespace coherence
}  // namespace vorn::fskit
