// NEGOTIATE: the dialect a connection speaks, the server's identity and limits, and for 3.1.1
// its preauthentication and signing contexts. The client's own 3.1.1 contexts change nothing in
// the answer. A further NEGOTIATE on the connection overwrites what the first one recorded.
#pragma once

#include <optional>

#include "dispatch.h"

namespace vorn::smb_server {

// Where the security blob of a NEGOTIATE reply starts: right behind the 64-byte header and the
// 64-byte fixed part of the reply.
inline constexpr std::size_t negotiate_blob_offset = 128;
// DFS, leasing and large MTU.
inline constexpr std::uint32_t negotiate_capabilities = 0x00000007;

// The highest of 0x0202, 0x0210, 0x0300, 0x0302 and 0x0311 in `dialects`, whatever their order;
// none when none is offered (the 0x02FF wildcard alone included).
std::optional<Dialect> choose_dialect(std::span<const std::uint16_t> dialects);

// Records the dialect, client GUID and signing algorithm on the connection, each under its own
// lock, and answers unsigned. STATUS_INVALID_PARAMETER for a body that does not parse,
// STATUS_NOT_SUPPORTED when no dialect is acceptable.
asio::awaitable<HandlerResponse> handle_negotiate(ServerState& state, Connection& conn,
                                                  const Smb2Header& header, ByteView body);

}  // namespace vorn::smb_server
