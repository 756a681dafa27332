// The command arms. Commands whose handlers are not served yet answer STATUS_NOT_SUPPORTED,
// which clients take as a refusal of that one request.
#include "dispatch.h"
#include "handlers/negotiate.h"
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
    // CANCEL is answered before the arms; should one arrive here it is refused.
    case Command::Cancel: co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
    default: co_return HandlerResponse::err(STATUS_NOT_SUPPORTED);
  }
}

}  // namespace vorn::smb_server
