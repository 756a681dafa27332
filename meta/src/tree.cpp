// The tree's storage, its reading operations, snapshots and the load-time checks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "tree_store.h"
#include "vorn/base/check.h"
#include "vorn/meta/siphash.h"

namespace vorn::meta {

using tree_detail::Dir;
using tree_detail::folder_bit;
using tree_detail::IdProbe;
using tree_detail::NameProbe;
using tree_detail::no_index;
using tree_detail::Ref;
using tree_detail::Slab;
using tree_detail::slot_mask;

namespace tree_detail {


// ---- Hashes ----

namespace {

struct Secrets {
  std::uint64_t id0, id1, id2, id3, name_mix;
  SipKey name_key;
};

const Secrets& secrets() {
  static const Secrets s = [] {
    std::random_device rd;
    auto word = [&] { return (std::uint64_t{rd()} << 32) ^ std::uint64_t{rd()}; };
    Secrets out{word(), word(), word() | 1, word() | 1, word() | 1, {}};
    for (auto& b : out.name_key) b = static_cast<std::uint8_t>(rd());
    return out;
  }();
  return s;
}

std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
  __extension__ typedef unsigned __int128 u128;
  const u128 p = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

}  // namespace

std::uint64_t id_hash(const NodeId& id) {
  const Secrets& s = secrets();
  std::uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, id.uuid.bytes.data(), 8);
  std::memcpy(&hi, id.uuid.bytes.data() + 8, 8);
  return mum(lo ^ s.id0, s.id2) ^ mum(hi ^ s.id1, s.id3);
}

std::uint32_t id_hash32(const NodeId& id) { return static_cast<std::uint32_t>(id_hash(id) >> 32); }

std::uint32_t name_hash32(const NodeId& parent, std::string_view name) {
  const Secrets& s = secrets();
  return static_cast<std::uint32_t>(mum(siphash13(name, s.name_key) ^ id_hash(parent), s.name_mix) >> 32);
}

std::uint64_t fold_key(const NodeId& parent, std::uint64_t folded_value) { return folded_value ^ id_hash(parent); }

std::uint64_t fold_mix(std::uint64_t key) { return mum(key ^ secrets().id1, secrets().name_mix); }

// ---- Slab ----

void Slab::set_live(std::uint32_t i, bool on) {
  if (i / 64 >= live_.size()) live_.resize(i / 64 + 1, 0);
  const std::uint64_t bit = std::uint64_t{1} << (i % 64);
  if (on) live_[i / 64] |= bit;
  else live_[i / 64] &= ~bit;
}

void Slab::adopt(std::vector<Node> nodes) {
  if (end_ != 0) VORN_FATAL("adopting into a used slab");
  if (nodes.size() >= slot_mask) VORN_FATAL("tree slots exhausted");
  base_ = std::move(nodes);
  end_ = base_.size();
  live_.assign((end_ + 63) / 64, ~std::uint64_t{0});
  if (end_ % 64) live_.back() = (std::uint64_t{1} << (end_ % 64)) - 1;
}

std::uint32_t Slab::take() {
  std::uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    if (end_ >= slot_mask) VORN_FATAL("tree slots exhausted");
    if (blocks_.empty() || blocks_.back().size() == block_slots) blocks_.emplace_back();
    blocks_.back().emplace_back();
    i = static_cast<std::uint32_t>(end_++);
  }
  set_live(i, true);
  return i;
}

void Slab::release(std::uint32_t i) {
  (*this)[i] = Node{};
  set_live(i, false);
  free_.push_back(i);
}

}  // namespace tree_detail

// ---- Store ----

std::uint32_t Tree::Store::find(const NodeId& id) const {
  auto it = ids.find(IdProbe{&slab, &id, tree_detail::id_hash32(id)});
  return it == ids.end() ? no_index : it->slot;
}

const Node* Tree::Store::node(const NodeId& id) const {
  const std::uint32_t s = find(id);
  return s == no_index ? nullptr : &slab[s & slot_mask];
}

Node* Tree::Store::node(const NodeId& id) {
  const std::uint32_t s = find(id);
  return s == no_index ? nullptr : &slab[s & slot_mask];
}

std::uint32_t Tree::Store::child(const NodeId& parent, std::string_view name) const {
  auto it = names.find(NameProbe{&slab, &parent, name, tree_detail::name_hash32(parent, name)});
  return it == names.end() ? no_index : it->slot;
}

const Dir* Tree::Store::dir_of(std::uint32_t slot) const {
  auto it = dirs.find(slot);
  return it == dirs.end() ? nullptr : &it->second;
}

Dir* Tree::Store::dir_of(std::uint32_t slot) {
  auto it = dirs.find(slot);
  return it == dirs.end() ? nullptr : &it->second;
}

void Tree::Store::drop_dir_if_empty(std::uint32_t folder_slot) {
  auto it = dirs.find(folder_slot);
  if (it != dirs.end() && it->second.count == 0 && it->second.subdirs == 0) dirs.erase(it);
}

namespace {

// The block of `d` where `name` belongs: the first whose last name is not below it, else the last.
std::size_t block_for(const Slab& slab, const Dir& d, std::string_view name) {
  auto it = std::lower_bound(d.blocks.begin(), d.blocks.end(), name,
                             [&](const std::vector<std::uint32_t>& b, std::string_view n) {
                               return std::string_view(slab[b.back()].name) < n;
                             });
  if (it == d.blocks.end()) return d.blocks.size() - 1;
  return static_cast<std::size_t>(it - d.blocks.begin());
}

std::vector<std::uint32_t>::iterator position_in(const Slab& slab, std::vector<std::uint32_t>& block,
                                                 std::string_view name) {
  return std::lower_bound(block.begin(), block.end(), name, [&](std::uint32_t s, std::string_view n) {
    return std::string_view(slab[s].name) < n;
  });
}

}  // namespace

void Tree::Store::add_dentry(std::uint32_t slot) {
  const Node& n = slab[slot];
  const NodeId& parent = *n.parent;
  const std::uint32_t parent_slot = find(parent);
  if (parent_slot == no_index) VORN_FATAL("checked");
  names.insert(Ref{slot, tree_detail::name_hash32(parent, n.name)});
  ++folds[tree_detail::fold_key(parent, folded(n.name))];

  Dir& d = dir_for(parent_slot & slot_mask);
  ++d.count;
  if (d.blocks.empty()) {
    d.blocks.emplace_back(1, slot);
    return;
  }
  const std::size_t b = block_for(slab, d, n.name);
  auto& block = d.blocks[b];
  block.insert(position_in(slab, block, n.name), slot);
  if (block.size() > Dir::max_block) {
    std::vector<std::uint32_t> upper(block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2), block.end());
    block.resize(block.size() / 2);
    d.blocks.insert(d.blocks.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
  }
}

void Tree::Store::remove_dentry(std::uint32_t slot) {
  const Node& n = slab[slot];
  const NodeId& parent = *n.parent;
  auto it = names.find(NameProbe{&slab, &parent, n.name, tree_detail::name_hash32(parent, n.name)});
  if (it != names.end()) names.erase(it);
  auto f = folds.find(tree_detail::fold_key(parent, folded(n.name)));
  if (f != folds.end() && --f->second == 0) folds.erase(f);

  const std::uint32_t parent_slot = find(parent);
  if (parent_slot == no_index) return;
  const std::uint32_t ps = parent_slot & slot_mask;
  Dir* dp = dir_of(ps);
  if (!dp || dp->blocks.empty()) return;
  Dir& d = *dp;
  // The block is found by name; within it the slot itself is searched for, which reads no
  // other node.
  const std::size_t b = block_for(slab, d, n.name);
  auto& block = d.blocks[b];
  auto pos = std::find(block.begin(), block.end(), slot);
  if (pos == block.end()) return;
  block.erase(pos);
  if (block.empty()) d.blocks.erase(d.blocks.begin() + static_cast<std::ptrdiff_t>(b));
  --d.count;
  drop_dir_if_empty(ps);
}

void Tree::Store::count_subdir_up(const NodeId& folder) {
  const std::uint32_t s = find(folder);
  if (s == no_index) return;
  ++dir_for(s & slot_mask).subdirs;
}

void Tree::Store::count_subdir_down(const NodeId& folder) {
  const std::uint32_t s = find(folder);
  if (s == no_index) return;
  Dir* d = dir_of(s & slot_mask);
  if (!d || d->subdirs == 0) return;
  --d->subdirs;
  drop_dir_if_empty(s & slot_mask);
}

std::uint32_t Tree::Store::insert_node(Node n) {
  const std::uint32_t slot = slab.take();
  total_len += n.len();
  const bool is_folder = n.kind.is_folder();
  const std::uint32_t hash = tree_detail::id_hash32(n.id);
  slab[slot] = std::move(n);
  ids.insert(Ref{slot | (is_folder ? folder_bit : 0), hash});
  const Node& stored = slab[slot];
  if (stored.parent) {
    add_dentry(slot);
    if (is_folder) count_subdir_up(*stored.parent);
  }
  return slot;
}

void Tree::Store::erase_node(std::uint32_t slot) {
  const Node& n = slab[slot];
  total_len -= n.len();
  auto it = ids.find(IdProbe{&slab, &n.id, tree_detail::id_hash32(n.id)});
  if (it != ids.end()) ids.erase(it);
  dirs.erase(slot);
  slab.release(slot);
}

// ---- Tree ----

Tree::Tree(std::unique_ptr<Store> store) : store_(std::move(store)) {}
Tree::Tree(const Tree& other) : store_(std::make_unique<Store>(*other.store_)) {}
Tree& Tree::operator=(const Tree& other) {
  if (this != &other) store_ = std::make_unique<Store>(*other.store_);
  return *this;
}
Tree::Tree(Tree&& other) noexcept = default;
Tree& Tree::operator=(Tree&& other) noexcept = default;
Tree::~Tree() = default;

const Node* Tree::node_at(const Store* store, std::size_t at) {
  return &store->slab[static_cast<std::uint32_t>(at)];
}

std::size_t Tree::next_live(const Store* store, std::size_t from) {
  const std::size_t end = store->slab.end();
  while (from < end && !store->slab.live(static_cast<std::uint32_t>(from))) ++from;
  return from;
}

std::size_t Tree::slot_end(const Store* store) { return store->slab.end(); }

std::size_t Tree::NodeRange::size() const { return store_->slab.live_count(); }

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
  auto f = folder_slot(store_->find(folder), folder);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::optional<NodeId>{};
}

TreeResult<std::vector<Tree::Entry>> Tree::readdir(const NodeId& folder) const {
  auto f = folder_slot(store_->find(folder), folder);
  if (!f) return std::unexpected(std::move(f.error()));
  std::vector<Entry> out;
  if (const Dir* d = store_->dir_of(*f)) {
    out.reserve(d->count);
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
  if (s == no_index) return 0;
  const Dir* d = store_->dir_of(s & slot_mask);
  return d ? d->subdirs : 0;
}

bool Tree::may_hold_ignoring_case(const NodeId& folder, std::string_view name) const {
  return store_->folds.contains(tree_detail::fold_key(folder, folded(name)));
}

std::uint64_t Tree::total_len() const { return store_->total_len; }

namespace {

// Live slots in ascending order of their nodes' ids.
std::vector<std::uint32_t> slots_by_id(const Slab& slab) {
  std::vector<std::pair<NodeId, std::uint32_t>> keyed;
  keyed.reserve(slab.live_count());
  for (std::uint32_t s = 0; s < slab.end(); ++s)
    if (slab.live(s)) keyed.emplace_back(slab[s].id, s);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

constexpr std::string_view nodes_key = "nodes";

}  // namespace

namespace {
void prefetch_node(const Node& n) {
  const char* p = reinterpret_cast<const char*>(&n);
  for (std::size_t off = 0; off < sizeof(Node); off += 64) __builtin_prefetch(p + off);
}
}  // namespace

Snapshot Tree::snapshot() const {
  Snapshot out;
  const auto order = slots_by_id(store_->slab);
  out.nodes.reserve(order.size());
  constexpr std::size_t ahead = 8;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + ahead < order.size()) prefetch_node(store_->slab[order[k + ahead]]);
    if (k + ahead / 2 < order.size()) __builtin_prefetch(store_->slab[order[k + ahead / 2]].name.data());
    out.nodes.push_back(store_->slab[order[k]]);
  }
  return out;
}

namespace {

// A little more than a node's encoded size, so the output buffer is allocated about once.
std::size_t encoded_size_guess(const Node& n) {
  std::size_t bytes = 96 + n.name.size();
  if (const auto* link = std::get_if<NodeKind::Symlink>(&n.kind.v)) bytes += link->target.size();
  if (n.content()) bytes += 224 + 40 * n.content()->version.manifest.chunk_list().size();
  for (const auto& [name, value] : n.xattrs) bytes += 4 + name.size() + 2 * value.size();
  for (const auto& b : n.branches) bytes += 320 + 40 * b.version.manifest.chunk_list().size();
  return bytes;
}
}  // namespace

std::vector<std::uint8_t> Tree::encode_snapshot() const {
  std::vector<std::uint8_t> out;
  std::size_t guess = 16;
  for (std::uint32_t s = 0; s < store_->slab.end(); ++s)
    if (store_->slab.live(s)) guess += encoded_size_guess(store_->slab[s]);
  out.reserve(guess);
  codec::CborWriter w(out);
  const auto order = slots_by_id(store_->slab);
  w.map(1);
  w.text(nodes_key);
  w.array(order.size());
  // In id order the nodes are scattered over memory; fetching a few ahead overlaps the misses.
  constexpr std::size_t ahead = 8;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + ahead < order.size()) prefetch_node(store_->slab[order[k + ahead]]);
    if (k + ahead / 2 < order.size()) __builtin_prefetch(store_->slab[order[k + ahead / 2]].name.data());
    codec::Codec<Node>::write(w, store_->slab[order[k]]);
  }
  return out;
}

std::vector<std::uint8_t> encode_snapshot(const Snapshot& snapshot) { return codec::to_cbor(snapshot); }

codec::Result<Snapshot> decode_snapshot(std::span<const std::uint8_t> bytes) {
  return codec::from_cbor<Snapshot>(bytes);
}

// ---- Loading ----

namespace {

TreeError err(auto variant) { return TreeError{std::move(variant)}; }

// Sorts by a key of `digits` 16-bit digits, least significant first (`digit(x, 0)` is the
// lowest). Stable, so equal keys keep their order; passes where every key has the same digit are
// skipped.
template <class T, class Digit>
void radix_sort(std::vector<T>& v, int digits, Digit digit) {
  std::vector<T> tmp(v.size());
  std::vector<std::size_t> count(65536 + 1);
  for (int d = 0; d < digits; ++d) {
    std::fill(count.begin(), count.end(), 0);
    for (const T& x : v) ++count[std::size_t{digit(x, d)} + 1];
    if (std::any_of(count.begin(), count.end(), [&](std::size_t c) { return c == v.size(); })) continue;
    for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    for (const T& x : v) tmp[count[digit(x, d)]++] = x;
    v.swap(tmp);
  }
}

std::uint16_t digit_of(std::uint64_t key, int d) { return static_cast<std::uint16_t>(key >> (16 * d)); }

// References in the order the set will place them (by hash); refs given in slot order stay in
// slot order among equal hashes.
void sort_for_insert(std::vector<Ref>& refs) {
  radix_sort(refs, 2, [](const Ref& r, int d) { return digit_of(r.hash, d); });
}

// The first eight bytes of a name, big-endian, for sorting without touching the name.
std::uint64_t name_prefix(std::string_view name) {
  std::uint64_t p = 0;
  for (std::size_t i = 0; i < 8; ++i)
    p = (p << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return p;
}

}  // namespace

TreeResult<Tree> Tree::from_snapshot(Snapshot snapshot) {
  const std::size_t n = snapshot.nodes.size();
  if (std::none_of(snapshot.nodes.begin(), snapshot.nodes.end(), [](const Node& x) { return x.id == NodeId::ROOT; }))
    return std::unexpected(err(TreeError::NotFound{NodeId::ROOT}));

  // The nodes stay where the decoder put them: slot i is the snapshot's node i.
  auto store = std::make_unique<Store>();
  Store& st = *store;
  st.slab.adopt(std::move(snapshot.nodes));
  const Slab& slab = st.slab;

  // One pass over the nodes gathers everything the indexes are built from, so the steps below
  // work on small arrays instead of walking the nodes again.
  // Children are keyed by folder and the first eight bytes of their names, for ordering them
  // without touching a node; the folder is filled in once parents are known.
  struct Keyed {
    std::uint32_t parent;
    std::uint32_t slot;  // with `folder_bit` for a child folder
    std::uint64_t prefix;
  };
  std::vector<Ref> id_refs(n);
  std::vector<Ref> name_refs;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fold_keys;  // mixed key, key
  std::vector<Keyed> keyed;
  name_refs.reserve(n);
  fold_keys.reserve(n);
  keyed.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Node& c = slab[i];
    const std::uint32_t kind_bit = c.kind.is_folder() ? folder_bit : 0;
    id_refs[i] = Ref{i | kind_bit, tree_detail::id_hash32(c.id)};
    st.total_len += c.len();
    if (!c.parent) continue;
    keyed.push_back(Keyed{no_index, i | kind_bit, name_prefix(c.name)});
    name_refs.push_back(Ref{i, tree_detail::name_hash32(*c.parent, c.name)});
    const std::uint64_t key = tree_detail::fold_key(*c.parent, folded(c.name));
    fold_keys.emplace_back(tree_detail::fold_mix(key), key);
  }

  // Every id once. The references go in in table order, which keeps the inserts in cache; an
  // id given twice is reported at its second place in snapshot order, the earliest such place.
  sort_for_insert(id_refs);
  {
    std::uint32_t twice_at = no_index;
    for (std::size_t k = 0; k < n;) {
      std::size_t end = k + 1;
      while (end < n && id_refs[end].hash == id_refs[k].hash) ++end;
      for (std::size_t a = k + 1; a < end; ++a)
        for (std::size_t b = k; b < a; ++b)
          if (slab[id_refs[a].slot & slot_mask].id == slab[id_refs[b].slot & slot_mask].id) {
            twice_at = std::min(twice_at, id_refs[a].slot & slot_mask);
            break;
          }
      k = end;
    }
    if (twice_at != no_index) return std::unexpected(err(TreeError::DuplicateId{slab[twice_at].id}));
  }
  st.ids.reserve(n);
  for (const Ref& r : id_refs) st.ids.insert(r);
  id_refs = {};

  // Every parent is among the nodes; noted with its folder bit for what follows.
  std::vector<std::uint32_t> parent_of(n, no_index);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Node& node = slab[i];
    if (!node.parent) continue;
    const std::uint32_t p = st.find(*node.parent);
    if (p == no_index) return std::unexpected(err(TreeError::NotFound{*node.parent}));
    parent_of[i] = p;
  }

  // The root is a folder with neither parent nor name.
  const std::uint32_t root_found = st.find(NodeId::ROOT);
  const Node& root = slab[root_found & slot_mask];
  if (!(root_found & folder_bit)) return std::unexpected(err(TreeError::NotAFolder{NodeId::ROOT}));
  if (root.parent || !root.name.empty()) return std::unexpected(err(TreeError::IsRoot{}));

  // Parents are folders, and only the root has none.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (parent_of[i] == no_index) {
      if (i != (root_found & slot_mask)) return std::unexpected(err(TreeError::DuplicateId{NodeId::ROOT}));
      continue;
    }
    if (!(parent_of[i] & folder_bit)) return std::unexpected(err(TreeError::NotAFolder{*slab[i].parent}));
    parent_of[i] &= slot_mask;
  }

  // Every chain of parents reaches the root: walk each once, marking what is known to.
  {
    enum : std::uint8_t { unknown, on_path, reaches_root };
    std::vector<std::uint8_t> state(n, unknown);
    state[root_found & slot_mask] = reaches_root;
    std::vector<std::uint32_t> path;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t cur = i;
      path.clear();
      while (state[cur] == unknown) {
        state[cur] = on_path;
        path.push_back(cur);
        cur = parent_of[cur];
      }
      if (state[cur] == on_path) {
        const Node& on_cycle = slab[cur];
        return std::unexpected(err(TreeError::WouldCreateCycle{on_cycle.id, *on_cycle.parent}));
      }
      for (std::uint32_t s : path) state[s] = reaches_root;
    }
  }

  // Children grouped by folder in name order: by folder and prefix first, then runs that share
  // both by the whole name. Two equal names under one folder are refused.
  for (Keyed& k : keyed) k.parent = parent_of[k.slot & slot_mask];
  parent_of = {};
  radix_sort(keyed, 6, [](const Keyed& k, int d) {
    return d < 4 ? digit_of(k.prefix, d) : digit_of(k.parent, d - 4);
  });
  auto name_at = [&](const Keyed& k) -> const std::string& { return slab[k.slot & slot_mask].name; };
  for (std::size_t k = 0; k < keyed.size();) {
    std::size_t end = k + 1;
    while (end < keyed.size() && keyed[end].parent == keyed[k].parent && keyed[end].prefix == keyed[k].prefix) ++end;
    if (end - k > 1) {
      const auto first = keyed.begin() + static_cast<std::ptrdiff_t>(k);
      const auto last = keyed.begin() + static_cast<std::ptrdiff_t>(end);
      std::sort(first, last, [&](const Keyed& a, const Keyed& b) { return name_at(a) < name_at(b); });
      for (auto it = first + 1; it != last; ++it)
        if (name_at(*it) == name_at(*(it - 1))) {
          const Node& twin = slab[it->slot & slot_mask];
          return std::unexpected(err(TreeError::NameTaken{*twin.parent, twin.name}));
        }
    }
    k = end;
  }

  // The indexes, from nodes now known to be sound; the hashed ones in table order.
  sort_for_insert(name_refs);
  st.names.reserve(name_refs.size());
  for (const Ref& r : name_refs) st.names.insert(r);
  name_refs = {};
  radix_sort(fold_keys, 4, [](const auto& f, int d) { return digit_of(f.first, d); });
  st.folds.reserve(fold_keys.size());
  for (std::size_t k = 0; k < fold_keys.size();) {
    // Equal keys sit next to each other unless a different key shares their mixed value, which
    // the count lookup below takes care of.
    std::size_t end = k + 1;
    while (end < fold_keys.size() && fold_keys[end].second == fold_keys[k].second) ++end;
    st.folds[fold_keys[k].second] += static_cast<std::uint32_t>(end - k);
    k = end;
  }
  fold_keys = {};
  constexpr std::size_t fill = Dir::max_block / 2;
  for (std::size_t k = 0; k < keyed.size();) {
    const std::uint32_t parent = keyed[k].parent;
    std::size_t end = k;
    while (end < keyed.size() && keyed[end].parent == parent) ++end;
    Dir& d = st.dir_for(parent);
    d.count = static_cast<std::uint32_t>(end - k);
    d.blocks.reserve((end - k + fill - 1) / fill);
    for (std::size_t b = k; b < end; b += fill) {
      const std::size_t e = std::min(end, b + fill);
      auto& block = d.blocks.emplace_back();
      block.reserve(e - b);
      for (std::size_t j = b; j < e; ++j) {
        block.push_back(keyed[j].slot & slot_mask);
        if (keyed[j].slot & folder_bit) ++d.subdirs;
      }
    }
    k = end;
  }
  return Tree(std::move(store));
}

// ---- Audit ----

std::optional<std::string> Tree::audit() const {
  const Store& st = *store_;
  const Slab& slab = st.slab;
  auto say = [](std::string what) { return std::optional<std::string>(std::move(what)); };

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
    ++folds[tree_detail::fold_key(*n.parent, folded(n.name))];
  }
  if (!root_seen) return say("no root");
  if (live != slab.live_count()) return say("live count");
  if (st.ids.size() != live) return say("id index holds " + std::to_string(st.ids.size()));
  if (st.names.size() != live - 1) return say("name index holds " + std::to_string(st.names.size()));
  if (total != st.total_len) return say("total_len " + std::to_string(st.total_len) + ", nodes say " + std::to_string(total));
  if (st.folds.size() != folds.size()) return say("folded index holds " + std::to_string(st.folds.size()));
  for (const auto& [key, count] : folds) {
    auto it = st.folds.find(key);
    if (it == st.folds.end() || it->second != count) return say("folded count");
  }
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
    if (listed != expected || d->count != expected.size()) return say("children of " + slab[s].id.text());
    if (d->subdirs != subdirs) return say("subdirs of " + slab[s].id.text());
  }
  return std::nullopt;
}

}  // namespace vorn::meta

namespace vorn::codec {

void Codec<meta::Snapshot>::write(CborWriter& w, const meta::Snapshot& s) {
  w.map(1);
  w.text(meta::nodes_key);
  w.array(s.nodes.size());
  for (const auto& n : s.nodes) Codec<meta::Node>::write(w, n);
}

Result<meta::Snapshot> Codec<meta::Snapshot>::read(Val v, Ctx ctx) {
  static constexpr std::string_view names[] = {meta::nodes_key};
  Val m = skip_tags(v, ctx);
  if (m.kind() != Kind::Map) return std::unexpected(invalid_type(m, ctx, "map"));
  std::optional<std::vector<meta::Node>> nodes;
  Val k = m.first();
  for (std::uint32_t i = 0; i < m.size(); ++i) {
    Val value = k.after();
    Val next = value.after();
    auto idx = field_index(k, ctx, names, 1);
    if (!idx) return std::unexpected(std::move(idx.error()));
    if (*idx == 0) {
      if (nodes) return std::unexpected(duplicate_field(meta::nodes_key).at(k));
      Val a = skip_tags(value, ctx);
      if (auto ok = expect_array(a, ctx, "array"); !ok) return std::unexpected(std::move(ok.error()));
      std::vector<meta::Node> out;
      out.reserve(a.size());
      Val e = a.first();
      for (std::uint32_t j = 0; j < a.size(); ++j, e = e.after()) {
        auto node = Codec<meta::Node>::read(e, ctx);
        if (!node) return std::unexpected(std::move(node.error()));
        out.push_back(std::move(*node));
      }
      nodes = std::move(out);
    }
    k = next;
  }
  if (!nodes) return std::unexpected(missing_field(meta::nodes_key).at(m));
  return meta::Snapshot{std::move(*nodes)};
}

}  // namespace vorn::codec
