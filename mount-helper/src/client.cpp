/*
 * Carries each client call over a connection of its own: a public method wraps its argument in a
 * request, one exchange runs on a private event loop until it ends or the time is up, and the
 * decoded reply becomes the protocol's answer. Failures to connect, send, read or decode come back
 * as error texts, in the same place as the service's own.
 */
#include "vorn/mount_helper/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>

#include "vorn/runtime/frame.h"

namespace vorn::mount_helper {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

asio::awaitable<std::expected<Reply, std::string>> exchange(std::string socket_path, std::string header) {
  const auto ex = co_await asio::this_coro::executor;
  Local::socket socket(ex);
  boost::system::error_code ec;
  try {
    // The endpoint's constructor throws when the path is longer than a Unix socket address can
    // hold; the catch below reports that like a failed connect.
    const Local::endpoint endpoint(socket_path);
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    ec = cec;
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec) co_return std::unexpected("cannot reach the mount helper at " + socket_path + ": " + ec.message());

  runtime::StreamIo io(socket);
  runtime::FrameWriter writer(io);
  const std::span<const std::uint8_t> no_payload;
  auto written = co_await writer.write_frame(header, no_payload);
  // A helper that refused at once may have answered before the request was taken in whole: its
  // answer says more than the failed write would.
  runtime::FrameReader reader(io, max_reply_part_bytes);
  auto frame = co_await reader.read_frame();
  if (!frame) {
    // A failed write came before the failed read, so its error is the one shown.
    const std::string why = written ? frame.error().text() : written.error().text();
    co_return std::unexpected("the mount helper at " + socket_path + " gave no answer: " + why);
  }
  auto reply = decode_reply(frame->header);
  if (!reply)
    co_return std::unexpected("the mount helper at " + socket_path + " answered in a form this client cannot read: " +
                              reply.error().text());
  co_return std::move(*reply);
}

}  // namespace

std::expected<Reply, std::string> MountHelperClient::call(const Request& request) const {
  asio::io_context io;
  // The coroutine takes both strings by value because the encoded request is a temporary, gone
  // before the loop first runs the exchange.
  auto done = asio::co_spawn(io, exchange(socket_path_, encode_request(request)), asio::use_future);
  // This returns early once the exchange ends and leaves the loop without work; the zero wait
  // below tells that from a timeout.
  io.run_for(call_timeout_);
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // The exchange is still waiting on the socket; destroying the context below closes it.
    return std::unexpected("the mount helper at " + socket_path_ + " did not answer within " +
                           std::to_string(call_timeout_.count()) + " ms");
  }
  return done.get();
}

PrepareReply MountHelperClient::prepareMountpointWithName(std::string_view name) {
  auto reply = call(Request{PrepareRequest{std::string(name)}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return prepare_reply_from(*reply);
}

RemoveReply MountHelperClient::removeMountpointWithPath(std::string_view path) {
  auto reply = call(Request{RemoveRequest{std::string(path)}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return remove_reply_from(*reply);
}

}  // namespace vorn::mount_helper
