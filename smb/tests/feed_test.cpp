/*
 * Checks how engine changes reach share watchers, and how the queue for them stays bounded. A
 * change to a node is delivered as the file ids of the folders above it, nearest first and ending
 * with the root's 2. Each subscription keeps its own backlog, so the tests can drain one receiver
 * long after the other.
 */
#include "feed/feed.h"

#include <gtest/gtest.h>

#include "share_fixture.h"

namespace vorn::smb {
namespace {

using smb_server::Changed;

class FeedTest : public testing::ShareFixture {
 protected:
  Changed next(ChangeSubscription& rx) {
    auto got = run(rx.recv());
    EXPECT_TRUE(got);
    // On a failed receive the test is already marked failed; the placeholder only lets the
    // caller's comparison go on.
    return got ? *got : Changed{Changed::Everything{}};
  }
};

TEST_F(FeedTest, PulledChangesReachWatchersAsTheFoldersAboveThem) {
  auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  auto b = engine->mkdir(*a, "b");
  auto f = engine->create(*b, "f");
  ASSERT_TRUE(a && b && f);
  engine->changes()->changed(sync::RemoteChange::named("f", *b, *f));
  EXPECT_FALSE(backend->following()) << "nothing follows the engine before the first watch";

  auto rx = backend->watch();
  ASSERT_TRUE(rx);
  auto second = backend->watch();
  ASSERT_TRUE(second);
  EXPECT_TRUE(backend->following());
  // "f" lies in b, b in a, and a in the root, so the walk yields b, a, 2.
  const Changed in_b{Changed::Folders{{wire::file_id(*b), wire::file_id(*a), 2}}};
  engine->changes()->changed(sync::RemoteChange::named("f", *b, *f));
  EXPECT_EQ(next(*rx), in_b);
  EXPECT_EQ(next(*second), in_b) << "every receiver gets every value";
  engine->changes()->changed(sync::RemoteChange::attributes(*f));
  EXPECT_EQ(next(*rx), in_b) << "an attribute change concerns the folder holding the node";
  // The root's own attributes say nothing; a name in the root gives the root alone.
  engine->changes()->changed(sync::RemoteChange::attributes(meta::NodeId::ROOT));
  engine->changes()->changed(sync::RemoteChange::named("a", meta::NodeId::ROOT, *a));
  EXPECT_EQ(next(*rx), (Changed{Changed::Folders{{2}}}));
  // A node gone before the feed looks at it says nothing either.
  engine->changes()->changed(sync::RemoteChange::attributes(meta::NodeId::make()));
  engine->changes()->changed(sync::RemoteChange::everything());
  EXPECT_EQ(next(*rx), Changed{Changed::Everything{}});
  // This receiver was read only once so far, so its remaining three values must come out in the
  // order they were sent.
  EXPECT_EQ(next(*second), in_b);
  EXPECT_EQ(next(*second), (Changed{Changed::Folders{{2}}}));
  EXPECT_EQ(next(*second), Changed{Changed::Everything{}});
}

TEST(ChangeQueue, ABurstBeyondItsBoundBecomesOneEverything) {
  ChangeQueue q;
  engine::Change named;
  named.kind = engine::ChangeKind::Name;
  named.node = meta::NodeId::make();
  named.parent = meta::NodeId::ROOT;
  for (int i = 0; i < 70'000; ++i) q.push(named);
  // On overflow the backlog collapses into a single Everything, and further pushes add nothing
  // while it waits.
  EXPECT_EQ(q.size(), 1u);
  auto first = q.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, engine::ChangeKind::Everything);
  EXPECT_FALSE(q.try_pop());

  // Below the bound changes queue in order; once the Everything is taken, changes queue again.
  for (std::size_t i = 0; i < ChangeQueue::capacity; ++i) q.push(named);
  // Exactly capacity entries still fit; only a push beyond that collapses the queue.
  EXPECT_EQ(q.size(), ChangeQueue::capacity);
  EXPECT_EQ(q.try_pop()->kind, engine::ChangeKind::Name);
  q.push(named);
  // One pop freed one slot, so this push refills the queue without a collapse.
  EXPECT_EQ(q.size(), ChangeQueue::capacity);
}

}  // namespace
}  // namespace vorn::smb
