// The engine's operations on names. Each first decides where its item lies: the virtual .Trashes
// folder, this user's Trash on this Mac, the local-only mirror (items the local-only rules keep on
// this Mac, never recorded), or the drive's tree, whose changes become metadata records. Names at
// the root that begin with ".vorn-trash" belong to the Trash's own moves and are absent to
// everything here.
//
// A local-only item shows under the drive folder whose path it shares: its folder on the drive
// may be a tree folder with a twin folder in the mirror holding it. Mirror work runs outside the
// store's lock; no step under the lock takes it again.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "engine/state.h"
#include "vorn/base/quote.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"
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

EngineError tree_error(meta::TreeError e) { return EngineError::from(e); }

constexpr std::string_view cross_edge_text = "a move across the local-only edge is a copy and a delete";

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::string_view parent_path(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

// The tree writes paths as "/a/b" and the root as "/"; the mirror's paths have no leading slash.
std::string drive_form(const std::string& tree_path) { return tree_path.substr(1); }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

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

EngineResult<void> Engine::State::refuse_trash_name(const meta::NodeId& folder, std::string_view name) const {
  if (folder == trashes_id())
    return refused<void>(EngineError::permission("nothing but the Trash lives under .Trashes"));
  if (folder == meta::NodeId::ROOT && (name == trashes_name || name.starts_with(hidden_prefix))) {
    return refused<void>(EngineError::permission(base::debug_quoted(name) + " is reserved for the Trash"));
  }
  return {};
}

EngineResult<void> Engine::State::refuse_if_synced(const meta::NodeId& folder, std::string_view name) const {
  return with_meta([&](const meta::MetaStore& s) -> EngineResult<void> {
    auto hit = s.tree().lookup(folder, name);
    if (!hit) return refused<void>(tree_error(std::move(hit.error())));
    if (*hit) return refused<void>({EngineError::Exists{folder, std::string(name)}});
    return {};
  });
}

std::optional<std::string> Engine::State::mirror_path(const meta::NodeId& folder) const {
  if (!local_only_) return std::nullopt;
  return local_only_->mirror().rel_of(folder);
}

EngineResult<std::string> Engine::State::drive_path(const meta::NodeId& folder) {
  if (folder == meta::NodeId::ROOT) return std::string();
  return self_.path_of(folder);
}

std::optional<std::string> Engine::State::would_be_local(const meta::NodeId& folder, std::string_view name,
                                                         bool is_folder) {
  if (!local_only_) return std::nullopt;
  if (folder == trashes_id() || folder == trash::uid_dir_id() || trash_->is_local(folder)) return std::nullopt;
  auto dir = drive_path(folder);
  if (!dir) return std::nullopt;
  if (!local_only_->matches(join(*dir, name), is_folder)) return std::nullopt;
  return std::move(*dir);
}

bool Engine::State::is_dir_name(const meta::NodeId& folder, std::string_view name) {
  auto id = self_.lookup(folder, name);
  if (!id || !*id) return false;
  auto a = self_.getattr(**id);
  return a && a->kind == Kind::Directory;
}

std::optional<meta::NodeId> Engine::State::local_item_parent(const meta::NodeId& id) const {
  auto rel = local_only_->mirror().rel_of(id);
  if (!rel) return std::nullopt;
  const std::string_view dir = parent_path(*rel);
  if (dir.empty()) return meta::NodeId::ROOT;
  // The tree folder at that path is the one the item shows under (a lookup finds the tree's
  // entry first), even when the mirror's twin of that folder carries an id of its own.
  auto in_tree = with_meta([&](const meta::MetaStore& s) -> std::optional<meta::NodeId> {
    meta::NodeId at = meta::NodeId::ROOT;
    std::size_t start = 0;
    while (start <= dir.size()) {
      auto end = dir.find('/', start);
      if (end == std::string_view::npos) end = dir.size();
      auto hit = s.tree().lookup(at, base::utf8::lossy(dir.substr(start, end - start)));
      if (!hit || !*hit) return std::nullopt;
      at = **hit;
      start = end + 1;
    }
    return at;
  });
  if (in_tree) return in_tree;
  return local_only_->local_parent(id);
}

EngineResult<std::optional<meta::NodeId>> Engine::lookup(const meta::NodeId& folder, std::string_view name) {
  if (folder == trashes_id()) {
    if (name == trash::uid_name() && s_->trash_->exists()) return trash::uid_dir_id();
    return std::nullopt;
  }
  if (s_->trash_->is_local_dir(folder)) return s_->trash_->lookup(folder, name);
  if (auto rel = s_->mirror_path(folder)) return s_->local_only_->mirror().lookup(*rel, name);
  if (folder == meta::NodeId::ROOT) {
    if (name == trashes_name) return trashes_id();
    if (hidden(folder, name)) return std::nullopt;
  }
  auto hit = s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<std::optional<meta::NodeId>> {
    auto found = s.tree().lookup(folder, name);
    if (!found) return refused<std::optional<meta::NodeId>>(tree_error(std::move(found.error())));
    return *found;
  });
  if (!hit || *hit || !s_->local_only_) return hit;
  auto dir = s_->drive_path(folder);
  if (!dir) return std::nullopt;
  return s_->local_only_->mirror().lookup(*dir, name);
}

EngineResult<std::vector<std::pair<std::string, Attr>>> Engine::readdir(const meta::NodeId& folder) {
  using Listing = std::vector<std::pair<std::string, Attr>>;
  if (folder == trashes_id()) {
    Listing out;
    if (s_->trash_->exists()) {
      auto a = s_->trash_->attr(trash::uid_dir_id());
      if (!a) return refused<Listing>(std::move(a.error()));
      out.emplace_back(trash::uid_name(), std::move(*a));
    }
    return out;
  }
  if (s_->trash_->is_local_dir(folder)) return s_->trash_->readdir(folder);
  if (auto rel = s_->mirror_path(folder)) return s_->local_only_->readdir_in(*rel, folder);
  auto listed = s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<Listing> {
    const meta::Tree& tree = s.tree();
    auto entries = tree.readdir(folder);
    if (!entries) return refused<Listing>(tree_error(std::move(entries.error())));
    Listing out;
    out.reserve(entries->size() + 1);
    for (const auto& e : *entries) {
      if (hidden(folder, e.name)) continue;
      out.emplace_back(std::string(e.name), s_->node_attr(tree, *e.node));
    }
    return out;
  });
  if (!listed) return listed;
  // Without local-only rules nothing is merged or sorted, so .Trashes stays last at the root.
  if (folder == meta::NodeId::ROOT) listed->emplace_back(std::string(trashes_name), trashes_attr());
  if (!s_->local_only_) return listed;
  auto dir = s_->drive_path(folder);
  if (!dir) return listed;
  auto local = s_->local_only_->readdir_in(*dir, folder);
  // The tree's entry wins a name both hold; a hidden name stays hidden wherever it lies.
  std::unordered_set<std::string> held;
  held.reserve(listed->size());
  for (const auto& entry : *listed) held.insert(entry.first);
  for (auto& entry : local) {
    if (!held.contains(entry.first) && !hidden(folder, entry.first)) listed->push_back(std::move(entry));
  }
  std::stable_sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return listed;
}

EngineResult<std::string> Engine::path_of(const meta::NodeId& id) {
  const std::string trash_path = std::string(trashes_name) + "/" + trash::uid_name();
  if (id == trashes_id()) return std::string(trashes_name);
  if (id == trash::uid_dir_id()) return trash_path;
  if (auto rel = s_->trash_->rel_of(id)) return trash_path + "/" + *rel;
  if (auto rel = s_->mirror_path(id)) return std::move(*rel);
  return s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<std::string> {
    auto path = s.tree().path_of(id);
    if (!path) return refused<std::string>(tree_error(std::move(path.error())));
    std::string p = drive_form(*path);
    if (p.starts_with(hidden_prefix)) return refused<std::string>({EngineError::NotFound{id}});
    return p;
  });
}

EngineResult<meta::NodeId> Engine::mkdir(const meta::NodeId& folder, std::string_view name) {
  if (folder == trashes_id()) {
    if (name != trash::uid_name()) {
      return refused<meta::NodeId>(EngineError::permission("only this user's Trash lives under .Trashes"));
    }
    return s_->trash_->make_uid_dir();
  }
  if (s_->trash_->is_local_dir(folder)) return s_->trash_->mkdir(folder, name, 0755);
  if (folder == meta::NodeId::ROOT && name == trashes_name) {
    return refused<meta::NodeId>({EngineError::Exists{meta::NodeId::ROOT, std::string(trashes_name)}});
  }
  if (auto ok = ensure_writable_for(WriteKind::Data); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  if (auto ok = s_->refuse_trash_name(folder, name); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  if (auto rel = s_->mirror_path(folder)) return s_->local_only_->mkdir_in(*rel, name);
  if (auto dir = s_->would_be_local(folder, name, true)) {
    if (auto ok = s_->refuse_if_synced(folder, name); !ok) return refused<meta::NodeId>(std::move(ok.error()));
    return s_->local_only_->mkdir_in(*dir, name);
  }
  auto made = s_->with_meta_mut([&](meta::MetaStore& s) { return s.mkdir(folder, name); });
  if (!made) return refused<meta::NodeId>(EngineError::from_store(std::move(made.error())));
  nudge();
  return *made;
}

EngineResult<meta::NodeId> Engine::create(const meta::NodeId& folder, std::string_view name) {
  if (s_->trash_->is_local_dir(folder)) return s_->trash_->create(folder, name);
  if (auto ok = ensure_writable_for(WriteKind::Data); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  if (auto ok = s_->refuse_trash_name(folder, name); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  if (auto rel = s_->mirror_path(folder)) return s_->local_only_->create_in(*rel, name);
  if (auto dir = s_->would_be_local(folder, name, false)) {
    if (auto ok = s_->refuse_if_synced(folder, name); !ok) return refused<meta::NodeId>(std::move(ok.error()));
    return s_->local_only_->create_in(*dir, name);
  }
  auto made = s_->with_meta_mut([&](meta::MetaStore& s) { return s.create_file(folder, name); });
  if (!made) return refused<meta::NodeId>(EngineError::from_store(std::move(made.error())));
  nudge();
  return *made;
}

EngineResult<meta::NodeId> Engine::symlink(const meta::NodeId& folder, std::string_view name,
                                           std::string_view target) {
  if (auto ok = ensure_writable_for(WriteKind::Data); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  if (s_->trash_->is_local_dir(folder))
    return refused<meta::NodeId>(EngineError::permission("a symlink cannot be made in the Trash"));
  if (auto ok = s_->refuse_trash_name(folder, name); !ok) return refused<meta::NodeId>(std::move(ok.error()));
  if (auto rel = s_->mirror_path(folder)) return s_->local_only_->symlink_in(*rel, name, target);
  if (auto dir = s_->would_be_local(folder, name, false)) {
    if (auto ok = s_->refuse_if_synced(folder, name); !ok) return refused<meta::NodeId>(std::move(ok.error()));
    return s_->local_only_->symlink_in(*dir, name, target);
  }
  // Without a sync client links are recorded; with one, only once the server said it takes them
  // (before its first answer nobody knows, and a link it refuses would be stuck in the outbox).
  if (s_->sync_ && s_->sync_->server_supports("symlink") != true) {
    return refused<meta::NodeId>({EngineError::Unsupported{"the sync server does not take symlinks yet"}});
  }
  auto made = s_->with_meta_mut([&](meta::MetaStore& s) { return s.create_symlink(folder, name, target); });
  if (!made) return refused<meta::NodeId>(EngineError::from_store(std::move(made.error())));
  nudge();
  return *made;
}

EngineResult<std::string> Engine::readlink(const meta::NodeId& id) {
  if (s_->trash_->is_local(id)) {
    if (auto ref = s_->trash_->reference(id); ref && ref->link_target) return *ref->link_target;
  }
  if (is_local_only(id)) return s_->local_only_->mirror().readlink(id);
  return s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<std::string> {
    auto node = s.tree().get(id);
    if (!node) return refused<std::string>(tree_error(std::move(node.error())));
    if (const auto* link = (*node)->kind.as_symlink()) return link->target;
    return refused<std::string>({EngineError::Invalid{id.text() + " is not a symlink"}});
  });
}

EngineResult<void> Engine::unlink(const meta::NodeId& folder, std::string_view name) {
  // Only a view-only drive refuses a removal: it frees room on a full drive or a full disk.
  VORN_TRY(ensure_writable_for(WriteKind::Move));
  if (folder == trashes_id() || (folder == meta::NodeId::ROOT && name == trashes_name)) {
    return refused<void>(EngineError::permission("the Trash itself cannot be removed"));
  }
  if (s_->trash_->is_local_dir(folder)) return s_->trash_->unlink(folder, name);
  if (s_->local_only_ && !hidden(folder, name)) {
    if (auto rel = s_->mirror_path(folder)) return s_->local_only_->unlink_in(*rel, name);
    // A synced folder goes only when its twin in the mirror holds nothing local; a name the tree
    // does not hold may be a local-only item shown under this folder.
    auto child =
        s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<std::optional<std::pair<meta::NodeId, bool>>> {
          auto hit = s.tree().lookup(folder, name);
          if (!hit) return refused<std::optional<std::pair<meta::NodeId, bool>>>(tree_error(std::move(hit.error())));
          if (!*hit) return std::nullopt;
          auto node = s.tree().get(**hit);
          if (!node) return refused<std::optional<std::pair<meta::NodeId, bool>>>(tree_error(std::move(node.error())));
          return std::pair{**hit, (*node)->kind.is_folder()};
        });
    if (!child) return refused<void>(std::move(child.error()));
    auto dir = s_->drive_path(folder);
    if (!dir) return refused<void>(std::move(dir.error()));
    const std::string at = join(*dir, name);
    if (*child) {
      if ((*child)->second) {
        if (s_->local_only_->mirror_has_entries(at)) return refused<void>({EngineError::NotEmpty{(*child)->first}});
        s_->local_only_->drop_empty_mirror(at);
      }
    } else if (s_->local_only_->mirror().exists(at)) {
      return s_->local_only_->unlink_in(*dir, name);
    }
  }
  struct Removed {
    meta::NodeId id;
    std::uint32_t mode = 0;
  };
  auto removed = s_->with_meta_mut([&](meta::MetaStore& s) -> EngineResult<Removed> {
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
  s_->after_unlink(removed->id, name, removed->mode);
  return {};
}

void Engine::State::after_unlink(const meta::NodeId& id, std::string_view name, std::uint32_t mode) {
  self_.discard_staging(id, name, mode);
  if (pins_->is_root(id)) {
    // The downloads stay until the cache needs the room; a clean-up failure is not the caller's.
    (void)self_.unpin(id, false);
  } else if (pins_->is_covered(id)) {
    pins_changed_->notify_one();
  }
  self_.nudge();
}

EngineResult<void> Engine::rename(const meta::NodeId& old_folder, std::string_view old_name,
                                  const meta::NodeId& new_folder, std::string_view new_name) {
  VORN_TRY(ensure_writable_for(WriteKind::Move));
  if (old_folder == trashes_id() || new_folder == trashes_id()) {
    return refused<void>(EngineError::permission("the Trash itself cannot be moved or renamed"));
  }
  const bool from_trash = s_->trash_->is_local_dir(old_folder), to_trash = s_->trash_->is_local_dir(new_folder);
  if (from_trash && to_trash) return s_->trash_->rename_within(old_folder, old_name, new_folder, new_name);
  if (from_trash || to_trash) {
    return refused<void>(
        EngineError::permission("a move across the Trash's edge goes through move_to_trash or put_back"));
  }
  VORN_TRY(s_->refuse_trash_name(new_folder, new_name));
  // With local-only rules, where the source and the target lie decides between a mirror move, a
  // tree move and a refusal across the edge.
  if (s_->local_only_) {
    enum class Source : std::uint8_t { Absent, Local, Synced };
    Source source = Source::Absent;
    std::string from;  // a local source's path in the mirror
    if (auto rel = s_->mirror_path(old_folder)) {
      from = join(*rel, old_name);
      if (s_->local_only_->mirror().exists(from)) source = Source::Local;
    } else if (!hidden(old_folder, old_name)) {
      auto held = s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<bool> {
        auto hit = s.tree().lookup(old_folder, old_name);
        if (!hit) return refused<bool>(tree_error(std::move(hit.error())));
        return hit->has_value();
      });
      if (!held) return refused<void>(std::move(held.error()));
      if (*held) {
        source = Source::Synced;
      } else if (auto dir = s_->drive_path(old_folder)) {
        from = join(*dir, old_name);
        if (s_->local_only_->mirror().exists(from)) source = Source::Local;
      }
    }
    // A synced folder is tested as if it were not a folder: a folder pattern alone never pulls a
    // synced folder out of the drive.
    std::optional<std::string> to_dir = s_->mirror_path(new_folder);
    if (!to_dir) {
      to_dir =
          s_->would_be_local(new_folder, new_name, source == Source::Local && s_->is_dir_name(old_folder, old_name));
    }
    if (source == Source::Local && to_dir) return s_->move_local(from, new_folder, *to_dir, new_name);
    if (source == Source::Local || to_dir) return refused<void>({EngineError::CrossDevice{std::string(cross_edge_text)}});
    // A mirror folder not holding the name has nothing the tree could move.
    if (s_->mirror_path(old_folder)) return refused<void>({EngineError::NoEntry{old_folder, std::string(old_name)}});
  }

  struct Replaced {
    meta::NodeId id;
    std::uint32_t mode = 0;
  };
  std::optional<Replaced> replaced;
  // A moved folder's twin in the mirror follows it, so the local-only items inside stay with it:
  // both paths are read from the tree under the lock the move holds.
  struct Twin {
    std::string from, to;
  };
  std::optional<Twin> twin;
  auto moved = s_->with_meta_mut([&](meta::MetaStore& s) -> EngineResult<void> {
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
      VORN_TRY(refuse_move(tree, **source, new_folder, new_name));
      const std::uint32_t mode = (*target)->effective_mode();
      if (auto u = s.unlink(target_id); !u) return refused<void>(EngineError::from_store(std::move(u.error())));
      replaced = Replaced{target_id, mode};
    }
    std::optional<std::string> old_path;
    if (s_->local_only_ && (*source)->kind.is_folder()) {
      auto folder_path = tree.path_of(old_folder);
      if (!folder_path) return refused<void>(tree_error(std::move(folder_path.error())));
      old_path = join(drive_form(*folder_path), old_name);
    }
    // `source` and `target` are not used past the first change: a change may move the tree's nodes.
    if (auto r = s.rename(source_id, new_folder, new_name); !r) {
      return refused<void>(EngineError::from_store(std::move(r.error())));
    }
    if (old_path) {
      // Read after the record, so it cannot fail for a move the tree has taken.
      if (auto now = s.tree().path_of(source_id)) {
        twin = Twin{std::move(*old_path), drive_form(*now)};
      } else {
        spdlog::warn("local-only mirror did not follow the rename error={}", tree_error(std::move(now.error())).text());
      }
    }
    return {};
  });
  // A recorded removal stands even when the rename after it failed: the target has left the tree.
  if (replaced) discard_staging(replaced->id, new_name, replaced->mode);
  if (moved && twin && twin->from != twin->to) {
    if (auto r = s_->local_only_->mirror().rename(twin->from, twin->to); !r) {
      spdlog::warn("local-only mirror did not follow the rename error={}", r.error().text());
    }
  }
  if (moved || replaced) nudge();
  return moved;
}

EngineResult<void> Engine::State::move_local(const std::string& from, const meta::NodeId& new_folder,
                                             const std::string& to_dir, std::string_view new_name) {
  const std::string to = join(to_dir, new_name);
  if (to == from) return {};  // onto itself: nothing moves
  // A local move never replaces: not a mirror item, nor a synced one the item would hide behind.
  if (local_only_->mirror().exists(to)) return refused<void>({EngineError::Exists{new_folder, std::string(new_name)}});
  if (!mirror_path(new_folder)) {
    VORN_TRY(refuse_if_synced(new_folder, new_name));
  }
  return local_only_->mirror().rename(from, to);
}

bool Engine::may_hold_ignoring_case(const meta::NodeId& folder, std::string_view name) {
  if (folder == trashes_id() || s_->trash_->is_local(folder) || s_->mirror_path(folder)) return true;
  if (s_->local_only_) {
    if (auto dir = s_->drive_path(folder)) {
      if (auto names = s_->local_only_->mirror().names_in(*dir)) {
        for (const auto& n : *names)
          if (same_ignoring_ascii_case(n, name)) return true;
      }
    }
  }
  return s_->with_meta([&](const meta::MetaStore& s) { return s.tree().may_hold_ignoring_case(folder, name); });
}

bool Engine::is_local_only(const meta::NodeId& id) { return s_->local_only_ && s_->local_only_->is_local(id); }

std::pair<std::string, std::uint32_t> Engine::name_and_mode(const meta::NodeId& id) {
  return s_->with_meta([&](const meta::MetaStore& s) -> std::pair<std::string, std::uint32_t> {
    if (auto node = s.tree().get(id)) return {(*node)->name, (*node)->effective_mode()};
    return {recovered_name(id), meta::default_file_mode};
  });
}

}  // namespace vorn::engine
