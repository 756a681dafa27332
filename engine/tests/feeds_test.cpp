#include "vorn/engine/feeds.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace vorn::engine {
namespace {

namespace asio = boost::asio;
using meta::NodeId;
using namespace std::chrono_literals;

NodeId nid(std::uint8_t last) {
  NodeId id;
  id.uuid.bytes[15] = last;
  return id;
}

std::vector<std::uint64_t> seqs(const Since<Change>& s) {
  std::vector<std::uint64_t> out;
  for (const auto& c : s.entries) out.push_back(c.seq);
  return out;
}

TEST(Feed, CursorsAndTheLimit) {
  ChangeLog log(std::make_shared<runtime::ManualClock>());
  EXPECT_EQ(log.cursor(), 0u);
  auto empty = log.since(0);
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_EQ(empty.cursor, 0u);
  EXPECT_FALSE(empty.lost);

  for (int i = 0; i < 4097; ++i) log.attributes(nid(1));
  EXPECT_EQ(log.cursor(), 4097u);
  auto from0 = log.since(0);
  ASSERT_EQ(from0.entries.size(), 4096u);
  EXPECT_EQ(from0.entries.front().seq, 2u);
  EXPECT_EQ(from0.cursor, 4097u);
  EXPECT_TRUE(from0.lost);
  auto from1 = log.since(1);
  EXPECT_EQ(from1.entries.size(), 4096u);
  EXPECT_FALSE(from1.lost);
  auto newest = log.since(4097);
  EXPECT_TRUE(newest.entries.empty());
  EXPECT_EQ(newest.cursor, 4097u);
  // A cursor from an earlier run, past the newest entry, and the largest cursor of all.
  for (std::uint64_t c : {std::uint64_t{9000}, UINT64_MAX}) {
    auto s = log.since(c);
    EXPECT_TRUE(s.entries.empty());
    EXPECT_EQ(s.cursor, c);
    EXPECT_FALSE(s.lost);
  }
  EXPECT_EQ(seqs(log.since(4095)), (std::vector<std::uint64_t>{4096, 4097}));
}

TEST(Feed, RemoteChangesAndListeners) {
  ChangeLog log(std::make_shared<runtime::ManualClock>());
  std::vector<Change> heard;
  log.subscribe([&](const Change& c) { heard.push_back(c); });
  log.changed(sync::RemoteChange::attributes(nid(1)));
  log.changed(sync::RemoteChange::named("a.txt", nid(3), nid(2)));
  log.changed(sync::RemoteChange::everything());
  auto s = log.since(0);
  ASSERT_EQ(s.entries.size(), 3u);
  EXPECT_EQ(s.entries[0], (Change{1, nid(1), std::nullopt, std::nullopt, ChangeKind::Attributes}));
  EXPECT_EQ(s.entries[1], (Change{2, nid(2), nid(3), "a.txt", ChangeKind::Name}));
  EXPECT_EQ(s.entries[2], (Change{3, NodeId::ROOT, std::nullopt, std::nullopt, ChangeKind::Everything}));
  EXPECT_EQ(heard, s.entries);
}

// Runs `wait` on a one-thread context driven by hand.
struct Waiting {
  asio::io_context io;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  ChangeLog log{clock};
  std::optional<Since<Change>> got;

  void start(std::uint64_t cursor) {
    asio::co_spawn(
        io, [this, cursor]() -> asio::awaitable<void> { got = co_await log.wait(cursor, 30s); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  void settle() {
    io.restart();
    io.poll();
  }
};

TEST(Feed, WaitReturnsAtOnceWhenSomethingIsThere) {
  Waiting w;
  w.log.attributes(nid(1));
  w.start(0);
  w.settle();
  ASSERT_TRUE(w.got);
  EXPECT_EQ(seqs(*w.got), std::vector<std::uint64_t>{1});
}

TEST(Feed, WaitEndsAtThePushOrTheTimeout) {
  Waiting w;
  w.start(0);
  w.settle();
  EXPECT_FALSE(w.got);
  w.clock->advance(10s);
  w.settle();
  EXPECT_FALSE(w.got);
  w.log.name(nid(2), nid(3), "b");
  w.settle();
  ASSERT_TRUE(w.got);
  EXPECT_EQ(seqs(*w.got), std::vector<std::uint64_t>{1});

  Waiting idle;
  idle.start(0);
  idle.settle();
  idle.clock->advance(30s);
  idle.settle();
  ASSERT_TRUE(idle.got);
  EXPECT_TRUE(idle.got->entries.empty());
  EXPECT_EQ(idle.got->cursor, 0u);
  EXPECT_FALSE(idle.got->lost);
}

TEST(ItemView, Statuses) {
  using S = ItemState;
  using P = PinState;
  using St = Status;
  const ItemFacts file_on_disk{.on_disk = true}, file_off_disk{.on_disk = false}, folder{};
  ItemFacts offline_off_disk = file_off_disk;
  offline_off_disk.offline = true;
  struct Case {
    S state;
    P pin;
    ItemFacts facts;
    std::optional<St> status;
  } cases[] = {
      {S::Local, P::None, {.raised = true}, St::NeedsAttention},  // a conflict first
      {S::Local, P::None, folder, St::OnThisMac},
      {S::Problem, P::Pinned, file_on_disk, St::NeedsAttention},
      {S::Waiting, P::None, {.held = true}, St::NeedsAttention},
      {S::Waiting, P::None, {}, St::Syncing},
      {S::Uploading, P::None, {.offline = true}, St::Offline},
      {S::Incoming, P::None, {}, St::Syncing},
      {S::Synced, P::Pinned, file_off_disk, St::OnThisMac},
      {S::Synced, P::Paused, {.paused_for_space = true}, St::NeedsAttention},
      {S::Synced, P::Paused, {}, St::Syncing},
      {S::Synced, P::Hydrating, {.offline = true}, St::Offline},
      {S::Synced, P::None, folder, std::nullopt},
      {S::Synced, P::None, file_on_disk, St::OnThisMac},
      {S::Synced, P::None, file_off_disk, St::InVorn},
      {S::Synced, P::None, offline_off_disk, St::Offline},
  };
  for (const auto& c : cases) {
    const ItemView v = ItemView::of(c.state, c.pin, c.facts);
    EXPECT_EQ(v.status, c.status) << static_cast<int>(c.state) << "/" << static_cast<int>(c.pin);
    EXPECT_EQ(v.kept, c.pin != P::None);
    EXPECT_EQ(v.state, c.state);
  }
}

TEST(StateLog, PushesTheViewsFields) {
  StateLog log(std::make_shared<runtime::ManualClock>());
  const ItemView v = ItemView::of(ItemState::Synced, PinState::Hydrating, {});
  const StateChange c = log.push(nid(4), v, true);
  EXPECT_EQ(c, (StateChange{1, nid(4), ItemState::Synced, PinState::Hydrating, Status::Syncing, true, true}));
  EXPECT_EQ(log.since(0).entries, std::vector<StateChange>{c});
}

}  // namespace
}  // namespace vorn::engine
