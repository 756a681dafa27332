// Feeds arbitrary records to the drive keys reader, then merges and builds keyrings from what
// reads: refusals, never crashes; what reads writes back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "vorn/storage/drive_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = vorn::storage::read_drive_keys(text);
  if (!r) return 0;
  auto again = vorn::storage::read_drive_keys(vorn::storage::write_drive_keys(*r));
  if (!again || !(*again == *r)) std::abort();
  const std::uint8_t context[] = {'d'};
  (void)r->keyring(context);
  auto m = r->merged(*r);
  // A set agrees with itself, unless it lists one version twice with two texts.
  std::set<std::uint32_t> versions;
  for (const auto& k : r->keys) versions.insert(k.version);
  if (versions.size() == r->keys.size() && !m.conflicts.empty()) std::abort();
  (void)vorn::storage::DriveKeys{true, 1, {}}.merged(*r);
  return 0;
}
