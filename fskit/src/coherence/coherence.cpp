/*
 * Brings the kernel's view of the mounted volume up to date after changes that did not come
 * through it, by making ordinary file calls on the mount. The follow loop takes batches from the
 * engine's change log, gives clients a bounded time to be told, then opens the mount and runs one
 * nudge per change on a blocking pool. Each nudge compares the change with the engine's present
 * state and touches, resizes or removes a name. The daemon holds a matching Guard around those
 * calls, so it must be registered before the call and withdrawn after it.
 */
#include "vorn/fskit/coherence.h"

#include <algorithm>
#include <vector>

#include "vorn/base/quote.h"
#include "vorn/fskit/server.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"

namespace vorn::fskit::coherence {

namespace asio = boost::asio;

namespace {

spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("fskit::coherence");
  return l;
}

constexpr std::string_view not_vorn = "not on the Vorn volume";
constexpr std::string_view another_item = "the path resolves to another item";
constexpr std::string_view has_nul = "path contains NUL";

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::unexpected<NudgeError> sys(const std::error_code& c) { return std::unexpected(NudgeError::system(c)); }

// A path below the mount as its folder and last name; none for the mount itself.
std::optional<std::pair<std::string, std::string>> split(const std::string& path) {
  // "a/b/c.txt" gives "a/b" and "c.txt", and "c.txt" gives an empty folder, meaning the mount
  // itself. A path ending in a slash has no last name and gives none.
  if (path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::pair{std::string(), path};
  if (slash + 1 == path.size()) return std::nullopt;
  return std::pair{path.substr(0, slash), path.substr(slash + 1)};
}

// Used when the mount could not be opened and no nudge ran to pick a word of its own; every kind
// but Attributes counts as a name.
std::string_view what_of(engine::ChangeKind kind) {
  return kind == engine::ChangeKind::Attributes ? "size" : "name";
}

}  // namespace

std::expected<Mount, NudgeError> open_mount(platform::NudgeCalls& calls, const std::string& mountpoint) {
  if (holds_nul(mountpoint)) return std::unexpected(NudgeError::own(std::string(has_nul)));
  auto dir = calls.open_mount(mountpoint);
  if (!dir) return sys(dir.error());
  auto type = calls.fs_type(*dir);
  // A type that cannot be read is treated like a foreign one, so no nudge ever runs on a folder
  // that was not shown to be a Vorn mount.
  if (!type || *type != "vorn") return std::unexpected(NudgeError::own(std::string(not_vorn)));
  // Kept in the Mount so that resize can compare it with the device of the file it opens.
  auto device = calls.device(*dir);
  if (!device) return sys(device.error());
  return Mount{mountpoint, std::move(*dir), *device};
}

std::expected<void, NudgeError> touch_name(platform::NudgeCalls& calls, const Mount& mount, const std::string& dir,
                                           const std::string& name) {
  if (name.empty()) return sys(std::make_error_code(std::errc::invalid_argument));
  if (holds_nul(dir) || holds_nul(name)) return std::unexpected(NudgeError::own(std::string(has_nul)));
  auto folder = calls.open_beneath(mount.dir, dir);
  if (!folder) return sys(folder.error());
  auto touched = calls.touch(*folder, name);
  // "Is a directory" counts as success: to give that answer the name must have been looked up,
  // which is all this call is for.
  if (!touched && touched.error() != std::errc::is_a_directory) return sys(touched.error());
  return {};
}

// Sets the size by way of 0, so for a size of 4096 the file sees a truncate to 0 and then one to
// 4096. These are the two sizes nudge guards. The id must equal the inode number the mount reports
// for the file.
std::expected<void, NudgeError> resize(platform::NudgeCalls& calls, const Mount& mount, const std::string& path,
                                       std::uint64_t id, std::uint64_t size) {
  if (holds_nul(path)) return std::unexpected(NudgeError::own(std::string(has_nul)));
  const auto parts = split(path);
  if (!parts) return sys(std::make_error_code(std::errc::invalid_argument));
  auto folder = calls.open_beneath(mount.dir, parts->first);
  if (!folder) return sys(folder.error());
  auto file = calls.open_file(*folder, parts->second);
  if (!file) return sys(file.error());
  // An inode number alone can match a file anywhere: the device must be the mount's too.
  if (file->inode != id || file->device != mount.device) return std::unexpected(NudgeError::own(std::string(another_item)));
  auto zero = calls.truncate(*file, 0);
  if (!zero) return sys(zero.error());
  // The first truncate already left the wanted size.
  if (size == 0) return {};
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return sys(std::make_error_code(std::errc::file_too_large));
  auto back = calls.truncate(*file, size);
  if (!back) return sys(back.error());
  return {};
}

std::expected<void, NudgeError> forget_name(platform::NudgeCalls& calls, const Mount& mount, const std::string& dir,
                                            const std::string& name) {
  if (holds_nul(dir) || holds_nul(name)) return std::unexpected(NudgeError::own(std::string(has_nul)));
  if (name.empty()) return sys(std::make_error_code(std::errc::invalid_argument));
  auto folder = calls.open_beneath(mount.dir, dir);
  if (!folder) {
    // With its folder gone there is no name left to forget.
    if (folder.error() == std::errc::no_such_file_or_directory) return {};
    return sys(folder.error());
  }
  auto removed = calls.remove(*folder, name, false);
  if (removed || removed.error() == std::errc::no_such_file_or_directory) return {};
  // Unlinking a folder answers EPERM on macOS and EISDIR on Linux, so only these two lead on to
  // the second try.
  if (removed.error() != std::errc::operation_not_permitted && removed.error() != std::errc::is_a_directory)
    return sys(removed.error());
  // A folder (or our own guard's refusal, which answers EPERM): remove it as a folder.
  auto rmdir = calls.remove(*folder, name, true);
  if (rmdir) return {};
  const auto e = rmdir.error();
  // These all end the nudge quietly: the guard refused the removal, the name is already gone, it
  // was a file after all and the first refusal was the guard's, or the folder still has entries.
  if (e == std::errc::operation_not_permitted || e == std::errc::no_such_file_or_directory ||
      e == std::errc::not_a_directory || e == std::errc::directory_not_empty)
    return {};
  return sys(e);
}

void report(Daemon& daemon, std::string_view what, const NudgeError& error) {
  // EPERM is handled apart from other errors because it points to a missing macOS permission that
  // the user has to grant; the rest only reach the debug log.
  if (error.is_eperm()) {
    if (!daemon.deny_volume_access())
      log().warn(
          "macOS denies this daemon access to its own volume (EPERM on a {} nudge): out-of-band changes will show "
          "late until Vorn is allowed under Privacy & Security \u203a Files and Folders \u203a Network Volumes",
          what);
    return;
  }
  log().debug("nudge skipped what={} error={}", what, error.text());
}

// Runs on a blocking pool thread. The change only says where to look: size, path and name are read
// from the engine again here, so a change that later ones overtook is handled by what holds now.
void nudge(Daemon& daemon, platform::NudgeCalls& calls, const Mount& mount, const engine::Change& change) {
  auto& engine = *daemon.engine();
  switch (change.kind) {
    case engine::ChangeKind::Attributes: {
      auto a = engine.getattr(change.node);
      if (!a || a->kind != engine::Kind::File) return;
      // Staged local writes win for now, so the truncates are not sent to a file that is being
      // written here.
      if (a->staged) {
        log().debug("changed remotely while written locally; the flush decides node={}", change.node.text());
        return;
      }
      auto path = engine.path_of(change.node);
      if (!path) return;
      const std::uint64_t id = daemon.ids().id(change.node);
      const std::uint64_t size = a->size;
      // Both guards go up before the first truncate, because resize makes two calls: for size 5000
      // they cover 0 and 5000 on the same id.
      const Guard to_zero = Guard::size(id, 0);
      const Guard to_size = Guard::size(id, size);
      daemon.guard(to_zero);
      daemon.guard(to_size);
      auto done = resize(calls, mount, *path, id, size);
      // Withdrawn before the result is looked at, so a resize that returned an error drops its
      // guards as well.
      daemon.unguard(to_zero);
      daemon.unguard(to_size);
      if (!done) report(daemon, "size", done.error());
      else log().debug("kernel size refreshed id={} size={}", id, size);
      return;
    }
    case engine::ChangeKind::Name: {
      if (!change.name || !change.parent) return;
      auto dir = engine.path_of(*change.parent);
      if (!dir) return;
      const std::uint64_t dir_id = daemon.ids().id(*change.parent);
      const std::string& name = *change.name;
      auto found = engine.lookup(*change.parent, name);
      // The name is learned only if it still leads to the changed node. After a rename from a.txt
      // to b.txt, a change naming b.txt is touched, while one naming a.txt finds nothing and is
      // forgotten; a name now held by another node is forgotten too.
      if (found && *found && **found == change.node) {
        const Guard g = Guard::learn(dir_id, name);
        daemon.guard(g);
        auto done = touch_name(calls, mount, *dir, name);
        daemon.unguard(g);
        if (!done) report(daemon, "name", done.error());
        else log().debug("kernel learned a new name dir={} name={}", *dir, base::debug_quoted(name));
        return;
      }
      const Guard g = Guard::forget(dir_id, name);
      daemon.guard(g);
      auto done = forget_name(calls, mount, *dir, name);
      daemon.unguard(g);
      if (!done) report(daemon, "forget", done.error());
      else log().debug("kernel forgot a name dir={} name={}", *dir, base::debug_quoted(name));
      return;
    }
    case engine::ChangeKind::Everything:
      log().debug("pending records were rebased; names refresh as they are used");
      return;
  }
}

// The shared pointers are taken by value, so the coroutine keeps their objects alive across its
// waits. The pool is only referenced and must outlive it.
asio::awaitable<void> follow(std::shared_ptr<Daemon> daemon, std::shared_ptr<platform::NudgeCalls> calls,
                             std::shared_ptr<runtime::Clock> clock, asio::thread_pool& pool) {
  const auto changes = daemon->engine()->changes();
  // Starts at the log's present position, so changes made before this point are not nudged.
  std::uint64_t cursor = changes->cursor();
  for (;;) {
    auto batch = co_await changes->wait(cursor, batch_wait);
    if (batch.lost) log().warn("change log overran; the kernel may hold stale names until they are next used");
    // Moves on before the batch is handled and never goes back, so changes that arrive while
    // nothing is mounted are passed over, not kept for later.
    cursor = std::max(cursor, batch.cursor);
    const auto mountpoint = daemon->mountpoint();
    if (!mountpoint || batch.entries.empty()) continue;

    const auto began = clock->now();
    for (;;) {
      // The changes handler raises this mark as it answers clients. The time limit lets the nudges
      // go ahead when no client is asking.
      if (daemon->changes_delivered() >= cursor || clock->now() - began >= delivered_wait) break;
      co_await clock->sleep(delivered_poll);
    }

    // Name changes go first, each group keeping its own order, because a resize finds its file by
    // path and so depends on the names being current.
    std::vector<engine::Change> ordered;
    ordered.reserve(batch.entries.size());
    for (const auto& c : batch.entries)
      if (c.kind == engine::ChangeKind::Name) ordered.push_back(c);
    for (const auto& c : batch.entries)
      if (c.kind != engine::ChangeKind::Name) ordered.push_back(c);

    // The mount is opened (and checked) once per batch, on the blocking pool like the nudges.
    std::optional<Mount> mount;
    // Once the job has run, exactly one of mount and unopened is set, which is why unopened can be
    // read below when mount is empty.
    std::optional<NudgeError> unopened;
    auto open = [&] {
      auto m = open_mount(*calls, *mountpoint);
      if (m) mount = std::move(*m);
      else unopened = m.error();
    };
    try {
      co_await runtime::run_blocking(pool, std::move(open));
    } catch (const std::exception& e) {
      log().debug("nudge skipped what=mount error={}", e.what());
      continue;
    }
    if (!mount) {
      // The whole batch is given up, with one report for each change in it.
      for (const auto& change : ordered) report(*daemon, what_of(change.kind), *unopened);
      continue;
    }
    for (const auto& change : ordered) {
      // Capturing by reference works because each job is awaited before the next begins; this also
      // keeps the names-first order.
      auto job = [&] { nudge(*daemon, *calls, *mount, change); };
      try {
        co_await runtime::run_blocking(pool, std::move(job));
      } catch (const std::exception& e) {
        log().debug("nudge ended abnormally error={}", e.what());
      }
    }
  }
}

}  // namespace vorn::fskit::coherence
