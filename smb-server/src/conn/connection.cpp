#include "conn/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include "conn/buffers.h"
#include "handlers/notify.h"
#include "log.h"
#include "vorn/runtime/runtime.h"

namespace vorn::smb_server {

namespace {

using tcp = asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t reader_buffer_bytes = 64 * 1024;
constexpr std::size_t writer_batch_bytes = 256 * 1024;
constexpr int max_reads_without_wait = 16;

// Asio's own completion conditions (`transfer_all` with the rest) offer the socket at most 64 KiB
// per system call, which splits a 1 MiB READ reply into 17 sends; on loopback each send costs
// about as much as its bytes. This one offers everything left at once; the kernel takes what its
// send buffer has room for.
struct TransferAllAtOnce {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

std::string peer_text(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::error_code to_std(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), ec.category());
}

// The ends of the tasks a connection starts by hand follow the rule of every task: an exception
// other than cancellation is a fault.
constexpr auto end_of_frame = [](std::exception_ptr e) { runtime::end_of_task("smb_server frame", e); };
constexpr auto end_of_writer = [](std::exception_ptr e) { runtime::end_of_task("smb_server writer", e); };

// Resumes the awaiting coroutine on its executor once every step is done; used to let the
// connection task wait for its writer.
struct Done {
  runtime::Event event;
};

// ---- frames the reader runs on its own thread ---------------------------------------------------
//
// The reader starts each frame on its own thread, and the frame runs there up to its first wait
// (as a spawned task does anyway). A frame that finishes before it waits at all (ECHO, most small
// requests) leaves its outcome in the reader's `InlineRun`, and the reader writes the reply itself
// when the writer has nothing in hand: no writer queue, no task hop, no other thread woken. A
// frame that does wait goes on by itself and queues its reply for the writer task.

struct InlineRun {
  std::uint64_t id = 0;
  std::optional<DispatchOutcome> outcome;
};

// The run this thread is inside, if any. Reached through a call that is never inlined, so that
// a coroutine resumed on another thread cannot reuse the thread-local's address it took before.
thread_local InlineRun* current_run_slot = nullptr;
[[gnu::noinline]] InlineRun*& current_run() { return current_run_slot; }
std::atomic<std::uint64_t> next_run_id{1};

class InlineScope {
 public:
  explicit InlineScope(InlineRun& run) : previous_(current_run()) { current_run() = &run; }
  ~InlineScope() { current_run() = previous_; }
  InlineScope(const InlineScope&) = delete;
  InlineScope& operator=(const InlineScope&) = delete;

 private:
  InlineRun* previous_;
};

// The executor of frame tasks: the socket's own, except that what is posted during an inline run
// (the spawn's bookkeeping after a frame that finished at once, a lock handed over) is posted as a
// continuation of the reader's handler. The scheduler keeps such work on this thread instead of
// waking another thread for it; a wake-up costs more than answering an ECHO.
class FrameExecutor {
 public:
  static FrameExecutor over(asio::any_io_executor inner) noexcept {
    return FrameExecutor(Inner{std::move(inner)});
  }

  [[nodiscard]] asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context_as<asio::execution_context&>);
  }
  // Whether a submission may run at once. A strand over this executor asks before it runs a
  // function inline: without the answer it takes every executor as possibly blocking, so a post
  // to the strand from inside it would run the function inside the poster (a waiter resumed inside
  // its own parking, its cancellation slot freed under the cancellation that is emitting).
  [[nodiscard]] asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return asio::query(inner_, asio::execution::blocking);
  }
  [[nodiscard]] FrameExecutor require(asio::execution::blocking_t::never_t p) const {
    return over(asio::require(inner_, p));
  }
  // The socket's executor only takes these as preferences; they pass through as such.
  template <class Property>
    requires(std::is_same_v<Property, asio::execution::blocking_t::possibly_t> ||
             std::is_same_v<Property, asio::execution::outstanding_work_t::tracked_t> ||
             std::is_same_v<Property, asio::execution::outstanding_work_t::untracked_t> ||
             std::is_same_v<Property, asio::execution::relationship_t::fork_t> ||
             std::is_same_v<Property, asio::execution::relationship_t::continuation_t>)
  [[nodiscard]] FrameExecutor require(Property p) const {
    return over(asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    if (current_run() != nullptr) {
      asio::prefer(inner_, asio::execution::relationship.continuation).execute(std::forward<F>(f));
    } else {
      inner_.execute(std::forward<F>(f));
    }
  }

  friend bool operator==(const FrameExecutor& a, const FrameExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const FrameExecutor& a, const FrameExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  // Tagged, so that copying a FrameExecutor never considers turning it into an any_io_executor.
  struct Inner {
    asio::any_io_executor executor;
  };
  explicit FrameExecutor(Inner inner) noexcept : inner_(std::move(inner.executor)) {}

  asio::any_io_executor inner_;
};

asio::awaitable<void> frame_task(FrameDispatcher dispatcher, std::shared_ptr<ServerState> state,
                                 std::shared_ptr<Connection> conn, Bytes frame, WriterSender tx,
                                 runtime::Semaphore::Permit permit, std::uint64_t run_id) {
  DispatchOutcome outcome = co_await dispatcher(state, conn, std::move(frame));
  if (InlineRun* run = current_run(); run != nullptr && run->id == run_id) {
    // Still inside the reader's run: the reader answers for it.
    run->outcome = std::move(outcome);
    co_return;
  }
  if (outcome.close) {
    conn->request_close();
  } else if (outcome.reply) {
    // A writer that is gone drops the reply: the connection is ending anyway.
    conn->hold_reply(outcome.reply->size());
    (void)co_await tx.send(std::move(*outcome.reply));
  }
  permit.release();
}

// A large READ, and a signed frame whose message is large (a WRITE of more than 64 KiB), start on
// another runtime thread instead of the reader's. A READ's file read then overlaps with the
// sending of the reply before it and with the reader taking in the next frame, where on the
// reader's thread read and send would take turns; a MAC over a megabyte (checked for a WRITE,
// computed for a READ's reply) overlaps likewise. An unsigned WRITE stays: its work is a copy,
// cheaper on the thread whose cache holds the bytes.
constexpr std::size_t large_message_bytes = 64 * 1024;
constexpr std::size_t read_length_at = smb2_header_bytes + 4;

bool has_large_work(ByteView frame) {
  if (frame.size() < smb2_header_bytes || frame[0] != 0xFE || frame[1] != 'S') return false;
  const auto command = static_cast<std::uint16_t>(frame[12] | (frame[13] << 8));
  if (command == static_cast<std::uint16_t>(Command::Read)) {
    return read_u32(frame, read_length_at).value_or(0) > large_message_bytes;
  }
  if ((read_u32(frame, 16).value_or(0) & flag_signed) == 0) return false;
  return frame.size() > large_message_bytes;
}

// ---- the writer ----------------------------------------------------------------------------------

// What the reader and the writer task share. Both run on the connection's strand (and so does the
// task finishing a direct write), so none of it needs a lock.
struct WriterLink {
  WriterLink(WriterReceiver receiver, std::shared_ptr<Connection> c)
      : rx(std::move(receiver)), conn(std::move(c)) {}

  // The writer may be passed only when it holds nothing and nothing waits for it. (A reply handed
  // to it a moment ago that it has not picked up yet can still be passed; it is not split.)
  [[nodiscard]] bool idle() const {
    return rx && !busy && !owed_writing && !failed && rx->size() == 0;
  }
  // A write failed: nothing more is written and later sends fail.
  void fail() {
    failed = true;
    if (rx) rx->close();
    // A reader waiting for replies to drain learns that they never will.
    conn->replies_drained.notify_one();
  }
  // Replies of `bytes` left (written, or dropped with a failed write).
  void gone(std::size_t bytes) {
    if (bytes > 0) conn->reply_gone(bytes);
  }

  std::optional<WriterReceiver> rx;  // dropped when the writer stops
  std::shared_ptr<Connection> conn;
  bool busy = false;                 // the writer task holds replies it has not written yet
  bool owed_writing = false;         // the rest of a direct write is still being written
  bool failed = false;
  runtime::Notify owed_done;  // the rest of a direct write went out (or failed)
};

void log_written(std::span<const std::size_t> lengths) {
  static auto& log = log::target("smb_server::conn::writer");
  if (!log.should_log(spdlog::level::debug)) return;
  for (auto len : lengths) log.debug("wrote frame len={}", len);
}

// Replies that go out in one gathering write: each one's 4-byte frame header, then the reply
// itself where it lies (a 1 MiB READ reply is not copied again).
struct FramedBatch {
  std::vector<Bytes> replies;
  std::vector<std::array<std::uint8_t, frame_header_bytes>> heads;
  std::vector<std::size_t> lengths;  // framed, per reply

  void push(Bytes reply) {
    const std::size_t n = reply.size();
    heads.push_back({0, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                     static_cast<std::uint8_t>(n)});
    lengths.push_back(n + frame_header_bytes);
    replies.push_back(std::move(reply));
  }
  // The buffers of what is left after the first `skip` bytes.
  void buffers_after(std::size_t skip, std::vector<asio::const_buffer>& out) const {
    out.clear();
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const std::pair<const std::uint8_t*, std::size_t> parts[2] = {
          {heads[i].data(), heads[i].size()}, {replies[i].data(), replies[i].size()}};
      for (const auto& [data, size] : parts) {
        if (skip >= size) {
          skip -= size;
          continue;
        }
        out.emplace_back(data + skip, size - skip);
        skip = 0;
      }
    }
  }
  // The frames not yet whole after `written` bytes.
  [[nodiscard]] std::size_t first_unfinished(std::size_t written) const {
    std::size_t i = 0;
    while (i < lengths.size() && written >= lengths[i]) written -= lengths[i++];
    return i;
  }
  // Back to the pool, their bytes sent (or dropped); how many reply bytes that was.
  std::size_t clear() {
    std::size_t bytes = 0;
    for (auto& r : replies) {
      bytes += r.size();
      give_buffer(std::move(r));
    }
    replies.clear();
    heads.clear();
    lengths.clear();
    return bytes;
  }
};

// The part of a direct write the socket did not take at once.
asio::awaitable<void> finish_owed(std::shared_ptr<tcp::socket> socket,
                                  std::shared_ptr<WriterLink> link, FramedBatch batch,
                                  std::size_t written) {
  static auto& log = log::target("smb_server::conn::writer");
  std::vector<asio::const_buffer> buffers;
  batch.buffers_after(written, buffers);
  auto [ec, n] = co_await asio::async_write(*socket, buffers, TransferAllAtOnce{}, as_result);  // lint: co_await-ok the completion condition is an empty struct
  if (ec) {
    log.error("writer task: socket write failed error={}", ec.message());
    link->fail();
  } else {
    log_written(std::span(batch.lengths).subspan(batch.first_unfinished(written)));
  }
  link->gone(batch.clear());
  link->owed_writing = false;
  link->owed_done.notify_one();
}

asio::awaitable<void> writer_task(std::shared_ptr<tcp::socket> socket,
                                  std::shared_ptr<WriterLink> link, std::shared_ptr<Done> done) {
  static auto& log = log::target("smb_server::conn::writer");
  FramedBatch batch;
  std::vector<asio::const_buffer> buffers;
  bool shut_down = true;
  while (true) {
    link->busy = false;
    std::optional<Bytes> message = co_await link->rx->recv();
    link->busy = true;
    // Nothing may pass the rest of a direct write.
    while (link->owed_writing) co_await link->owed_done.wait();
    if (link->failed) {
      shut_down = false;
      break;
    }
    if (!message) break;
    // Replies already waiting go out in the same write: one system call for a burst.
    std::size_t batch_bytes = 0;
    bool refused = false;
    while (message) {
      if (message->size() > max_frame_payload_bytes) {
        refused = true;
        log.error("writer task: reply does not fit one frame len={}", message->size());
        link->gone(message->size());
        break;
      }
      batch_bytes += message->size() + frame_header_bytes;
      batch.push(std::move(*message));
      if (batch_bytes >= writer_batch_bytes) break;
      message = link->rx->try_recv();
    }
    if (!batch.replies.empty()) {
      batch.buffers_after(0, buffers);
      auto [ec, n] = co_await asio::async_write(*socket, buffers, TransferAllAtOnce{}, as_result);  // lint: co_await-ok the completion condition is an empty struct
      if (ec) {
        log.error("writer task: socket write failed error={}", ec.message());
        link->gone(batch.clear());
        shut_down = false;
        break;
      }
      log_written(batch.lengths);
      link->gone(batch.clear());
    }
    if (refused) {
      // Refused like a failed write: the queue goes, and the reader ends at the next frame.
      shut_down = false;
      break;
    }
  }
  if (shut_down) {
    while (link->owed_writing) co_await link->owed_done.wait();
    boost::system::error_code ec;
    socket->shutdown(tcp::socket::shutdown_send, ec);
    if (ec) log.debug("writer shutdown error (best-effort) error={}", ec.message());
  }
  link->busy = false;
  link->rx.reset();  // later sends fail
  link->conn->replies_drained.notify_one();
  done->event.set();
}

// ---- the reader ----------------------------------------------------------------------------------

class Reader {
 public:
  Reader(std::shared_ptr<tcp::socket> socket, std::shared_ptr<ServerState> state,
         std::shared_ptr<Connection> conn, WriterSender tx, std::shared_ptr<WriterLink> link,
         runtime::Semaphore& in_flight, FrameDispatcher dispatcher)
      : socket_(std::move(socket)),
        state_(std::move(state)),
        conn_(std::move(conn)),
        tx_(std::move(tx)),
        link_(std::move(link)),
        in_flight_(in_flight),
        dispatcher_(std::move(dispatcher)),
        frame_executor_(FrameExecutor::over(socket_->get_executor())),
        buf_(reader_buffer_bytes) {}

  asio::awaitable<std::expected<void, std::error_code>> run() {
    strand_ = co_await asio::this_coro::executor;
    auto result = co_await read_frames();
    // Replies of frames that finished inline still leave.
    co_await flush();
    co_return result;
  }

 private:
  asio::awaitable<std::expected<void, std::error_code>> read_frames();

  // Fills `dst` whole through the staging buffer, so a burst of small frames costs one system
  // call; a payload larger than half the buffer is read straight into its own buffer. `got` tells
  // how many bytes arrived before an error. Before the socket is read the replies made so far go
  // out (the frames buffered before have all been answered or started); the socket is read
  // without waiting first, and only when it has nothing does the reader wait.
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
      const bool straight = missing >= buf_.size() / 2;
      const auto target = straight ? asio::buffer(dst.data() + got, missing)
                                   : asio::buffer(buf_.data(), buf_.size());
      co_await flush();
      boost::system::error_code ec = asio::error::would_block;
      std::size_t n = 0;
      // After a read that emptied the socket a second try would most likely find nothing. A
      // reader that always finds data still gives way now and then: the writer and the close
      // hook share its strand.
      if (!drained_ && reads_without_wait_ < max_reads_without_wait) {
        n = socket_->read_some(target, ec);
        ++reads_without_wait_;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wait_ec, wait_n] = co_await socket_->async_read_some(target, as_result);
        ec = wait_ec;
        n = wait_n;
        reads_without_wait_ = 0;
      }
      drained_ = n < target.size();
      if (straight) {
        got += n;
      } else {
        end_ = n;
      }
      if (ec && n == 0) co_return ec;
    }
    co_return boost::system::error_code{};
  }

  // Starts one frame; when it finishes before it waits, takes its reply.
  asio::awaitable<void> start_frame(Bytes frame, runtime::Semaphore::Permit permit) {
    if (has_large_work(frame)) {
      // Posted, never run here; its reply goes through the writer. Run id 0 matches no run.
      asio::co_spawn(asio::require(socket_->get_executor(), asio::execution::blocking.never),
                     frame_task(dispatcher_, state_, conn_, std::move(frame), tx_,
                                std::move(permit), 0),
                     end_of_frame);
      co_return;
    }
    InlineRun run;
    run.id = next_run_id.fetch_add(1, std::memory_order_relaxed);
    {
      InlineScope scope(run);
      asio::co_spawn(frame_executor_,
                     frame_task(dispatcher_, state_, conn_, std::move(frame), tx_,
                                std::move(permit), run.id),
                     end_of_frame);
    }
    if (!run.outcome) co_return;
    DispatchOutcome& outcome = *run.outcome;
    if (outcome.close) {
      co_await flush();
      conn_->request_close();
    } else if (outcome.reply && outcome.reply->size() > max_frame_payload_bytes) {
      // The writer refuses it and stops, like any reply no frame can carry.
      co_await flush();
      conn_->hold_reply(outcome.reply->size());
      (void)co_await tx_.send(std::move(*outcome.reply));
    } else if (outcome.reply) {
      conn_->hold_reply(outcome.reply->size());
      pending_bytes_ += outcome.reply->size() + frame_header_bytes;
      pending_.push_back(std::move(*outcome.reply));
      if (pending_.size() >= writer_queue_slots || pending_bytes_ >= writer_batch_bytes) {
        co_await flush();
      }
    }
  }

  // While the server holds more reply bytes than its ceiling and this connection more than its
  // share, no further request is read: a client that does not read its replies cannot make the
  // server hold more for it. Ends when its replies drain, or when the writer stops (the next
  // frame then ends the reader).
  asio::awaitable<void> wait_while_over_reply_share() {
    static auto& log = log::target("smb_server::conn::reader");
    const std::size_t ceiling = state_->limits.reply_bytes_held;
    if (!conn_->over_reply_share(ceiling)) co_return;
    co_await flush();
    log.info("reply bytes over the server's ceiling; waiting for its replies to drain held={} "
             "ceiling={}",
             conn_->replies_held(), ceiling);
    conn_->awaiting_drain.store(true);
    for (;;) {
      if (!conn_->over_reply_share(ceiling) || link_->failed || !link_->rx) break;
      co_await conn_->replies_drained.wait();
    }
    conn_->awaiting_drain.store(false);
  }

  // Sends the replies of inline frames: straight onto the socket when the writer is idle, else
  // through its queue behind what it holds.
  asio::awaitable<void> flush() {
    if (pending_.empty()) co_return;
    if (!link_->idle()) {
      std::vector<Bytes> replies = std::move(pending_);
      pending_.clear();
      pending_bytes_ = 0;
      for (auto& reply : replies) (void)co_await tx_.send(std::move(reply));
      co_return;
    }
    write_direct();
  }

  void write_direct() {
    static auto& log = log::target("smb_server::conn::writer");
    for (auto& reply : pending_) direct_.push(std::move(reply));
    pending_.clear();
    pending_bytes_ = 0;
    direct_.buffers_after(0, buffers_);
    boost::system::error_code ec;
    std::size_t written = asio::write(*socket_, buffers_, TransferAllAtOnce{}, ec);
    if (!ec) {
      log_written(direct_.lengths);
      link_->gone(direct_.clear());
    } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // The socket is full: the rest goes out from the strand, ahead of anything the writer
      // picks up meanwhile.
      log_written(std::span(direct_.lengths).first(direct_.first_unfinished(written)));
      link_->owed_writing = true;
      FramedBatch owed = std::move(direct_);
      direct_ = FramedBatch{};
      asio::co_spawn(strand_, finish_owed(socket_, link_, std::move(owed), written), end_of_writer);
    } else {
      log.error("writer task: socket write failed error={}", ec.message());
      link_->gone(direct_.clear());
      link_->fail();
    }
  }

  std::shared_ptr<tcp::socket> socket_;
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<Connection> conn_;
  WriterSender tx_;
  std::shared_ptr<WriterLink> link_;
  runtime::Semaphore& in_flight_;
  FrameDispatcher dispatcher_;
  asio::any_io_executor frame_executor_;
  asio::any_io_executor strand_;  // the reader's own; the rest of a direct write runs there

  Bytes buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool drained_ = true;  // the last read took less than it had room for
  int reads_without_wait_ = 0;

  // Replies of inline frames not written yet, and the scratch of a direct write.
  std::vector<Bytes> pending_;
  std::size_t pending_bytes_ = 0;
  FramedBatch direct_;
  std::vector<asio::const_buffer> buffers_;
};

asio::awaitable<std::expected<void, std::error_code>> Reader::read_frames() {
  static auto& log = log::target("smb_server::conn::reader");
  while (true) {
    co_await wait_while_over_reply_share();
    std::array<std::uint8_t, 4> head{};
    std::size_t head_n = 0;
    const auto head_ec = co_await read_exact(head, head_n);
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
    if (auto quick = conn_->sessions_lock.try_read()) {
      has_session = !conn_->sessions.empty();
    } else {
      co_await flush();
      auto guard = co_await conn_->sessions_lock.read();
      has_session = !conn_->sessions.empty();
    }
    const std::size_t limit = frame_limit(has_session, conn_->max_write.load());
    if (*length > limit) {
      log.error("frame read error error=frame of {} bytes is over the limit of {} bytes", *length,
                limit);
      co_return std::unexpected(std::make_error_code(std::errc::message_size));
    }
    Bytes frame = take_buffer(*length);
    frame.resize(*length);
    if (*length > 0) {
      std::size_t n = 0;
      const auto ec = co_await read_exact(frame, n);
      if (ec) {
        log.error("frame read error error={}", ec.message());
        co_return std::unexpected(to_std(ec));
      }
    }
    if (state_->shutting_down.load(std::memory_order_acquire)) {
      log.debug("server shutting down; dropping connection");
      co_return std::expected<void, std::error_code>{};
    }
    if (tx_.is_closed()) {
      log.debug("writer channel closed; reader exiting");
      co_return std::expected<void, std::error_code>{};
    }
    std::optional<runtime::Semaphore::Permit> permit = in_flight_.try_acquire();
    if (!permit) {
      // The window is full: what is answered goes out before the reader waits for a slot.
      co_await flush();
      permit = co_await in_flight_.acquire();
    }
    co_await start_frame(std::move(frame), std::move(*permit));
  }
}

// Closes the connection when no SESSION_SETUP has completed on it in time: a client that only
// connects (or never gets past authentication) holds a descriptor and its buffers for nothing.
asio::awaitable<void> session_deadline(std::shared_ptr<runtime::Clock> clock,
                                       std::chrono::milliseconds within,
                                       std::weak_ptr<Connection> weak) {
  co_await clock->sleep(within);
  auto conn = weak.lock();
  if (!conn || conn->has_session.load()) co_return;
  log::target("smb_server::conn")
      .info("closing a connection that set up no session in time within_ms={}", within.count());
  conn->request_close();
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
    give_buffer(std::move(frame));
    co_return outcome;
  };
}

asio::awaitable<std::expected<void, std::error_code>> connection_loop(
    tcp::socket socket, std::shared_ptr<ServerState> state, FrameDispatcher dispatcher) {
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  auto result = co_await connection_loop(std::move(shared), std::move(state), std::move(dispatcher));
  co_return result;
}

asio::awaitable<std::expected<void, std::error_code>> connection_loop(
    std::shared_ptr<tcp::socket> socket, std::shared_ptr<ServerState> state, FrameDispatcher dispatcher) {
  auto& log = log::target("smb_server::conn");
  const std::string peer = peer_text(*socket);
  auto strand = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(state->server_guid, state->max_read, state->max_write);
  conn->set_reply_budget(state->reply_budget);
  state->reply_budget->connections.fetch_add(1, std::memory_order_relaxed);
  struct LeaveBudget {
    ReplyBudget& budget;
    ~LeaveBudget() { budget.connections.fetch_sub(1, std::memory_order_relaxed); }
  } leave_budget{*state->reply_budget};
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

  // The reader reads without waiting first and writes replies of its own; neither may block.
  // Replies go out as soon as they are written: a small reply held back until the previous one
  // is acknowledged (Nagle) can wait for the peer's delayed acknowledgement.
  {
    boost::system::error_code ec;
    socket->non_blocking(true, ec);
    if (ec) log.debug("socket non-blocking mode error={}", ec.message());
    socket->set_option(tcp::no_delay(true), ec);
    if (ec) log.debug("socket no-delay option error={}", ec.message());
  }

  auto done = std::make_shared<Done>();
  std::expected<void, std::error_code> result;
  {
    auto [tx, rx] = runtime::make_queue<Bytes>(writer_queue_slots);
    {
      std::lock_guard lock(conn->async_tx_mutex);
      conn->async_tx = tx;
    }
    auto link = std::make_shared<WriterLink>(std::move(rx), conn);
    asio::co_spawn(strand, writer_task(socket, link, done), end_of_writer);
    log.info("connection accepted conn_id={} peer={}", conn_id, peer);
    runtime::TaskHandle deadline = runtime::spawn_task(
        strand, session_deadline(state->clock, state->limits.session_setup_within, conn),
        "smb_server session deadline");

    runtime::Semaphore in_flight(frames_in_flight);
    {
      Reader reader(socket, state, conn, std::move(tx), link, in_flight, dispatcher);
      result = co_await reader.run();
    }
    deadline.cancel();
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

}  // namespace vorn::smb_server
