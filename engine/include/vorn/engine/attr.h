// `Attr`: how the engine describes one item to both file-system front ends (getattr, lookup and
// listing replies; SMB file information), and the blank resource fork rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/meta/node.h"

namespace vorn::engine {

enum class Kind : std::uint8_t { File = 0, Directory = 1, Symlink = 2 };

// A staged file's current length and the time of its last write (ms since the Unix epoch).
struct StagedView {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  friend bool operator==(const StagedView&, const StagedView&) = default;
};

struct Attr {
  meta::NodeId id;
  std::optional<meta::NodeId> parent;  // none for the root
  Kind kind = Kind::File;
  std::uint64_t size = 0;
  std::uint64_t created_ms = 0;
  std::uint64_t modified_ms = 0;
  bool readable = false;
  bool staged = false;
  std::uint64_t alloc_size = 0;  // bytes on this Mac's disk: a staged copy's length, else 0
  std::uint32_t mode = 0;
  std::vector<std::string> xattr_names;
  bool pinned = false;
  std::uint32_t subdirs = 0;

  // `pinned` and `subdirs` stay false and 0: the namespace operations fill them.
  static Attr from_node(const meta::Node& node, const std::optional<StagedView>& staged);
  friend bool operator==(const Attr&, const Attr&) = default;
};

// How `Engine::set_xattr` treats an existing value (the volume protocol's numbers).
enum class XattrPolicy : std::uint8_t { Any = 0, MustCreate = 1, MustReplace = 2 };

namespace attributes {

inline constexpr std::string_view resource_fork = "com.apple.ResourceFork";

// An empty resource fork, or a resource-fork header with no resource data whose map fills the rest;
// for tree nodes it counts as no resource fork at all.
bool blank_fork(std::string_view name, std::span<const std::uint8_t> value);

}  // namespace attributes

}  // namespace vorn::engine
