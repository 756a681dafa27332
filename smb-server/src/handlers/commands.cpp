// The command table: each command's handler and what the dispatcher must know of it.
#include "dispatch.h"
#include "handlers/create.h"
#include "handlers/dir.h"
#include "handlers/info.h"
#include "handlers/io.h"
#include "handlers/negotiate.h"
#include "handlers/notify.h"
#include "handlers/session.h"
#include "handlers/tree.h"
#include "log.h"

namespace vorn::smb_server {

namespace {

// The reply is the same for every request: neither the header nor the body is looked at.
asio::awaitable<HandlerResponse> echo(ServerState&, Connection&, const Smb2Header&, ByteView) {
  Bytes body;
  EchoResponse{}.write_to(body);
  co_return HandlerResponse::ok(std::move(body));
}
// The request's body and FileId are not passed on, so the answer cannot depend on the range asked
// for.
asio::awaitable<HandlerResponse> lock(ServerState&, Connection&, const Smb2Header&, ByteView) {
  co_return handle_lock();
}
asio::awaitable<HandlerResponse> oplock_break(ServerState&, Connection&, const Smb2Header&, ByteView) {
  co_return handle_oplock_break();
}
// CANCEL is answered before the handlers; should one arrive here it is refused.
asio::awaitable<HandlerResponse> cancel(ServerState&, Connection&, const Smb2Header&, ByteView) {
  co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
}

// [MS-SMB2] 3.3.5.2.6: a command the server does not know is failed with STATUS_INVALID_PARAMETER
// (left unanswered, its client would wait for ever).
asio::awaitable<HandlerResponse> unknown(ServerState&, Connection&, const Smb2Header&, ByteView) {
  co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
}

// `command_spec` uses the code as an index without comparing it with the row's own `command`, so a
// misplaced row would give one command another's handler and signing rules.
constexpr bool in_code_order(const std::array<CommandSpec, command_count>& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (static_cast<std::size_t>(table[i].command) != i) return false;
  }
  return true;
}

}  // namespace

// Fields left out take the defaults of `CommandSpec`: TREE_DISCONNECT, for example, needs a tree,
// has its signature checked and is answered. FileId offsets include the 64-byte header, so 72
// means 8 bytes into the body, 80 means 16 and 88 means 24. CREATE has no offset because its
// request names a path; its reply supplies the FileId.
constexpr std::array<CommandSpec, command_count> command_table{{
    {.command = Command::Negotiate, .handler = handle_negotiate, .needs = Needs::Nothing,
     .signature_checked = false, .preauth = Preauth::Connection},
    {.command = Command::SessionSetup, .handler = handle_session_setup, .needs = Needs::Nothing,
     .unsigned_allowed = true, .signs_success = true, .preauth = Preauth::Session},
    {.command = Command::Logoff, .handler = handle_logoff, .needs = Needs::Session},
    {.command = Command::TreeConnect, .handler = handle_tree_connect, .needs = Needs::Session},
    {.command = Command::TreeDisconnect, .handler = handle_tree_disconnect},
    {.command = Command::Create, .handler = handle_create, .opens = true},
    {.command = Command::Close, .handler = handle_close, .file_id_offset = 72},
    {.command = Command::Flush, .handler = handle_flush, .file_id_offset = 72},
    {.command = Command::Read, .handler = handle_read, .file_id_offset = 80},
    {.command = Command::Write, .handler = handle_write, .file_id_offset = 80},
    // Byte-range locks are acknowledged and never kept.
    {.command = Command::Lock, .handler = lock, .file_id_offset = 72, .needs = Needs::Nothing},
    // IOCTL's answers depend on the connection only.
    {.command = Command::Ioctl, .handler = handle_ioctl, .file_id_offset = 72, .needs = Needs::Nothing},
    {.command = Command::Cancel, .handler = cancel, .needs = Needs::Nothing, .replies = false},
    {.command = Command::Echo, .handler = echo, .needs = Needs::Nothing},
    {.command = Command::QueryDirectory, .handler = handle_query_directory, .file_id_offset = 72},
    {.command = Command::ChangeNotify, .handler = notify::handle_change_notify, .file_id_offset = 72},
    {.command = Command::QueryInfo, .handler = handle_query_info, .file_id_offset = 88},
    {.command = Command::SetInfo, .handler = handle_set_info, .file_id_offset = 80},
    {.command = Command::OplockBreak, .handler = oplock_break, .file_id_offset = 72, .needs = Needs::Nothing},
}};
// Catches a missing row as well: the array's unfilled tail has the default command, Negotiate,
// whose code 0 matches the first index alone.
static_assert(in_code_order(command_table), "one row per command code, in code order");

// The command here is one past the last known code and serves as a marker; the request's own code
// stays in its header. Constant initialization makes the entry usable before any dynamic
// initializer runs.
constinit const CommandSpec unknown_command_spec{.command = Command{command_count}, .handler = unknown,
                                                 .needs = Needs::Nothing};

// The full request bytes are not used; handlers get the parsed header and the body. Codes past the
// table reach `unknown` through `command_spec`, and every row names a handler, so the pointer
// called is not null.
asio::awaitable<HandlerResponse> dispatch_command(ServerState& state, Connection& conn, ByteView,
                                                  const Smb2Header& header, ByteView body) {
  co_return co_await command_spec(header.command).handler(state, conn, header, body);
}

}  // namespace vorn::smb_server
