// How a tree is laid out in memory.
//
// A drive can hold millions of nodes, so the layout is chosen for memory per node and for few
// cache misses per lookup:
// - Nodes live in slots (`Slab`) that never move, so every index below refers to a node by its
//   32-bit slot number; growth never copies nodes or leaves more than one block of slack, and a
//   loaded tree keeps the decoded node list itself. Slots freed by unlinks are reused.
// - `ids`: id -> slot, an open-addressed table of inline 8-byte entries (32 bits of the id's hash
//   and the slot), so finding a node reads one line of the table and then the node; the high bit
//   of the slot says whether the node is a folder, so a lookup can refuse a non-folder without
//   touching the node.
// - `names`: (parent, exact name) -> child slot, the same kind of table, hashed with a secret key
//   per process so crafted names cannot pile up in one probe sequence. Its 16-byte entries also
//   say where the name's bytes are, so a lookup reads one line of the table and then, at once,
//   the child (whose parent and name it compares, and whose id it answers with) and its name.
// - `folds`: (parent, folded name) -> how many children fold to it, for the case-insensitive
//   clash test, in the same kind of table with the whole 64-bit key in each entry. The key mixes
//   the parent's secret hash into the folded value.
// - `dirs`: per folder with children (by its slot), its children in name order (in blocks, so
//   inserting into a huge folder moves at most one block) and its count of child folders.
// Names are stored once, in the nodes; the indexes compare against them. The slab's blocks and
// the tables' lines are read at random, so they ask for huge pages.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/check.h"
#include "vorn/meta/tree.h"

namespace vorn::meta {

namespace tree_detail {

inline constexpr std::uint32_t no_index = 0xffffffffu;
inline constexpr std::uint32_t folder_bit = 0x80000000u;
inline constexpr std::uint32_t slot_mask = 0x7fffffffu;

// Marks the whole 2 MiB pages inside [p, p + bytes) for huge pages where the system has them,
// so that a random read there costs a cache miss without also walking the page tables. Advice
// only, best done before the memory is first touched; without it the memory works the same.
void advise_huge_pages(void* p, std::size_t bytes);

// Storage for big arrays that are read at random (the slab's blocks, the tables' lines): 64-byte
// aligned, and advised for huge pages from a few MiB up.
void* allocate_big(std::size_t bytes);
void deallocate_big(void* p, std::size_t bytes);

template <class T>
struct BigArrayAllocator {
  using value_type = T;
  static_assert(alignof(T) <= 64);

  BigArrayAllocator() = default;
  template <class U>
  BigArrayAllocator(const BigArrayAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_big(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { deallocate_big(p, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const BigArrayAllocator&, const BigArrayAllocator<U>&) {
    return true;
  }
};

// Nodes by slot number. A tree loaded from a snapshot adopts the snapshot's node list whole as
// its first run of slots (nothing is moved or copied); slots beyond it come in blocks of up to
// `block_slots`: the first grows as needed, so a small tree stays small; later ones are made
// whole, so a big tree never moves a node as it grows and holds at most one block of slack.
// Blocks are big arrays (huge pages for most of each), as nodes are read at random. Which slots
// hold a node is one bit each.
class Slab {
 public:
  static constexpr std::size_t block_slots = 32768;

  Node& operator[](std::uint32_t i) {
    if (i < base_count_) return base_[i];
    i -= base_count_;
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
  std::uint32_t base_count_ = 0;
  std::vector<std::vector<Node, BigArrayAllocator<Node>>> blocks_;
  std::vector<std::uint64_t> live_;
  std::size_t end_ = 0;
  std::vector<std::uint32_t> free_;
};

// A reference to a slot with 32 bits of the hash of whatever key its table files it under; what
// a bulk load sorts before filing references in table order.
struct Ref {
  std::uint32_t slot;
  std::uint32_t hash;
};

// An open-addressed table of small entries kept inline, several to a 64-byte line, so a probe
// reads the line at its key's home and (only for a run that crosses into it) the next one.
// Placement is linear probing from the home, which is the entry's 32-bit placing hash scaled to
// the capacity, so entries sit in order of that hash; an erase shifts the rest of its run back,
// so there are no tombstones and a run is never longer than the load alone makes it. The table
// is at most three quarters full and grows by half, which keeps it between half and three
// quarters full as it grows.
//
// `Traits` tells of an entry whether it is free (`Traits::free(e)`; a default-made entry is) and
// the well-mixed 32 bits that place it (`Traits::place(e)`); the table never looks further into
// its entries, and only `find` compares keys, through the caller's `match`.
template <class Entry, class Traits>
class FlatTable {
 public:
  std::size_t size() const { return size_; }
  // How many entries there is room for (a multiple of a line's worth; 0 before the first insert).
  std::size_t capacity() const { return capacity_; }
  // Makes room for `n` entries in all, leaving the table two thirds full, so that filing them
  // moves nothing and a few more can follow.
  void reserve(std::size_t n) {
    const std::size_t want = n + n / 2;
    if (want > capacity_) rehash(want);
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Where in the table the first entry of `place`'s run that `match` accepts is, or `npos`.
  template <class Match>
  std::size_t find(std::uint32_t place, Match&& match) const {
    if (size_ == 0) return npos;
    for (std::size_t i = home(place);; i = next(i)) {
      const Entry& e = at(i);
      if (Traits::free(e)) return npos;
      if (match(e)) return i;
    }
  }
  // Files an entry whose key is not in the table yet.
  void insert(const Entry& e) {
    if ((size_ + 1) * 4 > capacity_ * 3) rehash(std::max(capacity_ + capacity_ / 2, 2 * per_line));
    put(e);
    ++size_;
  }
  Entry& at(std::size_t i) { return lines_[i / per_line].e[i % per_line]; }
  // Takes out the entry at `i` (a place `find` gave). Every later entry of the run whose home is
  // not between the hole and itself moves back into the hole, which then sits where that entry
  // was; the run ends at the first free entry.
  void erase_at(std::size_t hole) {
    for (std::size_t j = next(hole);; j = next(j)) {
      const Entry& e = at(j);
      if (Traits::free(e)) break;
      if (distance(home(Traits::place(e)), j) < distance(hole, j)) continue;
      at(hole) = e;
      hole = j;
    }
    at(hole) = Entry{};
    --size_;
  }
  // Calls `f(entry)` on every entry; `f` may change what the traits do not look at.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (!Traits::free(at(i))) f(at(i));
  }

  std::size_t home(std::uint32_t place) const {
    return static_cast<std::size_t>((std::uint64_t{place} * capacity_) >> 32);
  }
  const Entry& at(std::size_t i) const { return lines_[i / per_line].e[i % per_line]; }

  // Every entry reachable from its home with no free entry between, and the count and load
  // right; else what is wrong. For the tree's audit.
  std::optional<std::string> audit() const {
    std::size_t used = 0;
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (Traits::free(at(i))) continue;
      ++used;
      const std::size_t h = home(Traits::place(at(i)));
      for (std::size_t k = h; k != i; k = next(k))
        if (Traits::free(at(k)))
          return "entry at " + std::to_string(i) + " is cut off from its home " + std::to_string(h);
    }
    if (used != size_) return "table holds " + std::to_string(used) + " entries, counts " + std::to_string(size_);
    if (size_ * 4 > capacity_ * 3) return "table over three quarters full";
    return std::nullopt;
  }

 private:
  static constexpr std::size_t per_line = 64 / sizeof(Entry);
  struct alignas(64) Line {
    Entry e[per_line];
  };
  static_assert(sizeof(Line) == 64);
  std::size_t next(std::size_t i) const { return i + 1 == capacity_ ? 0 : i + 1; }
  std::size_t distance(std::size_t from, std::size_t to) const {
    return to >= from ? to - from : to + capacity_ - from;
  }

  void put(const Entry& e) {
    std::size_t i = home(Traits::place(e));
    while (!Traits::free(at(i))) i = next(i);
    at(i) = e;
  }

  void rehash(std::size_t want) {
    std::vector<Line, BigArrayAllocator<Line>> old((want + per_line - 1) / per_line);
    old.swap(lines_);
    const std::size_t old_capacity = capacity_;
    capacity_ = lines_.size() * per_line;
    // Entries come out in order of their placing hash, which is the order their new homes
    // run in: the writes move forward through memory as the reads do.
    for (std::size_t i = 0; i < old_capacity; ++i) {
      const Entry& e = old[i / per_line].e[i % per_line];
      if (!Traits::free(e)) put(e);
    }
  }

  std::vector<Line, BigArrayAllocator<Line>> lines_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// What a slot table's entries carry beside hash and slot: nothing, or where the key's text lives.
struct NoHint {
  friend bool operator==(NoHint, NoHint) = default;
};
// The address of the name's bytes when it was filed. Only ever prefetched, never read through: a
// node's long name lives apart from the node, and knowing where lets that read start together
// with the node's instead of after it. An address gone stale (a copied tree, a node moved with a
// short name) costs that overlap and nothing else.
struct TextHint {
  std::uintptr_t at = 0;
  friend bool operator==(TextHint, TextHint) = default;
};

// Slot numbers filed under 32 bits of a secret hash of their key: the id and name indexes.
// Entries are 8 bytes (16 with a hint). The table never reads a key: growth re-places entries by
// their stored hashes, `erase` finds its entry by hash and slot (a tree never files one slot twice
// in one table), and only `find` compares keys, through the caller's `match`. The hashes come
// already mixed with a secret, so they place entries as they are.
template <class Hint>
struct SlotEntry {
  std::uint32_t hash = 0;
  std::uint32_t slot = no_index;
  [[no_unique_address]] Hint hint{};
};
template <class Hint>
struct SlotTraits {
  static bool free(const SlotEntry<Hint>& e) { return e.slot == no_index; }
  static std::uint32_t place(const SlotEntry<Hint>& e) { return e.hash; }
};

template <class Hint>
class SlotTable {
 public:
  using Entry = SlotEntry<Hint>;

  std::size_t size() const { return table_.size(); }
  void reserve(std::size_t n) { table_.reserve(n); }

  // The first entry filed under `hash` whose slot `match` accepts, or none. `before_match(entry)`
  // runs as each candidate turns up, before `match` reads its node.
  template <class Match, class Before>
  const Entry* find(std::uint32_t hash, Match&& match, Before&& before_match) const {
    const std::size_t i = table_.find(hash, [&](const Entry& e) {
      if (e.hash != hash) return false;
      before_match(e);
      return match(e.slot);
    });
    return i == Table::npos ? nullptr : &table_.at(i);
  }
  // The first slot filed under `hash` that `match` accepts, or `no_index`.
  template <class Match>
  std::uint32_t find_slot(std::uint32_t hash, Match&& match) const {
    const std::size_t i = table_.find(hash, [&](const Entry& c) { return c.hash == hash && match(c.slot); });
    return i == Table::npos ? no_index : table_.at(i).slot;
  }
  // Files `slot` under `hash`; its key must not be in the table yet.
  void insert(std::uint32_t hash, std::uint32_t slot, Hint hint = {}) { table_.insert(Entry{hash, slot, hint}); }
  // Takes out the entry with this hash and slot; false when there is none.
  bool erase(std::uint32_t hash, std::uint32_t slot) {
    const std::size_t i = table_.find(hash, [&](const Entry& c) { return c.hash == hash && c.slot == slot; });
    if (i == Table::npos) return false;
    table_.erase_at(i);
    return true;
  }
  // Sets every entry's hint to `f(entry)`.
  template <class F>
  void rehint(F&& f) {
    table_.for_each([&](Entry& e) { e.hint = f(static_cast<const Entry&>(e)); });
  }
  std::optional<std::string> audit() const { return table_.audit(); }
  using Table = FlatTable<Entry, SlotTraits<Hint>>;
  const Table& table() const { return table_; }

 private:
  Table table_;
};

using IdTable = SlotTable<NoHint>;
using NameTable = SlotTable<TextHint>;

// Folded keys mix in the parent's secret hash by XOR alone, which would keep the shape of
// folded values an outsider can compute; placing them mixes them once more, non-linearly.
std::uint64_t fold_mix(std::uint64_t key);

// (parent, folded name) keys with how many children fold to each: 12-byte entries holding the
// whole 64-bit key, so a count belongs to its key alone.
class FoldCounts {
 public:
  struct Entry {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    std::uint32_t count = 0;  // never 0 in a filed entry
    std::uint64_t key() const { return std::uint64_t{hi} << 32 | lo; }
  };

  std::size_t size() const { return table_.size(); }
  void reserve(std::size_t n) { table_.reserve(n); }
  // How many children the key counts; 0 when it is not filed.
  std::uint32_t count(std::uint64_t key) const;
  bool contains(std::uint64_t key) const { return count(key) != 0; }
  void add(std::uint64_t key, std::uint32_t n = 1);
  // Takes one child away from the key's count, and the key with its last child.
  void remove(std::uint64_t key);
  std::optional<std::string> audit() const { return table_.audit(); }

 private:
  struct Traits {
    static bool free(const Entry& e) { return e.count == 0; }
    static std::uint32_t place(const Entry& e) { return placing(e.key()); }
  };
  static std::uint32_t placing(std::uint64_t key) { return static_cast<std::uint32_t>(fold_mix(key) >> 32); }
  FlatTable<Entry, Traits> table_;
};

// The children of one folder in byte order of their names, as blocks of slots, and how many of
// them are folders. A folder has one exactly while it has children.
struct Dir {
  static constexpr std::size_t max_block = 2048;
  std::vector<std::vector<std::uint32_t>> blocks;
  std::uint32_t count = 0;
  std::uint32_t subdirs = 0;
};
using Dirs = boost::unordered_flat_map<std::uint32_t, Dir>;  // by the folder's slot


// Whether two ids are equal, in two word compares rather than a call to compare bytes.
inline bool same_id(const NodeId& a, const NodeId& b) {
  std::uint64_t a0, a1, b0, b1;
  std::memcpy(&a0, a.uuid.bytes.data(), 8);
  std::memcpy(&a1, a.uuid.bytes.data() + 8, 8);
  std::memcpy(&b0, b.uuid.bytes.data(), 8);
  std::memcpy(&b1, b.uuid.bytes.data() + 8, 8);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Secret, per-process hashes of ids and names.
std::uint64_t id_hash(const NodeId& id);
std::uint32_t id_hash32(const NodeId& id);
std::uint32_t name_hash32(const NodeId& parent, std::string_view name);
std::uint64_t fold_key(const NodeId& parent, std::uint64_t folded_value);

}  // namespace tree_detail

namespace tree_detail {
// What the check of a create found out about where the node goes: its parent's slot and the
// hash of (parent, name), so that filing the node need not look them up again.
struct Placed {
  std::uint32_t parent_slot = no_index;
  std::uint32_t name_hash = 0;
};
}  // namespace tree_detail

struct Tree::Store {
  tree_detail::Slab slab;
  tree_detail::IdTable ids;      // by id: slot with `folder_bit` for a folder
  tree_detail::NameTable names;  // by (parent, exact name): slot, and where the name's bytes are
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
  // The same for a node whose parent slot and name hash the check already found.
  std::uint32_t insert_node(Node node, const tree_detail::Placed& placed);
  // Files the node in `slot` under its parent by its current name (name index, case-folded
  // index, the parent's ordered children).
  void add_dentry(std::uint32_t slot);
  void add_dentry(std::uint32_t slot, const tree_detail::Placed& placed);
  // The child of `parent` named exactly `name`, with the name hash given.
  std::uint32_t child(const NodeId& parent, std::string_view name, std::uint32_t hash) const;
  // Takes the node in `slot` out from under its parent, by its current name.
  void remove_dentry(std::uint32_t slot);
  void count_subdir_up(const NodeId& folder);
  void count_subdir_down(const NodeId& folder);
  // Takes the node out of the tree altogether; its name must be filed away already.
  void erase_node(std::uint32_t slot);
  // Makes the node with this id be `before` again: removed when absent (it must have no
  // children), put back when it is gone, else changed in place (refiled when its name or
  // parent differ), so that its children stay filed under it.
  void put_back(const NodeId& id, std::optional<Node> before);

  tree_detail::Dir& dir_for(std::uint32_t folder_slot) { return dirs[folder_slot]; }
  // Points every name entry's hint at its node's name again (after a copy, whose names live
  // elsewhere than the ones the entries were filed with).
  void rehint_names();
  void drop_dir_if_empty(std::uint32_t folder_slot);
};

namespace tree_detail {
// `Tree::check`, leaving in `placed` where a create's node goes when it passes.
TreeResult<void> check_placing(const Tree::Store& st, const WalRecord& record, Placed& placed);
}  // namespace tree_detail

}  // namespace vorn::meta
