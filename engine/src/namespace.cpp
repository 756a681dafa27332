// The engine's operations on names. Each first decides where its item lies: the virtual .Trashes
// folder, this user's Trash on this Mac, or the drive's tree, whose changes become metadata
// records. Names at the root that begin with ".vorn-trash" belong to the Trash's own moves and are
// absent to everything here.
#include <string>

#include "vorn/base/quote.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

namespace {

constexpr std::string_view trashes_name = ".Trashes";
constexpr std::string_view hidden_prefix = ".vorn-trash";

bool hidden(const meta::NodeId& folder, std::string_view name) {
  return folder == meta::NodeId::ROOT && name.starts_with(hidden_prefix);
}

template <class T>
EngineResult<T> refused(EngineError e) {
  return std::unexpected(std::move(e));
}

EngineError permission(std::string text) { return {EngineError::Permission{std::move(text)}}; }

EngineError tree_error(meta::TreeError e) { return EngineError::from(e); }

// The name a node that has left the tree goes by: "recovered-" and the first 8 characters of its id.
std::string recovered_name(const meta::NodeId& id) { return "recovered-" + id.text().substr(0, 8); }

// What the rename record itself would be refused for once the target is gone: a replacing rename
// checks this before it records the target's removal, so a refused move never deletes the target.
// (The name may be one a tree from an older build still holds; a folder may not go inside itself.)
EngineResult<void> refuse_move(const meta::Tree& tree, const meta::Node& source, const meta::NodeId& new_folder,
                               std::string_view new_name) {
  if (!meta::valid_name(new_name)) return refused<void>(tree_error({meta::TreeError::InvalidName{std::string(new_name)}}));
  if (!source.kind.is_folder()) return {};
  const std::size_t limit = tree.node_count();
  meta::NodeId at = new_folder;
  for (std::size_t steps = 0; steps <= limit; ++steps) {
    if (at == source.id) break;
    auto node = tree.get(at);
    if (!node) return refused<void>(tree_error(std::move(node.error())));
    if (!(*node)->parent) return {};
    at = *(*node)->parent;
  }
  return refused<void>(tree_error({meta::TreeError::WouldCreateCycle{source.id, new_folder}}));
}

}  // namespace

EngineResult<void> Engine::refuse_trash_name(const meta::NodeId& folder, std::string_view name) const {
  if (folder == trashes_id()) return refused<void>(permission("nothing but the Trash lives under .Trashes"));
  if (folder == meta::NodeId::ROOT && (name == trashes_name || name.starts_with(hidden_prefix))) {
    return refused<void>(permission(base::debug_quoted(name) + " is reserved for the Trash"));
  }
  return {};
}

EngineResult<std::optional<meta::NodeId>> Engine::lookup(const meta::NodeId& folder, std::string_view name) {
  if (folder == trashes_id()) {
    if (name == trash::uid_name() && trash_->exists()) return trash::uid_dir_id();
    return std::nullopt;
  }
  if (trash_->is_local_dir(folder)) return trash_->lookup(folder, name);
  // A folder of the local-only mirror is looked up there once the mirror exists.
  if (folder == meta::NodeId::ROOT) {
    if (name == trashes_name) return trashes_id();
    if (hidden(folder, name)) return std::nullopt;
  }
  return with_meta([&](const meta::MetaStore& s) -> EngineResult<std::optional<meta::NodeId>> {
    auto hit = s.tree().lookup(folder, name);
    if (!hit) return refused<std::optional<meta::NodeId>>(tree_error(std::move(hit.error())));
    return *hit;
  });
  // With local-only rules, a miss is looked up in the mirror under the folder's drive path.
}

EngineResult<std::vector<std::pair<std::string, Attr>>> Engine::readdir(const meta::NodeId& folder) {
  using Listing = std::vector<std::pair<std::string, Attr>>;
  if (folder == trashes_id()) {
    Listing out;
    if (trash_->exists()) {
      auto a = trash_->attr(trash::uid_dir_id());
      if (!a) return refused<Listing>(std::move(a.error()));
      out.emplace_back(trash::uid_name(), std::move(*a));
    }
    return out;
  }
  if (trash_->is_local_dir(folder)) return trash_->readdir(folder);
  // A folder of the local-only mirror is listed from the mirror once it exists.
  auto listed = with_meta([&](const meta::MetaStore& s) -> EngineResult<Listing> {
    const meta::Tree& tree = s.tree();
    auto entries = tree.readdir(folder);
    if (!entries) return refused<Listing>(tree_error(std::move(entries.error())));
    Listing out;
    out.reserve(entries->size() + 1);
    for (const auto& e : *entries) {
      if (hidden(folder, e.name)) continue;
      out.emplace_back(std::string(e.name), node_attr(tree, *e.node));
    }
    return out;
  });
  if (!listed) return listed;
  // Without local-only rules nothing is merged or sorted, so .Trashes stays last at the root.
  if (folder == meta::NodeId::ROOT) listed->emplace_back(std::string(trashes_name), trashes_attr());
  return listed;
}

EngineResult<std::string> Engine::path_of(const meta::NodeId& id) {
  const std::string trash_path = std::string(trashes_name) + "/" + trash::uid_name();
  if (id == trashes_id()) return std::string(trashes_name);
  if (id == trash::uid_dir_id()) return trash_path;
  if (auto rel = trash_->rel_of(id)) return trash_path + "/" + *rel;
  // An item of the local-only mirror answers with its mirror path once the mirror exists.
  return with_meta([&](const meta::MetaStore& s) -> EngineResult<std::string> {
    auto path = s.tree().path_of(id);
    if (!path) return refused<std::string>(tree_error(std::move(path.error())));
    std::string p = path->substr(1);  // the tree writes "/a/b", the root as "/"
    if (p.starts_with(hidden_prefix)) return refused<std::string>({EngineError::NotFound{id}});
    return p;
  });
}

EngineResult<meta::NodeId> Engine::mkdir(const meta::NodeId& folder, std::string_view name) {
  if (folder == trashes_id()) {
    if (name != trash::uid_name()) {
      return refused<meta::NodeId>(permission("only this user's Trash lives under .Trashes"));
    }
    return trash_->make_uid_dir();
  }
  if (trash_->is_local_dir(folder)) return trash_->mkdir(folder, name, 0755);
  if (folder == meta::NodeId::ROOT && name == trashes_name) {
    return refused<meta::NodeId>({EngineError::Exists{meta::NodeId::ROOT, std::string(trashes_name)}});
  }
  if (auto ok = ensure_writable_for(WriteKind::Data); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  if (auto ok = refuse_trash_name(folder, name); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  // Names that local-only rules keep on this Mac are made in the mirror once it exists.
  auto made = with_meta_mut([&](meta::MetaStore& s) { return s.mkdir(folder, name); });
  if (!made) return refused<meta::NodeId>(EngineError::from_store(std::move(made.error())));
  nudge();
  return *made;
}

EngineResult<meta::NodeId> Engine::create(const meta::NodeId& folder, std::string_view name) {
  if (trash_->is_local_dir(folder)) return trash_->create(folder, name);
  if (auto ok = ensure_writable_for(WriteKind::Data); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  if (auto ok = refuse_trash_name(folder, name); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  // Names that local-only rules keep on this Mac are made in the mirror once it exists.
  auto made = with_meta_mut([&](meta::MetaStore& s) { return s.create_file(folder, name); });
  if (!made) return refused<meta::NodeId>(EngineError::from_store(std::move(made.error())));
  nudge();
  return *made;
}

EngineResult<meta::NodeId> Engine::symlink(const meta::NodeId& folder, std::string_view name,
                                           std::string_view target) {
  if (auto ok = ensure_writable_for(WriteKind::Data); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  if (trash_->is_local_dir(folder)) return refused<meta::NodeId>(permission("a symlink cannot be made in the Trash"));
  if (auto ok = refuse_trash_name(folder, name); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  // Names that local-only rules keep on this Mac are made in the mirror once it exists.
  // Without a sync client links are recorded; a server that does not take them yet would refuse.
  if (sync_ && !sync_->server_supports("symlink")) {
    return refused<meta::NodeId>({EngineError::Unsupported{"the sync server does not take symlinks yet"}});
  }
  auto made = with_meta_mut([&](meta::MetaStore& s) { return s.create_symlink(folder, name, target); });
  if (!made) return refused<meta::NodeId>(EngineError::from_store(std::move(made.error())));
  nudge();
  return *made;
}

EngineResult<std::string> Engine::readlink(const meta::NodeId& id) {
  if (trash_->is_local(id)) {
    if (auto ref = trash_->reference(id); ref && ref->link_target) return *ref->link_target;
  }
  // An item of the local-only mirror is read from the mirror once it exists.
  return with_meta([&](const meta::MetaStore& s) -> EngineResult<std::string> {
    auto node = s.tree().get(id);
    if (!node) return refused<std::string>(tree_error(std::move(node.error())));
    if (const auto* link = (*node)->kind.as_symlink()) return link->target;
    return refused<std::string>({EngineError::Invalid{id.text() + " is not a symlink"}});
  });
}

EngineResult<void> Engine::unlink(const meta::NodeId& folder, std::string_view name) {
  // Only a view-only drive refuses a removal: it frees room on a full drive or a full disk.
  if (auto ok = ensure_writable_for(WriteKind::Move); !ok) return ok;
  if (folder == trashes_id() || (folder == meta::NodeId::ROOT && name == trashes_name)) {
    return refused<void>(permission("the Trash itself cannot be removed"));
  }
  if (trash_->is_local_dir(folder)) return trash_->unlink(folder, name);
  // With local-only rules, a mirror item (or a synced folder's mirror twin) is settled here first.
  struct Removed {
    meta::NodeId id;
    std::uint32_t mode = 0;
  };
  auto removed = with_meta_mut([&](meta::MetaStore& s) -> EngineResult<Removed> {
    const meta::Tree& tree = s.tree();
    auto hit = tree.lookup(folder, name);
    if (!hit) return refused<Removed>(tree_error(std::move(hit.error())));
    if (!*hit || hidden(folder, name)) return refused<Removed>({EngineError::NoEntry{folder, std::string(name)}});
    auto node = tree.get(**hit);
    if (!node) return refused<Removed>(tree_error(std::move(node.error())));
    Removed r{**hit, (*node)->effective_mode()};
    if (auto u = s.unlink(r.id); !u) return refused<Removed>(EngineError::from_store(std::move(u.error())));
    note_left_here(r.id);
    return r;
  });
  if (!removed) return refused<void>(std::move(removed.error()));
  after_unlink(removed->id, name, removed->mode);
  return {};
}

void Engine::after_unlink(const meta::NodeId& id, std::string_view name, std::uint32_t mode) {
  discard_staging(id, name, mode);
  if (pins_->is_root(id)) {
    // The downloads stay until the cache needs the room; a clean-up failure is not the caller's.
    (void)unpin(id, false);
  } else if (pins_->is_covered(id)) {
    pins_changed_->notify_one();
  }
  nudge();
}

EngineResult<void> Engine::rename(const meta::NodeId& old_folder, std::string_view old_name,
                                  const meta::NodeId& new_folder, std::string_view new_name) {
  if (auto ok = ensure_writable_for(WriteKind::Move); !ok) return ok;
  if (old_folder == trashes_id() || new_folder == trashes_id()) {
    return refused<void>(permission("the Trash itself cannot be moved or renamed"));
  }
  const bool from_trash = trash_->is_local_dir(old_folder), to_trash = trash_->is_local_dir(new_folder);
  if (from_trash && to_trash) return trash_->rename_within(old_folder, old_name, new_folder, new_name);
  if (from_trash || to_trash) {
    return refused<void>(permission("a move across the Trash's edge goes through move_to_trash or put_back"));
  }
  if (auto ok = refuse_trash_name(new_folder, new_name); !ok) return ok;
  // With local-only rules, where the source and the target lie decides between a mirror move, a
  // tree move and a refusal across the edge; a synced folder's mirror twin follows it.

  struct Replaced {
    meta::NodeId id;
    std::uint32_t mode = 0;
  };
  std::optional<Replaced> replaced;
  auto moved = with_meta_mut([&](meta::MetaStore& s) -> EngineResult<void> {
    const meta::Tree& tree = s.tree();
    auto source_hit = tree.lookup(old_folder, old_name);
    if (!source_hit) return refused<void>(tree_error(std::move(source_hit.error())));
    if (!*source_hit || hidden(old_folder, old_name)) {
      return refused<void>({EngineError::NoEntry{old_folder, std::string(old_name)}});
    }
    const meta::NodeId source_id = **source_hit;
    auto target_hit = tree.lookup(new_folder, new_name);
    if (!target_hit) return refused<void>(tree_error(std::move(target_hit.error())));
    auto source = tree.get(source_id);
    if (!source) return refused<void>(tree_error(std::move(source.error())));
    if (*target_hit && **target_hit != source_id) {
      const meta::NodeId target_id = **target_hit;
      auto target = tree.get(target_id);
      if (!target) return refused<void>(tree_error(std::move(target.error())));
      const bool source_folder = (*source)->kind.is_folder(), target_folder = (*target)->kind.is_folder();
      if (target_folder && !source_folder) return refused<void>({EngineError::IsADirectory{target_id}});
      if (!target_folder && source_folder) return refused<void>({EngineError::NotADirectory{target_id}});
      if (auto ok = refuse_move(tree, **source, new_folder, new_name); !ok) return ok;
      const std::uint32_t mode = (*target)->effective_mode();
      if (auto u = s.unlink(target_id); !u) return refused<void>(EngineError::from_store(std::move(u.error())));
      replaced = Replaced{target_id, mode};
    }
    // `source` and `target` are not used past the first change: a change may move the tree's nodes.
    if (auto r = s.rename(source_id, new_folder, new_name); !r) {
      return refused<void>(EngineError::from_store(std::move(r.error())));
    }
    return {};
  });
  // A recorded removal stands even when the rename after it failed: the target has left the tree.
  if (replaced) discard_staging(replaced->id, new_name, replaced->mode);
  if (moved || replaced) nudge();
  return moved;
}

bool Engine::may_hold_ignoring_case(const meta::NodeId& folder, std::string_view name) {
  if (folder == trashes_id() || trash_->is_local(folder)) return true;
  // A folder of the local-only mirror, or a mirror twin with such a name, also may once it exists.
  return with_meta([&](const meta::MetaStore& s) { return s.tree().may_hold_ignoring_case(folder, name); });
}

bool Engine::is_local_only(const meta::NodeId&) {
  // Nothing is local-only before local-only rules and their mirror exist.
  return false;
}

std::pair<std::string, std::uint32_t> Engine::name_and_mode(const meta::NodeId& id) {
  return with_meta([&](const meta::MetaStore& s) -> std::pair<std::string, std::uint32_t> {
    if (auto node = s.tree().get(id)) return {(*node)->name, (*node)->effective_mode()};
    return {recovered_name(id), meta::default_file_mode};
  });
}

}  // namespace vorn::engine
