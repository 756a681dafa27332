// Describing an item and changing its modes, times and extended attributes. An item is the
// virtual .Trashes folder, this user's Trash on this Mac, a local-only item, or a node of the tree
// with its staged copy. Only changes to tree nodes become metadata records; the virtual .Trashes
// folder keeps none, and the Trash's items and the local-only items keep theirs on their files here.
//
// For tree nodes a blank resource fork counts as no resource fork: it reads as missing, is not
// listed, and writing one removes whatever fork was stored.
#include <algorithm>
#include <vector>

#include "engine/state.h"
#include "vorn/base/endian.h"
#include "vorn/base/try.h"
#include "vorn/engine/attr.h"
#include "vorn/engine/engine.h"

namespace vorn::engine {

Attr Attr::from_node(const meta::Node& node, const std::optional<StagedView>& staged) {
  Attr a;
  a.id = node.id;
  a.parent = node.parent;
  a.kind = node.kind.is_folder() ? Kind::Directory : node.kind.is_symlink() ? Kind::Symlink : Kind::File;
  a.created_ms = node.created_ms;
  a.xattr_names.reserve(node.xattrs.size());
  for (const auto& [name, value] : node.xattrs) a.xattr_names.push_back(name);
  if (staged) {
    a.size = staged->size;
    a.alloc_size = staged->size;
    a.modified_ms = std::max(node.modified_ms, staged->modified_ms);
    a.readable = true;
    a.staged = true;
  } else {
    a.size = node.len();
    a.modified_ms = node.modified_ms;
    const meta::Content* content = node.content();
    a.readable = content != nullptr && content->state == model::WriteState::ContentDurable;
  }
  a.mode = node.effective_mode();
  return a;
}

namespace attributes {

bool blank_fork(std::string_view name, std::span<const std::uint8_t> value) {
  if (name != resource_fork) return false;
  if (value.empty()) return true;
  if (value.size() < 16) return false;
  const std::uint64_t map_offset = base::load_be<std::uint32_t>(value, 4);
  const std::uint64_t data_len = base::load_be<std::uint32_t>(value, 8);
  const std::uint64_t map_len = base::load_be<std::uint32_t>(value, 12);
  return data_len == 0 && value.size() == map_offset + map_len;
}

}  // namespace attributes

Attr Engine::trashes_attr() const {
  Attr a;
  a.id = trashes_id();
  a.parent = meta::NodeId::ROOT;
  a.kind = Kind::Directory;
  a.mode = 0755;
  a.readable = true;
  s_->with_meta([&](const meta::MetaStore& s) {
    if (auto root = s.tree().get(meta::NodeId::ROOT)) {
      a.created_ms = (*root)->created_ms;
      a.modified_ms = (*root)->modified_ms;
    }
  });
  a.subdirs = s_->trash_ && s_->trash_->exists() ? 1 : 0;
  return a;
}

std::optional<StagedView> Engine::State::staged_view(const meta::NodeId& id) const {
  SharedStaged cell = staging_->get(id);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->mutex);
  return StagedView{cell->staged.size, cell->staged.modified_ms};
}

Attr Engine::State::node_attr(const meta::Tree& tree, const meta::Node& node) const {
  Attr a = Attr::from_node(node, node.kind.is_file() ? staged_view(node.id) : std::nullopt);
  a.pinned = pins_->is_covered(node.id);
  a.subdirs = node.kind.is_folder() ? tree.subdir_count(node.id) : 0;
  return a;
}

EngineResult<Attr> Engine::getattr(const meta::NodeId& id) {
  if (id == trashes_id()) return trashes_attr();
  if (s_->trash_->is_local(id) || s_->trash_->is_local_dir(id)) return s_->trash_->attr(id);
  if (is_local_only(id)) return s_->local_only_->attr(id, s_->local_item_parent(id));
  return s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<Attr> {
    auto node = s.tree().get(id);
    if (!node) return std::unexpected(EngineError::from(node.error()));
    return s_->node_attr(s.tree(), **node);
  });
}

namespace {

template <class T>
EngineResult<T> refused(EngineError e) {
  return std::unexpected(std::move(e));
}

// The stored value under `name`, a blank resource fork counting as none.
std::optional<std::span<const std::uint8_t>> current_value(const meta::Node& node, std::string_view name) {
  auto v = node.xattr(name);
  if (v && attributes::blank_fork(name, *v)) return std::nullopt;
  return v;
}

}  // namespace

EngineResult<Attr> Engine::set_mode(const meta::NodeId& id, std::uint32_t mode) {
  if (id == trashes_id()) return trashes_attr();
  if (s_->trash_->is_local(id)) {
    if (auto ok = s_->trash_->set_mode(id, mode); !ok) return refused<Attr>(std::move(ok.error()));
    return s_->trash_->attr(id);
  }
  if (auto ok = ensure_writable_for(WriteKind::Metadata); !ok) return refused<Attr>(std::move(ok.error()));
  return apply_mode(id, mode);
}

EngineResult<Attr> Engine::apply_mode(const meta::NodeId& id, std::uint32_t mode) {
  if (is_local_only(id)) {
    if (auto ok = s_->local_only_->mirror().set_mode(id, mode); !ok) return refused<Attr>(std::move(ok.error()));
    return getattr(id);
  }
  auto done = s_->with_meta_mut([&](meta::MetaStore& s) { return s.set_mode(id, mode); });
  if (!done) return refused<Attr>(EngineError::from_store(std::move(done.error())));
  nudge();
  return getattr(id);
}

EngineResult<Attr> Engine::set_times(const meta::NodeId& id, std::optional<std::uint64_t> modified_ms,
                                     std::optional<std::uint64_t> created_ms) {
  if (id == trashes_id()) return trashes_attr();
  if (s_->trash_->is_local(id)) {
    // Files here keep no creation time of their own to set.
    if (auto ok = s_->trash_->set_times(id, modified_ms); !ok) return refused<Attr>(std::move(ok.error()));
    return s_->trash_->attr(id);
  }
  if (auto ok = ensure_writable_for(WriteKind::Metadata); !ok) return refused<Attr>(std::move(ok.error()));
  return apply_times(id, modified_ms, created_ms);
}

EngineResult<Attr> Engine::apply_times(const meta::NodeId& id, std::optional<std::uint64_t> modified_ms,
                                       std::optional<std::uint64_t> created_ms) {
  // A file here keeps no creation time of its own to set.
  if (is_local_only(id)) {
    if (auto ok = s_->local_only_->mirror().set_times(id, modified_ms); !ok)
      return refused<Attr>(std::move(ok.error()));
    return getattr(id);
  }
  // A file being written reports its staged copy's time, so that time moves too (under the staged
  // file's own lock, before the store's).
  if (modified_ms) {
    if (SharedStaged cell = s_->staging_->get(id)) {
      std::lock_guard lock(cell->mutex);
      cell->staged.modified_ms = *modified_ms;
    }
  }
  auto done = s_->with_meta_mut([&](meta::MetaStore& s) { return s.set_times(id, modified_ms, created_ms); });
  if (!done) return refused<Attr>(EngineError::from_store(std::move(done.error())));
  nudge();
  return getattr(id);
}

EngineResult<base::Bytes> Engine::xattr(const meta::NodeId& id, std::string_view name) {
  if (s_->trash_->is_local(id)) return s_->trash_->xattr(id, name);
  if (is_local_only(id)) return s_->local_only_->mirror().xattr(id, name);
  return s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<base::Bytes> {
    auto node = s.tree().get(id);
    if (!node) return refused<base::Bytes>(EngineError::from(node.error()));
    auto v = current_value(**node, name);
    if (!v) return refused<base::Bytes>({EngineError::NoAttr{id, std::string(name)}});
    return base::to_bytes(*v);
  });
}

EngineResult<std::vector<std::string>> Engine::xattr_names(const meta::NodeId& id) {
  if (s_->trash_->is_local(id)) return s_->trash_->xattr_names(id);
  if (is_local_only(id)) return s_->local_only_->mirror().xattr_names(id);
  return s_->with_meta([&](const meta::MetaStore& s) -> EngineResult<std::vector<std::string>> {
    auto node = s.tree().get(id);
    if (!node) return refused<std::vector<std::string>>(EngineError::from(node.error()));
    std::vector<std::string> names;
    names.reserve((*node)->xattrs.size());
    for (const auto& [name, value] : (*node)->xattrs)
      if (!attributes::blank_fork(name, value)) names.push_back(name);
    return names;
  });
}

EngineResult<void> Engine::set_xattr(const meta::NodeId& id, std::string_view name,
                                     std::span<const std::uint8_t> value, XattrPolicy policy) {
  if (id == trashes_id()) return {};
  if (s_->trash_->is_local(id)) return s_->trash_->set_xattr(id, name, value);
  VORN_TRY(ensure_writable_for(WriteKind::Data));
  // A local-only item's file takes the value as it is: no policy check, no fork rule.
  if (is_local_only(id)) return s_->local_only_->mirror().set_xattr(id, name, value);
  // A blank fork is written as a removal; the value is copied before the lock is taken.
  const bool blank = attributes::blank_fork(name, value);
  std::optional<std::vector<std::uint8_t>> stored;
  if (!blank) stored.emplace(value.begin(), value.end());
  // The policy check and the record happen under one hold of the lock, so two must-create calls
  // on one name cannot both pass.
  auto done = s_->with_meta_mut([&](meta::MetaStore& s) -> EngineResult<bool> {
    auto node = s.tree().get(id);
    if (!node) return refused<bool>(EngineError::from(node.error()));
    const bool present = current_value(**node, name).has_value();
    if (policy == XattrPolicy::MustCreate && present)
      return refused<bool>({EngineError::AttrExists{id, std::string(name)}});
    if (policy == XattrPolicy::MustReplace && !present)
      return refused<bool>({EngineError::NoAttr{id, std::string(name)}});
    if (blank && !(*node)->xattr(name)) return false;  // nothing stored to remove: no record
    if (auto r = s.set_xattr(id, name, std::move(stored)); !r)
      return refused<bool>(EngineError::from_store(std::move(r.error())));
    return true;
  });
  if (!done) return refused<void>(std::move(done.error()));
  if (*done) nudge();
  return {};
}

EngineResult<void> Engine::remove_xattr(const meta::NodeId& id, std::string_view name) {
  if (id == trashes_id()) return {};
  if (s_->trash_->is_local(id)) return s_->trash_->remove_xattr(id, name);
  VORN_TRY(ensure_writable_for(WriteKind::Metadata));
  if (is_local_only(id)) return s_->local_only_->mirror().remove_xattr(id, name);
  auto done = s_->with_meta_mut([&](meta::MetaStore& s) { return s.set_xattr(id, name, std::nullopt); });
  if (!done) return refused<void>(EngineError::from_store(std::move(done.error())));
  nudge();
  return {};
}

}  // namespace vorn::engine
