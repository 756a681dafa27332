// The outbox rules over a real store: which pending record goes next with held, parked, dependent
// and uploading records about, how refusals hold and offers are withdrawn, and renumbering.
#include "client/outbox.h"

#include <gtest/gtest.h>

#include "vorn/meta/testing/store_fixture.h"
#include "vorn/sync/testing/client.h"
#include "vorn/runtime/log.h"
#include "vorn/testing/log.h"

namespace vorn::sync {
namespace {

using meta::NodeId;
using R = meta::WalRecord;

// Local changes fill the outbox of a real store, the helpers commit pages as if they had been
// pulled, and next() tells which record would go out. The tests call the client's holding, parking
// and renumbering steps directly and play the server themselves. Records are named by position and
// looked up afresh, since landing and renumbering change what a position means. The runtime, the
// directory and the upload flag must be declared before the device, which is built from them.
class Outbox : public ::testing::Test {
 protected:
  // A record of another device, applied to the mirror as if pulled.
  void remote(R record) {
    // Each record takes the place right after the cursor and the other device's next number, which
    // starts at 1.
    meta::GlobalRecord g{store().remote_cursor() + 1, other_, ++other_seq_, std::move(record)};
    auto r = store().commit_remote_page(std::span(&g, 1), {});
    ASSERT_TRUE(r) << r.error().text();
  }
  NodeId remote_folder(const NodeId& parent, const std::string& name) {
    const NodeId id = NodeId::make();
    remote(R{R::CreateFolder{id, parent, name, 1}});
    return id;
  }
  // Takes two records, because the create carries no write state; the content change after it sets
  // that.
  NodeId remote_file(const NodeId& parent, const std::string& name, model::WriteState state) {
    const NodeId id = NodeId::make();
    remote(R{R::CreateFile{id, parent, name, 1}});
    remote(R{R::SetContent{id, meta::testing::version_of({'A'}), state, 2, meta::Base::unknown()}});
    return id;
  }
  meta::MetaStore& store() { return d_.store(); }
  client::Inner& inner() { return *d_.inner; }
  std::uint64_t seq_at(std::size_t i) { return store().pending().at(i).first; }
  std::optional<std::uint64_t> next() {
    auto n = inner().next_pending();
    return n ? std::optional(n->first) : std::nullopt;
  }
  // The oldest pending record comes back from the server.
  void land_first() {
    const auto& [seq, rec] = store().pending().front();
    // The device's own id with the record's local number marks it as this device's record coming
    // back, which takes it out of the outbox.
    meta::GlobalRecord g{store().remote_cursor() + 1, *store().device(), seq, rec};
    auto r = store().commit_remote_page(std::span(&g, 1), {});
    ASSERT_TRUE(r) << r.error().text();
  }

  runtime::Runtime rt_{{.threads = 1, .blocking_threads = 1}};
  vorn::testing::TempDir dir_;
  // Shared with the callback given to the device, so a test can switch uploading on and off after
  // the device is built.
  std::shared_ptr<bool> uploading_now_ = std::make_shared<bool>(false);
  testing::Device d_{rt_, dir_.path(), "http://127.0.0.1:9", "d",
                     std::make_shared<std::function<bool(const NodeId&)>>(
                         [flag = uploading_now_](const NodeId&) { return *flag; })};
  meta::DeviceId other_ = meta::DeviceId::make();
  std::uint64_t other_seq_ = 0;
};

TEST_F(Outbox, ParkedRecordsStopTheOutboxUntilReleased) {
  EXPECT_EQ(next(), std::nullopt);
  const NodeId a = *store().mkdir(NodeId::ROOT, "a");
  ASSERT_TRUE(store().mkdir(NodeId::ROOT, "b"));
  ASSERT_TRUE(store().set_mode(a, 0700));
  inner().park(seq_at(1), store().pending().at(1).second, "refused twice with nothing new between");
  EXPECT_EQ(next(), seq_at(0));
  land_first();
  // What is left is the parked b and the mode change of a. The mode change has nothing to do with
  // b, yet it does not go: a parked record stops everything behind it, where a held one stops only
  // what is tied to it.
  EXPECT_EQ(next(), std::nullopt);
  EXPECT_EQ(inner().unpark_all(), 1u);
  EXPECT_EQ(next(), seq_at(0));
  // Counts parkings, so releasing the record does not lower it.
  EXPECT_EQ(inner().counters().parked.load(), 1u);
}

TEST_F(Outbox, RecordsThatDependOnAHeldOneWaitWithIt) {
  // Records committed as remote never enter the outbox, so positions start at the mkdir of F: 0 is
  // F, 1 is G, 2 is the mode change.
  const NodeId unrelated = remote_folder(NodeId::ROOT, "u");
  const NodeId on_server = remote_file(NodeId::ROOT, "a.txt", model::WriteState::RecordDurable);
  const NodeId f = *store().mkdir(NodeId::ROOT, "F");
  ASSERT_TRUE(store().create_file(f, "G"));
  ASSERT_TRUE(store().set_mode(unrelated, 0700));
  inner().hold_behind(seq_at(0));
  // G lies in F and cannot go before it, so it is held too. The folder u came from another device
  // and needs neither.
  EXPECT_EQ(next(), seq_at(2));
  EXPECT_EQ(inner().stuck().held, (std::set{seq_at(0), seq_at(1)}));
  // A change of a node the server already holds does not wait for the held create.
  ASSERT_TRUE(store().set_mode(on_server, 0600));
  inner().hold_behind(seq_at(2));
  EXPECT_EQ(next(), seq_at(3));
}

TEST_F(Outbox, WhatWaitsBehindAHeldContentChange) {
  const NodeId a = remote_file(NodeId::ROOT, "a.txt", model::WriteState::RecordDurable);
  const NodeId b = remote_folder(NodeId::ROOT, "b");
  struct Case {
    const char* second;
    std::function<void()> make;
    // Whether the second record may go while the content change before it is held.
    bool answered;
  } cases[] = {
      {"set-mode of the same file", [&] { ASSERT_TRUE(store().set_mode(a, 0600)); }, false},
      {"rename of the same file", [&] { ASSERT_TRUE(store().rename(a, b, "moved")); }, false},
      {"unlink of the same file, which the server holds", [&] { ASSERT_TRUE(store().unlink(a)); }, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store().set_content(a, meta::testing::manifest_of({'B'}), model::WriteState::RecordDurable));
    // The change just made is the newest, so it is the last one pending.
    const std::uint64_t held = store().pending().back().first;
    c.make();
    const std::uint64_t second = store().pending().back().first;
    inner().hold_behind(held);
    EXPECT_EQ(next(), c.answered ? std::optional(second) : std::nullopt) << c.second;
    if (c.answered) break;  // the unlink leaves nothing to build the next case on
    // Clear the outbox for the next case: both records come back from the server.
    land_first();
    land_first();
    // Drops the hold on the landed content change, so the next case starts with nothing held.
    inner().forget_landed();
  }
}

TEST_F(Outbox, ARenameThatFreesAPlaceAHeldRecordNeedsWaitsWithIt) {
  const NodeId f = remote_folder(NodeId::ROOT, "F");
  const NodeId a = remote_file(f, "x", model::WriteState::RecordDurable);
  const NodeId other = remote_folder(NodeId::ROOT, "other");
  ASSERT_TRUE(store().rename(a, f, "y"));
  ASSERT_TRUE(store().create_file(f, "x"));
  ASSERT_TRUE(store().set_mode(other, 0700));
  // The hold reaches backwards as well: the rename at 0 is older than the held create at 1. Sent
  // alone, it would leave the server with no x in F for as long as the create waits.
  inner().hold_behind(seq_at(1));
  EXPECT_EQ(next(), seq_at(2));
  EXPECT_EQ(inner().stuck().held, (std::set{seq_at(0), seq_at(1)}));
}

TEST_F(Outbox, ARenameOverADurableFileWaitsForItsOwnUpload) {
  const NodeId f = remote_folder(NodeId::ROOT, "F");
  const NodeId durable = remote_file(f, "n", model::WriteState::ContentDurable);
  const NodeId x = remote_file(NodeId::ROOT, "x", model::WriteState::RecordDurable);
  const NodeId other = remote_folder(NodeId::ROOT, "other");
  ASSERT_TRUE(store().unlink(durable));     // the durable file goes only once its replacement is up
  ASSERT_TRUE(store().rename(x, f, "n"));   // waits by itself
  ASSERT_TRUE(store().rename(x, f, "n2"));  // depends on the rename
  ASSERT_TRUE(store().set_mode(other, 0700));
  *uploading_now_ = true;
  // All three before it are passed over: the unlink of the durable file, the rename into its place
  // and the second rename of the same node.
  EXPECT_EQ(next(), seq_at(3));
  EXPECT_TRUE(inner().stuck().held.empty());  // waiting for an upload holds nothing
  *uploading_now_ = false;
  // The flag is asked again at each call, so the order resumes from the oldest record with nothing
  // to release.
  EXPECT_EQ(next(), seq_at(0));
}

TEST(OutboxReplacement, OnlyARenameOverAnotherDurableFileWhileUploading) {
  meta::Tree t = meta::Tree::make(1);
  const NodeId f = NodeId::make(), durable = NodeId::make(), recorded = NodeId::make(), x = NodeId::make();
  auto add = [&](R r) { ASSERT_TRUE(t.apply(r)); };
  add(R{R::CreateFolder{f, NodeId::ROOT, "F", 1}});
  for (auto [id, name, state] : {std::tuple{durable, "d", model::WriteState::ContentDurable},
                                 std::tuple{recorded, "r", model::WriteState::RecordDurable},
                                 std::tuple{x, "x", model::WriteState::ContentDurable}}) {
    add(R{R::CreateFile{id, f, name, 1}});
    add(R{R::SetContent{id, meta::testing::version_of({'A'}), state, 1, meta::Base::unknown()}});
  }
  struct Case {
    R record;
    bool uploading;
    // True only when everything meets: a rename, an upload under way, and a name taken by a
    // different node whose content is durable. The first two cases differ in the upload alone;
    // each later one drops another condition.
    bool waits;
  } cases[] = {
      {R{R::Rename{x, f, "d", 2}}, true, true},
      {R{R::Rename{x, f, "d", 2}}, false, false},
      {R{R::Rename{x, f, "r", 2}}, true, false},   // the file there is not durable on the server
      {R{R::Rename{x, f, "x", 2}}, true, false},   // the name holds the moved node itself
      {R{R::Rename{x, f, "free", 2}}, true, false},
      {R{R::Rename{x, NodeId::make(), "d", 2}}, true, false},  // no such folder
      {R{R::Unlink{durable, 2}}, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outbox::replaces_while_uploading(c.record, t, [&](const NodeId&) { return c.uploading; }), c.waits)
        << c.record.kind_name();
}

TEST_F(Outbox, RefusalsHoldAndOffersAreWithdrawnAfterEnough) {
  vorn::testing::CapturedLog log;
  runtime::log::add_sink(log.sink());
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store().mkdir(NodeId::ROOT, "d" + std::to_string(i)));
  // Kept as numbers, so that each refusal below names its record whatever position it has.
  for (const auto& p : store().pending()) seqs.push_back(p.first);

  inner().hold_for_space(seqs[0], RefusalCode::of("storage_full"));
  EXPECT_EQ(log.count("no room on the server for this change; it waits, and the ones after it still go local_seq=" +
                      std::to_string(seqs[0]) + " code=StorageFull"),
            1u);
  for (std::size_t i = 1; i < seqs.size(); ++i) inner().hold_behind(seqs[i]);
  EXPECT_EQ(inner().offer_held(), 10u);
  EXPECT_EQ(next(), seqs[0]);
  // Seven storage-full refusals of offered records each send only their own record back.
  for (std::size_t i = 0; i < 7; ++i) {
    // The refused record loses its offer and the next one, still offered, takes its turn: after
    // seqs[0] comes seqs[1], and after seqs[6] comes seqs[7].
    inner().hold_for_space(seqs[i], RefusalCode::of("storage_full"));
    EXPECT_EQ(next(), seqs[i + 1]) << i;
  }
  // The eighth withdraws every offer.
  inner().hold_for_space(seqs[7], RefusalCode::of("storage_full"));
  // Records 8 and 9 were never refused, yet their offers are gone too. The storage-full hold at
  // the top came before any offer and is not in the count; otherwise the refusal of seqs[6] would
  // have been the eighth.
  EXPECT_EQ(next(), std::nullopt);
  // Any other code withdraws them at once.
  inner().offer_held();
  inner().hold_for_space(seqs[0], RefusalCode::of("view_only"));
  EXPECT_EQ(next(), std::nullopt);
  // Withdrawing an offer leaves the record held, so all ten can be offered again.
  EXPECT_EQ(inner().offer_held(), 10u);

  EXPECT_TRUE(inner().held_ahead_of(seqs[5]));
  // Only older records count: seqs[0] is held itself but has none before it.
  EXPECT_FALSE(inner().held_ahead_of(seqs[0]));

  // Once every held record has landed, the log says so once.
  for (int i = 0; i < 10; ++i) land_first();
  inner().forget_landed();
  inner().forget_landed();
  EXPECT_EQ(log.count("no change is waiting for space any more"), 1u);
  EXPECT_TRUE(inner().stuck().held.empty());
  EXPECT_EQ(inner().offer_held(), 0u);
  runtime::log::remove_sink(log.sink());
}

TEST_F(Outbox, RenumberingCarriesHeldAndParkedMarksToTheNewNumbers) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().mkdir(NodeId::ROOT, "d" + std::to_string(i)));
  const std::uint64_t s0 = seq_at(0), s1 = seq_at(1), s2 = seq_at(2);
  // No pending record has this number, so nothing is renumbered and the answer is false.
  EXPECT_EQ(inner().renumber_passed(s2 + 100), false);
  inner().hold_behind(s0);
  inner().offer_held();
  inner().park(s1, store().pending().at(1).second, "larger than the server takes");
  // New numbers are taken above this mark. If s2 were 3, the mark would be 43 and the first new
  // number at least 44.
  inner().raise_last_local(s2 + 40);
  ASSERT_EQ(inner().renumber_passed(s0), true);
  ASSERT_EQ(store().pending().size(), 3u);
  EXPECT_GT(seq_at(0), s2 + 40);
  // The marks move with their records: the old s0 and s1 are no longer in either set, and the
  // order of the outbox is kept.
  EXPECT_EQ(inner().stuck().held, std::set{seq_at(0)});
  EXPECT_EQ(inner().stuck().parked, std::set{seq_at(1)});
  EXPECT_EQ(next(), seq_at(0));  // still offered
  // Nothing was pushed here, so this is about the store's own writes: the renumbering is already
  // synced when the call returns.
  EXPECT_TRUE(store().synced_through(store().committed_mark()));
}

}  // namespace
}  // namespace vorn::sync
