// Restore plans: what it takes to make a folder's contents match how they stood at a past time.
//
// A plan compares a past view of the folder (`SubtreeAt`, with the positions of every node at
// that time) with the current tree and lists the changes with few moves: nodes that still exist
// stay and go back to their old folder and name, a node of the same kind now standing under a
// vanished node's name takes that node's place, vanished folders and files come back under fresh
// ids, old content becomes current again, and nodes that were not in the folder then go back to
// where they stood or are removed. What cannot be restored is reported rather than guessed.
//
// `plan` is a pure function of the tree it reads and never fails; `MetaStore::restore_at_without`
// makes a plan against the store's current tree and commits it one record per step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/meta/store_past.h"
#include "vorn/meta/tree.h"

namespace vorn::meta {

struct RestorePlan {
  // A node now below the folder that stood in another folder then: a rename into `parent`
  // under a free form of `name`.
  struct MoveOut {
    std::string name;
    NodeId id;
    NodeId parent;
    friend bool operator==(const MoveOut&, const MoveOut&) = default;
  };
  // A node now below the folder with no place to go back to: an unlink.
  struct Remove {
    NodeId id;
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  // A folder of the past view that no node stands for now, made again under a fresh id.
  struct RecreateFolder {
    std::string name;
    NodeId id;
    NodeId parent;
    friend bool operator==(const RecreateFolder&, const RecreateFolder&) = default;
  };
  // A node of the past view that still exists, in another folder or under another name.
  struct MoveBack {
    std::string name;
    NodeId id;
    NodeId parent;
    friend bool operator==(const MoveBack&, const MoveBack&) = default;
  };
  // A vanished file whose version then can be restored: a restore record with that version.
  struct RecreateFile {
    std::string name;
    NodeId id;
    NodeId parent;
    VersionId version;
    friend bool operator==(const RecreateFile&, const RecreateFile&) = default;
  };
  // A vanished file that had no version then: a create-file record.
  struct RecreateEmpty {
    std::string name;
    NodeId id;
    NodeId parent;
    friend bool operator==(const RecreateEmpty&, const RecreateEmpty&) = default;
  };
  // A file standing for a past file whose current content is not its version then.
  struct RestoreContent {
    NodeId id;
    VersionId version;
    friend bool operator==(const RestoreContent&, const RestoreContent&) = default;
  };
  struct Step {
    std::variant<MoveOut, Remove, RecreateFolder, MoveBack, RecreateFile, RecreateEmpty, RestoreContent> v;
    friend bool operator==(const Step&, const Step&) = default;
  };

  // The changes, in the order they are committed: moves out and removals (deepest first),
  // folder creations (parents first), moves back, then content and file creations.
  std::vector<Step> steps;
  // One entry per past node that cannot be restored: its id and a sentence that begins with
  // its name.
  std::vector<std::pair<NodeId, std::string>> problems;
  // Copied from the past view: the time lies before the name history is complete.
  bool approximate_names = false;

  friend bool operator==(const RestorePlan&, const RestorePlan&) = default;
};

// The texts of the problems a plan reports; `{}` is the past node's name.
namespace restore_problems {
inline constexpr std::string_view symlink = "{}: a symlink's target is not kept in history";
inline constexpr std::string_view unrecorded = "{}: its version at that time is not in the ledger";
inline constexpr std::string_view gone = "{}: its bytes at that time are no longer stored";
inline constexpr std::string_view unsent = "{}: its bytes at that time never reached the store";
}  // namespace restore_problems

// Gives a fresh node id on every call (a random one, outside tests).
using NodeIdMaker = std::function<NodeId()>;

// The plan that makes what lies below `root` in `tree` match `past`, with `positions` saying
// where every node stood at the same time. Reads the tree only and never fails; every recreated
// node takes its id from one call of `make_id`.
RestorePlan plan(const Tree& tree, const NodeId& root, const SubtreeAt& past,
                 const std::map<NodeId, Position>& positions, const NodeIdMaker& make_id);

}  // namespace vorn::meta
