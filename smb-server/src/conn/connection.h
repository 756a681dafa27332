// The concurrency skeleton of a connection (the listener in vorn/runtime/listener.h accepts
// them and runs each as a task of its own): the task that owns the TCP connection, the reader
// that cuts the stream into frames and starts one task per frame (at most `frames_in_flight` at
// once), and the writer that frames every reply onto the socket (at most `writer_queue_slots`
// waiting).
//
// The reader and the writer of one connection run on that connection's strand; frame tasks run
// on the server's executor, so frames of one connection are dispatched concurrently and replies
// leave in the order their tasks finish. A frame task starts on the reader's thread and runs there
// up to its first wait; when it finishes without waiting, the reader writes its reply straight to
// the socket if the writer holds nothing (replies of a burst go out in one write), and otherwise
// queues it behind what the writer holds. A reply is never split by another.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "dispatch.h"

namespace vorn::smb_server {

// What a frame task runs; `dispatch_frame` in the server, a stand-in in tests.
using FrameDispatcher = std::function<asio::awaitable<DispatchOutcome>(
    std::shared_ptr<ServerState>, std::shared_ptr<Connection>, Bytes)>;
FrameDispatcher default_dispatcher();

// The largest frame a connection reads: 64 KiB before any session exists (nothing a client
// sends before logging in is larger), else the largest write plus room for its headers. A
// larger announced length ends the connection before anything is allocated.
inline constexpr std::size_t pre_session_frame_limit = 64 * 1024;
std::size_t frame_limit(bool has_session, std::uint32_t max_write);

// Owns one accepted connection until its reader ends and its writer has drained. Returns the
// reader's I/O error, if any. Must run on a strand (the reader and the writer share it). A
// shutdown of the socket from that strand (what the listener does when it stops) ends the
// connection as when the client leaves.
[[nodiscard]] asio::awaitable<std::expected<void, std::error_code>> connection_loop(
    std::shared_ptr<asio::ip::tcp::socket> socket, std::shared_ptr<ServerState> state,
    FrameDispatcher dispatcher = default_dispatcher());
[[nodiscard]] asio::awaitable<std::expected<void, std::error_code>> connection_loop(
    asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state,
    FrameDispatcher dispatcher = default_dispatcher());

}  // namespace vorn::smb_server
