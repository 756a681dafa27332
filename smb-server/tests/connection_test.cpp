#include "conn/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "vorn/runtime/clock.h"

#include "vorn/smb_server/testing/async_support.h"

namespace vorn::smb_server {
namespace {

using testing::eventually;
using tcp = asio::ip::tcp;
using testing::CapturedEvents;

// One connection task on a small runtime, reached through a blocking client socket.
class ConnectionFixture {
 public:
  // `socket_buffers` > 0 shrinks the client's receive buffer and the server's send buffer to
  // about that, so that the server's socket fills after a few replies nobody reads.
  // `state`: the server's state, when a test sets its clock or limits.
  explicit ConnectionFixture(FrameDispatcher dispatcher, int socket_buffers = 0,
                             std::shared_ptr<ServerState> state = nullptr)
      : client_(client_io_) {
    state_ = state ? std::move(state) : std::make_shared<ServerState>();
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    if (socket_buffers > 0) {
      client_.open(tcp::v4());
      client_.set_option(asio::socket_base::receive_buffer_size(socket_buffers));
    }
    client_.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    if (socket_buffers > 0) accepted.set_option(asio::socket_base::send_buffer_size(socket_buffers));
    result_ = asio::co_spawn(asio::make_strand(io_),
                             connection_loop(std::move(accepted), state_, std::move(dispatcher)),
                             asio::use_future);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ConnectionFixture() {
    boost::system::error_code ec;
    client_.close(ec);
    if (result_.valid()) result_.wait();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  void send(ByteView bytes) { asio::write(client_, asio::buffer(bytes.data(), bytes.size())); }
  void send_frame(ByteView payload) {
    Bytes framed;
    encode_frame(payload, framed);
    send(framed);
  }
  Bytes read_frame() {
    std::array<std::uint8_t, 4> head{};
    asio::read(client_, asio::buffer(head));
    Bytes payload(*frame_length(head));
    asio::read(client_, asio::buffer(payload.data(), payload.size()));
    return payload;
  }
  void close_client() { client_.close(); }
  ServerState& state() { return *state_; }
  std::expected<void, std::error_code> result() { return result_.get(); }

 private:
  asio::io_context io_;
  asio::io_context client_io_;
  tcp::socket client_;
  std::shared_ptr<ServerState> state_;
  std::future<std::expected<void, std::error_code>> result_;
  std::vector<std::thread> threads_;
};

// Answers every frame with its own bytes.
FrameDispatcher echo_dispatcher() {
  return [](std::shared_ptr<ServerState>, std::shared_ptr<Connection>,
            Bytes frame) -> asio::awaitable<DispatchOutcome> {
    DispatchOutcome out;
    out.reply = std::move(frame);
    co_return out;
  };
}

// Holds every frame until released, counting how many are held at once.
struct Gate {
  std::mutex mutex;  // guards the counts
  int running = 0;
  int max_running = 0;
  int started = 0;
  std::promise<void> reached;
  runtime::Event release;
};

TEST(ConnectionTest, AtMostSixtyFourFramesRunWhileTheRestWait) {
  auto gate = std::make_shared<Gate>();
  ConnectionFixture f([gate](std::shared_ptr<ServerState>, std::shared_ptr<Connection>,
                             Bytes frame) -> asio::awaitable<DispatchOutcome> {
    {
      std::lock_guard lock(gate->mutex);
      gate->max_running = std::max(gate->max_running, ++gate->running);
      if (++gate->started == static_cast<int>(frames_in_flight)) gate->reached.set_value();
    }
    co_await gate->release.wait();
    {
      std::lock_guard lock(gate->mutex);
      --gate->running;
    }
    DispatchOutcome out;
    out.reply = std::move(frame);
    co_return out;
  });
  for (std::uint8_t i = 0; i < 100; ++i) f.send_frame(Bytes{i});
  // All 100 frames are on the socket; the held ones fill the window and the reader waits.
  gate->reached.get_future().wait();
  gate->release.set();
  std::set<std::uint8_t> seen;
  for (int i = 0; i < 100; ++i) {
    Bytes reply = f.read_frame();
    ASSERT_EQ(reply.size(), 1u);
    seen.insert(reply[0]);
  }
  EXPECT_EQ(seen.size(), 100u);
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->max_running, 64);
}

// Frames start on the reader's thread under an executor of the connection's own. A strand made
// from it (as CHANGE_NOTIFY's watcher makes one) must still defer what is posted to it from inside:
// a waiter that is resumed inside its own parking frees the cancellation slot it is installing.
TEST(ConnectionTest, APostToAStrandOverTheFrameExecutorRunsAfterThePoster) {
  ConnectionFixture f([](std::shared_ptr<ServerState>, std::shared_ptr<Connection>,
                         Bytes) -> asio::awaitable<DispatchOutcome> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Resumed inside the strand, post there, and see whether the function ran before post
    // returned; then wait behind it.
    co_await asio::post(strand, asio::use_awaitable);
    auto ran_flag = std::make_shared<bool>(false);
    asio::post(strand, [ran_flag] { *ran_flag = true; });
    const bool inside = *ran_flag;
    co_await asio::post(strand, asio::use_awaitable);
    const bool ran = *ran_flag;
    DispatchOutcome out;
    out.reply = Bytes{static_cast<std::uint8_t>(inside), static_cast<std::uint8_t>(ran)};
    co_return out;
  });
  f.send_frame(Bytes{1});
  EXPECT_EQ(f.read_frame(), (Bytes{0, 1}));
}

TEST(ConnectionTest, AZeroLengthFrameIsProcessedAndTheConnectionStays) {
  ConnectionFixture f([](std::shared_ptr<ServerState>, std::shared_ptr<Connection>,
                         Bytes frame) -> asio::awaitable<DispatchOutcome> {
    DispatchOutcome out;
    out.reply = Bytes{static_cast<std::uint8_t>(frame.size())};
    co_return out;
  });
  f.send(Bytes{0, 0, 0, 0});
  f.send_frame(Bytes{1, 2, 3});
  std::multiset<std::uint8_t> sizes{f.read_frame()[0], f.read_frame()[0]};
  EXPECT_EQ(sizes, (std::multiset<std::uint8_t>{0, 3}));
}

TEST(ConnectionTest, CloseInsideTheHeaderIsAPlainGoodbye) {
  CapturedEvents events;
  ConnectionFixture f(echo_dispatcher());
  f.send(Bytes{0, 0});
  f.close_client();
  EXPECT_TRUE(f.result().has_value());
  EXPECT_TRUE(events.contains("smb_server::conn::reader: client closed connection"));
  EXPECT_FALSE(events.contains("frame read error"));
  EXPECT_TRUE(events.contains("smb_server::conn: connection closed"));
  // The connection left the registry of live connections; its id was the first.
  EXPECT_TRUE(f.state().connections.by_id.empty());
  EXPECT_EQ(f.state().connections.next_id.load(), 2u);
}

TEST(ConnectionTest, CloseInsideThePayloadIsAReadError) {
  CapturedEvents events;
  ConnectionFixture f(echo_dispatcher());
  f.send(Bytes{0, 0, 0, 10, 1, 2, 3});
  f.close_client();
  EXPECT_FALSE(f.result().has_value());
  EXPECT_TRUE(events.contains("smb_server::conn::reader: frame read error"));
  EXPECT_TRUE(events.contains("smb_server::server: connection loop exited with error"));
}

TEST(ConnectionTest, NetbiosTypeBytesEndTheConnection) {
  for (std::uint8_t type : {0x85, 0x81}) {
    CapturedEvents events;
    ConnectionFixture f(echo_dispatcher());
    f.send(Bytes{type, 0, 0, 0});
    EXPECT_FALSE(f.result().has_value());
    EXPECT_TRUE(events.contains(
        "frame read error error=malformed wire frame: NetBIOS session-message type byte must be "
        "0x00 for Direct-TCP"));
  }
}

TEST(ConnectionTest, AFrameOverTheLimitBeforeLoginEndsTheConnectionUnread) {
  EXPECT_EQ(frame_limit(false, 1 << 20), 64u * 1024);
  EXPECT_EQ(frame_limit(true, 1 << 20), (1u << 20) + 64 * 1024);
  EXPECT_EQ(frame_limit(true, 0xFFFFFFFF), max_frame_payload_bytes);

  {
    ConnectionFixture f(echo_dispatcher());
    f.send_frame(Bytes(64 * 1024, 7));  // exactly the limit
    EXPECT_EQ(f.read_frame().size(), 64u * 1024);
  }
  CapturedEvents events;
  ConnectionFixture f(echo_dispatcher());
  f.send(Bytes{0, 0x20, 0x00, 0x00});  // 2 MiB announced, nothing sent after
  EXPECT_FALSE(f.result().has_value());
  EXPECT_TRUE(events.contains("frame of 2097152 bytes is over the limit of 65536 bytes"));
}

TEST(ConnectionTest, AfterTheWriterFailsTheNextFrameEndsTheReader) {
  CapturedEvents events;
  ConnectionFixture f([](std::shared_ptr<ServerState>, std::shared_ptr<Connection>,
                         Bytes frame) -> asio::awaitable<DispatchOutcome> {
    DispatchOutcome out;
    // 'B' asks for a reply no frame can carry: the writer refuses it as a failed write.
    out.reply = frame.at(0) == 'B' ? Bytes(max_frame_payload_bytes + 1, 0) : frame;
    co_return out;
  });
  f.send_frame(Bytes{'B'});
  events.wait_for("smb_server::conn::writer: writer task: reply does not fit one frame");
  f.send_frame(Bytes{'x'});
  EXPECT_TRUE(f.result().has_value());
  EXPECT_TRUE(events.contains("smb_server::conn::reader: writer channel closed; reader exiting"));
}

// Frames whose second byte is 'w' wait once before answering; the others answer before any wait,
// so the reader writes their replies itself. Every reply is `reply_bytes` copies of the frame's
// first byte. Nothing is read until all frames are sent: the server's socket fills, writes stop
// part-way, and what is left of them must go out before any other reply.
TEST(ConnectionTest, RepliesStayWholeAndInOrderWhenTheSocketFills) {
  constexpr std::size_t reply_bytes = 256 * 1024;
  constexpr int frames = 32;
  ConnectionFixture f(
      [](std::shared_ptr<ServerState>, std::shared_ptr<Connection>,
         Bytes frame) -> asio::awaitable<DispatchOutcome> {
        if (frame.at(1) == 'w') {
          auto ex = co_await asio::this_coro::executor;
          co_await asio::post(ex, asio::use_awaitable);
        }
        DispatchOutcome out;
        out.reply = Bytes(reply_bytes, frame.at(0));
        co_return out;
      },
      16 * 1024);
  const auto waits = [](int i) { return i % 3 == 2; };
  for (int i = 0; i < frames; ++i) {
    f.send_frame(Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(waits(i) ? 'w' : 'a')});
  }
  std::set<int> seen;
  std::vector<int> answered_at_once;
  for (int i = 0; i < frames; ++i) {
    const Bytes reply = f.read_frame();
    ASSERT_EQ(reply.size(), reply_bytes);
    const int id = reply[0];
    ASSERT_TRUE(std::all_of(reply.begin(), reply.end(), [&](std::uint8_t b) { return b == id; }))
        << "reply " << id << " is mixed with another";
    seen.insert(id);
    if (!waits(id)) answered_at_once.push_back(id);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(frames));
  // Frames answered before any wait finish in the order they came, and so do their replies.
  EXPECT_TRUE(std::is_sorted(answered_at_once.begin(), answered_at_once.end()));
}

TEST(ConnectionTest, AFrameAnsweredBeforeAnOverLimitFrameStillGetsItsReply) {
  ConnectionFixture f(echo_dispatcher());
  Bytes both;
  encode_frame(Bytes{42}, both);
  both.insert(both.end(), {0, 0x20, 0x00, 0x00});  // 2 MiB announced before any login
  f.send(both);
  EXPECT_EQ(f.read_frame(), Bytes{42});
  EXPECT_FALSE(f.result().has_value());
}

TEST(ConnectionTest, AChainThatCannotBeFramedClosesTheConnection) {
  ConnectionFixture f([](std::shared_ptr<ServerState>, std::shared_ptr<Connection>,
                         Bytes) -> asio::awaitable<DispatchOutcome> {
    DispatchOutcome out;
    out.close = true;
    co_return out;
  });
  f.send_frame(Bytes{1});
  EXPECT_TRUE(f.result().has_value());  // the reader sees the shut-down socket as a close
}

// A client that never completes a SESSION_SETUP holds its connection only so long; one that
// does keeps it.
TEST(ConnectionTest, AConnectionWithoutASessionInTimeIsClosed) {
  for (const bool signs_in : {false, true}) {
    SCOPED_TRACE(signs_in ? "signs in" : "never signs in");
    CapturedEvents events;
    auto clock = std::make_shared<runtime::ManualClock>();
    auto state = std::make_shared<ServerState>();
    state->clock = clock;
    state->limits.session_setup_within = std::chrono::seconds(5);
    ConnectionFixture f(
        [](std::shared_ptr<ServerState>, std::shared_ptr<Connection> conn,
           Bytes frame) -> asio::awaitable<DispatchOutcome> {
          // As a completed SESSION_SETUP marks it.
          if (frame.at(0) == 'S') conn->has_session.store(true);
          DispatchOutcome out;
          out.reply = std::move(frame);
          co_return out;
        },
        0, state);
    f.send_frame(Bytes{static_cast<std::uint8_t>(signs_in ? 'S' : 'x')});
    ASSERT_EQ(f.read_frame().size(), 1u);
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    clock->advance(std::chrono::seconds(4));
    f.send_frame(Bytes{'y'});
    EXPECT_EQ(f.read_frame(), Bytes{'y'});
    clock->advance(std::chrono::seconds(1));
    if (signs_in) {
      f.send_frame(Bytes{'z'});
      EXPECT_EQ(f.read_frame(), Bytes{'z'});
      EXPECT_FALSE(events.contains("set up no session"));
    } else {
      EXPECT_TRUE(f.result().has_value());
      EXPECT_TRUE(events.contains(
          "smb_server::conn: closing a connection that set up no session in time within_ms=5000"));
    }
  }
}

// Replies nobody reads are held only up to the server's ceiling: past it the connection reads no
// further request until what it holds drains, and then it goes on.
TEST(ConnectionTest, ReplyBytesPastTheCeilingStopTheReader) {
  constexpr std::size_t reply_bytes = 64 * 1024;
  constexpr int frames = 48;
  CapturedEvents events;
  auto state = std::make_shared<ServerState>();
  state->limits.reply_bytes_held = 4 * reply_bytes;
  auto dispatched = std::make_shared<std::atomic<int>>(0);
  ConnectionFixture f(
      [dispatched](std::shared_ptr<ServerState>, std::shared_ptr<Connection>,
                   Bytes frame) -> asio::awaitable<DispatchOutcome> {
        dispatched->fetch_add(1);
        DispatchOutcome out;
        out.reply = Bytes(reply_bytes, frame.at(0));
        co_return out;
      },
      16 * 1024, state);
  for (int i = 0; i < frames; ++i) f.send_frame(Bytes{static_cast<std::uint8_t>(i)});
  ASSERT_TRUE(eventually([&] {
    return events.contains("waiting for its replies to drain") || dispatched->load() == frames;
  }));
  EXPECT_LT(dispatched->load(), frames);
  EXPECT_TRUE(events.contains(
      "smb_server::conn::reader: reply bytes over the server's ceiling; waiting for its replies to "
      "drain"));
  std::set<int> seen;
  for (int i = 0; i < frames; ++i) {
    const Bytes reply = f.read_frame();
    ASSERT_EQ(reply.size(), reply_bytes);
    seen.insert(reply[0]);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(frames));
  EXPECT_EQ(dispatched->load(), frames);
  f.close_client();
  EXPECT_TRUE(f.result().has_value());
  EXPECT_EQ(state->reply_budget->held.load(), 0u);
}

}  // namespace
}  // namespace vorn::smb_server
