#include "conn/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "handlers/notify.h"
#include "log.h"

namespace vorn::smb_server {

namespace {

using tcp = asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string peer_text(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::error_code to_std(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), ec.category());
}

// Resumes the awaiting coroutine on its executor once every step is done; used to let the
// connection task wait for its writer.
struct Done {
  runtime::Event event;
};

asio::awaitable<void> frame_task(FrameDispatcher dispatcher, std::shared_ptr<ServerState> state,
                                 std::shared_ptr<Connection> conn, Bytes frame, WriterSender tx,
                                 runtime::Semaphore::Permit permit) {
  DispatchOutcome outcome = co_await dispatcher(state, conn, std::move(frame));
  if (outcome.close) {
    conn->request_close();
  } else if (outcome.reply) {
    // A writer that is gone drops the reply: the connection is ending anyway.
    (void)co_await tx.send(std::move(*outcome.reply));
  }
  permit.release();
}

asio::awaitable<void> writer_task(std::shared_ptr<tcp::socket> socket, WriterReceiver rx,
                                  std::shared_ptr<Done> done) {
  auto& log = log::target("smb_server::conn::writer");
  while (true) {
    std::optional<Bytes> message = co_await rx.recv();
    if (!message) break;
    if (message->size() > max_frame_payload_bytes) {
      // Refused like a failed write: the queue goes, and the reader ends at the next frame.
      log.error("writer task: reply does not fit one frame len={}", message->size());
      done->event.set();
      co_return;
    }
    Bytes framed;
    encode_frame(*message, framed);
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(framed.data(), framed.size()),
                                              as_result);
    if (ec) {
      log.error("writer task: socket write failed error={}", ec.message());
      done->event.set();
      co_return;  // the receiver goes with this frame: later sends fail
    }
    log.debug("wrote frame len={}", n);
  }
  boost::system::error_code ec;
  socket->shutdown(tcp::socket::shutdown_send, ec);
  if (ec) log.debug("writer shutdown error (best-effort) error={}", ec.message());
  done->event.set();
}

asio::awaitable<std::expected<void, std::error_code>> reader_task(
    std::shared_ptr<tcp::socket> socket, std::shared_ptr<ServerState> state,
    std::shared_ptr<Connection> conn, WriterSender tx, runtime::Semaphore& in_flight,
    FrameDispatcher dispatcher) {
  auto& log = log::target("smb_server::conn::reader");
  const auto frame_executor = socket->get_executor();
  while (true) {
    std::array<std::uint8_t, 4> head{};
    auto [head_ec, head_n] = co_await asio::async_read(*socket, asio::buffer(head), as_result);
    if (head_ec == asio::error::eof) {
      log.debug("client closed connection");
      co_return std::expected<void, std::error_code>{};
    }
    if (head_ec) {
      log.error("frame read error error={}", head_ec.message());
      co_return std::unexpected(to_std(head_ec));
    }
    auto length = frame_length(head);
    if (!length) {
      log.error("frame read error error={}", frame_type_error_text());
      co_return std::unexpected(length.error());
    }
    bool has_session = false;
    {
      auto guard = co_await conn->sessions_lock.read();
      has_session = !conn->sessions.empty();
    }
    const std::size_t limit = frame_limit(has_session, conn->max_write.load());
    if (*length > limit) {
      log.error("frame read error error=frame of {} bytes is over the limit of {} bytes", *length,
                limit);
      co_return std::unexpected(std::make_error_code(std::errc::message_size));
    }
    Bytes frame(*length);
    if (*length > 0) {
      auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(frame.data(), frame.size()),
                                               as_result);
      if (ec) {
        log.error("frame read error error={}", ec.message());
        co_return std::unexpected(to_std(ec));
      }
    }
    if (state->shutting_down.load(std::memory_order_acquire)) {
      log.debug("server shutting down; dropping connection");
      co_return std::expected<void, std::error_code>{};
    }
    if (tx.is_closed()) {
      log.debug("writer channel closed; reader exiting");
      co_return std::expected<void, std::error_code>{};
    }
    runtime::Semaphore::Permit permit = co_await in_flight.acquire();
    asio::co_spawn(frame_executor,
                   frame_task(dispatcher, state, conn, std::move(frame), tx, std::move(permit)),
                   asio::detached);
  }
}

}  // namespace

std::size_t frame_limit(bool has_session, std::uint32_t max_write) {
  if (!has_session) return pre_session_frame_limit;
  return std::min<std::size_t>(std::size_t{max_write} + 64 * 1024, max_frame_payload_bytes);
}

FrameDispatcher default_dispatcher() {
  return [](std::shared_ptr<ServerState> state, std::shared_ptr<Connection> conn,
            Bytes frame) -> asio::awaitable<DispatchOutcome> {
    DispatchOutcome outcome = co_await dispatch_frame(frame, *state, *conn);
    co_return outcome;
  };
}

asio::awaitable<std::expected<void, std::error_code>> connection_loop(
    tcp::socket socket_in, std::shared_ptr<ServerState> state, FrameDispatcher dispatcher) {
  auto& log = log::target("smb_server::conn");
  const std::string peer = peer_text(socket_in);
  auto strand = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(std::move(socket_in));
  auto conn = std::make_shared<Connection>(state->server_guid, state->max_read, state->max_write);
  const std::uint64_t conn_id = co_await state->connections.register_connection(conn);

  std::weak_ptr<tcp::socket> weak_socket = socket;
  conn->set_close_hook([strand, weak_socket] {
    asio::post(strand, [weak_socket] {
      if (auto s = weak_socket.lock()) {
        boost::system::error_code ec;
        s->shutdown(tcp::socket::shutdown_both, ec);
      }
    });
  });

  auto done = std::make_shared<Done>();
  std::expected<void, std::error_code> result;
  {
    auto [tx, rx] = runtime::make_queue<Bytes>(writer_queue_slots);
    {
      std::lock_guard lock(conn->async_tx_mutex);
      conn->async_tx = tx;
    }
    asio::co_spawn(strand, writer_task(socket, std::move(rx), done), asio::detached);
    log.info("connection accepted conn_id={} peer={}", conn_id, peer);

    runtime::Semaphore in_flight(frames_in_flight);
    result = co_await reader_task(socket, state, conn, std::move(tx), in_flight, dispatcher);
    log.debug("reader exited conn_id={} reader_result={}", conn_id,
              result ? std::string("ok") : result.error().message());
    {
      std::lock_guard lock(conn->async_tx_mutex);
      conn->async_tx.reset();
    }
    notify::end_all(*conn);
    // The writer ends once the frame tasks still running have queued their replies and dropped
    // their senders.
    co_await done->event.wait();
  }
  conn->set_close_hook(nullptr);
  co_await state->connections.unregister(conn_id);
  log.info("connection closed conn_id={} peer={}", conn_id, peer);
  if (!result) {
    log::target("smb_server::server")
        .error("connection loop exited with error error={}", result.error().message());
  }
  co_return result;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<ServerState> state,
                                  FrameDispatcher dispatcher) {
  using namespace asio::experimental::awaitable_operators;
  auto& log = log::target("smb_server::server");
  log.info("server starting");
  while (true) {
    if (state->shutting_down.load(std::memory_order_acquire)) {
      log.info("shutdown requested; stopping accept loop");
      break;
    }
    auto outcome = co_await (state->shutdown.wait() || acceptor.async_accept(as_result));
    if (outcome.index() == 0) {
      log.info("shutdown requested; stopping accept loop");
      break;
    }
    auto [ec, socket] = std::move(std::get<1>(outcome));
    if (ec) {
      log.error("accept failed error={}", ec.message());
      if (state->shutting_down.load(std::memory_order_acquire)) break;
      continue;
    }
    if (state->shutting_down.load(std::memory_order_acquire)) {
      boost::system::error_code ignore;
      socket.close(ignore);
      break;
    }
    // The connection's reader and writer share a strand; its frame tasks run on the socket's
    // own executor, beside each other.
    auto strand = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(strand, connection_loop(std::move(socket), state, dispatcher),
                   [](std::exception_ptr, std::expected<void, std::error_code>) {});
  }
  log.info("server stopped");
  boost::system::error_code ignore;
  acceptor.close(ignore);
}

}  // namespace vorn::smb_server
