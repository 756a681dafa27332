// Conflicts a drive holds: conflicted copies (separate files whose names carry a conflict note)
// and branches (further versions kept on a file beside its current content).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/meta/ids.h"
#include "vorn/meta/node.h"

namespace vorn::engine {

// One row of the conflict list.
struct Conflict {
  meta::NodeId id;  // the copy, or the file that holds the branch
  std::string path;  // from the root, beginning with "/"
  std::string kind;  // "conflicted", "renamed", "recovered" for copies; "branch"
  std::optional<std::string> who;  // the note's device, or the branch's author (its short device id)
  std::optional<std::string> original;  // a copy's original in the same folder, when there is one
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::optional<meta::VersionId> version;  // the branch's version; none for copies
  bool mine = false;  // the branch was made on this Mac
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

namespace conflicts {
// Finder's own files never count as conflicts.
bool finder_file(std::string_view name);
// Whether the node has branches that count (the item states show them).
bool raised_branches(const meta::Node& node);
}  // namespace conflicts

}  // namespace vorn::engine
