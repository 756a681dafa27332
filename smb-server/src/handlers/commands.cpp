// The command arms, one per command code. CANCEL is answered before the arms.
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

HandlerResponse echo() {
  Bytes body;
  (void)EchoResponse{}.write_to(body);
  return HandlerResponse::ok(std::move(body));
}

}  // namespace

asio::awaitable<HandlerResponse> dispatch_command(ServerState& state, Connection& conn, ByteView,
                                                  const Smb2Header& header, ByteView body) {
  switch (header.command) {
    case Command::Negotiate: co_return co_await handle_negotiate(state, conn, header, body);
    case Command::SessionSetup: co_return co_await handle_session_setup(state, conn, header, body);
    case Command::Logoff: co_return co_await handle_logoff(state, conn, header, body);
    case Command::TreeConnect: co_return co_await handle_tree_connect(state, conn, header, body);
    case Command::TreeDisconnect:
      co_return co_await handle_tree_disconnect(state, conn, header, body);
    case Command::Echo: co_return echo();
    case Command::Create: co_return co_await handle_create(state, conn, header, body);
    case Command::Close: co_return co_await handle_close(state, conn, header, body);
    case Command::Flush: co_return co_await handle_flush(state, conn, header, body);
    case Command::Read: co_return co_await handle_read(state, conn, header, body);
    case Command::Write: co_return co_await handle_write(state, conn, header, body);
    case Command::Lock: co_return handle_lock();
    case Command::Ioctl: co_return co_await handle_ioctl(state, conn, header, body);
    case Command::QueryDirectory:
      co_return co_await handle_query_directory(state, conn, header, body);
    case Command::ChangeNotify:
      co_return co_await notify::handle_change_notify(state, conn, header, body);
    case Command::QueryInfo: co_return co_await handle_query_info(state, conn, header, body);
    case Command::SetInfo: co_return co_await handle_set_info(state, conn, header, body);
    case Command::OplockBreak: co_return handle_oplock_break();
    // CANCEL is answered before the arms; should one arrive here it is refused.
    case Command::Cancel: co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
    default: co_return HandlerResponse::err(STATUS_NOT_SUPPORTED);
  }
}

}  // namespace vorn::smb_server
