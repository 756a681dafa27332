// One cycle against the in-process sync server: what each answer to a push becomes, in the order
// the cycle acts on it, with the counters each raises.
#include <gtest/gtest.h>

#include "client/cycle.h"
#include "vorn/sync/testing/client.h"
#include "vorn/sync/testing/server.h"

namespace vorn::sync {
namespace {

using meta::NodeId;
using testing::Device;
using testing::StandInServer;
using Scripted = StandInServer::Scripted;

// Drives a device's cycle step by step: a test changes the store, scripts or preloads the server,
// blocks on one cycle at a time, then reads the counters, the stuck records and the outbox.
// Devices are locals of the tests, so they are gone before the directory, the runtime and the
// server that they use. Scenes that need a server with no history or leftover script make their
// own instead of using the shared one.
class Cycle : public ::testing::Test {
 protected:
  std::unique_ptr<Device> device(const std::string& name) {
    return std::make_unique<Device>(rt_, dir_ / name, server_.url(), "dev");
  }
  // The value stays 0 when the device's own record is all that comes back, and is 1 when one
  // record of another device is pulled.
  std::expected<std::uint64_t, SyncError> cycle(Device& d) { return rt_.block_on(d.inner->cycle()); }
  // A position counts only the records pending at the time of the call, so the same position can
  // name another record after a cycle. at() throws when there are too few.
  static std::uint64_t seq_of(Device& d, std::size_t i) { return d.store().pending().at(i).first; }

  StandInServer server_;
  runtime::Runtime rt_{{.threads = 2, .blocking_threads = 1}};
  vorn::testing::TempDir dir_;
};

// The heads counter shows the pulls: 2 after the first cycle, 3 after the second. With nothing
// pending no push goes out, so that counter stays at 0.
TEST_F(Cycle, TheFirstCyclePullsTwiceAndLaterOnesOnceWithAnEmptyOutbox) {
  auto a = device("a");
  EXPECT_EQ(cycle(*a), 0u);
  EXPECT_EQ(a->inner->counters().heads.load(), 2u);
  EXPECT_EQ(cycle(*a), 0u);
  EXPECT_EQ(a->inner->counters().heads.load(), 3u);
  EXPECT_EQ(a->inner->counters().pushes.load(), 0u);
}

TEST_F(Cycle, EachAnswerToAPush) {
  struct Case {
    std::string name;
    std::vector<Scripted> pushes;  // the first answers, in order; the server's own after them
    // What stands afterwards.
    std::uint64_t pushes_sent, sent, duplicates, refused;
    // A parked or held record stays in the outbox, so pending is 1 wherever one of the other two
    // is.
    std::size_t parked, held, pending;
    std::string error;  // empty: the cycle succeeds
  } cases[] = {
      {"413 parks the record after the request went out", {{.status = 413}}, 1, 0, 0, 0, 1, 0, 1, ""},
      {"a duplicate still pending renumbers and counts nothing",
       {{.status = 200, .body = R"({"gseq":0,"duplicate":true})"}}, 2, 1, 0, 0, 0, 0, 0, ""},
      {"refused twice with nothing new between is parked without a second request",
       {{.status = 409, .body = R"({"head":0,"reason":"no"})"}}, 1, 0, 0, 1, 1, 0, 1, ""},
      {"the storage-full code holds the record", {{.status = 409, .body = R"({"head":0,"reason":"full","code":"storage_full"})"}},
       1, 0, 0, 1, 0, 1, 1, ""},
      {"500 with a request id", {{.status = 500, .body = "down", .headers = {{"x-request-id", "r-7"}}}}, 1, 0, 0, 0, 0, 0,
       1, "server answered 500: down (request r-7)"},
      {"an unusable request id is left out", {{.status = 500, .body = "down", .headers = {{"x-request-id", "r_7"}}}}, 1, 0,
       0, 0, 0, 0, 1, "server answered 500: down"},
      {"201 is no acceptance", {{.status = 201, .body = R"({"gseq":1,"duplicate":false})"}}, 1, 0, 0, 0, 0, 0, 1,
       R"(server answered 201: {"gseq":1,"duplicate":false})"},
      {"a 500 too long to read keeps its status and request id",
       {{.status = 500, .body = std::string(70 * 1024, 'x'), .headers = {{"x-request-id", "r-8"}}}}, 1, 0, 0, 0, 0, 0, 1,
       "server answered 500: answer body over 65536 bytes, not shown (request r-8)"},
      {"a 413 too long to read still parks", {{.status = 413, .body = std::string(70 * 1024, 'x')}}, 1, 0, 0, 0, 1, 0, 1,
       ""},
      {"an acceptance that does not read", {{.status = 200, .body = R"({"gseq":1})"}}, 1, 0, 0, 0, 0, 0, 1,
       "server: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer server;
    // The case's name is also the path of its store. Names must differ, or a later case would open
    // what an earlier one left.
    auto a = std::make_unique<Device>(rt_, dir_ / c.name, server.url(), "dev");
    ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "x"));
    // Answers are used in the order scripted. The duplicate case scripts just one, so its second
    // push, under the new number, gets the server's own acceptance: 2 pushes, 1 sent, 0
    // duplicates.
    for (const auto& s : c.pushes) server.script("push", s);
    const std::uint64_t heads_before = a->inner->counters().heads.load();
    auto r = cycle(*a);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
      // The cycle pulled after the failed push all the same.
      EXPECT_EQ(a->inner->counters().heads.load(), heads_before + 2);
    }
    const client::Counters& n = a->inner->counters();
    EXPECT_EQ(n.pushes.load(), c.pushes_sent);
    EXPECT_EQ(n.sent.load(), c.sent);
    EXPECT_EQ(n.duplicates.load(), c.duplicates);
    // Only a 409 counts here, whether it leaves the record parked or held. A 413 parks the record
    // and leaves this at 0.
    EXPECT_EQ(n.refused.load(), c.refused);
    EXPECT_EQ(a->inner->stuck().parked.size(), c.parked);
    EXPECT_EQ(a->inner->stuck().held.size(), c.held);
    EXPECT_EQ(a->store().pending().size(), c.pending);
  }
}

TEST_F(Cycle, ADuplicateThePullRetiresCountsAsSentAndDuplicate) {
  auto a = device("a");
  ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "x"));
  const auto [seq, rec] = a->store().pending().front();
  // The server took the record before, and its answer never came back.
  server_.preload({meta::GlobalRecord{0, *a->store().device(), seq, rec}});
  a->inner->pulled_once.store(true);  // so that no reconciling pull retires it first
  // The push is answered as a duplicate, and the pull after it brings the record back as this
  // device's own and retires it. That makes one each of sent, duplicates and echoes, and 0
  // returned because nothing came from another device.
  ASSERT_EQ(cycle(*a), 0u);
  EXPECT_EQ(a->inner->counters().sent.load(), 1u);
  EXPECT_EQ(a->inner->counters().duplicates.load(), 1u);
  EXPECT_EQ(a->inner->counters().echoes.load(), 1u);
  EXPECT_TRUE(a->store().pending().empty());
}

TEST_F(Cycle, RefusalsBehindAHeldRecordAndRefusalsWithNewsBetween) {
  // Storage full for the first record: the next one still goes in the same cycle.
  {
    auto a = device("full");
    ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "x"));
    ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "y"));
    // Taken before the cycle, because the held set keeps local numbers and not positions.
    const std::uint64_t first = seq_of(*a, 0);
    server_.script("push", {.status = 409, .body = R"({"head":0,"reason":"full","code":"storage_full"})"});
    ASSERT_TRUE(cycle(*a));
    EXPECT_EQ(a->inner->stuck().held, (std::set<std::uint64_t>{first}));
    // The one sent is y; x is the one still pending.
    EXPECT_EQ(a->inner->counters().sent.load(), 1u);
    EXPECT_EQ(a->store().pending().size(), 1u);
  }
  // Refused without a code twice with nothing new, behind a held record: held with it.
  {
    // The shared server already holds y from the scene above. Pulled here, it would be news
    // between the two refusals, and this scene needs none.
    StandInServer server;
    auto a = std::make_unique<Device>(rt_, dir_ / "behind", server.url(), "dev");
    ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "x"));
    ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "y"));
    server.script("push", {.status = 409, .body = R"({"head":0,"reason":"full","code":"storage_full"})"});
    server.script("push", {.status = 409, .body = R"({"head":0,"reason":"no"})"});
    ASSERT_TRUE(cycle(*a));
    // With no held record ahead, the same refusal without a code parks the record, as the table
    // above shows. Here x is held, so y joins it.
    EXPECT_EQ(a->inner->stuck().held, (std::set<std::uint64_t>{seq_of(*a, 0), seq_of(*a, 1)}));
    EXPECT_TRUE(a->inner->stuck().parked.empty());
    EXPECT_EQ(a->inner->counters().pushes.load(), 2u);
  }
  // A refusal whose pull brings another device's record: nothing is remembered, and the record
  // goes again in the same cycle.
  {
    StandInServer server;
    auto a = std::make_unique<Device>(rt_, dir_ / "news", server.url(), "dev");
    ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "x"));
    // Gets the first cycle's extra pull out of the way and puts x on the server, so that the next
    // cycle pushes y before it has seen z.
    ASSERT_EQ(cycle(*a), 0u);
    ASSERT_TRUE(a->store().mkdir(NodeId::ROOT, "y"));
    server.preload({meta::GlobalRecord{0, meta::DeviceId::make(), 1,
                                       meta::WalRecord{meta::WalRecord::CreateFolder{NodeId::make(), NodeId::ROOT, "z", 1}}}});
    // Head 2 is x and z, the two records the server has by now.
    server.script("push", {.status = 409, .body = R"({"head":2,"reason":"not yet"})"});
    // The 1 is z, pulled after the refusal. The three pushes are x, y refused and y again; the two
    // sent are x and y.
    ASSERT_EQ(cycle(*a), 1u);
    EXPECT_EQ(a->inner->counters().pushes.load(), 3u);
    EXPECT_EQ(a->inner->counters().sent.load(), 2u);
    EXPECT_TRUE(a->inner->stuck().parked.empty());
    EXPECT_TRUE(a->store().pending().empty());
  }
}

TEST_F(Cycle, APushBodyIsSentUpToTheLimitAndNotAByteBeyond) {
  const Push p{7, meta::WalRecord{meta::WalRecord::CreateFolder{NodeId::make(), NodeId::ROOT, "x", 1}}};
  const std::string whole = wire::push_body(p.local_seq, p.record);
  // Before a double colon only namespaces, types and templates are looked up, so this names the
  // namespace and not the fixture's cycle(). The limit is inclusive: a body of exactly that size
  // passes, and one byte less room gives nullopt.
  EXPECT_EQ(cycle::encode(p, whole.size()), whole);
  EXPECT_EQ(cycle::encode(p, whole.size() - 1), std::nullopt);
  // The record carries a freshly made id, so only the 24 characters ahead of it are compared as
  // text.
  EXPECT_EQ(whole.substr(0, 24), R"({"local_seq":7,"record":)");
}

}  // namespace
}  // namespace vorn::sync
