// Golden bytes for the SMB tests: hex with spaces, as the cases spell them.
#pragma once

#include <string>
#include <string_view>

#include "vorn/base/endian.h"
#include "vorn/base/hex.h"
#include "proto/wire.h"

namespace vorn::smb_server::testing {

// Aborts the test binary on a typo in a golden string.
Bytes hx(std::string_view spaced);
// The little-endian u16 at `at`; the caller knows the bytes hold it.
inline std::uint16_t u16_at(ByteView b, std::size_t at) { return base::load_le<std::uint16_t>(b, at); }
std::string to_hex(ByteView bytes);

// A request header with the given command and message id, sync form, unsigned.
Smb2Header request_header(Command command, std::uint64_t message_id);
// Header plus body, as one SMB2 message.
Bytes message(const Smb2Header& header, ByteView body);

}  // namespace vorn::smb_server::testing
