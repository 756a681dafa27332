#include "conn/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "handlers/notify.h"
#include "log.h"

namespace vorn::smb_server {

namespace {

using tcp = asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t reader_buffer_bytes = 64 * 1024;
constexpr std::size_t writer_batch_bytes = 256 * 1024;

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
  static auto& log = log::target("smb_server::conn::writer");
  Bytes out;
  std::vector<std::size_t> lengths;
  while (true) {
    std::optional<Bytes> message = co_await rx.recv();
    if (!message) break;
    // Replies already waiting go out in the same write: one system call for a burst.
    out.clear();
    lengths.clear();
    bool refused = false;
    while (message) {
      if (message->size() > max_frame_payload_bytes) {
        refused = true;
        log.error("writer task: reply does not fit one frame len={}", message->size());
        break;
      }
      encode_frame(*message, out);
      lengths.push_back(message->size() + frame_header_bytes);
      if (out.size() >= writer_batch_bytes) break;
      message = rx.try_recv();
    }
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(out.data(), out.size()),
                                                as_result);
      if (ec) {
        log.error("writer task: socket write failed error={}", ec.message());
        done->event.set();
        co_return;  // the receiver goes with this frame: later sends fail
      }
      for (auto len : lengths) log.debug("wrote frame len={}", len);
    }
    if (refused) {
      // Refused like a failed write: the queue goes, and the reader ends at the next frame.
      done->event.set();
      co_return;
    }
  }
  boost::system::error_code ec;
  socket->shutdown(tcp::socket::shutdown_send, ec);
  if (ec) log.debug("writer shutdown error (best-effort) error={}", ec.message());
  done->event.set();
}

// Reads the stream through one staging buffer, so a burst of small frames costs one system call;
// a payload larger than the buffer is read straight into its own buffer.
class StreamReader {
 public:
  explicit StreamReader(tcp::socket& socket) : socket_(socket), buf_(reader_buffer_bytes) {}

  // Fills `dst` whole. `got` tells how many bytes arrived before an error.
  asio::awaitable<boost::system::error_code> read_exact(std::span<std::uint8_t> dst,
                                                        std::size_t& got) {
    got = 0;
    while (got < dst.size()) {
      if (begin_ < end_) {
        const std::size_t n = std::min(end_ - begin_, dst.size() - got);
        std::memcpy(dst.data() + got, buf_.data() + begin_, n);
        begin_ += n;
        got += n;
        continue;
      }
      begin_ = end_ = 0;
      const std::size_t missing = dst.size() - got;
      if (missing >= buf_.size() / 2) {
        auto [ec, n] = co_await asio::async_read(
            socket_, asio::buffer(dst.data() + got, missing), as_result);
        got += n;
        if (ec) co_return ec;
        continue;
      }
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_.data(), buf_.size()),
                                                      as_result);
      end_ = n;
      if (ec && n == 0) co_return ec;
    }
    co_return boost::system::error_code{};
  }

 private:
  tcp::socket& socket_;
  Bytes buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

asio::awaitable<std::expected<void, std::error_code>> reader_task(
    std::shared_ptr<tcp::socket> socket, std::shared_ptr<ServerState> state,
    std::shared_ptr<Connection> conn, WriterSender tx, runtime::Semaphore& in_flight,
    FrameDispatcher dispatcher) {
  static auto& log = log::target("smb_server::conn::reader");
  const auto frame_executor = socket->get_executor();
  StreamReader in(*socket);
  while (true) {
    std::array<std::uint8_t, 4> head{};
    std::size_t head_n = 0;
    const auto head_ec = co_await in.read_exact(head, head_n);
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
    if (auto quick = conn->sessions_lock.try_read()) {
      has_session = !conn->sessions.empty();
    } else {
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
      std::size_t n = 0;
      const auto ec = co_await in.read_exact(frame, n);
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

asio::awaitable<void> accept_loop(tcp::acceptor acceptor_in, std::shared_ptr<ServerState> state,
                                  FrameDispatcher dispatcher) {
  auto& log = log::target("smb_server::server");
  log.info("server starting");
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor_in));
  // The shutdown notification cancels the pending accept. The watcher runs on this loop's own
  // executor (a strand, see the header), so its cancel cannot fall between the loop's look at
  // `shutting_down` and the start of the next accept.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<tcp::acceptor> a, std::shared_ptr<ServerState> s) -> asio::awaitable<void> {
        co_await s->shutdown.wait();
        boost::system::error_code ignore;
        a->cancel(ignore);
      }(acceptor, state),
      asio::detached);
  while (true) {
    if (state->shutting_down.load(std::memory_order_acquire)) {
      log.info("shutdown requested; stopping accept loop");
      break;
    }
    auto [ec, socket] = co_await acceptor->async_accept(as_result);
    if (ec == asio::error::operation_aborted && state->shutting_down.load(std::memory_order_acquire)) {
      log.info("shutdown requested; stopping accept loop");
      break;
    }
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
    auto strand = asio::make_strand(acceptor->get_executor());
    asio::co_spawn(strand, connection_loop(std::move(socket), state, dispatcher),
                   [](std::exception_ptr, std::expected<void, std::error_code>) {});
  }
  log.info("server stopped");
  boost::system::error_code ignore;
  acceptor->close(ignore);
}

}  // namespace vorn::smb_server
