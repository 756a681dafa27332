// Versions and history: what a restore to a past time reports, and how its times are written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::engine {

// What a restore to a past time did, or with a dry run would do.
struct RestoreReport {
  bool applied = false;
  bool approximate_names = false;  // the time lies before the name history began
  std::vector<std::string> steps;    // one line per step, in plan order
  std::vector<std::string> skipped;  // one line per item left out, in plan order
  friend bool operator==(const RestoreReport&, const RestoreReport&) = default;
};

namespace history {
// The UTC time of `ms` since the Unix epoch as "YYYY-MM-DDTHH:MM:SSZ", the fraction of a second
// dropped (never rounded up).
std::string stamp(std::uint64_t ms);
}  // namespace history

}  // namespace vorn::engine
