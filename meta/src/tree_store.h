// How a tree is laid out in memory.
//
// A drive can hold millions of nodes, so the layout is chosen for memory per node and for few
// cache misses per lookup:
// - Nodes live in slots (`Slab`) that never move, so every index below refers to a node by its
//   32-bit slot number; growth never copies nodes or leaves more than one block of slack, and a
//   loaded tree keeps the decoded node list itself. Slots freed by unlinks are reused.
// - `ids`: id -> slot, a flat hash set of 8-byte references (slot and 32 bits of the id's hash);
//   the high bit of the slot says whether the node is a folder, so a lookup can refuse a
//   non-folder without touching the node.
// - `names`: (parent, exact name) -> child slot, the same kind of set, hashed with a secret key
//   per process so crafted names cannot pile up in one probe sequence.
// - `folds`: (parent, folded name) -> how many children fold to it, for the case-insensitive
//   clash test. The key mixes the parent's secret hash into the folded value.
// - `dirs`: per folder with children (by its slot), its children in name order (in blocks, so
//   inserting into a huge folder moves at most one block) and its count of child folders.
// Names are stored once, in the nodes; the indexes compare against them.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/meta/tree.h"

namespace vorn::meta {

namespace tree_detail {

inline constexpr std::uint32_t no_index = 0xffffffffu;
inline constexpr std::uint32_t folder_bit = 0x80000000u;
inline constexpr std::uint32_t slot_mask = 0x7fffffffu;


// Nodes by slot number. A tree loaded from a snapshot adopts the snapshot's node list whole as
// its first run of slots (nothing is moved or copied); slots beyond it come in blocks of up to
// `block_slots`, the last one growing as needed, so a small tree stays small and a big one never
// moves more than one block when it grows. Which slots hold a node is one bit each.
class Slab {
 public:
  static constexpr std::size_t block_slots = 4096;

  Node& operator[](std::uint32_t i) {
    if (i < base_.size()) return base_[i];
    i -= static_cast<std::uint32_t>(base_.size());
    return blocks_[i / block_slots][i % block_slots];
  }
  const Node& operator[](std::uint32_t i) const { return const_cast<Slab&>(*this)[i]; }
  bool live(std::uint32_t i) const { return (live_[i / 64] >> (i % 64)) & 1u; }
  // One past the highest slot ever used.
  std::size_t end() const { return end_; }
  std::size_t live_count() const { return end_ - free_.size(); }

  // Takes over a node list as slots 0 to n - 1 of an empty slab.
  void adopt(std::vector<Node> nodes);
  // A free slot (the most recently freed, else a new one), marked live. May move the nodes of
  // the last block: references into the slab do not survive it.
  std::uint32_t take();
  // Marks the slot free and lets go of what its node held.
  void release(std::uint32_t i);

 private:
  void set_live(std::uint32_t i, bool on);

  std::vector<Node> base_;
  std::vector<std::vector<Node>> blocks_;
  std::vector<std::uint64_t> live_;
  std::size_t end_ = 0;
  std::vector<std::uint32_t> free_;
};

// A reference to a slot with 32 bits of the hash of whatever key the set files it under.
struct Ref {
  std::uint32_t slot;
  std::uint32_t hash;
};

struct IdProbe {
  const Slab* slab;
  const NodeId* id;
  std::uint32_t hash;
};

struct NameProbe {
  const Slab* slab;
  const NodeId* parent;
  std::string_view name;
  std::uint32_t hash;
};

// The 32 bits a reference carries are already mixed with a secret, so the set takes them as they
// are: the high bits place an entry (which lets a bulk load insert in table order), the low byte
// tags it.
struct RefHash {
  using is_transparent = void;
  using is_avalanching = void;
  static std::size_t spread(std::uint32_t h) { return (std::size_t{h} << 32) | h; }
  std::size_t operator()(const Ref& r) const { return spread(r.hash); }
  std::size_t operator()(const IdProbe& p) const { return spread(p.hash); }
  std::size_t operator()(const NameProbe& p) const { return spread(p.hash); }
};

// References are distinct by slot (the tree never files one slot twice); a probe matches the
// reference whose node has the probe's key.
struct RefEq {
  using is_transparent = void;
  bool operator()(const Ref& a, const Ref& b) const { return a.slot == b.slot; }
  bool operator()(const Ref& r, const IdProbe& p) const {
    return r.hash == p.hash && (*p.slab)[r.slot & slot_mask].id == *p.id;
  }
  bool operator()(const IdProbe& p, const Ref& r) const { return (*this)(r, p); }
  bool operator()(const Ref& r, const NameProbe& p) const {
    if (r.hash != p.hash) return false;
    const Node& n = (*p.slab)[r.slot];
    return n.parent && *n.parent == *p.parent && n.name == p.name;
  }
  bool operator()(const NameProbe& p, const Ref& r) const { return (*this)(r, p); }
};

using RefSet = boost::unordered_flat_set<Ref, RefHash, RefEq>;
// Folded keys mix in the parent's secret hash by XOR alone, which would keep the shape of
// folded values an outsider can compute; the set's hash mixes them once more, non-linearly.
std::uint64_t fold_mix(std::uint64_t key);
struct FoldHash {
  using is_avalanching = void;
  std::size_t operator()(std::uint64_t key) const { return fold_mix(key); }
};
using FoldCounts = boost::unordered_flat_map<std::uint64_t, std::uint32_t, FoldHash>;

// The children of one folder in byte order of their names, as blocks of slots, and how many of
// them are folders. A folder has one exactly while it has children.
struct Dir {
  static constexpr std::size_t max_block = 2048;
  std::vector<std::vector<std::uint32_t>> blocks;
  std::uint32_t count = 0;
  std::uint32_t subdirs = 0;
};
using Dirs = boost::unordered_flat_map<std::uint32_t, Dir>;  // by the folder's slot


// Secret, per-process hashes of ids and names.
std::uint64_t id_hash(const NodeId& id);
std::uint32_t id_hash32(const NodeId& id);
std::uint32_t name_hash32(const NodeId& parent, std::string_view name);
std::uint64_t fold_key(const NodeId& parent, std::uint64_t folded_value);

}  // namespace tree_detail

struct Tree::Store {
  tree_detail::Slab slab;
  tree_detail::RefSet ids;
  tree_detail::RefSet names;
  tree_detail::FoldCounts folds;
  tree_detail::Dirs dirs;
  std::uint64_t total_len = 0;

  // Slot of the node with this id, with `folder_bit` set for a folder; `no_index` if absent.
  std::uint32_t find(const NodeId& id) const;
  const Node* node(const NodeId& id) const;
  Node* node(const NodeId& id);
  // Slot of the child of `parent` named exactly `name`, or `no_index`.
  std::uint32_t child(const NodeId& parent, std::string_view name) const;
  const tree_detail::Dir* dir_of(std::uint32_t slot) const;
  tree_detail::Dir* dir_of(std::uint32_t slot);

  // The primitives records are applied with. They check nothing; the check has.
  // Puts a complete node into the tree (length, its entry under its parent, the parent's count
  // of child folders, the id index) and returns its slot.
  std::uint32_t insert_node(Node node);
  // Files the node in `slot` under its parent by its current name (name index, case-folded
  // index, the parent's ordered children).
  void add_dentry(std::uint32_t slot);
  // Takes the node in `slot` out from under its parent, by its current name.
  void remove_dentry(std::uint32_t slot);
  void count_subdir_up(const NodeId& folder);
  void count_subdir_down(const NodeId& folder);
  // Takes the node out of the tree altogether; its name must be filed away already.
  void erase_node(std::uint32_t slot);

  tree_detail::Dir& dir_for(std::uint32_t folder_slot) { return dirs[folder_slot]; }
  void drop_dir_if_empty(std::uint32_t folder_slot);
};

}  // namespace vorn::meta
