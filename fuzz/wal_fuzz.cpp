// Log rows are read back from disk after crashes and come from older builds: any bytes must
// decode or be refused, never crash or allocate without bound; what decodes must encode to a row
// that decodes to the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn/meta/wal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::meta;
  auto entry = wal::decode(std::span(data, size));
  if (!entry) {
    (void)entry.error().text();
    return 0;
  }
  auto row = wal::encode(*entry);
  auto again = wal::decode(row);
  if (!again || !(*again == *entry)) std::abort();
  return 0;
}
