/*
 * Answers requests about names, listings, attributes and paths by turning the client's item ids
 * into node ids, asking the engine, and putting its result or error on the wire. `mkdir` and
 * `create` share one path that first asks the daemon's guards whether the kernel is only being
 * refreshed; `unlink` asks them too, before it touches the engine. Replies about a single item
 * mostly end in a fresh read of its attributes. `rename` is the one coroutine, because moves
 * across the Trash's edge are awaited. `resolve` starts from text instead of an id and walks down
 * from the root.
 */
#include "vorn/base/quote.h"
#include "handlers.h"

namespace vorn::fskit {

namespace {

std::unexpected<WireError> failed(const engine::EngineError& e) { return std::unexpected(server::to_wire(e)); }

// The reply of a change followed by a read of the new item's attributes: the read's error is the
// reply although the change stays made.
Reply attr_of(Daemon& d, const meta::NodeId& node) {
  auto a = d.engine()->getattr(node);
  if (!a) return failed(a.error());
  return server::ok(d.attr(*a));
}

// mkdir and create: a name the coherence follower is making the kernel learn is answered with
// the item that has it; otherwise `make` makes the item in the folder.
template <class Make>
Reply make_named(Daemon& d, std::uint64_t dir, const std::string& name, Make make) {
  // This must stay ahead of `make`: a guarded name already has its item, and passing the request
  // on would ask the engine to make it a second time.
  if (d.guarded(Guard::learn(dir, name))) return d.existing(dir, name);
  VORN_TRY(auto folder, d.ids().node(dir));
  auto made = make(folder);
  if (!made) return failed(made.error());
  return attr_of(d, *made);
}

constexpr std::string_view refreshing = "refused while the daemon refreshes the kernel's view";

}  // namespace

// Answers a guarded `mkdir` or `create` with whatever item now has the name; it does not check
// whether that is a folder or a file. The name can vanish between the guard being set and this
// lookup, hence the NoEntry reply.
Reply Daemon::existing(std::uint64_t dir, const std::string& name) {
  VORN_TRY(auto folder, ids_.node(dir));
  auto found = engine_->lookup(folder, name);
  if (!found) return failed(found.error());
  if (!*found) return std::unexpected(WireError::make(Errno::NoEntry, base::debug_quoted(name) + " is gone again"));
  return attr_of(*this, **found);
}

namespace server::store {
// Names a node for reports read by people, such as the lost files of `verify` and the failed files
// of `reseal`. A node with no path still gets its id text, so it is not dropped from the list.
std::string path_or_id(engine::Engine& engine, const meta::NodeId& node) {
  auto path = engine.path_of(node);
  if (path) return *path;
  return node.text();
}
}  // namespace server::store

namespace handlers {

Reply lookup(Daemon& d, const ops::Lookup& r) {
  VORN_TRY(auto folder, d.ids().node(r.dir));
  // The result has two layers: the outer one is an engine error, the inner one says whether the
  // name exists. A missing name is thus a successful lookup that becomes NoEntry, and the inner
  // layer may be read only after the outer one is checked.
  auto found = d.engine()->lookup(folder, r.name);
  if (!found) return failed(found.error());
  if (!*found) return std::unexpected(WireError::make(Errno::NoEntry, "no " + base::debug_quoted(r.name)));
  return attr_of(d, **found);
}

Reply getattr(Daemon& d, const ops::Getattr& r) {
  VORN_TRY(auto node, d.ids().node(r.id));
  return attr_of(d, node);
}

Reply readdir(Daemon& d, const ops::Readdir& r) {
  VORN_TRY(auto folder, d.ids().node(r.dir));
  auto listed = d.engine()->readdir(folder);
  if (!listed) return failed(listed.error());
  wire::Entries out;
  out.entries.reserve(listed->size());
  // The listing brings each item's attributes along, so no entry needs a `getattr` of its own.
  for (const auto& [name, a] : *listed) out.entries.push_back(wire::Entry{name, d.attr(a)});
  return server::ok(out);
}

Reply mkdir(Daemon& d, const ops::Mkdir& r) {
  return make_named(d, r.dir, r.name, [&](const meta::NodeId& folder) { return d.engine()->mkdir(folder, r.name); });
}

Reply create(Daemon& d, const ops::Create& r) {
  return make_named(d, r.dir, r.name, [&](const meta::NodeId& folder) { return d.engine()->create(folder, r.name); });
}

boost::asio::awaitable<Reply> rename(Daemon& d, ops::Rename r) {
  auto from = d.ids().node(r.from_dir);
  if (!from) co_return std::unexpected(from.error());
  auto to = d.ids().node(r.to_dir);
  if (!to) co_return std::unexpected(to.error());
  // A move into the local Trash keeps the item on this Mac rather than deleting it from the
  // drive, and a move out of it puts the item back; every other rename is the ordinary one (which
  // refuses to cross the Trash's edge, so these are the only roads across it).
  const bool from_trash = d.engine()->is_trash_dir(*from);
  // Only a move with exactly one end in the Trash is special. With both folders in the Trash, or
  // neither, the two flags are equal and the plain rename runs.
  const bool to_trash = d.engine()->is_trash_dir(*to);
  engine::EngineResult<void> done;
  if (!from_trash && to_trash) {
    done = co_await d.engine()->move_to_trash(*from, std::move(r.from_name), *to, std::move(r.to_name));
  } else if (from_trash && !to_trash) {
    done = co_await d.engine()->put_back(*from, std::move(r.from_name), *to, std::move(r.to_name));
  } else {
    done = d.engine()->rename(*from, r.from_name, *to, r.to_name);
  }
  if (!done) co_return failed(done.error());
  co_return server::ok(wire::Empty{});
}

Reply unlink(Daemon& d, const ops::Unlink& r) {
  // Refusing with Perm before the engine is asked keeps the item in the drive: the request stems
  // from the daemon refreshing the kernel's view, not from a wish to delete.
  if (d.guarded(Guard::forget(r.dir, r.name))) return std::unexpected(WireError::make(Errno::Perm, std::string(refreshing)));
  VORN_TRY(auto folder, d.ids().node(r.dir));
  auto done = d.engine()->unlink(folder, r.name);
  if (!done) return failed(done.error());
  return server::ok(wire::Empty{});
}

Reply symlink(Daemon& d, const ops::Symlink& r) {
  VORN_TRY(auto folder, d.ids().node(r.dir));
  auto made = d.engine()->symlink(folder, r.name, r.target);
  if (!made) return failed(made.error());
  return attr_of(d, *made);
}

Reply readlink(Daemon& d, const ops::Readlink& r) {
  VORN_TRY(auto node, d.ids().node(r.id));
  auto target = d.engine()->readlink(node);
  if (!target) return failed(target.error());
  return server::ok(wire::Target{std::move(*target)});
}

Reply set_mode(Daemon& d, const ops::SetMode& r) {
  VORN_TRY(auto node, d.ids().node(r.id));
  // The change itself answers the new attributes, so no second read can fail after the mode was
  // set.
  auto a = d.engine()->set_mode(node, r.mode);
  if (!a) return failed(a.error());
  return server::ok(d.attr(*a));
}

Reply set_times(Daemon& d, const ops::SetTimes& r) {
  VORN_TRY(auto node, d.ids().node(r.id));
  auto a = d.engine()->set_times(node, r.modified_ms, r.created_ms);
  if (!a) return failed(a.error());
  return server::ok(d.attr(*a));
}

// Accepts an absolute path, which needs a mountpoint and must lie under it, or a path relative to
// the drive's root. Both are reduced to `rel` and walked the same way. An empty path, "." and "./"
// all give the root itself.
Reply resolve(Daemon& d, const ops::Resolve& r) {
  std::string rel;
  if (!r.path.empty() && r.path.front() == '/') {
    const auto mp = d.mountpoint();
    if (!mp) return std::unexpected(WireError::make(Errno::Invalid, "an absolute path needs a mount"));
    auto below = server::under_mount(*mp, r.path);
    if (!below) return std::unexpected(WireError::make(Errno::Invalid, r.path + " is not under the mountpoint"));
    rel = std::move(*below);
  } else {
    std::string_view p = r.path;
    while (p.starts_with("./")) p.remove_prefix(2);
    rel = std::string(p);
  }
  meta::NodeId node = meta::NodeId::ROOT;
  // `rest` and `part` are views into `rel`, so `rel` must not change or be moved from until the
  // walk is over.
  std::string_view rest = rel;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Takes one part per turn. "a//b" gives "a" with "/b" left, then an empty part with "b" left,
    // then "b" with nothing left. Empty parts and "." are skipped, so doubled or trailing slashes
    // do no harm.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    auto found = d.engine()->lookup(node, part);
    if (!found) return failed(found.error());
    if (!*found) return std::unexpected(WireError::make(Errno::NoEntry, "no such path: " + r.path));
    node = **found;
  }
  auto a = d.engine()->getattr(node);
  if (!a) return failed(a.error());
  // The path goes back as it was walked, not tidied: "a//b" stays "a//b" in the reply.
  return server::ok(wire::Resolved{.attr = d.attr(*a), .path = std::move(rel), .node = node.text()});
}

}  // namespace handlers
}  // namespace vorn::fskit
