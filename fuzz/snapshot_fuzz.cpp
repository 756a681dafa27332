// Snapshots come from disk, where damage enters: any bytes must decode and load without a crash,
// a tree that loads must hold its own rules, and its snapshot must load again to the same nodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn/meta/tree.h"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = meta::decode_snapshot(std::span<const std::uint8_t>(data, size));
  if (!decoded) {
    (void)decoded.error().text();
    return 0;
  }
  auto tree = meta::Tree::from_snapshot(std::move(*decoded));
  if (!tree) {
    (void)tree.error().text();
    (void)tree.error().debug();
    return 0;
  }
  if (tree->audit()) std::abort();
  const meta::Snapshot snap = tree->snapshot();
  auto again = meta::decode_snapshot(meta::encode_snapshot(snap));
  if (!again || !(*again == snap)) std::abort();
  auto reloaded = meta::Tree::from_snapshot(std::move(*again));
  if (!reloaded || !(reloaded->snapshot() == snap)) std::abort();
  return 0;
}
