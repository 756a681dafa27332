// Bounded queue, one-shot and broadcast: back-pressure, closing by either side, lag reports.
#include "vorn/runtime/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace vorn::runtime {
namespace {

using testing::settle;
using testing::start;

TEST(Queue, SendWaitsWhileFullAndValuesKeepTheirOrder) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, TrySendError<int>::Reason::Full);
  // The refused value comes back in the error, so the caller does not lose it.
  EXPECT_EQ(full.error().value, 3);
  bool sent = false;
  start(ctx, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = co_await tx.send(3); });
  settle(ctx);
  EXPECT_FALSE(sent);
  std::vector<int> got;
  start(ctx, [&]() -> asio::awaitable<void> {
    // The first receive frees a slot for the parked send of 3, which the third receive then gets.
    for (int i = 0; i < 3; ++i) got.push_back(*co_await rx.recv());
  });
  settle(ctx);
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Queue, ReceiverDrainsThenSeesTheEndWhenTheLastSenderGoes) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<std::string>(4);
  {
    auto tx2 = tx;
    // This copy goes at the end of the block, but `tx` still lives, so the queue must not end yet.
    ASSERT_TRUE(tx2.try_send("a"));
  }
  ASSERT_TRUE(tx.try_send("b"));
  std::vector<std::optional<std::string>> got;
  start(ctx, [&]() -> asio::awaitable<void> {
    // Three receives for two values: the third has to park until the last sender goes.
    for (int i = 0; i < 3; ++i) got.push_back(co_await rx.recv());
  });
  settle(ctx);
  ASSERT_EQ(got.size(), 2u);
  tx = QueueSender<std::string>{};  // the last sender goes
  settle(ctx);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "b");
  EXPECT_FALSE(got[2]);
}

TEST(Queue, ParkedReceiverGetsTheValueHandedOver) {
  asio::io_context ctx;
  // A move-only type shows that the handover moves the value and needs no copy.
  auto [tx, rx] = make_queue<std::unique_ptr<int>>(1);
  std::unique_ptr<int> got;
  start(ctx, [&]() -> asio::awaitable<void> { got = std::move(*co_await rx.recv()); });
  settle(ctx);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(5)));
  EXPECT_EQ(rx.size(), 0u);  // it went straight to the parked receiver
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(6)));  // so the one slot is still free
  settle(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5);
  // The 6 is what remains queued, since the receiver asked only once.
  EXPECT_EQ(rx.size(), 1u);
}

TEST(Queue, ClosingFailsParkedAndLaterSends) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // The optional tells a send still parked (empty) from one that ended in failure (false).
  std::optional<bool> parked;
  start(ctx, [&, tx = tx]() mutable -> asio::awaitable<void> { parked = co_await tx.send(2); });
  settle(ctx);
  rx.close();
  settle(ctx);
  // An empty optional does not equal false, so this also proves that the parked send has ended.
  EXPECT_EQ(parked, false);
  auto r = tx.try_send(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, TrySendError<int>::Reason::Closed);
  EXPECT_EQ(rx.try_recv(), 1);  // what was queued before the close is still there
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Queue, DroppingTheReceiverFailsSenders) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<int>(1);
  // Fills the only slot, so that the send below has to park.
  ASSERT_TRUE(tx.try_send(1));
  std::optional<bool> parked;
  start(ctx, [&, tx = tx]() mutable -> asio::awaitable<void> { parked = co_await tx.send(2); });
  // Here the receiver is destroyed without a call to `close`; senders must see the same result.
  settle(ctx);
  { auto gone = std::move(rx); }
  settle(ctx);
  EXPECT_EQ(parked, false);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Queue, CancelledSendQueuesNothing) {
  asio::io_context ctx;
  auto [tx, rx] = make_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  asio::cancellation_signal sig;
  auto t = start(ctx, [&, tx = tx]() mutable -> asio::awaitable<void> { (void)co_await tx.send(2); }, &sig);
  settle(ctx);
  sig.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_TRUE(t->cancelled());
  // Taking the 1 frees the slot. Had the cancelled send kept its place in line, its 2 would turn
  // up in the next receive.
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // The slot is really free again: the cancelled send holds no capacity.
  EXPECT_TRUE(tx.try_send(3));
}

TEST(OneShot, DeliversOnceOrTellsThatTheSenderWent) {
  asio::io_context ctx;
  {
    auto [tx, rx] = make_oneshot<int>();
    std::optional<int> got;
    start(ctx, [&]() -> asio::awaitable<void> { got = co_await rx.wait(); });
    settle(ctx);
    EXPECT_TRUE(tx.send(7));
    settle(ctx);
    EXPECT_EQ(got, 7);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // Starts with a value, so the empty result checked below can only come from the finished wait.
    std::optional<int> got = 1;
    start(ctx, [&]() -> asio::awaitable<void> { got = co_await rx.wait(); });
    settle(ctx);
    { auto gone = std::move(tx); }
    settle(ctx);
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(rx.sender_gone());
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto gone = std::move(rx); }
    // With the receiver gone, the sender can find out beforehand, and a send reports failure.
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send("late"));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(rx.try_take(), 3);
    // The value was moved out by the first take, so a second finds nothing.
    EXPECT_EQ(rx.try_take(), std::nullopt);
  }
}

TEST(Broadcast, EveryReceiverGetsEveryValueAndASlowOneIsToldWhatItMissed) {
  asio::io_context ctx;
  // Room for 3 values. Five are sent, so a receiver that reads none of them misses 1 and 2 and can
  // still get 3, 4 and 5.
  Broadcast<int> tx(3);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  std::vector<int> fast_got;
  start(ctx, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) fast_got.push_back(*co_await fast.recv());
  });
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    // Lets the fast receiver read after every send, so it never falls behind.
    settle(ctx);
  }
  EXPECT_EQ(fast_got, (std::vector<int>{1, 2, 3, 4, 5}));
  auto lag = slow.try_recv();
  // Two layers: an empty optional would mean nothing to report, while an error inside it is the
  // lag report.
  ASSERT_TRUE(lag && !lag->has_value());
  EXPECT_EQ(lag->error(), (RecvError{RecvError::Kind::Lagged, 2}));
  // After the report, the slow receiver carries on from the oldest value still kept.
  for (int want = 3; want <= 5; ++want) {
    auto v = slow.try_recv();
    ASSERT_TRUE(v && v->has_value());
    EXPECT_EQ(**v, want);
  }
  EXPECT_FALSE(slow.try_recv().has_value());
}

TEST(Broadcast, ClosesForReceiversOnceTheLastSenderGoes) {
  asio::io_context ctx;
  // Held in an optional so that the test can destroy the sender at a chosen point.
  std::optional<Broadcast<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  tx->send(1);
  std::vector<std::expected<int, RecvError>> got;
  start(ctx, [&]() -> asio::awaitable<void> {
    // The second receive finds no value and parks, so its result shows when the channel closes.
    for (int i = 0; i < 2; ++i) got.push_back(co_await rx.recv());
  });
  settle(ctx);
  ASSERT_EQ(got.size(), 1u);
  auto copy = *tx;
  tx.reset();
  settle(ctx);
  EXPECT_EQ(got.size(), 1u);  // a copy of the sender still lives
  { auto gone = std::move(copy); }
  settle(ctx);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], 1);
  ASSERT_FALSE(got[1]);
  // The error is the closing, not a lag: the only value sent was already received.
  EXPECT_TRUE(got[1].error().closed());
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterValues) {
  Broadcast<int> tx(4);
  tx.send(1);
  auto rx = tx.subscribe();
  // The 1 was sent before the subscription, so it is not visible even though the buffer has room
  // for it.
  EXPECT_FALSE(rx.try_recv().has_value());
  tx.send(2);
  auto v = rx.try_recv();
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, 2);
  auto again = rx.resubscribe();
  // A resubscription also starts after what was already sent, so the 2 is not delivered again.
  EXPECT_FALSE(again.try_recv().has_value());
}

}  // namespace
}  // namespace vorn::runtime
