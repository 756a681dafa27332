// What the store remembers of the past: one file's versions from the ledger, chunk reference
// counts, and past views of a folder built from the name history and the ledger.
//
// Everything here only reads: each call opens its own read transaction and needs only a shared
// reference to the store (the owner's read lock keeps writers out while a view is built).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/meta/ledger.h"
#include "vorn/meta/rows.h"

namespace vorn::meta {

// Where a node stood: its folder, its name there and its kind.
struct Position {
  NodeId parent;
  std::string name;
  NameKind kind = NameKind::File;
  friend bool operator==(const Position&, const Position&) = default;
};

// A node as it stood at a past time.
struct PastNode {
  NodeId id;
  NodeId parent;
  std::string name;
  NameKind kind = NameKind::File;
  std::optional<VersionEntry> version;  // a file's version then, when the ledger has one
  bool unrecorded = false;              // the file has ledger rows, none of which covers that time
  bool unstored = false;                // set only by restores, never by a past view
  friend bool operator==(const PastNode&, const PastNode&) = default;
};

// The past view of one folder.
struct SubtreeAt {
  std::vector<PastNode> nodes;     // everything below the folder then, breadth-first, by name
  bool approximate_names = false;  // the time lies before the name history is complete
  friend bool operator==(const SubtreeAt&, const SubtreeAt&) = default;
};

// What `version_at` found.
struct VersionAt {
  std::optional<VersionEntry> entry;
  bool unrecorded = false;
  friend bool operator==(const VersionAt&, const VersionAt&) = default;
};

}  // namespace vorn::meta
