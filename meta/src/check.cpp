// Whether a record may be applied to the tree as it stands. The first rule broken is the answer.
#include <algorithm>

#include "tree_store.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"

namespace vorn::meta {
namespace {

using R = WalRecord;
using tree_detail::no_index;
using tree_detail::slot_mask;

std::unexpected<TreeError> refuse(auto variant) { return std::unexpected(TreeError{std::move(variant)}); }

// Read-only visitor that returns the first broken rule, so the order of the tests decides which
// error a caller sees. Applier leans on what passes here: the named node exists, a new parent is a
// folder, and the root is neither moved nor unlinked. Creates and renames share placement();
// records about a file's content or branches share file().
class Checker {
 public:
  // With `placed`, a create that passes leaves there where its node goes.
  explicit Checker(const Tree::Store& st, tree_detail::Placed* placed = nullptr) : st_(st), placed_(placed) {}

  TreeResult<void> operator()(const R::CreateFolder& r) const { return create(r.id, r.parent, r.name); }
  TreeResult<void> operator()(const R::CreateFile& r) const { return create(r.id, r.parent, r.name); }

  TreeResult<void> operator()(const R::Restore& r) const {
    VORN_TRY(manifest(r.id, r.version));
    for (const auto& [name, value] : r.xattrs)
      VORN_TRY(validate_xattr(name, std::span<const std::uint8_t>(value)));
    return create(r.id, r.parent, r.name);
  }

  TreeResult<void> operator()(const R::CreateSymlink& r) const {
    // create() does not fit here: a bad target is reported after a duplicate id but before a bad
    // parent or name.
    if (st_.find(r.id) != no_index) return refuse(TreeError::DuplicateId{r.id});
    if (!valid_target(r.target)) return refuse(TreeError::InvalidTarget{r.target});
    return placement(r.parent, r.name, nullptr);
  }

  TreeResult<void> operator()(const R::SetContent& r) const {
    VORN_TRY(manifest(r.file, r.version));
    VORN_TRY(auto f, file(r.file));
    const Content* current = f->content();
    const std::optional<VersionId> found = current ? std::optional(current->version.id) : std::nullopt;
    // With version A as content, base unknown or version A passes; empty or version B is refused,
    // with A reported as found. Without content, unknown and empty pass, and a version base is
    // refused with none found.
    if (r.base.is_unknown()) return {};
    if (r.base.is_empty()) {
      if (!found) return {};
      return refuse(TreeError::StaleBase{r.file, r.base, found});
    }
    if (found && *found == *r.base.version_id()) return {};
    return refuse(TreeError::StaleBase{r.file, r.base, found});
  }

  TreeResult<void> operator()(const R::Branch& r) const {
    VORN_TRY(manifest(r.file, r.version));
    if (r.who && !base::utf8::valid(*r.who)) return refuse(TreeError::InvalidLabel{*r.who});
    auto f = file(r.file);
    if (!f) return std::unexpected(std::move(f.error()));
    const Node& node = **f;
    const VersionId& v = r.version.id;
    // An id the file already holds is refused, which keeps version ids unique across content and
    // branches, so a later state change or drop hits one entry.
    if (const Content* c = node.content(); c && c->version.id == v)
      return refuse(TreeError::DuplicateBranch{r.file, v});
    if (std::any_of(node.branches.begin(), node.branches.end(), [&](const Branch& b) { return b.version.id == v; }))
      return refuse(TreeError::DuplicateBranch{r.file, v});
    // A full list can still take this branch: Applier removes the entry with the same device and
    // base before adding the new one, so the list does not grow.
    const bool replaces = std::any_of(node.branches.begin(), node.branches.end(), [&](const Branch& b) {
      return b.device == r.device && b.base == r.base;
    });
    if (replaces || node.branches.size() < max_branches) return {};
    return refuse(TreeError::TooManyBranches{r.file});
  }

  TreeResult<void> operator()(const R::DropBranch& r) const {
    auto f = file(r.file);
    if (!f) return std::unexpected(std::move(f.error()));
    // Only branches count: naming the current content's version gives VersionNotFound.
    if (holds_branch(**f, r.version)) return {};
    return refuse(TreeError::VersionNotFound{r.file, r.version});
  }

  TreeResult<void> operator()(const R::SetContentState& r) const {
    auto f = file(r.file);
    if (!f) return std::unexpected(std::move(f.error()));
    const Content* c = (*f)->content();
    if ((c && c->version.id == r.version) || holds_branch(**f, r.version)) return {};
    return refuse(TreeError::VersionNotFound{r.file, r.version});
  }

  TreeResult<void> operator()(const R::Rename& r) const {
    if (r.id == NodeId::ROOT) return refuse(TreeError::IsRoot{});
    const std::uint32_t moved = st_.find(r.id);
    if (moved == no_index) return refuse(TreeError::NotFound{r.id});
    // Passing the node's own id lets it be found under the new name without a clash, as in a
    // rename to the name it already has.
    VORN_TRY(placement(r.new_parent, r.new_name, &r.id));
    // Only a folder can end up inside itself: the walk below meets nothing but folders, and
    // every chain of parents in a tree reaches the root.
    if (!(moved & tree_detail::folder_bit)) return {};
    // Walk up from the new parent; meeting the node itself means it would hold itself.
    const NodeId* cur = &r.new_parent;
    const std::size_t limit = st_.slab.live_count();
    for (std::size_t steps = 0;; ++steps) {
      // Starting at the new parent itself catches a folder moved into itself at step 0; moving a
      // into a/b meets a at step 1. The step limit ends the walk should the parents ever form a
      // loop.
      if (*cur == r.id || steps > limit) return refuse(TreeError::WouldCreateCycle{r.id, r.new_parent});
      const Node* n = st_.node(*cur);
      if (!n) return refuse(TreeError::NotFound{*cur});
      if (!n->parent) return {};
      cur = &*n->parent;
    }
  }

  TreeResult<void> operator()(const R::Unlink& r) const {
    if (r.id == NodeId::ROOT) return refuse(TreeError::IsRoot{});
    const std::uint32_t s = st_.find(r.id);
    if (s == no_index) return refuse(TreeError::NotFound{r.id});
    // A slot without a Dir counts as having no entries. A folder must be empty because a child
    // left behind would name a parent that is gone.
    const tree_detail::Dir* d = st_.dir_of(s & slot_mask);
    if (d && d->count > 0) return refuse(TreeError::NotEmpty{r.id});
    return {};
  }

  TreeResult<void> operator()(const R::SetXattr& r) const {
    const Node* n = st_.node(r.id);
    if (!n) return refuse(TreeError::NotFound{r.id});
    std::optional<std::span<const std::uint8_t>> value;
    if (r.value) value = std::span<const std::uint8_t>(*r.value);
    // For a removal `value` stays unset, so only the name is there to be judged.
    VORN_TRY(validate_xattr(r.name, value));
    // Removing an absent attribute is refused here, although Applier would simply do nothing.
    if (!r.value && !n->xattrs.contains(r.name)) return refuse(TreeError::NoXattr{r.id, r.name});
    return {};
  }

  // The values are not judged: Applier cuts the mode to its low 12 bits and takes times as they
  // come.
  TreeResult<void> operator()(const R::SetTimes& r) const { return exists(r.id); }
  TreeResult<void> operator()(const R::SetMode& r) const { return exists(r.id); }

 private:
  TreeResult<void> exists(const NodeId& id) const {
    if (st_.find(id) == no_index) return refuse(TreeError::NotFound{id});
    return {};
  }

  TreeResult<void> create(const NodeId& id, const NodeId& parent, const std::string& name) const {
    if (st_.find(id) != no_index) return refuse(TreeError::DuplicateId{id});
    return placement(parent, name, nullptr);
  }

  static TreeResult<void> manifest(const NodeId& file, const FileVersion& version) {
    // Needs no tree, and callers run it first, so a bad manifest is reported even for a file that
    // does not exist.
    auto ok = version.manifest.validate();
    if (!ok) return refuse(TreeError::InvalidManifest{file, ok.error().text()});
    return {};
  }

  // A file (with or without content), or why the record cannot name it.
  TreeResult<const Node*> file(const NodeId& id) const {
    const Node* n = st_.node(id);
    if (!n) return refuse(TreeError::NotFound{id});
    if (!n->kind.is_file()) return refuse(TreeError::NotAFile{id});
    return n;
  }

  static bool holds_branch(const Node& n, const VersionId& v) {
    return std::any_of(n.branches.begin(), n.branches.end(), [&](const Branch& b) { return b.version.id == v; });
  }

  // Whether a node (the one being moved, if any) may stand under `name` in `parent`.
  TreeResult<void> placement(const NodeId& parent, std::string_view name, const NodeId* moved) const {
    const std::uint32_t p = st_.find(parent);
    if (p == no_index) return refuse(TreeError::NotFound{parent});
    if (!(p & tree_detail::folder_bit)) return refuse(TreeError::NotAFolder{parent});
    if (!valid_name(name)) return refuse(TreeError::InvalidName{std::string(name)});
    // Computed once, for the lookup here and for the insert that may follow.
    const std::uint32_t hash = tree_detail::name_hash32(parent, name);
    const std::uint32_t holder = st_.child(parent, name, hash);
    if (holder != no_index && !(moved && st_.slab[holder].id == *moved))
      return refuse(TreeError::NameTaken{parent, std::string(name)});
    // Reached only when the other rules have passed, so a refused create leaves `placed`
    // untouched. Renames do not fill it, since Applier looks their slots up itself.
    if (placed_ && !moved) *placed_ = tree_detail::Placed{p & slot_mask, hash};
    return {};
  }

  const Tree::Store& st_;
  tree_detail::Placed* placed_;
};

}  // namespace

TreeResult<void> Tree::check(const WalRecord& record) const { return std::visit(Checker(*store_), record.v); }

namespace tree_detail {
TreeResult<void> check_placing(const Tree::Store& st, const WalRecord& record, Placed& placed) {
  // The slot and hash left in `placed` describe the tree as it is now; they must be used before it
  // changes.
  return std::visit(Checker(st, &placed), record.v);
}
}  // namespace tree_detail

}  // namespace vorn::meta
