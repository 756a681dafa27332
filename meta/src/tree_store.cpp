// The tree's store primitives: the secret hashes, the slab of nodes, and the indexes kept in step
// with it as nodes are filed, moved and taken away.
#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include <sys/mman.h>

#include "tree_store.h"
#include "vorn/base/check.h"
#include "vorn/meta/siphash.h"

namespace vorn::meta {

using tree_detail::Dir;
using tree_detail::folder_bit;
using tree_detail::no_index;
using tree_detail::Slab;
using tree_detail::slot_mask;

namespace tree_detail {


// ---- Hashes ----

namespace {

struct Secrets {
  std::uint64_t id0, id1, id2, id3, name_mix;
  SipKey name_key;
};

// The static is filled once, on the first call, and stays fixed for the life of the process. The
// tables store hashes and compare them with freshly computed ones, so no secret may change while a
// tree exists, and no hash means anything in another process.
const Secrets& secrets() {
  static const Secrets s = [] {
    std::random_device rd;
    auto word = [&] { return (std::uint64_t{rd()} << 32) ^ std::uint64_t{rd()}; };
    // The three words used as multipliers get their low bit set so that they cannot be zero; a
    // zero multiplier would make `mum` return 0 for every input.
    Secrets out{word(), word(), word() | 1, word() | 1, word() | 1, {}};
    for (auto& b : out.name_key) b = static_cast<std::uint8_t>(rd());
    return out;
  }();
  return s;
}

// Multiplies to the full 128 bits and XORs the high half into the low, so bits a 64-bit product
// would lose still count: for a = 2^63 and b = 6 the product is 3 * 2^64, the low half is 0 and
// the result is 3.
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

// Takes the high half because a table scales these 32 bits by its capacity, so their top bits
// decide where an entry goes.
std::uint32_t id_hash32(const NodeId& id) { return static_cast<std::uint32_t>(id_hash(id) >> 32); }

// The parent's hash goes in before the last multiplication, so one name under two folders gets
// unrelated hashes and its entries spread over the table.
std::uint32_t name_hash32(const NodeId& parent, std::string_view name) {
  const Secrets& s = secrets();
  return static_cast<std::uint32_t>(mum(siphash13(name, s.name_key) ^ id_hash(parent), s.name_mix) >> 32);
}

// Under one parent, XOR with a fixed value keeps different folded values different. The parent's
// hash is what separates equal folded names in different folders.
std::uint64_t fold_key(const NodeId& parent, std::uint64_t folded_value) { return folded_value ^ id_hash(parent); }

std::uint64_t fold_mix(std::uint64_t key) { return mum(key ^ secrets().id1, secrets().name_mix); }

// ---- Big arrays ----

void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  // Rounds the start up and the end down to 2 MiB. For p at 3 MiB and 6 MiB of bytes, `from` is 4
  // MiB and `to` is 8 MiB, so two pages are advised; with 2 MiB of bytes both are 4 MiB and no
  // call is made.
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
  if (from < to) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void* allocate_big(std::size_t bytes) {
  void* p = ::operator new(bytes, std::align_val_t{64});
  // Below a few huge pages, the pages at either end that cannot be huge are most of it.
  if (bytes >= (std::size_t{4} << 20)) advise_huge_pages(p, bytes);
  return p;
}

// Memory from the aligned `operator new` has to go back through the `operator delete` with the
// same alignment.
void deallocate_big(void* p, std::size_t) { ::operator delete(p, std::align_val_t{64}); }

// ---- Folded counts ----

std::uint32_t FoldCounts::count(std::uint64_t key) const {
  const std::size_t i = table_.find(placing(key), [&](const Entry& e) { return e.key() == key; });
  return i == table_.npos ? 0 : table_.at(i).count;
}

// `n` must not be 0: the table takes an entry with a zero count for a free place.
void FoldCounts::add(std::uint64_t key, std::uint32_t n) {
  const std::size_t i = table_.find(placing(key), [&](const Entry& e) { return e.key() == key; });
  if (i != table_.npos) {
    table_.at(i).count += n;
    return;
  }
  // The key is split into two 32-bit halves so that the entry needs only 4-byte alignment and
  // stays at 12 bytes; a 64-bit member would pad it to 16.
  table_.insert(Entry{static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(key >> 32), n});
}

void FoldCounts::remove(std::uint64_t key) {
  const std::size_t i = table_.find(placing(key), [&](const Entry& e) { return e.key() == key; });
  if (i == table_.npos) return;
  // A count of 0 already reads as a free place and would cut later entries of the run off from
  // their homes, so `erase_at` must close the gap at once.
  if (--table_.at(i).count == 0) table_.erase_at(i);
}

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
  base_count_ = static_cast<std::uint32_t>(base_.size());
  end_ = base_.size();
  // Sets whole words, then trims the last one. For 70 nodes there are two words and the last
  // becomes (1 << 6) - 1, bits 0 to 5. A multiple of 64 skips the trim, which would otherwise
  // clear a full word, and an empty list never reaches `back()`.
  live_.assign((end_ + 63) / 64, ~std::uint64_t{0});
  if (end_ % 64) live_.back() = (std::uint64_t{1} << (end_ % 64)) - 1;
}

std::uint32_t Slab::take() {
  std::uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    // Slot number `slot_mask` itself is never handed out: with `folder_bit` added it would equal
    // `no_index`, and a folder there would look absent.
    if (end_ >= slot_mask) VORN_FATAL("tree slots exhausted");
    // Earlier blocks are always full when a new one opens, which `operator[]` relies on to compute
    // block and offset. With 100 adopted nodes, slot 32868 is block 1, offset 0. Growing the outer
    // vector moves the block headers, not their nodes.
    if (blocks_.empty() || blocks_.back().size() == block_slots) blocks_.emplace_back();
    // A block after the first is made whole at once (a copied tree's last block too), so it
    // never moves its nodes.
    if (blocks_.size() > 1 && blocks_.back().capacity() < block_slots) blocks_.back().reserve(block_slots);
    blocks_.back().emplace_back();
    i = static_cast<std::uint32_t>(end_++);
  }
  set_live(i, true);
  return i;
}

// Every index entry for the slot must be gone first, since the next `take` hands it out again.
// Releasing a slot twice would list it twice and give it to two nodes.
void Slab::release(std::uint32_t i) {
  (*this)[i] = Node{};
  set_live(i, false);
  free_.push_back(i);
}

}  // namespace tree_detail

// ---- Store ----

std::uint32_t Tree::Store::find(const NodeId& id) const {
  // Entries in `ids` carry `folder_bit`, so it is masked off before the slab is read, but the
  // value returned still has it. Callers must test for `no_index` before masking.
  return ids.find_slot(tree_detail::id_hash32(id),
                       [&](std::uint32_t s) { return tree_detail::same_id(slab[s & slot_mask].id, id); });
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
  return child(parent, name, tree_detail::name_hash32(parent, name));
}

std::uint32_t Tree::Store::child(const NodeId& parent, std::string_view name, std::uint32_t hash) const {
  const auto* e = names.find(
      hash,
      [&](std::uint32_t s) {
        const Node& n = slab[s];
        // Two keys can share a 32-bit hash, so parent and name are both compared in full.
        return n.parent && tree_detail::same_id(*n.parent, parent) && n.name == name;
      },
      [](const tree_detail::NameTable::Entry& candidate) {
        // Prefetching an address that is no longer mapped does not fault, so a stale hint needs no
        // check here.
        __builtin_prefetch(reinterpret_cast<const void*>(candidate.hint.at));
      });
  return e ? e->slot : no_index;
}

namespace {
// A short name may be stored inside the string object itself, so the address is only useful once
// the node sits in its slot.
tree_detail::TextHint hint_for(const Node& n) { return {reinterpret_cast<std::uintptr_t>(n.name.data())}; }
}  // namespace

void Tree::Store::rehint_names() {
  names.rehint([&](const tree_detail::NameTable::Entry& e) { return hint_for(slab[e.slot]); });
}

const Dir* Tree::Store::dir_of(std::uint32_t slot) const {
  auto it = dirs.find(slot);
  return it == dirs.end() ? nullptr : &it->second;
}

// The pointer leads into a flat map, which moves its elements as it grows, so it must not be kept
// across a `dir_for` that may add a folder.
Dir* Tree::Store::dir_of(std::uint32_t slot) {
  auto it = dirs.find(slot);
  return it == dirs.end() ? nullptr : &it->second;
}

void Tree::Store::drop_dir_if_empty(std::uint32_t folder_slot) {
  auto it = dirs.find(folder_slot);
  // Both counts are tested because they fall in separate steps. When the last child is a folder,
  // `remove_dentry` leaves `count` 0 and `subdirs` 1, and the entry goes only when
  // `count_subdir_down` follows.
  if (it != dirs.end() && it->second.count == 0 && it->second.subdirs == 0) dirs.erase(it);
}

namespace {

// The block of `d` where `name` belongs: the first whose last name is not below it, else the last.
std::size_t block_for(const Slab& slab, const Dir& d, std::string_view name) {
  // With blocks ending in "f", "p" and "z", the name "g" belongs in the second and "zz" in the
  // last. There must be at least one block and none may be empty, as `back()` is read here.
  auto it = std::lower_bound(d.blocks.begin(), d.blocks.end(), name,
                             [&](const std::vector<std::uint32_t>& b, std::string_view n) {
                               return std::string_view(slab[b.back()].name) < n;
                             });
  if (it == d.blocks.end()) return d.blocks.size() - 1;
  return static_cast<std::size_t>(it - d.blocks.begin());
}

// `std::lower_bound` by name. Every step reads a node somewhere in the slab, a cache miss of its
// own; both nodes the next step may read are fetched while this one is compared, so two misses
// overlap instead of following each other.
std::vector<std::uint32_t>::iterator position_in(const Slab& slab, std::vector<std::uint32_t>& block,
                                                 std::string_view name) {
  // Throughout, names before `lo` sort below `name` and those from `lo + len` on do not. With
  // `len` 8 the middle is 4, and the two prefetches are for offsets 2 and 6, the next middles on
  // either side.
  std::size_t lo = 0;
  std::size_t len = block.size();
  while (len > 0) {
    const std::size_t half = len / 2;
    if (half > 0) __builtin_prefetch(&slab[block[lo + half / 2]]);
    const std::size_t right = len - half - 1;
    if (right > 0) __builtin_prefetch(&slab[block[lo + half + 1 + right / 2]]);
    if (std::string_view(slab[block[lo + half]].name) < name) {
      lo += half + 1;
      len = right;
    } else {
      len = half;
    }
  }
  return block.begin() + static_cast<std::ptrdiff_t>(lo);
}

}  // namespace

void Tree::Store::add_dentry(std::uint32_t slot) {
  const Node& n = slab[slot];
  const NodeId& parent = *n.parent;
  const std::uint32_t parent_slot = find(parent);
  // A parent has to be in the id index before its children are filed.
  if (parent_slot == no_index) VORN_FATAL("checked");
  add_dentry(slot, tree_detail::Placed{parent_slot & slot_mask, tree_detail::name_hash32(parent, n.name)});
}

// `placed` must match the node's current parent and name, with the parent's slot free of
// `folder_bit`, because `dirs` is keyed by the bare slot.
void Tree::Store::add_dentry(std::uint32_t slot, const tree_detail::Placed& placed) {
  const Node& n = slab[slot];
  const NodeId& parent = *n.parent;
  names.insert(placed.name_hash, slot, hint_for(n));
  folds.add(tree_detail::fold_key(parent, folded(n.name)));

  Dir& d = dir_for(placed.parent_slot);
  ++d.count;
  if (d.blocks.empty()) {
    d.blocks.emplace_back(1, slot);
    return;
  }
  const std::size_t b = block_for(slab, d, n.name);
  auto& block = d.blocks[b];
  block.insert(position_in(slab, block, n.name), slot);
  if (block.size() > Dir::max_block) {
    // A block that reaches 2049 slots splits into 1024 and 1025, and both halves keep their order.
    // The insert below may move the blocks, so `block` is not used after it.
    std::vector<std::uint32_t> upper(block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2), block.end());
    block.resize(block.size() / 2);
    d.blocks.insert(d.blocks.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
  }
}

// Must run while the node still has the name and parent it was filed under, since the hash, the
// fold key and the block are all worked out again from them.
void Tree::Store::remove_dentry(std::uint32_t slot) {
  const Node& n = slab[slot];
  const NodeId& parent = *n.parent;
  names.erase(tree_detail::name_hash32(parent, n.name), slot);
  folds.remove(tree_detail::fold_key(parent, folded(n.name)));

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
  // `block_for` reads the last slot of the blocks it probes, so an empty block cannot be left
  // behind.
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
  // Stops at zero, where a further decrement would wrap to the largest 32-bit count.
  if (!d || d->subdirs == 0) return;
  --d->subdirs;
  drop_dir_if_empty(s & slot_mask);
}

std::uint32_t Tree::Store::insert_node(Node n, const tree_detail::Placed& placed) {
  const std::uint32_t slot = slab.take();
  // Length, kind and hash are read before the node is moved from, and the node is in its slot
  // before `add_dentry`, which reads its name there.
  total_len += n.len();
  const bool is_folder = n.kind.is_folder();
  const std::uint32_t hash = tree_detail::id_hash32(n.id);
  slab[slot] = std::move(n);
  ids.insert(hash, slot | (is_folder ? folder_bit : 0));
  add_dentry(slot, placed);
  if (is_folder) ++dir_for(placed.parent_slot).subdirs;
  return slot;
}

std::uint32_t Tree::Store::insert_node(Node n) {
  const std::uint32_t slot = slab.take();
  total_len += n.len();
  const bool is_folder = n.kind.is_folder();
  const std::uint32_t hash = tree_detail::id_hash32(n.id);
  slab[slot] = std::move(n);
  ids.insert(hash, slot | (is_folder ? folder_bit : 0));
  const Node& stored = slab[slot];
  // A node without a parent gets only its id entry and its share of `total_len`.
  if (stored.parent) {
    add_dentry(slot);
    if (is_folder) count_subdir_up(*stored.parent);
  }
  return slot;
}

// `n` refers into the slab, so the release comes last. Erasing from `dirs` keeps a later node in
// this slot from inheriting a child list.
void Tree::Store::erase_node(std::uint32_t slot) {
  const Node& n = slab[slot];
  total_len -= n.len();
  ids.erase(tree_detail::id_hash32(n.id), slot | (n.kind.is_folder() ? folder_bit : 0));
  dirs.erase(slot);
  slab.release(slot);
}

void Tree::Store::put_back(const NodeId& id, std::optional<Node> before) {
  const std::uint32_t found = find(id);
  if (found == no_index) {
    if (before) insert_node(std::move(*before));
    return;
  }
  const std::uint32_t slot = found & slot_mask;
  Node& now = slab[slot];
  // Read once and used again after the node is overwritten, and the id entry's `folder_bit` is not
  // rewritten either, so `before` must agree with the present node on being a folder.
  const bool is_folder = now.kind.is_folder();
  if (!before) {
    if (now.parent) {
      const NodeId parent = *now.parent;
      remove_dentry(slot);
      if (is_folder) count_subdir_down(parent);
    }
    erase_node(slot);
    return;
  }
  total_len -= now.len();
  total_len += before->len();
  const bool refile = now.parent != before->parent || now.name != before->name;
  if (!refile) {
    // The name's bytes stay where the name index's hint points.
    std::string name = std::move(now.name);
    now = std::move(*before);
    now.name = std::move(name);
    return;
  }
  const std::optional<NodeId> old_parent = now.parent;
  if (old_parent) {
    // Unfiling comes before the overwrite below, which would lose the old name and parent needed
    // to find the entries.
    remove_dentry(slot);
    if (is_folder) count_subdir_down(*old_parent);
  }
  now = std::move(*before);
  if (now.parent) {
    add_dentry(slot);
    if (is_folder) count_subdir_up(*now.parent);
  }
}

}  // namespace vorn::meta
