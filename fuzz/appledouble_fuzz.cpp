// Arbitrary bytes as a "._" file: decoding never reads outside them, and what decodes encodes into
// a file that decodes to the same attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorn/smb/appledouble.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::smb::appledouble;
  const Attributes decoded = decode(std::span(data, size));
  if (decoded.empty()) return 0;
  auto encoded = encode(decoded);
  if (!encoded) std::abort();
  // Names that a file cannot carry (longer than an entry's length byte) are left out of it.
  Attributes kept;
  for (const auto& [name, value] : decoded) {
    if (name == finder_info_name || name == resource_fork_name || name.size() < 255) kept.emplace(name, value);
  }
  if (decode(*encoded) != kept) std::abort();
  return 0;
}
