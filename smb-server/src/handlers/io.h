// READ, WRITE and FLUSH, which move data through an open with one backend call each, and LOCK and
// IOCTL, which are answered without touching storage: byte-range locks are acknowledged and never
// kept; IOCTL answers validate-negotiate, refuses DFS referrals and rejects everything else.
#pragma once

#include "dispatch.h"

namespace vorn::smb_server {

inline constexpr std::uint32_t fsctl_dfs_get_referrals = 0x00060194;
inline constexpr std::uint32_t fsctl_dfs_get_referrals_ex = 0x00060198;
inline constexpr std::uint32_t fsctl_validate_negotiate_info = 0x00140204;

// The 24 bytes of the validate-negotiate answer for a connection's dialect (0: none yet).
Bytes validate_negotiate_output(const std::array<std::uint8_t, 16>& server_guid,
                                std::uint16_t dialect);

// The largest offset a file may reach, as NTFS and [MS-FSCC] bound it (a signed 64-bit size).
inline constexpr std::uint64_t max_file_offset = (std::uint64_t{1} << 63) - 1;
// Whether `length` bytes from `offset` end at or before `max_file_offset`, without wrapping.
// READ, WRITE and a new end of file outside it are refused before any backend sees them.
constexpr bool file_range_ok(std::uint64_t offset, std::uint64_t length) {
  return offset <= max_file_offset && length <= max_file_offset - offset;
}

// A length above the connection's maximum read size is refused before the session is looked at;
// a read is never split, and a short one is answered as it came.
[[nodiscard]] asio::awaitable<HandlerResponse> handle_read(ServerState& state, Connection& conn,
                                                           const Smb2Header& header,
                                                           ByteView body);
// The request's data buffer is moved into the backend, never copied.
[[nodiscard]] asio::awaitable<HandlerResponse> handle_write(ServerState& state, Connection& conn,
                                                            const Smb2Header& header,
                                                            ByteView body);
[[nodiscard]] asio::awaitable<HandlerResponse> handle_flush(ServerState& state, Connection& conn,
                                                            const Smb2Header& header,
                                                            ByteView body);
HandlerResponse handle_lock();
[[nodiscard]] asio::awaitable<HandlerResponse> handle_ioctl(ServerState& state, Connection& conn,
                                                            const Smb2Header& header,
                                                            ByteView body);

}  // namespace vorn::smb_server
