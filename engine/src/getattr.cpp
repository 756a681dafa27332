// Describing one item: the virtual .Trashes folder, the local Trash, or a node of the tree with
// its staged copy.
#include "vorn/engine/engine.h"

namespace vorn::engine {

// Built by hand because this folder is not looked up in the tree. Its times are borrowed from the
// root and keep their defaults if the root cannot be read.
Attr Engine::trashes_attr() const {
  Attr a;
  a.id = trashes_id();
  a.parent = meta::NodeId::ROOT;
  a.kind = Kind::Directory;
  a.mode = 0755;
  a.readable = true;
  with_meta([&](const meta::MetaStore& s) {
    if (auto root = s.tree().get(meta::NodeId::ROOT)) {
      a.created_ms = (*root)->created_ms;
      a.modified_ms = (*root)->modified_ms;
    }
  });
  a.subdirs = trash_ && trash_->exists() ? 1 : 0;
  return a;
}

// Size and time are copied under the cell's own lock, so the pair belongs to the same moment.
std::optional<StagedView> Engine::staged_view(const meta::NodeId& id) const {
  SharedStaged cell = staging_->get(id);
  if (!cell) return std::nullopt;
  std::lock_guard lock(cell->mutex);
  return StagedView{cell->staged.size, cell->staged.modified_ms};
}

// Only files look for a staged copy, and only folders have their subfolders counted.
Attr Engine::node_attr(const meta::Tree& tree, const meta::Node& node) const {
  Attr a = Attr::from_node(node, node.kind.is_file() ? staged_view(node.id) : std::nullopt);
  a.pinned = pins_->is_covered(node.id);
  a.subdirs = node.kind.is_folder() ? tree.subdir_count(node.id) : 0;
  return a;
}

// The order routes the id: the virtual folder, the Trash and local-only items are answered before
// the tree is asked, and a failed tree lookup comes back as an engine error.
EngineResult<Attr> Engine::getattr(const meta::NodeId& id) {
  if (id == trashes_id()) return trashes_attr();
  if (trash_->is_local(id) || trash_->is_local_dir(id)) return trash_->attr(id);
  if (is_local_only(id)) return local_only_->attr(id, local_item_parent(id));
  return with_meta([&](const meta::MetaStore& s) -> EngineResult<Attr> {
    auto node = s.tree().get(id);
    if (!node) return std::unexpected(EngineError::from(node.error()));
    return node_attr(s.tree(), **node);
  });
}

}  // namespace vorn::engine
