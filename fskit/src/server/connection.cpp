// The tasks of one connection: the reader, one request task per frame, and the writer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>

#include "vorn/fskit/server.h"
#include "vorn/runtime/channel.h"
#include "vorn/runtime/log.h"
#include "vorn/runtime/runtime.h"

namespace vorn::fskit {

void FrameGauge::add(std::uint64_t n) {
  const std::uint64_t now = held.fetch_add(n, std::memory_order_relaxed) + n;
  std::uint64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

namespace server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

spdlog::logger& log() {
  static spdlog::logger& l = runtime::log::target("fskit::connection");
  return l;
}

std::string peer_text(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A frame's share of the connection's budget, held from when its length was read until its reply
// is written (or dropped).
class Held {
 public:
  Held() = default;
  Held(runtime::Semaphore::Permit permit, std::shared_ptr<FrameGauge> gauge, std::uint64_t bytes)
      : permit_(std::move(permit)), gauge_(std::move(gauge)), bytes_(bytes) {
    if (gauge_) gauge_->add(bytes_);
  }
  Held(Held&& other) noexcept
      : permit_(std::move(other.permit_)), gauge_(std::move(other.gauge_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) {
      release();
      permit_ = std::move(other.permit_);
      gauge_ = std::move(other.gauge_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }

  void release() {
    if (gauge_ && bytes_ > 0) gauge_->sub(bytes_);
    bytes_ = 0;
    gauge_.reset();
    permit_.release();
  }

 private:
  runtime::Semaphore::Permit permit_;
  std::shared_ptr<FrameGauge> gauge_;
  std::uint64_t bytes_ = 0;
};

struct Outgoing {
  Answer answer;
  Held held;
};

constexpr auto end_of_request = [](std::exception_ptr e) { runtime::end_of_task("fskit request", e); };
constexpr auto end_of_writer = [](std::exception_ptr e) { runtime::end_of_task("fskit writer", e); };

asio::awaitable<void> request_task(std::shared_ptr<const ConnectionSetup> setup, Frame frame,
                                   std::shared_ptr<Proof> proof, runtime::QueueSender<Outgoing> tx, Held held) {
  HeaderReading reading = read_header(frame.header);
  const std::uint64_t seq = reading.seq.value_or(0);
  // An exception ending the dispatch is an answer here rather than the end of the process. It is
  // caught in this frame: a dispatch started as a task of its own and joined would cost each
  // request two more trips through the scheduler, the most a small request pays.
  std::exception_ptr died;
  Answer answer;
  try {
    answer = co_await setup->dispatch(seq, std::move(reading), std::move(frame.payload), proof);
  } catch (...) {
    died = std::current_exception();
  }
  if (died) {
    log().warn("request handler died; answering EIO seq={} error={}", seq, what_of(died));
    answer = Answer{connection::failed(seq, "request handler failed"), {}};
  } else {
    if (answer.header.size() > max_frame_part_bytes || answer.payload.size() > max_frame_part_bytes) {
      log().warn("an answer too big for a frame; answering EIO seq={} header={} payload={}", seq,
                 answer.header.size(), answer.payload.size());
      answer = Answer{connection::failed(seq, "the answer is larger than one reply can carry"), {}};
    }
  }
  // A writer that is gone drops the reply without a word.
  Outgoing out{std::move(answer), std::move(held)};
  const bool sent = co_await tx.send(std::move(out));
  (void)sent;
}

struct SetOnExit {
  runtime::Event& event;
  ~SetOnExit() { event.set(); }
};

asio::awaitable<void> writer_task(std::shared_ptr<tcp::socket> socket, runtime::QueueReceiver<Outgoing> rx,
                                  std::shared_ptr<runtime::Event> done) {
  SetOnExit on_exit{*done};
  StreamIo<tcp::socket> io(*socket);
  FrameWriter writer(io);
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) break;
    auto written = co_await writer.write_frame(item->answer.header, item->answer.payload.span());
    item.reset();
    if (!written) break;
  }
  // Later replies are refused from here on; what the buffer holds leaves, then our side closes.
  rx.close();
  (void)co_await writer.flush();
  boost::system::error_code ec;
  socket->shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<tcp::socket> socket, ConnectionSetup setup_in) {
  const std::string peer = peer_text(*socket);
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) {
    log().debug("connection ended peer={} error={}", peer, FrameError::io(ec).text());
    socket->close(ec);
    co_return;
  }
  auto setup = std::make_shared<const ConnectionSetup>(std::move(setup_in));
  const ConnectionLimits limits = setup->limits;
  auto proof = std::make_shared<Proof>();
  auto [tx, rx] = runtime::make_queue<Outgoing>(limits.reply_channel);
  const std::size_t budget_bytes = static_cast<std::size_t>(std::max<std::uint64_t>(limits.frame_budget_bytes, 1));
  runtime::Semaphore budget(budget_bytes);
  auto writer_done = std::make_shared<runtime::Event>();
  auto here = co_await asio::this_coro::executor;
  asio::co_spawn(here, writer_task(socket, std::move(rx), writer_done), end_of_writer);

  StreamIo<tcp::socket> io(*socket);
  FrameReader reader(io);
  std::optional<FrameError> failure;
  bool peer_closed = false;
  for (;;) {
    auto head = co_await reader.read_head();
    if (!head) {
      // The stream ending between frames (or inside a prefix) is the peer's orderly close.
      peer_closed = head.error().is_end_of_stream();
      failure = head.error();
      break;
    }
    // A connection still held to the unproven limits sends one frame at a time: it takes the
    // whole budget, so it waits for every frame before it and every frame after it waits for it.
    const bool held_back = setup->held_to_unproven_limits && setup->held_to_unproven_limits(*proof);
    const std::size_t cost = held_back ? budget_bytes
                                       : static_cast<std::size_t>(std::clamp<std::uint64_t>(head->cost(), 1, budget_bytes));
    auto permit = co_await budget.acquire(cost);
    if (held_back && setup->held_to_unproven_limits(*proof) && head->cost() > limits.unproven_frame_bytes) {
      failure = FrameError::too_large(static_cast<std::uint32_t>(std::min<std::uint64_t>(head->cost(), UINT32_MAX)));
      break;
    }
    Held held(std::move(permit), setup->gauge, head->cost());
    auto frame = co_await reader.read_body(*head);
    if (!frame) {
      failure = frame.error();
      break;
    }
    asio::co_spawn(asio::make_strand(socket->get_executor()),
                   request_task(setup, std::move(*frame), proof, tx, std::move(held)), end_of_request);
  }
  // Nothing more will be asked on this connection, so its long polls answer now rather than at
  // their deadline; the requests in flight hold their own senders: the writer ends once they have
  // all answered.
  proof->closed.set();
  tx = runtime::QueueSender<Outgoing>();
  if (failure && !peer_closed) log().debug("connection ended peer={} error={}", peer, failure->text());
  co_await writer_done->wait();
}

}  // namespace server

}  // namespace vorn::fskit
