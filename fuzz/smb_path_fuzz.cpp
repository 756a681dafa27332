// Arbitrary names as SMB paths, from text and from UTF-16: whatever is accepted has no component
// that is empty, ".", "..", or holds a separator, and no stream name with a separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/wire.h"
#include "vorn/smb_server/backend.h"

namespace {

using namespace vorn::smb_server;

void check(const SmbResult<SmbPath>& p) {
  if (!p) return;
  for (const auto& c : p->components) {
    if (c.empty() || c == "." || c == ".." || c.find_first_of("\\/") != std::string::npos) {
      std::abort();
    }
  }
  if (p->stream && (p->stream->empty() || p->stream->find_first_of("\\/:") != std::string::npos)) {
    std::abort();
  }
  (void)p->display();
  (void)p->parent();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(SmbPath::from_str(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (auto units = utf16le_to_units(ByteView(data, size & ~std::size_t{1}))) {
    check(SmbPath::from_utf16(*units));
  }
  return 0;
}
