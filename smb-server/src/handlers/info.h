// QUERY_INFO (file, file-system and security queries about an open), SET_INFO (times, rename,
// the delete-on-close mark, end of file) and OPLOCK_BREAK (a fixed acknowledgement: no oplock is
// ever granted). An answer longer than the client's buffer is refused, never cut.
#pragma once

#include "dispatch.h"

namespace vorn::smb_server {

inline constexpr std::uint8_t info_type_file = 1;
inline constexpr std::uint8_t info_type_filesystem = 2;
inline constexpr std::uint8_t info_type_security = 3;
inline constexpr std::uint8_t info_type_quota = 4;

[[nodiscard]] asio::awaitable<HandlerResponse> handle_query_info(ServerState& state,
                                                                 Connection& conn,
                                                                 const Smb2Header& header,
                                                                 ByteView body);
// Times of 0 or all ones are left as they are; a rename replaces the open's path once the
// backend has renamed.
[[nodiscard]] asio::awaitable<HandlerResponse> handle_set_info(ServerState& state,
                                                               Connection& conn,
                                                               const Smb2Header& header,
                                                               ByteView body);
HandlerResponse handle_oplock_break();

}  // namespace vorn::smb_server
