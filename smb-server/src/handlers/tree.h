// TREE_CONNECT and TREE_DISCONNECT: a session attached to a share (or to a fresh IPC$ pipe
// share) with the access the share's rules and its backend allow, and detached again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dispatch.h"

namespace vorn::smb_server {

// The MaximalAccess a tree reports: everything, or read, execute and read attributes.
inline constexpr std::uint32_t maximal_access_read_write = 0x001F01FF;
inline constexpr std::uint32_t maximal_access_read = 0x001200A9;
inline constexpr std::uint8_t share_type_disk = 0x01;
inline constexpr std::uint8_t share_type_pipe = 0x02;

// The last piece of a UNC path split at backslashes and slashes, empty pieces dropped; none for
// an empty path or one made only of separators.
std::optional<std::string> extract_share_name(std::string_view path);

// The access a share grants one caller (`user` none for an anonymous one); none when refused.
// Users-only shares compare the user's name byte for byte.
std::optional<Access> authorize(AccessPolicy policy, const std::map<std::string, Access>& users,
                                std::optional<std::string_view> user);

// The new tree's id in the reply header. The share-name check comes before the session check.
asio::awaitable<HandlerResponse> handle_tree_connect(ServerState& state, Connection& conn,
                                                     const Smb2Header& header, ByteView body);
// STATUS_NETWORK_NAME_DELETED for a tree the session does not hold (a second disconnect too).
asio::awaitable<HandlerResponse> handle_tree_disconnect(ServerState& state, Connection& conn,
                                                        const Smb2Header& header, ByteView body);

}  // namespace vorn::smb_server
