// Rebase: replaying this device's pending records over a tree that other devices' records have
// changed, and settling each record that no longer applies.
//
// Each pending record is settled on its own, in log order, over the records settled before it:
// kept as it is, replaced by a record that does apply (a renamed create, a move to the root, a
// conflicted copy, a resurrected file, a branch, or the content write that a branch stands for),
// or dropped with the tree's reason. Settling is deterministic: new names come from the author,
// the record's own times and fixed notes (rebase_names.h), and new node ids are name-based
// (UUID version 5) from the old ids and versions, so settling the same records over the same
// tree again, on this device or another, gives the same tree and the same ids.
//
// Everything here is a pure function over trees the caller owns; nothing locks or does I/O.
// A record that settling accepted and that then fails to apply is an internal fault: the process
// ends with "Keep means it applies" or "Rewrite means it applies".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/codec/uuid.h"
#include "vorn/meta/ids.h"
#include "vorn/meta/rebase_names.h"
#include "vorn/meta/record.h"
#include "vorn/meta/tree.h"

namespace vorn::meta::rebase {

// How one pending record was settled.
struct Outcome {
  struct Keep {
    friend bool operator==(const Keep&, const Keep&) = default;
  };
  struct Replace {
    WalRecord record;  // applies in the pending record's place
    friend bool operator==(const Replace&, const Replace&) = default;
  };
  struct Drop {
    TreeError error;  // why the record is left out
    friend bool operator==(const Drop&, const Drop&) = default;
  };
  std::variant<Keep, Replace, Drop> v;

  static Outcome keep() { return {Keep{}}; }
  static Outcome replace(WalRecord record) { return {Replace{std::move(record)}}; }
  static Outcome drop(TreeError error) { return {Drop{std::move(error)}}; }

  bool is_keep() const { return std::holds_alternative<Keep>(v); }
  // The replacement record, or null.
  const WalRecord* replacement() const;
  // Why the record was dropped, or null.
  const TreeError* dropped() const;
  // "Keep", "Replace(<kind>)", "Drop(<TreeError debug>)".
  std::string debug() const;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The counters of one rebase.
struct RebaseReport {
  std::uint64_t kept = 0;
  std::uint64_t renamed = 0;
  std::uint64_t reparented = 0;
  std::uint64_t resurrected = 0;
  std::uint64_t conflicted = 0;
  std::uint64_t branched = 0;
  std::uint64_t dropped = 0;

  // "RebaseReport { kept: 0, renamed: 0, reparented: 0, resurrected: 0, conflicted: 0,
  // branched: 0, dropped: 0 }"
  std::string debug() const;
  friend bool operator==(const RebaseReport&, const RebaseReport&) = default;
};

// What `rebase_as` gives back.
struct Rebased {
  Tree tree;                                                // the start tree with the settled records applied
  std::vector<std::pair<std::uint64_t, Outcome>> outcomes;  // by local sequence number, in pending order
  RebaseReport report;
};

// Settles `pending` ((local sequence number, record), in log order) over a copy of `start`,
// applying each kept record or its replacement before the next is settled. `base` is a tree of
// earlier states, read only to learn what a vanished or changed node looked like.
Rebased rebase_as(const Tree& start, std::span<const std::pair<std::uint64_t, WalRecord>> pending, const Tree& base,
                  const Author& author);

// What `rebase_in_place` gives back: `Rebased` without the tree, which is the caller's.
struct Settled {
  std::vector<std::pair<std::uint64_t, Outcome>> outcomes;
  RebaseReport report;
  // For each outcome, what applying it changed in the tree (nothing for a drop), so that
  // undoing these newest first gives the tree back as it was.
  std::vector<Tree::Undo> undo;
};

// `rebase_as` on `tree` itself: the same outcomes, the same tree afterwards, without copying a
// tree that may hold millions of nodes. `base` must not be `tree`.
Settled rebase_in_place(Tree& tree, std::span<const std::pair<std::uint64_t, WalRecord>> pending, const Tree& base,
                        const Author& author);

// Settles one record against `tree` (the tree being rebuilt, with the records settled so far
// applied), counting into `report`; a `Keep` or `Replace` outcome is one `tree.check` accepted.
// `base` as for `rebase_as`. Neither tree is changed.
Outcome settle(const Tree& tree, const WalRecord& record, const Tree& base, const Author& author, RebaseReport& report);

// The last place for a create or restore record that found no other: the root, under `base_name`
// noted "recovered <first 8 hex digits of the record's id>". Adds 1 to `counter` and replaces
// when that applies; otherwise (and for any other kind of record) drops with `error`, the reason
// settling began with, not the last refusal.
Outcome last_resort(const Tree& tree, WalRecord record, std::string_view base_name, const TreeError& error,
                    std::uint64_t& counter);

// Sets the name of a create-folder, create-file, create-symlink or restore record; leaves every
// other record as it is.
void set_name(WalRecord& record, std::string name);

// A name-based UUID (version 5, RFC 4122): SHA-1 of the namespace's 16 bytes and the name.
codec::Uuid uuid_v5(const codec::Uuid& name_space, std::span<const std::uint8_t> name);
// The id of the conflicted copy that `version` of `node` settles into: UUID v5 in the node's
// namespace of "conflict:" followed by the version's 16 bytes.
NodeId conflict_id(const NodeId& node, const VersionId& version);
// The id `node` is resurrected under: UUID v5 in the node's namespace of "resurrected".
NodeId resurrected_id(const NodeId& node);

}  // namespace vorn::meta::rebase
