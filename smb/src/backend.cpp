/*
 * Turns SMB paths into engine nodes and carries out open, delete and rename on them. A path is
 * walked from the root one component at a time, its last component is converted to the spelling
 * the drive stores, and the engine is then called with a folder id and that name. Targets are told
 * apart in a fixed order: named streams first, then "._" sidecars that have no item of their own
 * on the drive, then real items. Node and sidecar handles share one sidecar table, so what one
 * holds in memory shows in the other's listings and sizes.
 */
#include "vorn/smb/backend.h"

#include "appledouble/double_handle.h"
#include "appledouble/sidecar.h"
#include "feed/feed.h"
#include "handles/node_handle.h"
#include "log.h"
#include "streams/streams.h"
#include "vorn/base/try.h"
#include "vorn/smb/error.h"

namespace vorn::smb {

namespace {

constexpr std::string_view trashes = ".Trashes";

// For a missing folder on the way to an item; a missing last component is NotFound instead, and
// clients tell the two apart.
SmbError path_not_found() { return SmbError{SmbError::PathNotFound{}}; }

}  // namespace

// Does not subscribe to the engine: the change feed starts with the first call of watch.
VornBackend::VornBackend(std::shared_ptr<engine::Engine> engine, boost::asio::any_io_executor executor,
                         std::shared_ptr<runtime::Clock> clock)
    : drive_{std::move(engine), std::make_shared<EngineCalls>(), std::move(clock)},
      executor_(std::move(executor)),
      sidecars_(std::make_shared<SidecarTable>()) {}

VornBackend::~VornBackend() = default;

std::pair<std::uint64_t, std::uint64_t> VornBackend::volume_size() const {
  const engine::Space space = drive_.engine->space();
  return {space.total_bytes, space.free_bytes};
}

std::optional<ChangeSubscription> VornBackend::watch() {
  std::lock_guard lock(changed_mutex_);
  // Created under the lock, so two first watchers arriving together still share one feed task and
  // one listener on the engine.
  if (!changed_) changed_.emplace(follow_changes(drive_, executor_));
  return changed_->subscribe();
}

bool VornBackend::following() const {
  std::lock_guard lock(changed_mutex_);
  return changed_.has_value();
}

// Returns the id of the parent folder and the last component, which is neither looked up nor
// converted. For a/b/c.txt it looks up a and b and returns b's id with "c.txt". An empty path is
// refused here, so the call of back() below has an element to return.
SmbResult<std::pair<meta::NodeId, std::string>> VornBackend::split(const SmbPath& path) const {
  if (path.components.empty()) return wire::refuse(SmbError{SmbError::InvalidName{}});
  meta::NodeId folder = meta::NodeId::ROOT;
  for (std::size_t i = 0; i + 1 < path.components.size(); ++i) {
    const std::string& component = path.components[i];
    // Hidden directly under the root and nowhere else: a folder of this name deeper in the tree is
    // walked like any other.
    if (folder.is_root() && component == trashes) return wire::refuse(path_not_found());
    auto found = lookup_wire(drive_, folder, component);
    if (!found) {
      // The engine's NotFound is about a parent folder here, so it becomes PathNotFound; other
      // errors pass through unchanged.
      if (std::holds_alternative<SmbError::NotFound>(found.error().v)) return wire::refuse(path_not_found());
      return std::unexpected(std::move(found.error()));
    }
    if (!*found) return wire::refuse(path_not_found());
    folder = **found;
  }
  return std::pair{folder, path.components.back()};
}

// Unlike split, looks up the last component too, so the item must exist. An empty path gives the
// root. For a/b, a missing a is PathNotFound and a missing b is NotFound.
SmbResult<meta::NodeId> VornBackend::resolve_item(const SmbPath& path) const {
  meta::NodeId at = meta::NodeId::ROOT;
  for (std::size_t i = 0; i < path.components.size(); ++i) {
    const bool last = i + 1 == path.components.size();
    const std::string& component = path.components[i];
    std::optional<meta::NodeId> found;
    if (!(at.is_root() && component == trashes)) {
      VORN_TRY(found, lookup_wire(drive_, at, component));
    }
    if (!found) return wire::refuse(last ? SmbError{SmbError::NotFound{}} : path_not_found());
    at = *found;
  }
  return at;
}

// Gives the stored name of the item that a "._" name belongs to, or none when the name is to be
// treated as an ordinary one. "._a.txt" gives "a.txt", whether or not that item exists, so callers
// must look it up themselves. The bare name "._" has nothing after the prefix and counts as
// ordinary.
SmbResult<std::optional<std::string>> VornBackend::sidecar_of(const meta::NodeId& folder,
                                                              std::string_view wire_name) const {
  if (wire_name.size() < 3 || !wire_name.starts_with("._")) return std::optional<std::string>{};
  VORN_TRY(auto itself, lookup_wire(drive_, folder, wire_name));
  // A real item stored under the "._" name wins over the in-memory sidecar.
  if (itself) return std::optional<std::string>{};
  VORN_TRY(auto target, stored_name(drive_, folder, wire_name.substr(2)));
  return std::optional<std::string>{std::move(target)};
}

SmbTask<std::unique_ptr<Handle>> VornBackend::open(const SmbPath& path, OpenOptions options) {
  auto opened = co_await open_inner(path, options);
  if (opened) {
    backend_log().debug("open path={} opts.intent={} dir={}", path.display(), smb_server::intent_name(options.intent),
                        options.directory);
  } else {
    backend_log().debug("open refused path={} opts.intent={} dir={} error={}", path.display(),
                        smb_server::intent_name(options.intent), options.directory, opened.error().text());
  }
  co_return opened;
}

// Handles the special targets first and returns early; what is left is a real item, which is found
// or made, checked for its kind, and truncated last.
SmbTask<std::unique_ptr<Handle>> VornBackend::open_inner(const SmbPath& path, OpenOptions options) {
  using Opened = SmbResult<std::unique_ptr<Handle>>;
  if (path.stream) {
    VORN_CO_TRY(auto node, resolve_item(path.without_stream()));
    co_return StreamHandle::open(drive_, node, *path.stream, options);
  }
  // The root has no parent and no name, and split would refuse its empty path, so it gets its
  // handle before that call.
  if (path.components.empty()) {
    co_return Opened(std::make_unique<NodeHandle>(drive_, sidecars_, std::string(), meta::NodeId::ROOT, true));
  }
  VORN_CO_TRY(auto where, split(path));
  const auto& [folder, name] = where;
  if (folder.is_root() && name == trashes) co_return wire::refuse(SmbError{SmbError::AccessDenied{}});

  VORN_CO_TRY(auto sidecar, sidecar_of(folder, name));
  if (sidecar) {
    // A sidecar cannot be opened or created without its item, whatever the intent.
    VORN_CO_TRY(auto target, drive_.lookup(folder, *sidecar));
    if (!target) co_return wire::refuse(SmbError{SmbError::NotFound{}});
    if (options.directory) co_return wire::refuse(SmbError{SmbError::NotADirectory{}});
    co_return DoubleHandle::open(drive_, sidecars_, *target, name, options);
  }

  VORN_CO_TRY(auto stored, stored_name(drive_, folder, name));
  VORN_CO_TRY(auto found, drive_.lookup(folder, stored));
  // Remembers the first lookup's answer, because found is filled in below when the item gets made;
  // the truncation depends on the difference.
  const bool existed = found.has_value();
  bool made_here = false;
  if (found && options.intent == OpenIntent::Create) co_return wire::refuse(SmbError{SmbError::Exists{}});
  // These two intents need an existing item; the others go on to make one.
  if (!found && (options.intent == OpenIntent::Open || options.intent == OpenIntent::Truncate)) {
    co_return wire::refuse(SmbError{SmbError::NotFound{}});
  }
  if (!found) {
    auto made = options.directory ? drive_.engine->mkdir(folder, stored) : drive_.engine->create(folder, stored);
    if (made) {
      found = *made;
      made_here = true;
    } else if (std::holds_alternative<engine::EngineError::Exists>(made.error().v) &&
               options.intent != OpenIntent::Create) {
      // Another creator won the race: use what it made.
      VORN_CO_TRY(found, drive_.lookup(folder, stored));
      if (!found) co_return wire::refuse(SmbError{SmbError::NotFound{}});
    } else {
      // With the Create intent a lost race ends here too, so the client gets the engine's Exists
      // just as if the first lookup had found the item.
      co_return wire::refuse(made.error());
    }
  }
  // The kind is checked even after a creation attempt, since a racing creator may have made a
  // folder where a file was asked for, or the reverse.
  VORN_CO_TRY(auto attr, drive_.getattr(*found));
  const bool is_dir = attr.kind == engine::Kind::Directory;
  if (attr.kind == engine::Kind::Symlink) co_return wire::refuse(SmbError{SmbError::NotSupported{}});
  if (options.non_directory && is_dir) co_return wire::refuse(SmbError{SmbError::IsADirectory{}});
  if (options.directory && !is_dir) co_return wire::refuse(SmbError{SmbError::NotADirectory{}});
  // Comes after the kind checks, so a refused open leaves the contents alone. A file made by this
  // call or by a racing creator has existed == false and is not cut.
  if (!options.directory && !is_dir && existed &&
      (options.intent == OpenIntent::OverwriteOrCreate || options.intent == OpenIntent::Truncate)) {
    auto cut = co_await drive_.engine->truncate(*found, 0);
    if (!cut) co_return wire::refuse(cut.error());
  }
  co_return Opened(std::make_unique<NodeHandle>(drive_, sidecars_, std::move(stored), *found, is_dir, made_here));
}

SmbTask<void> VornBackend::unlink(const SmbPath& path) {
  auto done = unlink_inner(path);
  if (!done) backend_log().debug("unlink refused path={} error={}", path.display(), done.error().text());
  co_return done;
}

// Streams and sidecars are stored as parts of an item, so deleting one leaves the item itself in
// place.
SmbResult<void> VornBackend::unlink_inner(const SmbPath& path) {
  if (path.stream) {
    VORN_TRY(auto node, resolve_item(path.without_stream()));
    return streams::remove(drive_, node, *path.stream);
  }
  VORN_TRY(auto where, split(path));
  const auto& [folder, name] = where;
  VORN_TRY(auto sidecar, sidecar_of(folder, name));
  if (sidecar) {
    VORN_TRY(auto target, drive_.lookup(folder, *sidecar));
    // Without the item there is no sidecar left to delete, which counts as success.
    if (!target) return {};
    auto names = drive_.engine->xattr_names(*target);
    if (!names) return wire::refuse(names.error());
    for (const auto& xattr : *names) {
      // One attribute that cannot be removed is logged and the rest are still tried; the delete
      // then succeeds regardless.
      if (auto removed = drive_.engine->remove_xattr(*target, xattr); !removed) {
        backend_log().warn("an extended attribute outlived its deleted sidecar id={} error={}", target->text(),
                           removed.error().text());
      }
    }
    // The held copy must go with the attributes, or listings would keep taking the sidecar's size
    // from it.
    sidecars_->erase(*target);
    return {};
  }
  VORN_TRY(auto stored, stored_name(drive_, folder, name));
  auto removed = drive_.engine->unlink(folder, stored);
  if (!removed) return wire::refuse(removed.error());
  return {};
}

// The plain form does not replace: an existing target is refused with Exists.
SmbTask<void> VornBackend::rename(const SmbPath& from, const SmbPath& to) {
  co_return rename_inner(from, to, false);
}

SmbTask<void> VornBackend::rename_replacing(const SmbPath& from, const SmbPath& to, bool replace_if_exists) {
  co_return rename_inner(from, to, replace_if_exists);
}

// Resolves both paths before touching anything. The steps sit in a lambda so that each early
// return still passes through the one place that logs the outcome.
SmbResult<void> VornBackend::rename_inner(const SmbPath& from, const SmbPath& to, bool replace_if_exists) {
  const auto attempt = [&]() -> SmbResult<void> {
    if (from.stream || to.stream) return wire::refuse(SmbError{SmbError::NotSupported{}});
    VORN_TRY(auto source, split(from));
    VORN_TRY(auto target, split(to));
    VORN_TRY(auto sidecar, sidecar_of(source.first, source.second));
    if (sidecar) return {};  // the in-memory file follows its item by name
    VORN_TRY(auto old_name, stored_name(drive_, source.first, source.second));
    VORN_TRY(auto new_name, stored_name(drive_, target.first, target.second));
    // The engine's rename takes no replace flag, so an existing target has to be found by a lookup
    // beforehand.
    if (!replace_if_exists) {
      VORN_TRY(auto there, drive_.lookup(target.first, new_name));
      if (there) return wire::refuse(SmbError{SmbError::Exists{}});
    }
    auto moved = drive_.engine->rename(source.first, old_name, target.first, new_name);
    if (!moved) return wire::refuse(moved.error());
    return {};
  };
  auto done = attempt();
  if (done) {
    backend_log().debug("rename from={} to={}", from.display(), to.display());
  } else {
    backend_log().debug("rename refused from={} to={} error={}", from.display(), to.display(), done.error().text());
  }
  return done;
}

}  // namespace vorn::smb
