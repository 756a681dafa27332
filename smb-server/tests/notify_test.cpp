// CHANGE_NOTIFY on a driven clock: the interim reply, settling (100 ms quiet, 1 s at most),
// WATCH_TREE by the id's place, changes kept between requests, requests in turn, CANCEL by async
// id and ahead of its request, CLOSE giving NOTIFY_CLEANUP, and the per-connection cap.
#include "handlers/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include "dispatch.h"
#include "vorn/smb_server/testing/handler_fixture.h"
#include "handlers/create.h"
#include "vorn/smb_server/testing/test_support.h"

namespace vorn::smb_server {
namespace {

using namespace std::chrono_literals;
using testing::HandlerFixture;

// One message taken from the connection's writer queue. The body is copied because the parsed
// header only views the queued bytes, which are gone after the loop step; async_id stays empty
// when the header has no async ids.
struct Reply {
  std::uint32_t status;
  std::optional<std::uint64_t> async_id;
  std::uint64_t message_id;
  Bytes body;
};

// Drives the notify coroutines from the test's own thread. The io_context is only polled and the
// clock is moved by hand, so nothing happens between two calls and the times in the tests are
// exact.
class NotifyRig {
 public:
  NotifyRig() {
    // The connection gets the sending end and the rig keeps the receiving one, so interim and
    // final replies can be read here without a socket.
    auto [tx, rx] = runtime::make_queue<Bytes>(writer_queue_slots);
    f.conn->async_tx = std::move(tx);
    rx_ = std::move(rx);
    // State and rig share one clock object, so advance moves the time that the handlers see. It is
    // set before the first request can start a timer.
    f.state.clock = clock;
    std::filesystem::create_directories(f.dir.path / "a" / "b");
    root = *f.create({""});
    a = *f.create({"a"});
  }
  ~NotifyRig() {
    // Ends the requests still waiting, then polls so that their coroutines can finish while the
    // state and the connection they refer to still exist.
    notify::end_all(*f.conn);
    io_.poll();
  }

  // Returns what dispatch answers directly. For a request that goes on waiting this is only
  // no_reply, and its interim and final replies arrive through replies().
  HandlerResponse request(FileId id, std::uint16_t flags, std::uint64_t message_id) {
    // The coroutine starts later: its arguments live here until it is done.
    const Smb2Header h = f.header(Command::ChangeNotify, message_id);
    const Bytes body = testing::change_notify_body(id, flags);
    auto done = asio::co_spawn(io_, dispatch_command(f.state, *f.conn, ByteView{}, h, body),
                               asio::use_future);
    // Neither wait_for(0s) nor poll blocks, so the loop runs ready handlers until the dispatch
    // coroutine has its result, for at most 1000 rounds.
    for (int i = 0; i < 1000 && done.wait_for(0s) != std::future_status::ready; ++i) io_.poll();
    return done.get();
  }
  // Empties the queue, so each call gives only what arrived since the last one. Tests call it once
  // after a request to get the interim reply out of the way.
  std::vector<Reply> replies() {
    io_.poll();
    std::vector<Reply> out;
    while (auto m = rx_.try_recv()) {
      auto parsed = Smb2Header::parse(*m);
      EXPECT_TRUE(parsed.has_value());
      const Smb2Header& h = parsed->header;
      Reply r{h.status, std::nullopt, h.message_id, Bytes(parsed->rest.begin(), parsed->rest.end())};
      if (const auto* async = std::get_if<AsyncIds>(&h.ids)) r.async_id = async->async_id;
      out.push_back(std::move(r));
    }
    return out;
  }
  // The statuses of the final replies that arrived, interim ones left out.
  std::vector<std::uint32_t> finals() {
    // This drains the queue through replies(), so interim replies and message ids seen here cannot
    // be read again afterwards.
    std::vector<std::uint32_t> out;
    for (const Reply& r : replies()) {
      if (r.status != STATUS_PENDING) out.push_back(r.status);
    }
    return out;
  }
  // The first poll lets coroutines set their timers at the old time; without it a deadline would
  // count from the time after the step. The second runs what has become due.
  void advance(runtime::Clock::Duration d) {
    io_.poll();
    clock->advance(d);
    io_.poll();
  }
  void change(const SmbPath& p) {
    f.backend->report_change(p);
    // The report has to reach the waiting coroutine before the clock moves, or the quiet time
    // would start late.
    io_.poll();
  }

  HandlerFixture f;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  FileId root, a;

 private:
  asio::io_context io_;
  // Without this guard a poll that finds no work left would stop the context, and later polls
  // would run nothing.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  WriterReceiver rx_;
};

// The three paths differ in the folder that holds x: the root, a, and a/b. The rig creates the
// folders but no x, since a change is reported by path alone.
const SmbPath in_root{{"x"}, std::nullopt};
const SmbPath in_a{{"a", "x"}, std::nullopt};
const SmbPath in_b{{"a", "b", "x"}, std::nullopt};

TEST(ChangeNotifyTest, InterimThenSettles) {
  NotifyRig rig;
  const HandlerResponse r = rig.request(rig.root, 0, 40);
  EXPECT_TRUE(r.no_reply);
  auto first = rig.replies();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status, STATUS_PENDING);
  EXPECT_EQ(first[0].async_id, 1u);  // the connection's first async id
  EXPECT_EQ(first[0].message_id, 40u);
  // Counted from here, the second change comes at 60 ms and the check for silence at 159 ms; the
  // reply is due at 160 ms, which is 100 ms after the second change.
  rig.change(in_root);
  rig.advance(60ms);
  rig.change(in_root);  // the quiet time starts again
  rig.advance(99ms);
  EXPECT_TRUE(rig.finals().empty());
  rig.advance(1ms);
  const auto done = rig.replies();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, STATUS_NOTIFY_ENUM_DIR);
  // The final reply carries the async id of the interim one, which is how the client pairs them.
  EXPECT_EQ(done[0].async_id, 1u);
  EXPECT_EQ(testing::to_hex(done[0].body), "0900480000000000");
}

TEST(ChangeNotifyTest, BurstEndsAfterOneSecond) {
  NotifyRig rig;
  (void)rig.request(rig.root, 0, 1);
  (void)rig.replies();
  std::vector<std::uint32_t> seen;
  int at_ms = 0;
  rig.change(in_root);
  // A change every 50 ms never leaves 100 ms of quiet, so only the one-second limit can end the
  // wait, after 20 steps. The bound of 5000 ends the test if that limit fails.
  while (at_ms < 5000 && seen.empty()) {
    rig.advance(50ms);
    at_ms += 50;
    rig.change(in_root);
    seen = rig.finals();
  }
  EXPECT_EQ(seen, std::vector<std::uint32_t>{STATUS_NOTIFY_ENUM_DIR});
  EXPECT_EQ(at_ms, 1000);
}

TEST(ChangeNotifyTest, WatchTreeByPlace) {
  struct Case {
    bool on_root;
    bool tree;
    const SmbPath* change;
    bool completes;
  };
  const Case cases[] = {
      {false, false, &in_a, true},   {false, false, &in_b, false}, {false, true, &in_b, true},
      {true, false, &in_a, false},   {true, true, &in_a, true},    {true, false, &in_root, true},
      {false, true, &in_root, false},
  };
  for (const auto& c : cases) {
    NotifyRig rig;
    (void)rig.request(c.on_root ? rig.root : rig.a, c.tree ? notify::watch_tree : 0, 1);
    (void)rig.replies();
    // Each row gets a new rig, one change and exactly the quiet time, so a missing reply means
    // that the change did not match.
    rig.change(*c.change);
    rig.advance(100ms);
    EXPECT_EQ(rig.finals().size(), c.completes ? 1u : 0u)
        << c.on_root << c.tree << c.change->display();
  }
  // Without the tree flag only the first folder id counts, with it a later one does too: 5 in {9,
  // 5} matches only as a tree, while 5 in {5, 1} matches without.
  EXPECT_TRUE(notify::matches(Changed{Changed::Everything{}}, 5, false));
  EXPECT_TRUE(notify::matches(Changed{Changed::Folders{{9, 5}}}, 5, true));
  EXPECT_FALSE(notify::matches(Changed{Changed::Folders{{9, 5}}}, 5, false));
  EXPECT_TRUE(notify::matches(Changed{Changed::Folders{{5, 1}}}, 5, false));
}

TEST(ChangeNotifyTest, ChangesWaitBetweenRequestsAndRequestsTakeTurns) {
  NotifyRig rig;
  (void)rig.request(rig.root, 0, 1);
  (void)rig.request(rig.root, 0, 2);
  EXPECT_EQ(rig.replies().size(), 2u);  // two interims
  rig.change(in_root);
  rig.advance(100ms);
  auto done = rig.replies();
  // One settled change completes one request, the older of the two; the second stays waiting until
  // the next change.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message_id, 1u);
  rig.change(in_root);
  rig.advance(100ms);
  done = rig.replies();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message_id, 2u);
  // A change while nothing waits completes the next request after the quiet time.
  rig.change(in_root);
  (void)rig.request(rig.root, 0, 3);
  (void)rig.replies();
  rig.advance(100ms);
  EXPECT_EQ(rig.finals(), std::vector<std::uint32_t>{STATUS_NOTIFY_ENUM_DIR});
}

TEST(ChangeNotifyTest, CancelAndClose) {
  NotifyRig rig;
  (void)rig.request(rig.root, 0, 1);
  (void)rig.replies();
  // The message id here is 0 while the waiting request has 1, so it can only be found by its async
  // id, 1.
  Smb2Header cancel = rig.f.header(Command::Cancel, 0);
  cancel.flags |= flag_async_command;
  cancel.ids = AsyncIds{1};
  notify::cancel(*rig.f.conn, cancel);
  // The clock is not moved, so CANCEL must answer without the quiet time.
  auto done = rig.replies();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, STATUS_CANCELLED);
  EXPECT_EQ(testing::to_hex(done[0].body), "090000000000000000");

  // A CANCEL ahead of its request: answered at once, no interim.
  notify::cancel(*rig.f.conn, rig.f.header(Command::Cancel, 7));
  const HandlerResponse early = rig.request(rig.root, 0, 7);
  // The status comes back as the direct answer, not through the queue, and the remembered cancel
  // is used up by it.
  EXPECT_EQ(early.status, STATUS_CANCELLED);
  EXPECT_TRUE(rig.replies().empty());
  EXPECT_TRUE(rig.f.conn->early_cancels.empty());
  // Ten cancels without a request, ids 100 to 109: only 8 are kept and the oldest go first, which
  // leaves 102 to 109.
  for (std::uint64_t m = 100; m < 110; ++m) notify::cancel(*rig.f.conn, rig.f.header(Command::Cancel, m));
  EXPECT_EQ(rig.f.conn->early_cancels.size(), 8u);
  EXPECT_EQ(rig.f.conn->early_cancels.front(), 102u);

  // CLOSE of the watched open.
  (void)rig.request(rig.a, 0, 8);
  (void)rig.replies();
  EXPECT_EQ(rig.f.close(rig.a), STATUS_SUCCESS);
  done = rig.replies();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, STATUS_NOTIFY_CLEANUP);
  EXPECT_EQ(testing::to_hex(done[0].body), "0900480000000000");
}

TEST(ChangeNotifyTest, Refusals) {
  NotifyRig rig;
  rig.f.put_file("file", "x");
  const FileId file = *rig.f.create({"file"});
  EXPECT_EQ(rig.request(file, 0, 1).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.request(FileId{9, 9}, 0, 2).status, STATUS_FILE_CLOSED);
  // One connection holds at most 1,024 waiting requests.
  for (std::uint64_t i = 1000; i < 1000 + notify::max_pending_per_connection; ++i) {
    rig.f.conn->pending_notifies.emplace(i, PendingNotify{});
  }
  EXPECT_EQ(rig.request(rig.root, 0, 3).status, STATUS_INSUFFICIENT_RESOURCES);
  // A refused request must not leave an interim reply behind, as the client would then wait for a
  // final one.
  EXPECT_TRUE(rig.replies().empty());
  // The connection ending: the request is answered at once.
  rig.f.conn->pending_notifies.clear();
  // With no queue to send through, a later reply could not be delivered, so the request must not
  // be left pending.
  rig.f.conn->async_tx.reset();
  EXPECT_EQ(rig.request(rig.root, 0, 4).status, STATUS_NOTIFY_CLEANUP);
  EXPECT_TRUE(rig.f.conn->pending_notifies.empty());
}

}  // namespace
}  // namespace vorn::smb_server
