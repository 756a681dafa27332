// The tree: the in-memory namespace of one drive.
//
// A `Tree` holds every node of the drive by id, each folder's children by name (in byte order of
// the names), how many children of each folder are folders, a per-folder index of case-folded
// names, and the sum of all content lengths. It is a plain value with no I/O, no locks and no
// atomics: the metadata store owns it and keeps its one writer apart from its readers. A copy is
// deep and shares nothing with the tree it came from (manifests keep sharing their immutable
// chunk lists, which is safe across threads).
//
// The tree changes only through `apply`, which first runs `check` and changes nothing when that
// refuses; once the check passes, applying cannot fail. `changes` says whether an accepted record
// would change anything at all.
//
// Nodes and names handed out by the reading operations borrow from the tree and stay valid until
// the tree next changes. `path_of`, `snapshot` and `readdir`'s list are new values.
//
// Loading is where damage from disk would enter, so `from_snapshot` checks every structural
// invariant (one root, parents present and folders, one name per folder entry, no cycles, no
// second parentless node) and refuses a snapshot that breaks one; a tree therefore never holds a
// cycle, and every walk up its parents is also bounded by the node count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/codec/record.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/node.h"
#include "vorn/meta/record.h"
#include "vorn/meta/version.h"

namespace vorn::meta {

// ---- Errors ------------------------------------------------------------------------------------

// Why the tree refused something. `text()` is the message; `debug()` the variant with its fields
// for diagnosis ("NotFound(NodeId(root))", "NameTaken { parent: NodeId(..), name: \"a\" }").
struct [[nodiscard]] TreeError {
  struct NotFound {
    NodeId id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  struct DuplicateId {
    NodeId id;
    friend bool operator==(const DuplicateId&, const DuplicateId&) = default;
  };
  struct NotAFolder {
    NodeId id;
    friend bool operator==(const NotAFolder&, const NotAFolder&) = default;
  };
  struct NotAFile {
    NodeId id;
    friend bool operator==(const NotAFile&, const NotAFile&) = default;
  };
  struct NameTaken {
    NodeId parent;
    std::string name;
    friend bool operator==(const NameTaken&, const NameTaken&) = default;
  };
  struct InvalidName {
    std::string name;
    friend bool operator==(const InvalidName&, const InvalidName&) = default;
  };
  struct InvalidTarget {
    std::string target;
    friend bool operator==(const InvalidTarget&, const InvalidTarget&) = default;
  };
  struct NotEmpty {
    NodeId id;
    friend bool operator==(const NotEmpty&, const NotEmpty&) = default;
  };
  struct IsRoot {
    friend bool operator==(const IsRoot&, const IsRoot&) = default;
  };
  struct WouldCreateCycle {
    NodeId id;    // the node moved
    NodeId into;  // the folder it was to go into
    friend bool operator==(const WouldCreateCycle&, const WouldCreateCycle&) = default;
  };
  struct VersionNotFound {
    NodeId file;
    VersionId version;
    friend bool operator==(const VersionNotFound&, const VersionNotFound&) = default;
  };
  struct DuplicateBranch {
    NodeId file;
    VersionId version;
    friend bool operator==(const DuplicateBranch&, const DuplicateBranch&) = default;
  };
  struct TooManyBranches {
    NodeId file;
    friend bool operator==(const TooManyBranches&, const TooManyBranches&) = default;
  };
  struct StaleBase {
    NodeId file;
    Base expected;
    std::optional<VersionId> found;
    friend bool operator==(const StaleBase&, const StaleBase&) = default;
  };
  struct NoXattr {
    NodeId node;
    std::string name;
    friend bool operator==(const NoXattr&, const NoXattr&) = default;
  };
  struct InvalidXattr {
    std::string name;
    std::string why;
    friend bool operator==(const InvalidXattr&, const InvalidXattr&) = default;
  };
  struct InvalidManifest {
    NodeId file;
    std::string why;
    friend bool operator==(const InvalidManifest&, const InvalidManifest&) = default;
  };
  // A branch's device label that is not UTF-8: taken in, it would make the log row and every
  // later snapshot unreadable.
  struct InvalidLabel {
    std::string who;
    friend bool operator==(const InvalidLabel&, const InvalidLabel&) = default;
  };

  std::variant<NotFound, DuplicateId, NotAFolder, NotAFile, NameTaken, InvalidName, InvalidTarget, NotEmpty,
               IsRoot, WouldCreateCycle, VersionNotFound, DuplicateBranch, TooManyBranches, StaleBase, NoXattr,
               InvalidXattr, InvalidManifest, InvalidLabel>
      v;

  std::string text() const;
  std::string debug() const;
  friend bool operator==(const TreeError&, const TreeError&) = default;
};

template <class T>
using TreeResult = std::expected<T, TreeError>;

// ---- Rules and limits --------------------------------------------------------------------------

inline constexpr std::size_t max_name_bytes = 255;
inline constexpr std::size_t max_target_bytes = 4096;
inline constexpr std::size_t max_xattr_name_bytes = 127;
inline constexpr std::size_t max_xattr_value_bytes = 1048576;
// A file holds at most this many branches; a new branch from the same device on the same base
// replaces the old one instead of counting.
inline constexpr std::size_t max_branches = 16;

// Whether `name` may name a child: 1 to 255 bytes of UTF-8, not "." or "..", no "/" and no NUL.
bool valid_name(std::string_view name);
// Whether `target` may be a symbolic link's target: 1 to 4096 bytes of UTF-8, no NUL.
bool valid_target(std::string_view target);
// An extended attribute's name (1 to 127 bytes of UTF-8, no NUL) and value (at most 1 MiB; absent
// when the attribute is to be removed). Refuses with `InvalidXattr` and the first reason that
// applies: "empty", "too long", "contains NUL", "not UTF-8", then the value's size.
[[nodiscard]] TreeResult<void> validate_xattr(std::string_view name, std::optional<std::span<const std::uint8_t>> value);

// A name's case-folded value: SipHash-1-3 with a key of 16 zero bytes over the name with ASCII
// letters lowered (every other byte unchanged). Names that differ only in ASCII case fold alike;
// other names may too, rarely, so equal values mean "may clash", different values "cannot".
std::uint64_t folded(std::string_view name);

// ---- Snapshot ----------------------------------------------------------------------------------

// Every node of a tree in ascending order of id (16 bytes, first most significant; the root
// first). Encoded as a CBOR map of the one key "nodes" holding the array of nodes.
struct Snapshot {
  std::vector<Node> nodes;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

std::vector<std::uint8_t> encode_snapshot(const Snapshot& snapshot);
// Reads a snapshot's CBOR form; tags in front of the map are skipped, unknown keys skipped with
// their values. Checks the form only: the tree's shape is checked by `Tree::from_snapshot`.
[[nodiscard]] codec::Result<Snapshot> decode_snapshot(std::span<const std::uint8_t> bytes);

// ---- Tree --------------------------------------------------------------------------------------

class Tree {
 public:
  // The tree's memory layout; complete only inside the tree's own sources.
  struct Store;

  // A child of a folder as `readdir` lists it: its name and its node, both borrowed.
  struct Entry {
    std::string_view name;
    const Node* node;
  };

  // Every node of the tree in no particular order; `size()` is known without walking.
  class NodeRange {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Node;
      using difference_type = std::ptrdiff_t;
      using pointer = const Node*;
      using reference = const Node&;

      iterator() = default;
      reference operator*() const { return *node_at(store_, at_); }
      pointer operator->() const { return node_at(store_, at_); }
      iterator& operator++() {
        at_ = next_live(store_, at_ + 1);
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

     private:
      friend class NodeRange;
      iterator(const Store* store, std::size_t at) : store_(store), at_(at) {}
      const Store* store_ = nullptr;
      std::size_t at_ = 0;
    };

    iterator begin() const { return {store_, next_live(store_, 0)}; }
    iterator end() const { return {store_, slot_end(store_)}; }
    std::size_t size() const;

   private:
    friend class Tree;
    explicit NodeRange(const Store* store) : store_(store) {}
    const Store* store_;
  };

  // A tree holding only the root folder, both of whose times are `created_ms`.
  static Tree make(std::uint64_t created_ms);
  // Rebuilds a tree from a snapshot, taken over (the node list becomes the tree's storage).
  // Refuses, in this order: no root (`NotFound` of the root); an id given twice (`DuplicateId`,
  // at its second occurrence, the earliest such in snapshot order); a parent that is not among
  // the nodes (`NotFound` of it, for the first such node in snapshot order). Then the damage a
  // snapshot this system wrote cannot hold: a root that is not a folder (`NotAFolder` of the
  // root), or that has a parent or a name (`IsRoot`); in snapshot order, a node other than the
  // root without a parent (`DuplicateId` of the root: a second root) or a parent that is not a
  // folder (`NotAFolder` of the parent); a chain of parents that never reaches the root
  // (`WouldCreateCycle` of a node on the cycle and its parent); two children of one folder with
  // the same name (`NameTaken`). Names are not held to the name rule here, so a tree written
  // under a looser rule still opens.
  [[nodiscard]] static TreeResult<Tree> from_snapshot(Snapshot snapshot);

  Tree(const Tree& other);
  Tree& operator=(const Tree& other);
  Tree(Tree&& other) noexcept;
  Tree& operator=(Tree&& other) noexcept;
  ~Tree();

  // ---- Reading (none of these changes the tree) ----

  // The node with this id, or `NotFound`.
  [[nodiscard]] TreeResult<const Node*> get(const NodeId& id) const;
  // The child of `folder` whose name has exactly these bytes, or none; `NotFound` when the
  // folder is not in the tree, `NotAFolder` when it is not a folder.
  [[nodiscard]] TreeResult<std::optional<NodeId>> lookup(const NodeId& folder, std::string_view name) const;
  // The children of `folder` in byte order of their names; errors as `lookup`.
  [[nodiscard]] TreeResult<std::vector<Entry>> readdir(const NodeId& folder) const;
  // "/" for the root, "/a/b" for b in a at the root; `NotFound` of the id, or of the first
  // ancestor that is missing.
  [[nodiscard]] TreeResult<std::string> path_of(const NodeId& id) const;
  NodeRange nodes() const { return NodeRange(store_.get()); }
  std::size_t node_count() const;
  // How many children of this folder are folders; 0 for an id not in the tree.
  std::uint32_t subdir_count(const NodeId& folder) const;
  // False when no child of `folder` can equal `name` ignoring ASCII case (certain); true when
  // one may (the child with exactly that name included): callers needing certainty compare.
  bool may_hold_ignoring_case(const NodeId& folder, std::string_view name) const;
  // The sum of every node's length, in wrapping 64-bit arithmetic.
  std::uint64_t total_len() const;
  // Copies of every node, sorted by id.
  Snapshot snapshot() const;
  // The CBOR form of `snapshot()`, written straight from the tree without copying the nodes.
  std::vector<std::uint8_t> encode_snapshot() const;

  // ---- Checking and applying ----

  // Whether `record` may be applied to the tree as it stands: success, or the first rule the
  // record breaks. Never changes the tree, never fails in any other way.
  [[nodiscard]] TreeResult<void> check(const WalRecord& record) const;
  // Checks, then applies the record in full; a refusal leaves the tree exactly as it was.
  [[nodiscard]] TreeResult<void> apply(const WalRecord& record);
  // Applies a record that `check` accepted against the tree exactly as it stands now, without
  // checking it again (the caller checked it, then logged it). Anything else is the caller's
  // fault and may leave the tree damaged.
  void apply_checked(const WalRecord& record);
  // What records applied with `apply_undoable` changed: each touched node as it was before
  // (absent for a node the record made), oldest first. Moved from, never copied.
  struct Undo {
    std::vector<std::pair<NodeId, std::optional<Node>>> before;
  };
  // `apply`, noting in `undo` what it changes, so that `undo` can put the tree back.
  [[nodiscard]] TreeResult<void> apply_undoable(const WalRecord& record, Undo& undo);
  // Puts back every node `undo` noted, newest change first: the tree then holds exactly the
  // nodes it held before those records (equal snapshots, every index in agreement). Only for a
  // tree that nothing else changed since.
  void undo(Undo&& undo);
  // Makes room in the indexes for this many more nodes, so that adding them does not rehash.
  void reserve(std::size_t more_nodes);
  // Whether applying a record that `check` accepted could change the tree; false when it
  // certainly would not (a mode, times or attribute value the node already has).
  bool changes(const WalRecord& record) const;

  // Compares every index with what the nodes say it must hold; the first disagreement, or none.
  // A diagnosis aid for tests and for investigating a damaged store: it walks the whole tree.
  std::optional<std::string> audit() const;

 private:
  explicit Tree(std::unique_ptr<Store> store);

  static const Node* node_at(const Store* store, std::size_t at);
  static std::size_t next_live(const Store* store, std::size_t from);
  static std::size_t slot_end(const Store* store);

  std::unique_ptr<Store> store_;
};

}  // namespace vorn::meta

namespace vorn::codec {
// CBOR only; see `encode_snapshot` and `decode_snapshot`.
template <>
struct Codec<meta::Snapshot> {
  static void write(CborWriter& w, const meta::Snapshot& s);
  [[nodiscard]] static Result<meta::Snapshot> read(Val v, Ctx ctx);
};
}  // namespace vorn::codec
