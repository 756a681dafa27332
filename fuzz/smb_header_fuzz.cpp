// Arbitrary bytes as an SMB2 header: parsing never crashes, and a header that parses is written
// back as the same 64 bytes (every field is kept as received).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proto/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::smb_server;
  auto parsed = Smb2Header::parse(ByteView(data, size));
  if (!parsed) return 0;
  Bytes out;
  parsed->header.write(out);
  if (out.size() != smb2_header_bytes || std::memcmp(out.data(), data, smb2_header_bytes) != 0) {
    std::abort();
  }
  if (parsed->rest.size() != size - smb2_header_bytes) std::abort();
  return 0;
}
