// Arbitrary frames through dispatch on one connection: splitting chains, related context, the
// SMB1 upgrade, signatures against a known session and the command arms never crash, and what
// comes back is a chain of whole replies that fits one frame.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dispatch.h"
#include "log.h"

namespace {

using namespace vorn::smb_server;

struct World {
  ServerState state;
  std::shared_ptr<Connection> conn;
  World() {
    log::set_level(spdlog::level::off);
    conn = std::make_shared<Connection>(std::array<std::uint8_t, 16>{}, 1 << 20, 1 << 20);
    // Session 1 signs with a known key, so signed requests reach the verifier.
    conn->sessions.emplace(1, std::make_shared<Session>(Identity{Identity::User{"u", ""}}, 1,
                                                        Key16{}, Key16{1}));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(
      io, dispatch_frame(ByteView(data, size), world.state, *world.conn), boost::asio::use_future);
  io.run();
  const DispatchOutcome out = f.get();
  if (out.reply) {
    if (out.reply->size() > max_frame_payload_bytes) std::abort();
    // Every reply in the chain has a header that parses, and NextCommand walks to the end.
    std::size_t at = 0;
    while (true) {
      auto h = Smb2Header::parse(ByteView(*out.reply).subspan(at));
      if (!h) std::abort();
      if (h->header.next_command == 0) break;
      if (h->header.next_command % 8 != 0) std::abort();
      at += h->header.next_command;
      if (at >= out.reply->size()) std::abort();
    }
  }
  return 0;
}
