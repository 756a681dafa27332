// Carrying a checked record out on the tree, and whether it would change anything.
#include <algorithm>

#include "tree_store.h"

#include "vorn/base/try.h"

namespace vorn::meta {
namespace {

using R = WalRecord;
using tree_detail::no_index;
using tree_detail::slot_mask;

// Visitor that carries out each record kind on the store. It tests no rule itself: it relies on
// Checker having passed the record against this same tree, and a missing node ends in VORN_FATAL,
// not in an error. Creates and restore meet in create(); the other kinds find their node through
// must() or must_slot() and change it in place.
class Applier {
 public:
  // `placed`: where a create's node goes, as its check found it; null to look it up again.
  explicit Applier(Tree::Store& st, const tree_detail::Placed* placed = nullptr) : st_(st), placed_(placed) {}

  void operator()(const R::CreateFolder& r) const { create(r.id, r.parent, r.name, NodeKind::folder(), r.at_ms); }
  void operator()(const R::CreateFile& r) const { create(r.id, r.parent, r.name, NodeKind::file(), r.at_ms); }
  void operator()(const R::CreateSymlink& r) const {
    create(r.id, r.parent, r.name, NodeKind::symlink(r.target), r.at_ms);
  }
  void operator()(const R::Restore& r) const {
    create(r.id, r.parent, r.name, NodeKind::file(Content{r.version, r.state}), r.at_ms, &r.xattrs);
  }

  void operator()(const R::SetContent& r) const {
    Node& n = must(r.file);
    const std::uint64_t old_len = n.len();
    n.kind = NodeKind::file(Content{r.version, r.state});
    n.modified_ms = r.at_ms;
    // A branch may be what becomes the content. Its entry leaves the list then, so one version id
    // is not held both as content and as branch.
    std::erase_if(n.branches, [&](const Branch& b) { return b.version.id == r.version.id; });
    // Unsigned arithmetic makes shrinking work: going from 10 bytes to 4 adds 2^64 - 6, which
    // wraps round and takes 6 off a 64-bit total. `old_len` has to be read before `kind` is
    // replaced.
    st_.total_len += n.len() - old_len;
  }

  void operator()(const R::Branch& r) const {
    Node& n = must(r.file);
    // Device and base together identify a branch's place: a second write by the same device from
    // the same base replaces the first, while another base gets an entry of its own.
    std::erase_if(n.branches, [&](const Branch& b) { return b.device == r.device && b.base == r.base; });
    n.branches.push_back(Branch{r.version, r.state, r.base, r.device, r.who, r.at_ms});
  }

  void operator()(const R::DropBranch& r) const {
    Node& n = must(r.file);
    std::erase_if(n.branches, [&](const Branch& b) { return b.version.id == r.version; });
  }

  void operator()(const R::SetContentState& r) const {
    Node& n = must(r.file);
    if (auto* f = std::get_if<NodeKind::File>(&n.kind.v); f && f->content && f->content->version.id == r.version) {
      f->content->state = r.state;
      return;
    }
    auto it = std::find_if(n.branches.begin(), n.branches.end(), [&](const Branch& b) { return b.version.id == r.version; });
    if (it != n.branches.end()) it->state = r.state;
  }

  void operator()(const R::Rename& r) const {
    const std::uint32_t slot = must_slot(r.id);
    Node& n = st_.slab[slot];
    if (!n.parent) VORN_FATAL("not root, checked");
    const bool is_folder = n.kind.is_folder();
    const NodeId old_parent = *n.parent;
    // The name indexes find the entry by the node's current name, so it leaves before it changes.
    st_.remove_dentry(slot);
    n.name = r.new_name;
    n.parent = r.new_parent;
    n.modified_ms = r.at_ms;
    st_.add_dentry(slot);
    if (is_folder) {
      st_.count_subdir_down(old_parent);
      st_.count_subdir_up(r.new_parent);
    }
    bump(old_parent, r.at_ms);
    bump(r.new_parent, r.at_ms);
  }

  void operator()(const R::Unlink& r) const {
    const std::uint32_t slot = must_slot(r.id);
    const Node& n = st_.slab[slot];
    if (!n.parent) VORN_FATAL("not root, checked");
    // Parent and kind are taken out first: `n` refers to the slot that erase_node gives up, so it
    // must not be read after that.
    const NodeId parent = *n.parent;
    const bool is_folder = n.kind.is_folder();
    st_.remove_dentry(slot);
    if (is_folder) st_.count_subdir_down(parent);
    st_.erase_node(slot);
    bump(parent, r.at_ms);
  }

  void operator()(const R::SetXattr& r) const {
    Node& n = must(r.id);
    if (!r.value) {
      if (auto it = n.xattrs.find(r.name); it != n.xattrs.end()) n.xattrs.erase(it);
      return;
    }
    n.xattrs.insert_or_assign(r.name, *r.value);
  }

  void operator()(const R::SetTimes& r) const {
    Node& n = must(r.id);
    // Times are set exactly as given and may go backwards, unlike in bump(); an absent one keeps
    // its old value.
    if (r.modified_ms) n.modified_ms = *r.modified_ms;
    if (r.created_ms) n.created_ms = *r.created_ms;
  }

  // Keeps the low 12 bits only: 0100644 is stored as 0644.
  void operator()(const R::SetMode& r) const { must(r.id).mode = r.mode & 07777u; }

 private:
  std::uint32_t must_slot(const NodeId& id) const {
    const std::uint32_t s = st_.find(id);
    if (s == no_index) VORN_FATAL("checked");
    return s & slot_mask;
  }
  Node& must(const NodeId& id) const { return st_.slab[must_slot(id)]; }

  // A parent's modification time never moves backwards.
  void bump(const NodeId& folder, std::uint64_t at_ms) const {
    if (Node* p = st_.node(folder)) p->modified_ms = std::max(p->modified_ms, at_ms);
  }

  void create(const NodeId& id, const NodeId& parent, const std::string& name, NodeKind kind, std::uint64_t at_ms,
              const Xattrs* xattrs = nullptr) const {
    Node n;
    n.id = id;
    n.parent = parent;
    n.name = name;
    n.kind = std::move(kind);
    n.created_ms = at_ms;
    n.modified_ms = at_ms;
    if (xattrs) n.xattrs = *xattrs;
    // The check already found the parent's slot and the name's hash, so neither has to be looked
    // up again.
    if (placed_ && placed_->parent_slot != no_index) {
      st_.insert_node(std::move(n), *placed_);
      Node& p = st_.slab[placed_->parent_slot];
      p.modified_ms = std::max(p.modified_ms, at_ms);
      return;
    }
    st_.insert_node(std::move(n));
    bump(parent, at_ms);
  }

  Tree::Store& st_;
  const tree_detail::Placed* placed_;
};

// Tells whether a record would alter the tree, not whether it may be applied. Mode, times and
// attributes are compared with the node; a missing node counts as a change, so the record is not
// passed over as a no-op.
class ChangeTest {
 public:
  explicit ChangeTest(const Tree::Store& st) : st_(st) {}

  bool operator()(const R::SetMode& r) const {
    const Node* n = st_.node(r.id);
    return !n || n->effective_mode() != (r.mode & 07777u);
  }
  bool operator()(const R::SetTimes& r) const {
    const Node* n = st_.node(r.id);
    if (!n) return true;
    return (r.modified_ms && *r.modified_ms != n->modified_ms) || (r.created_ms && *r.created_ms != n->created_ms);
  }
  bool operator()(const R::SetXattr& r) const {
    const Node* n = st_.node(r.id);
    if (!n) return true;
    auto it = n->xattrs.find(r.name);
    if (!r.value) return it != n->xattrs.end();
    return it == n->xattrs.end() || it->second != *r.value;
  }
  bool operator()(const auto&) const { return true; }

 private:
  const Tree::Store& st_;
};

}  // namespace

TreeResult<void> Tree::apply(const WalRecord& record) {
  tree_detail::Placed placed;
  VORN_TRY(tree_detail::check_placing(*store_, record, placed));
  std::visit(Applier(*store_, &placed), record.v);
  return {};
}

// For records the caller has checked against the tree as it is now. Nothing is tested again, and a
// create's place is looked up anew because there is no Placed to use.
void Tree::apply_checked(const WalRecord& record) { std::visit(Applier(*store_), record.v); }

namespace {

// The nodes a record may change: the one it names, and the folders whose times it moves.
void touched(const WalRecord& record, const Tree::Store& st, std::vector<NodeId>& out) {
  // The fields a kind has choose the branch. This must run before the record is applied: a
  // rename's old folder and an unlinked node's folder are known only from the tree.
  std::visit(
      [&](const auto& r) {
        if constexpr (requires { r.new_parent; }) {  // rename
          out.push_back(r.id);
          if (const Node* n = st.node(r.id); n && n->parent) out.push_back(*n->parent);
          out.push_back(r.new_parent);
        } else if constexpr (requires { r.parent; }) {  // the creates and restore
          out.push_back(r.id);
          out.push_back(r.parent);
        } else if constexpr (requires { r.file; }) {
          out.push_back(r.file);
        } else {  // unlink and the attribute changes
          out.push_back(r.id);
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, R::Unlink>)
            if (const Node* n = st.node(r.id); n && n->parent) out.push_back(*n->parent);
        }
      },
      record.v);
}

}  // namespace

TreeResult<void> Tree::apply_undoable(const WalRecord& record, Undo& undo) {
  tree_detail::Placed placed;
  VORN_TRY(tree_detail::check_placing(*store_, record, placed));
  std::vector<NodeId> ids;
  touched(record, *store_, ids);
  for (const NodeId& id : ids) {
    const Node* n = store_->node(id);
    // Whole nodes are copied; none stands for a node that did not exist, as with a create's own
    // id. Entries are appended, so one Undo can gather several records.
    undo.before.emplace_back(id, n ? std::optional<Node>(*n) : std::nullopt);
  }
  std::visit(Applier(*store_, &placed), record.v);
  return {};
}

void Tree::undo(Undo&& undo) {
  // Newest first, so that the oldest copy of a node is put back last: after renames a to b to c in
  // one Undo, the copy named a is the final one. Within a record, folders go back before the node
  // that was created, moved or unlinked.
  for (auto it = undo.before.rbegin(); it != undo.before.rend(); ++it) store_->put_back(it->first, std::move(it->second));
  undo.before.clear();
}

void Tree::reserve(std::size_t more_nodes) {
  const std::size_t n = store_->slab.live_count() + more_nodes;
  store_->ids.reserve(n);
  store_->names.reserve(n);
  store_->folds.reserve(n);
}

bool Tree::changes(const WalRecord& record) const { return std::visit(ChangeTest(*store_), record.v); }

}  // namespace vorn::meta
