// CREATE and CLOSE: the two handlers that make and end opens. CREATE turns the client's name into
// a share path, checks the tree's access, opens the item through the share's backend and enters
// the open into the tree's table under a new FileId; CLOSE takes it out, ends the change
// notifications waiting on it, closes the handle and, when marked, deletes the item.
//
// No share modes, oplocks, leases or create contexts: what a client asks of them is ignored.
// No lock is held while the backend is awaited.
#pragma once

#include "dispatch.h"

namespace vorn::smb_server {

// Rights that make an open a writing one, and those that let it read.
inline constexpr std::uint32_t write_access_mask = 0x52010106;
inline constexpr std::uint32_t read_access_mask = 0x92000081;
inline constexpr std::uint32_t file_directory_file = 0x00000001;
inline constexpr std::uint32_t file_non_directory_file = 0x00000040;
inline constexpr std::uint32_t file_delete_on_close = 0x00001000;
inline constexpr std::uint16_t close_flag_postquery_attrib = 0x0001;

// CreateDisposition 0..5 as the backend's intent; none above 5.
std::optional<OpenIntent> intent_of_disposition(std::uint32_t disposition);
// The backend's options for a request's rights, options and intent.
OpenOptions open_options(std::uint32_t desired_access, std::uint32_t create_options,
                         OpenIntent intent);

[[nodiscard]] asio::awaitable<HandlerResponse> handle_create(ServerState& state, Connection& conn,
                                                             const Smb2Header& header,
                                                             ByteView body);
// A failed CLOSE has still removed the open and closed its handle; the unlink's error wins over
// the close's.
[[nodiscard]] asio::awaitable<HandlerResponse> handle_close(ServerState& state, Connection& conn,
                                                            const Smb2Header& header,
                                                            ByteView body);

// The tree and the open a request names: the lookup's status, or STATUS_FILE_CLOSED when the
// tree holds no such open. Shared by the handlers that work on an open.
[[nodiscard]] asio::awaitable<StatusOr<std::pair<std::shared_ptr<TreeConnect>, std::shared_ptr<Open>>>>
find_open(Connection& conn, const Smb2Header& header, FileId id);

}  // namespace vorn::smb_server
