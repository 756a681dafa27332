// The command arms. Commands whose handlers are not served yet answer STATUS_NOT_SUPPORTED,
// which clients take as a refusal of that one request.
#include "dispatch.h"
#include "log.h"

namespace vorn::smb_server {

namespace {

HandlerResponse echo() {
  Bytes body;
  (void)EchoResponse{}.write_to(body);
  return HandlerResponse::ok(std::move(body));
}

}  // namespace

asio::awaitable<HandlerResponse> dispatch_command(ServerState&, Connection&, ByteView,
                                                  const Smb2Header& header, ByteView) {
  switch (header.command) {
    case Command::Echo: co_return echo();
    // CANCEL is answered before the arms; should one arrive here it is refused.
    case Command::Cancel: co_return HandlerResponse::err(STATUS_INVALID_PARAMETER);
    default: co_return HandlerResponse::err(STATUS_NOT_SUPPORTED);
  }
}

}  // namespace vorn::smb_server
