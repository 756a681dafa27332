// The client against the test sync server (tools/sync/server.py): pulls, echoes, pushes and the
// server's faults, and two devices that race each other converging on one tree.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn/codec/record.h"
#include "vorn/meta/testing/store_fixture.h"
#include "vorn/sync/testing/client.h"
#include "vorn/testing/peer.h"

namespace vorn::sync {
namespace {

using meta::NodeId;
using testing::Device;

// Runs client devices against a sync server process at the address in VORN_TEST_SYNC_URL, steering
// it through its /_control/ endpoints. A test edits device stores directly, then drives pulls,
// cycles or single pushes to completion on the fixture's runtime. Results are judged by returned
// counts and errors, the client's counters and cursor, the records still pending, and tree
// snapshots. Devices of one test share a drive and so one log. A fault must be set just before the
// request it is meant for, and the tests rely on it being used up by that request, since the next
// one expects a normal answer.
class SyncPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VORN_TEST_SYNC_URL");
    VORN_NEED_PEER(url != nullptr, "the test sync server (VORN_TEST_SYNC_URL)");
    url_ = url;
    // A fresh id in the drive name gives each test its own empty log on a server that outlives it.
    // Exact numbers such as cursor 4 or rolled_back(3, 1) depend on that.
    drive_ = "drive-" + meta::DeviceId::make().short_form();
    http_ = *net::Client::make(rt_.executor(), net::Settings{});
    control("drive", "{}");
  }
  // Steers the server; `body` is the JSON members after "drive".
  void control(const std::string& what, const std::string& members) {
    // The outer braces of `members` are cut off so its pairs can follow "drive": {"to":1} becomes
    // {"drive":"drive-...","to":1}. The braces must therefore be the very first and last
    // characters. "{}" is handled apart because it would leave a comma with nothing after it.
    std::string body = R"({"drive":")" + drive_ + "\"" + (members == "{}" ? "" : "," + members.substr(1, members.size() - 2)) + "}";
    net::Request req{net::Method::Post, url_ + "/_control/" + what, {{"content-type", "application/json"}}};
    req.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
    auto r = rt_.block_on(http_->request(req));
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but runs
    // on, so the first failure in the output is the one to read.
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200u) << what << " " << body;
  }
  // The name is also the store's folder under dir_, so two devices in one test need different
  // names.
  std::unique_ptr<Device> device(const std::string& name, std::function<void(SyncConfig&)> configure = nullptr) {
    return std::make_unique<Device>(rt_, dir_ / name, url_, drive_, nullptr, std::move(configure));
  }
  // On success the number counts the records applied from other devices; this device's own records
  // coming back are not in it.
  std::expected<std::uint64_t, SyncError> pull(Device& d, bool reconcile = false) {
    return rt_.block_on(d.inner->pull(reconcile));
  }
  std::expected<std::uint64_t, SyncError> cycle(Device& d) { return rt_.block_on(d.inner->cycle()); }

  // Members are destroyed in reverse order, so the runtime, declared first, outlasts http_, which
  // was made on its executor.
  runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
  vorn::testing::TempDir dir_;
  std::string url_, drive_;
  std::shared_ptr<net::Client> http_;
};

TEST_F(SyncPeer, OtherDevicesRecordsArriveInPagesAndOwnEchoesRetirePending) {
  auto a = device("a");
  auto b = device("b", [](SyncConfig& c) { c.page_limit = 2; });
  // Support has three answers: nullopt until the server has announced its features, then true or
  // false, as the checks after b's pull show.
  EXPECT_EQ(b->inner->supports("symlink"), std::nullopt);
  const NodeId docs = *a->store().mkdir(NodeId::ROOT, "docs");
  const NodeId f = *a->store().create_file(docs, "f.txt");
  ASSERT_TRUE(a->store().set_mode(f, 0600));
  ASSERT_TRUE(a->store().rename(f, NodeId::ROOT, "g.txt"));
  // Zero although four records went out and four came back: echoes are counted apart from applied
  // records.
  ASSERT_EQ(cycle(*a), 0u);
  EXPECT_TRUE(a->store().pending().empty());
  EXPECT_EQ(a->inner->counters().sent.load(), 4u);
  EXPECT_EQ(a->inner->counters().echoes.load(), 4u);
  EXPECT_TRUE(a->observer->take().empty());  // its own records tell the engine nothing

  ASSERT_EQ(pull(*b), 4u);
  // Four records at two a page make two pages. No third, empty page is fetched to find the end.
  EXPECT_EQ(b->inner->counters().pages.load(), 2u);
  EXPECT_EQ(b->inner->cursor(), 4u);
  EXPECT_EQ(b->store().tree().snapshot(), a->store().tree().snapshot());
  // Four records give six changes, in log order. The rename is told under both the name it leaves,
  // f.txt in docs, and the name it takes, g.txt in the root.
  EXPECT_EQ(b->observer->take(), (std::vector<RemoteChange>{
                                     RemoteChange::named("docs", NodeId::ROOT, docs),
                                     RemoteChange::named("f.txt", docs, f),
                                     RemoteChange::attributes(f),
                                     RemoteChange::attributes(f),
                                     RemoteChange::named("f.txt", docs, f),
                                     RemoteChange::named("g.txt", NodeId::ROOT, f),
                                 }));
  EXPECT_EQ(b->inner->supports("symlink"), true);
  // The feature is matched as a whole word, so one letter more is another feature.
  EXPECT_EQ(b->inner->supports("symlinks"), false);
  // At the head: no page is asked for.
  ASSERT_EQ(pull(*b), 0u);
  // The second pull cost one head request, taking `heads` from 1 to 2, and no page.
  EXPECT_EQ(b->inner->counters().pages.load(), 2u);
  EXPECT_EQ(b->inner->counters().heads.load(), 2u);
}

TEST_F(SyncPeer, ALogThatLostWhatThisMacReadIsARollBack) {
  auto a = device("a");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "d" + std::to_string(i)));
  ASSERT_TRUE(cycle(*a));
  // Copied out now, so that the later comparison is with the life followed before the log was
  // tampered with.
  const std::string followed = *a->store().followed_incarnation().value();

  // The same life of the log, shorter than what was read.
  control("rollback", R"({"to":1})");
  auto r = pull(*a);
  ASSERT_FALSE(r);
  // The arguments are what was read, then what can be trusted; the text names them the other way
  // round.
  EXPECT_EQ(r.error(), SyncError::rolled_back(3, 1));
  EXPECT_TRUE(r.error().is_divergence());
  EXPECT_EQ(r.error().text(),
            "the server's log lost records this Mac holds: it can be trusted through 1, and this Mac has read to 3");

  // A new life that vouches for nothing: still a roll-back, and the old life is still followed.
  control("incarnation", R"({"incarnation":"second"})");
  // The new life gives no trusted_through, which counts as 0, and 0 is below the cursor at 3.
  EXPECT_EQ(pull(*a).error(), SyncError::rolled_back(3, 0));
  EXPECT_EQ(a->store().followed_incarnation().value(), followed);

  // One that vouches for what was read is followed from the cursor on.
  control("rollback", R"({"to":3,"incarnation":"third","trusted_through":3})");
  ASSERT_TRUE(pull(*a));
  // Trusted through 3 covers the cursor at 3, so the pull succeeds and only now does the store
  // take over the new life's name.
  EXPECT_EQ(a->store().followed_incarnation().value(), "third");
}

TEST_F(SyncPeer, APageFromAnotherLifeOrThatDoesNotApplyFailsThePull) {
  auto a = device("a");
  auto b = device("b");
  ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "x"));
  ASSERT_TRUE(cycle(*a));
  // The id is newly made and in no store, so the unlink reads well as a record but cannot be
  // applied.
  const std::string rec = R"({"op":"unlink","id":")" + NodeId::make().uuid.text() + R"(","at_ms":1})";
  // The record carries a's device id, so b has to treat it as another device's record and not as
  // an echo of its own.
  const std::string page = R"({"records":[{"gseq":1,"device":")" + a->store().device()->text() +
                           R"(","local_seq":1,"record":)" + rec + R"(}],"head":1,"incarnation":"elsewhere"})";
  control("fault", R"({"endpoint":"page","status":200,"body":)" + codec::to_json(page) + "}");
  // The page's incarnation is checked before its records are applied. Otherwise this unlink would
  // end in a divergence, as it does with the next page.
  EXPECT_EQ(pull(*b).error(), SyncError::log_changed());
  EXPECT_EQ(b->inner->cursor(), 0u);

  // The same page without an incarnation: there is nothing to compare, so reading goes on to the
  // record that does not apply.
  const std::string diverging = R"({"records":[{"gseq":1,"device":")" + a->store().device()->text() +
                                R"(","local_seq":1,"record":)" + rec + R"(}],"head":1})";
  control("fault", R"({"endpoint":"page","status":200,"body":)" + codec::to_json(diverging) + "}");
  auto r = pull(*b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_divergence()) << r.error().text();

  // A page that does not read fails as a whole, naming the field, and applies nothing.
  control("fault", R"({"endpoint":"page","status":200,"body":"{\"records\":[{\"gseq\":1}],\"head\":1}"})");
  r = pull(*b);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("missing field `device`"), std::string::npos) << r.error().text();
  EXPECT_TRUE(r.error().is_unreachable());
  // An error status of a head is the HTTP kind, and not a sign of an unreachable server.
  control("fault", R"({"endpoint":"head","status":503})");
  r = pull(*b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<SyncError::Http>(r.error().v));
  EXPECT_FALSE(r.error().is_unreachable());
  // None of the failed pulls moved the cursor from 0, so the real record, a's folder, still
  // arrives as the one record applied.
  ASSERT_EQ(pull(*b), 1u);
}

TEST_F(SyncPeer, WhatEachPushAnswerBecomes) {
  auto a = device("a");
  ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "x"));
  // Pairs a push fault with the words the error must open with. A 201 is a failure even with the
  // body of an accepted push: that status is not taken as success.
  struct Case {
    std::string fault;
    std::string error;  // empty: the cycle succeeds
  } cases[] = {
      {R"({"endpoint":"push","status":500,"body":"down","headers":{"x-request-id":"r-1"}})",
       "server answered 500: down (request r-1)"},
      {R"({"endpoint":"push","status":500,"body":"down","headers":{"x-request-id":"r_1"}})", "server answered 500: down"},
      {R"({"endpoint":"push","status":201,"body":{"gseq":1,"duplicate":false}})",
       R"(server answered 201: {"gseq":1,"duplicate":false})"},
      {R"({"endpoint":"push","drop":true})", "server: error sending request"},
  };
  for (const auto& c : cases) {
    control("fault", c.fault);
    auto r = cycle(*a);
    ASSERT_FALSE(r) << c.fault;
    // Only the opening is compared, as long as the expected text, so whatever detail follows it
    // does not matter.
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
    // A failed push leaves the record pending, which is why one mkdir serves all the cases.
    EXPECT_EQ(a->store().pending().size(), 1u);
  }
  // A refusal with a code holds the record; 413 parks it.
  control("fault", R"({"endpoint":"push","status":409,"body":{"head":0,"reason":"full","code":"storage_full"}})");
  ASSERT_TRUE(cycle(*a));
  EXPECT_EQ(a->inner->stuck().held.size(), 1u);
  // A held record does not make the cycle fail. It has to be offered again before the next cycle,
  // so that the 413 scripted below meets a push.
  EXPECT_EQ(a->inner->offer_held(), 1u);
  control("fault", R"({"endpoint":"push","status":413})");
  ASSERT_TRUE(cycle(*a));
  EXPECT_EQ(a->inner->stuck().parked.size(), 1u);
  // Parked records are released by their own call; the cycle after it meets no fault and empties
  // the pending list.
  EXPECT_EQ(a->inner->unpark_all(), 1u);
  ASSERT_TRUE(cycle(*a));
  EXPECT_TRUE(a->store().pending().empty());
}

TEST_F(SyncPeer, ARestartedDeviceKnowsItsEchoesUnderNewNumbers) {
  auto a = device("a");
  ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "x"));
  ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "y"));
  // The server took the first record but its answer never came back, and the device starts over.
  control("fault", R"({"endpoint":"push","delay_ms":1,"drop":true})");
  // Copied out of the pending list, so both pushes below send the same number and the same record.
  const auto [seq, rec] = a->store().pending().front();
  // Pushing directly, without a cycle, leaves the pending list as it was: still x and y when the
  // reconciling pull starts.
  auto pushed = rt_.block_on(a->inner->push(seq, rec));
  ASSERT_FALSE(pushed);
  auto taken = rt_.block_on(a->inner->push(seq, rec));
  ASSERT_TRUE(taken);
  // The reconciling pull finds x in the log as this device's own record and retires it. Pending
  // falls from two to one, one echo is counted, and y stays under a number above x's.
  ASSERT_TRUE(pull(*a, true));
  EXPECT_EQ(a->store().pending().size(), 1u);
  EXPECT_GT(a->store().pending().front().first, seq);
  EXPECT_EQ(a->inner->counters().echoes.load(), 1u);
}

TEST_F(SyncPeer, AnswersLongerThanAnyRecordNeedsAreRefusedUnread) {
  auto a = device("a", [](SyncConfig& c) { c.page_limit = 1; });
  ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "x"));
  ASSERT_TRUE(cycle(*a));
  auto b = device("b", [](SyncConfig& c) { c.page_limit = 1; });
  // A head answer is small: 64 KiB and more is refused before it is taken in.
  const std::string big(70 * 1024, ' ');
  // 70 KiB of spaces after a valid object makes 71690 bytes. Blanks after a value are allowed, so
  // the size alone is what can fail this answer.
  control("fault", R"({"endpoint":"head","status":200,"body":)" + codec::to_json("{\"gseq\":1}" + big) + "}");
  auto r = pull(*b);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("answer body over 65536 bytes"), std::string::npos) << r.error().text();
  // The refusal is no lasting state: the next pull gets a normal head and applies the record.
  ASSERT_EQ(pull(*b), 1u);
}

// ---- two devices racing ----

TEST_F(SyncPeer, RacingDevicesConvergeKeepingEveryRace) {
  auto a = device("a");
  auto b = device("b");
  ASSERT_TRUE(a->store().name_device("Ada"));
  ASSERT_TRUE(b->store().name_device("Bob"));
  const NodeId shared = *a->store().mkdir(NodeId::ROOT, "shared");
  const NodeId doc = *a->store().create_file(shared, "doc.txt");
  const NodeId gone = *a->store().create_file(shared, "gone.txt");
  ASSERT_TRUE(a->store().set_content(doc, meta::testing::manifest_of({'A'}), model::WriteState::RecordDurable));
  ASSERT_TRUE(a->store().set_content(gone, meta::testing::manifest_of({'G'}), model::WriteState::RecordDurable));
  ASSERT_TRUE(cycle(*a));
  ASSERT_TRUE(cycle(*b));
  // The version both devices hold before they part. An edit names the version it was made on, so
  // the base has to be read before anything newer arrives.
  const meta::VersionId base = b->store().tree().get(doc).value()->content()->version.id;

  // Names that clash; a rename racing an edit; a delete racing an edit.
  ASSERT_TRUE(a->store().create_file(shared, "same.txt"));
  // Two files with different ids under one name: neither device has seen the other's when it makes
  // its own.
  ASSERT_TRUE(b->store().create_file(shared, "same.txt"));
  ASSERT_TRUE(a->store().rename(doc, NodeId::ROOT, "moved.txt"));
  ASSERT_TRUE(b->store().set_content_based(doc, meta::testing::manifest_of({'B'}), model::WriteState::RecordDurable,
                                           100, meta::Base::version(base)));
  ASSERT_TRUE(a->store().unlink(gone));
  const meta::VersionId gone_base = b->store().tree().get(gone).value()->content()->version.id;
  ASSERT_TRUE(b->store().set_content_based(gone, meta::testing::manifest_of({'E'}), model::WriteState::RecordDurable,
                                           100, meta::Base::version(gone_base)));
  // No ASSERT on how many records move: clashes may be settled by further records, which need more
  // rounds to reach the other side.
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(cycle(*a)) << round;
    ASSERT_TRUE(cycle(*b)) << round;
  }
  // b went last in the loop, so a pulls once more to see whatever b pushed there.
  ASSERT_TRUE(cycle(*a));
  EXPECT_TRUE(a->store().pending().empty());
  EXPECT_TRUE(b->store().pending().empty());
  EXPECT_EQ(a->store().tree().snapshot(), b->store().tree().snapshot());
  // Both "same.txt" survive (one under a conflict name), the edit follows the renamed file, and
  // the edited file that was deleted elsewhere is kept.
  auto names = [&](const NodeId& folder) {
    // Reads a's tree alone, which is enough since the two snapshots have just been found equal.
    std::vector<std::string> out;
    const auto entries = a->store().tree().readdir(folder);
    for (const auto& e : *entries) out.emplace_back(e.name);
    return out;
  };
  // Three entries: the two files made as same.txt and the kept edit of gone.txt. doc has moved to
  // the root and no longer counts here.
  EXPECT_EQ(names(shared).size(), 3u) << ::testing::PrintToString(names(shared));
  EXPECT_EQ(a->store().tree().get(doc).value()->content()->version.manifest, meta::testing::manifest_of({'B'}));
  EXPECT_EQ(*a->store().tree().path_of(doc), "/moved.txt");
  // Searched by content over the whole tree, so the check does not depend on the id or name under
  // which the edit was kept.
  bool edit_kept = false;
  for (const auto& n : a->store().tree().nodes())
    if (const auto* c = n.content(); c && c->version.manifest == meta::testing::manifest_of({'E'})) edit_kept = true;
  EXPECT_TRUE(edit_kept);

  // Reopening each store gives the same tree.
  const meta::Snapshot agreed = a->store().tree().snapshot();
  {
    // Moving the store into a local destroys it at the end of this block, before the same store is
    // opened again. a->store() is moved-from after this, which is why `agreed` was taken first.
    meta::MetaStore gone_a = std::move(a->cell->store);
  }
  auto reopened = a->reopened();
  EXPECT_EQ(reopened.tree().snapshot(), agreed);
}

}  // namespace
}  // namespace vorn::sync
