// How the share shows the drive's names and nodes: the Services for Mac character mapping between
// the names the drive stores (macOS names) and the names on the SMB wire, the lookup of an item by
// its wire name and the choice of the name a new item is stored under, the 64-bit file id of a
// node and the chain of folder ids above it, the wildcard test of directory listings, the FILETIME
// conversion and the `FileInfo` the share shows for an engine `Attr`. Nothing here keeps state.
//
// Names are UTF-8. Bytes that are not UTF-8 pass through every mapping unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/engine/attr.h"
#include "vorn/engine/engine.h"
#include "vorn/meta/ids.h"
#include "vorn/runtime/clock.h"
#include "vorn/smb_server/backend.h"

namespace vorn::smb {

using smb_server::DirEntry;
using smb_server::FileInfo;
using smb_server::SmbError;
using smb_server::SmbPath;
using smb_server::SmbResult;
using smb_server::SmbTask;

// A name that is either the input itself (nothing needed mapping) or a mapped copy.
class MappedName {
 public:
  explicit MappedName(std::string_view same) : same_(same) {}
  explicit MappedName(std::string copy) : copy_(std::move(copy)) {}
  std::string_view view() const { return copy_ ? std::string_view(*copy_) : same_; }
  bool copied() const { return copy_.has_value(); }
  std::string owned() const { return std::string(view()); }
  friend bool operator==(const MappedName& a, std::string_view b) { return a.view() == b; }

 private:
  std::string_view same_;
  std::optional<std::string> copy_;
};

namespace sfm {

// The first and last private-use characters the mapping uses.
inline constexpr std::uint32_t first_private = 0xF001;
inline constexpr std::uint32_t last_private = 0xF029;

// A stored character's wire character; `last` says it ends the name (a trailing space or period
// is mapped only there).
std::uint32_t wire(std::uint32_t c, bool last);
// A wire character's stored character.
std::uint32_t real(std::uint32_t c);
// The wire form of a stored name; "." and ".." unchanged. No copy when nothing changes.
MappedName to_wire(std::string_view stored);
// The stored form of a wire name. No copy when nothing changes.
MappedName from_wire(std::string_view wire_name);

}  // namespace sfm

namespace wire {

// The share's file id of a node: the XOR of its id's two 8-byte halves, big-endian; 2 where that
// is 0, so the root is 2 and no node is 0 or 1.
std::uint64_t file_id(const meta::NodeId& id);
inline constexpr std::uint64_t root_file_id = 2;
// Milliseconds since the Unix epoch as FILETIME (100 ns since 1601), saturating.
std::uint64_t filetime(std::uint64_t ms);
// FILETIME as milliseconds since the Unix epoch; 0 for a time before 1970.
std::uint64_t unix_ms(std::uint64_t filetime);
// The wildcard test of directory listings: "*" and "?", letters A-Z equal to a-z (no other
// folding), compared as Unicode scalar values.
bool glob_match(std::string_view pattern, std::string_view name);
// What the share shows for an item stored under `stored` with these attributes.
FileInfo file_info(std::string_view stored, const engine::Attr& attr);

}  // namespace wire

// How many namespace reads the share asked of the engine (tests see which road a call took).
struct EngineCalls {
  std::atomic<std::uint64_t> lookups{0};
  std::atomic<std::uint64_t> getattrs{0};
  std::atomic<std::uint64_t> readdirs{0};
};

// The share's hold on the engine: the shared engine handle, and the namespace reads through which
// every part of the backend asks it (errors already mapped to `SmbError`, each read counted).
struct Drive {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<EngineCalls> calls = std::make_shared<EngineCalls>();
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();

  SmbResult<std::optional<meta::NodeId>> lookup(const meta::NodeId& folder, std::string_view name) const;
  SmbResult<engine::Attr> getattr(const meta::NodeId& id) const;
  SmbResult<std::vector<std::pair<std::string, engine::Attr>>> readdir(const meta::NodeId& folder) const;
};

// The child of `folder` that a wire name designates: the one stored under the name's macOS form,
// else one stored under the raw wire form; none when neither exists.
SmbResult<std::optional<meta::NodeId>> lookup_wire(const Drive& drive, const meta::NodeId& folder,
                                                   std::string_view wire_name);
// The name under which a wire name is, or is to be, stored in `folder`: its macOS form, unless an
// item exists under the raw form only.
SmbResult<std::string> stored_name(const Drive& drive, const meta::NodeId& folder, std::string_view wire_name);
// The file id of `node`, then of each ancestor up to and including the root (2); the walk stops
// quietly where the engine no longer knows a node.
std::vector<std::uint64_t> folder_ids(const Drive& drive, const meta::NodeId& node);

}  // namespace vorn::smb
