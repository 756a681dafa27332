// The tree's reading operations and its audit.
#include <map>
#include <string>

#include "tree_store.h"

#include "vorn/base/try.h"

namespace vorn::meta {

using tree_detail::Dir;
using tree_detail::folder_bit;
using tree_detail::no_index;
using tree_detail::Slab;
using tree_detail::slot_mask;

// ---- Tree ----

Tree::Tree(std::unique_ptr<Store> store) : store_(std::move(store)) {}
// The name index keeps the addresses of name characters as hints. The copied nodes hold their text
// elsewhere, so the hints must be renewed once the Store is copied.
Tree::Tree(const Tree& other) : store_(std::make_unique<Store>(*other.store_)) { store_->rehint_names(); }
Tree& Tree::operator=(const Tree& other) {
  // The new Store is fully built before the old one is dropped, so a copy that throws leaves this
  // tree as it was. The self check only saves a needless copy.
  if (this != &other) {
    store_ = std::make_unique<Store>(*other.store_);
    store_->rehint_names();
  }
  return *this;
}
// A moved-from tree has a null store_. It may be destroyed or assigned to, but the other
// operations dereference store_ without a check.
Tree::Tree(Tree&& other) noexcept = default;
Tree& Tree::operator=(Tree&& other) noexcept = default;
Tree::~Tree() = default;

// The slot is not tested for being live here; callers get live ones from next_live. The pointer
// refers into the slab and owns nothing.
const Node* Tree::node_at(const Store* store, std::size_t at) {
  return &store->slab[static_cast<std::uint32_t>(at)];
}

// The search includes `from` itself, so stepping on means passing the last slot plus one. With
// slots 0 and 2 live and 1 free, next_live(1) gives 2 and next_live(3) gives 3, the end.
std::size_t Tree::next_live(const Store* store, std::size_t from) {
  const std::size_t end = store->slab.end();
  while (from < end && !store->slab.live(static_cast<std::uint32_t>(from))) ++from;
  return from;
}

std::size_t Tree::slot_end(const Store* store) { return store->slab.end(); }

std::size_t Tree::NodeRange::size() const { return store_->slab.live_count(); }

// The root's parent and name stay unset, which from_snapshot also demands of a root it loads.
Tree Tree::make(std::uint64_t created_ms) {
  auto store = std::make_unique<Store>();
  Node root;
  root.id = NodeId::ROOT;
  root.kind = NodeKind::folder();
  root.created_ms = created_ms;
  root.modified_ms = created_ms;
  store->insert_node(std::move(root));
  return Tree(std::move(store));
}

TreeResult<const Node*> Tree::get(const NodeId& id) const {
  const Node* n = store_->node(id);
  if (!n) return std::unexpected(TreeError{TreeError::NotFound{id}});
  return n;
}

namespace {

// The folder's slot, or why it cannot be looked into.
TreeResult<std::uint32_t> folder_slot(std::uint32_t found, const NodeId& folder) {
  // The miss is tested first, because no_index is no slot and its bits say nothing about a folder.
  if (found == no_index) return std::unexpected(TreeError{TreeError::NotFound{folder}});
  if (!(found & folder_bit)) return std::unexpected(TreeError{TreeError::NotAFolder{folder}});
  return found & slot_mask;
}

}  // namespace

TreeResult<std::optional<NodeId>> Tree::lookup(const NodeId& folder, std::string_view name) const {
  // A child filed under the folder proves the folder is there and is a folder, so only a miss
  // needs to look at the folder itself.
  const std::uint32_t child = store_->child(folder, name);
  if (child != no_index) return std::optional<NodeId>(store_->slab[child].id);
  // An empty optional thus means that the folder exists and has no such child; a missing folder or
  // a non-folder comes back as an error.
  VORN_TRY(folder_slot(store_->find(folder), folder));
  return std::optional<NodeId>{};
}

TreeResult<std::vector<Tree::Entry>> Tree::readdir(const NodeId& folder) const {
  VORN_TRY(auto f, folder_slot(store_->find(folder), folder));
  std::vector<Entry> out;
  // A folder without children has no Dir entry, so a null here is an empty listing and not an
  // error.
  if (const Dir* d = store_->dir_of(f)) {
    out.reserve(d->count);
    // Blocks, and the slots within them, are kept in name order, so walking them in turn yields
    // sorted entries without a sort.
    for (const auto& block : d->blocks)
      for (std::uint32_t s : block) {
        const Node& n = store_->slab[s];
        out.push_back(Entry{n.name, &n});
      }
  }
  return out;
}

TreeResult<std::string> Tree::path_of(const NodeId& id) const {
  const Node* start = store_->node(id);
  if (!start) return std::unexpected(TreeError{TreeError::NotFound{id}});
  std::vector<std::string_view> names;
  const Node* cur = start;
  // A sound chain has at most one name fewer than there are live nodes, since the root adds none.
  const std::size_t limit = store_->slab.live_count();
  while (cur->parent) {
    // A tree keeps no cycles; the bound makes sure a broken one could not hang us either.
    if (names.size() >= limit) return std::unexpected(TreeError{TreeError::WouldCreateCycle{id, *start->parent}});
    names.push_back(cur->name);
    const Node* up = store_->node(*cur->parent);
    if (!up) return std::unexpected(TreeError{TreeError::NotFound{*cur->parent}});
    cur = up;
  }
  if (names.empty()) return std::string("/");
  std::size_t len = 0;
  // Each name costs one slash more. For a.txt in docs under the root, the names are gathered as
  // "a.txt", "docs", the length is 6 + 5 = 11, and the reversed walk writes "/docs/a.txt".
  for (auto n : names) len += n.size() + 1;
  std::string path;
  path.reserve(len);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    path.push_back('/');
    path.append(*it);
  }
  return path;
}

std::size_t Tree::node_count() const { return store_->slab.live_count(); }

std::uint32_t Tree::subdir_count(const NodeId& folder) const {
  const std::uint32_t s = store_->find(folder);
  // Zero stands for a missing id, a node that is no folder and a folder without subfolders alike;
  // callers who must tell them apart have to ask get.
  if (s == no_index) return 0;
  const Dir* d = store_->dir_of(s & slot_mask);
  return d ? d->subdirs : 0;
}

bool Tree::may_hold_ignoring_case(const NodeId& folder, std::string_view name) const {
  // The key is made from hashes, so two different names may share one: true means only that a
  // child may match, while false rules it out. Case is folded for ASCII letters only.
  return store_->folds.contains(tree_detail::fold_key(folder, folded(name)));
}

std::uint64_t Tree::total_len() const { return store_->total_len; }

// ---- Audit ----

std::optional<std::string> Tree::audit() const {
  const Store& st = *store_;
  const Slab& slab = st.slab;
  auto say = [](std::string what) { return std::optional<std::string>(std::move(what)); };

  // The expected contents of every index are rebuilt from the nodes alone, then compared with what
  // the Store holds. The first mismatch is returned as text, and nullopt means none was found.
  std::size_t live = 0;
  std::uint64_t total = 0;
  bool root_seen = false;
  // What the nodes say: children of each folder by name, and folded counts.
  std::map<std::uint32_t, std::map<std::string, std::uint32_t>> children;
  std::map<std::uint64_t, std::uint32_t> folds;
  for (std::uint32_t s = 0; s < slab.end(); ++s) {
    if (!slab.live(s)) continue;
    ++live;
    const Node& n = slab[s];
    total += n.len();
    const std::uint32_t found = st.find(n.id);
    // This also catches two nodes with the same id, since find gives one slot and the other node
    // then fails the match.
    if ((found & slot_mask) != s) return say("id " + n.id.text() + " is not indexed at its slot");
    if (((found & folder_bit) != 0) != n.kind.is_folder()) return say("folder bit of " + n.id.text());
    if (!n.parent) {
      if (n.id != NodeId::ROOT) return say("parentless node " + n.id.text());
      root_seen = true;
      continue;
    }
    const std::uint32_t p = st.find(*n.parent);
    if (p == no_index) return say("missing parent of " + n.id.text());
    if (!(p & folder_bit)) return say("parent of " + n.id.text() + " is not a folder");
    if (!children[p & slot_mask].emplace(n.name, s).second) return say("name twice: " + n.name);
    if (st.child(*n.parent, n.name) != s) return say("name index misses " + n.id.text());
    // "A.txt" and "a.txt" in one folder share a key, which then counts 2.
    ++folds[tree_detail::fold_key(*n.parent, folded(n.name))];
  }
  if (!root_seen) return say("no root");
  if (live != slab.live_count()) return say("live count");
  if (st.ids.size() != live) return say("id index holds " + std::to_string(st.ids.size()));
  // The root is not filed under any name, hence one fewer. The root check above guarantees live is
  // at least 1, so the subtraction cannot wrap.
  if (st.names.size() != live - 1) return say("name index holds " + std::to_string(st.names.size()));
  if (auto bad = st.ids.audit()) return say("id index: " + *bad);
  if (auto bad = st.names.audit()) return say("name index: " + *bad);
  if (total != st.total_len) return say("total_len " + std::to_string(st.total_len) + ", nodes say " + std::to_string(total));
  // Equal sizes together with a matching count for each expected key leave no room for stale keys.
  if (st.folds.size() != folds.size()) return say("folded index holds " + std::to_string(st.folds.size()));
  for (const auto& [key, count] : folds)
    if (st.folds.count(key) != count) return say("folded count");
  if (auto bad = st.folds.audit()) return say("folded index: " + *bad);
  // Only folders with a child appear in `children`, so a folder that loses its last child must
  // lose its Dir entry too.
  if (st.dirs.size() != children.size()) return say("folder entries: " + std::to_string(st.dirs.size()));
  for (const auto& [s, named] : children) {
    const Dir* d = st.dir_of(s);
    if (!d) return say("folder " + slab[s].id.text() + " has children but no entry");
    std::vector<std::uint32_t> listed;
    for (const auto& block : d->blocks) {
      if (block.empty() || block.size() > Dir::max_block) return say("block size");
      listed.insert(listed.end(), block.begin(), block.end());
    }
    std::vector<std::uint32_t> expected;
    std::uint32_t subdirs = 0;
    for (const auto& [name, c] : named) {
      expected.push_back(c);
      if (slab[c].kind.is_folder()) ++subdirs;
    }
    // `expected` comes out of a map sorted by name, so this comparison checks the order of the
    // slots as well as their membership.
    if (listed != expected || d->count != expected.size()) return say("children of " + slab[s].id.text());
    if (d->subdirs != subdirs) return say("subdirs of " + slab[s].id.text());
  }
  return std::nullopt;
}

}  // namespace vorn::meta
