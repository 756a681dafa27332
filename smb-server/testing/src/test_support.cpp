#include "vorn/smb_server/testing/test_support.h"

#include "vorn/base/check.h"

namespace vorn::smb_server::testing {

Bytes hx(std::string_view spaced) {
  auto bytes = base::hex::spaced(spaced);
  VORN_CHECK(bytes.has_value(), "golden hex is well formed");
  return Bytes(bytes->begin(), bytes->end());
}

std::string to_hex(ByteView bytes) { return base::hex::encode(bytes); }

Smb2Header request_header(Command command, std::uint64_t message_id) {
  Smb2Header h;
  h.command = command;
  h.message_id = message_id;
  h.credit = 1;
  return h;
}

Bytes message(const Smb2Header& header, ByteView body) {
  Bytes out;
  header.write(out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace vorn::smb_server::testing
