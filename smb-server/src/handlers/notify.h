// CHANGE_NOTIFY: a client waits for changes in a folder it has open. The handler answers at once
// with an interim STATUS_PENDING reply under a new async id and starts one watcher task, which
// waits for a matching change from the share's broadcast, lets a burst settle (100 ms quiet,
// 1 s at most, on the server's clock) and completes with STATUS_NOTIFY_ENUM_DIR. No individual
// change is ever reported.
//
// A pending request ends in exactly one of four ways: a matching change, a CANCEL
// (STATUS_CANCELLED), its open going away or its connection ending (STATUS_NOTIFY_CLEANUP).
// Whoever removes its entry from `pending_notifies` decides, and sends the status on the entry's
// one-shot while still holding the table's lock.
#pragma once

#include "state.h"

namespace vorn::smb_server {

// The open's subscription to its share's changes, made by the first CHANGE_NOTIFY on the open
// and kept until the open goes; changes between two requests wait in it. One watcher at a time
// holds `mutex` for its whole wait, the others queue behind it in turn.
struct WatchSlot {
  runtime::AsyncMutex mutex;  // guards `subscription`
  ChangeSubscription subscription;
  explicit WatchSlot(ChangeSubscription s) : subscription(std::move(s)) {}
};

struct HandlerResponse;

}  // namespace vorn::smb_server

namespace vorn::smb_server::notify {

inline constexpr auto quiet_time = std::chrono::milliseconds(100);
inline constexpr auto settle_limit = std::chrono::seconds(1);
inline constexpr std::size_t early_cancels_kept = 8;
// Pending requests one connection may hold; one more is refused with
// STATUS_INSUFFICIENT_RESOURCES instead of growing the table without end.
inline constexpr std::size_t max_pending_per_connection = 1024;
inline constexpr std::uint16_t watch_tree = 0x0001;

// Whether a broadcast value completes a wait on folder `watched`.
bool matches(const Changed& change, std::uint64_t watched, bool tree);

// The final reply's body: the error body for STATUS_CANCELLED, else an empty CHANGE_NOTIFY body.
Bytes finish_body(std::uint32_t status);

[[nodiscard]] asio::awaitable<HandlerResponse> handle_change_notify(ServerState& state,
                                                                    Connection& conn,
                                                                    const Smb2Header& header,
                                                                    ByteView body);

// A CANCEL: targets the AsyncId of an async header, else the MessageId. A MessageId that finds
// nothing is remembered (the last 8), so a CHANGE_NOTIFY arriving after its CANCEL is cancelled.
void cancel(Connection& c, const Smb2Header& cancel_header);
// The open went away: its waiting requests complete with STATUS_NOTIFY_CLEANUP.
void closed(Connection& c, const Open& open);
// The connection is ending: every waiting request is told STATUS_NOTIFY_CLEANUP (the replies find
// no writer).
void end_all(Connection& c);

}  // namespace vorn::smb_server::notify
