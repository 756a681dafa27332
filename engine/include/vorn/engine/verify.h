// What a check of the object store finds: the report of a whole-drive verification and the
// answer for one chunk. The checks themselves are `Engine::verify`, `Engine::ensure_stored`,
// `Engine::not_stored` and `Engine::held_at_origin` (engine.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/meta/ids.h"
#include "vorn/model/manifest.h"

namespace vorn::engine {

// One chunk at the origin, in the order the answers are worse for the files that use it.
enum class ChunkCheck : std::uint8_t {
  Present,    // held at the expected size
  Missing,    // not held; a good copy is on this Mac and repair was off
  Resent,     // not held; sent again from this Mac and now held whole
  Lost,       // not held, and no usable copy here (or sending it again failed)
  Unchecked,  // the store could not be asked
};

struct Verified {
  std::optional<std::string> metadata;  // none: the metadata database was intact
  std::uint64_t files = 0;              // content-durable files whose chunks were checked
  std::uint64_t chunks = 0;             // distinct chunk keys among them
  std::uint64_t missing = 0;            // Missing, Resent and Lost answers
  std::uint64_t repaired = 0;           // Resent answers
  std::uint64_t unchecked = 0;
  std::vector<meta::NodeId> lost;  // files with a lost chunk, each once, ascending by their bytes
  friend bool operator==(const Verified&, const Verified&) = default;
};

// What a chunk takes at the origin: its plain length, plus the seal's header and tag when the
// manifest is sealed.
std::uint64_t stored_size(const model::Manifest& manifest, const model::ChunkRef& chunk);

}  // namespace vorn::engine
