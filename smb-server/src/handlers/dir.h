// QUERY_DIRECTORY: a directory open lists its folder once per scan into a `DirCursor` and hands
// the entries out in pages that fit the client's output buffer. Matching names against the
// pattern is the backend's work; the server adds no "." or "..".
#pragma once

#include "dispatch.h"

namespace vorn::smb_server {

inline constexpr std::uint8_t query_restart_scans = 0x01;
inline constexpr std::uint8_t query_return_single_entry = 0x02;
inline constexpr std::uint8_t query_reopen = 0x10;

// One scan of a folder, kept in the open; guarded by the open's lock.
struct DirCursor {
  std::vector<DirEntry> entries;  // as the backend listed them
  std::size_t position = 0;       // the next entry to send; only grows
};

// Fills a page from the cursor: entries 8-aligned, each NextEntryOffset pointing at the next, the
// last 0. Stops before an entry that would pass `limit`, but the first entry always goes.
Bytes fill_dir_page(DirCursor& cursor, std::uint8_t info_class, std::size_t limit, bool single);

// The page limit is the client's OutputBufferLength, capped at the connection's maximum read
// size so a page always fits one frame.
[[nodiscard]] asio::awaitable<HandlerResponse> handle_query_directory(ServerState& state,
                                                                      Connection& conn,
                                                                      const Smb2Header& header,
                                                                      ByteView body);

}  // namespace vorn::smb_server
