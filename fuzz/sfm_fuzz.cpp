// Arbitrary names through the Services for Mac mapping: a stored name's wire form maps back to
// it, holds none of the characters SMB forbids, and a wire name's stored form travels back as a
// name that maps to the same stored form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn/smb/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::smb;
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  // A stored name holding private-use characters of its own cannot round-trip by design (the
  // lookup tries the raw form second); every other one must.
  const bool holds_private = name.find("\xEF\x80") != std::string_view::npos;
  const std::string wire_name = sfm::to_wire(name).owned();
  if (!holds_private && sfm::from_wire(wire_name).view() != name) std::abort();
  if (name != "." && name != "..") {
    for (char c : std::string_view("\"*:<>?\\|")) {
      if (wire_name.find(c) != std::string::npos) std::abort();
    }
  }
  const std::string stored = sfm::from_wire(name).owned();
  if (sfm::from_wire(sfm::to_wire(stored).view()).view() != stored) std::abort();
  (void)wire::glob_match(name, stored);
  return 0;
}
