// Resealing: rewriting files whose current version is unsealed, or sealed with an older key
// version than the drive's current one, under the current key. What is due is a
// `ResealCandidate` per file; `Engine::reseal` answers a `ResealReport` (engine.h).
#pragma once

#include <cstdint>
#include <vector>

#include "vorn/meta/ids.h"

namespace vorn::engine {

// One file due for resealing, as it stood when the candidates were listed.
struct ResealCandidate {
  meta::NodeId file;
  meta::VersionId version;        // its current version then
  std::uint64_t committed_ms = 0; // that version's commit time: the rewrite keeps it
  std::uint64_t len = 0;
  bool content_durable = false;
  friend bool operator==(const ResealCandidate&, const ResealCandidate&) = default;
};

struct ResealReport {
  std::uint32_t key_version = 0;  // the key version that seals now
  std::uint64_t due = 0;
  std::uint64_t due_bytes = 0;
  std::uint64_t sealed = 0;   // rewritten and read back the same
  std::uint64_t skipped = 0;  // left as they are for now (still due)
  std::vector<meta::NodeId> failed;  // in the order met
  friend bool operator==(const ResealReport&, const ResealReport&) = default;
};

}  // namespace vorn::engine
