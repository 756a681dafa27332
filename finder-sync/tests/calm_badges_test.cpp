#include "vorn/finder_sync/calm_badges.h"

#include <gtest/gtest.h>

#include "vorn/finder_sync/testing/wait.h"

namespace vorn::finder_sync {
namespace {

using testing::BadgeEvent;
using testing::eventually;

class CalmBadgesTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  testing::BadgeRecorder shown;
  std::shared_ptr<CalmBadges> calm = CalmBadges::make(
      [this](const std::string& url, std::optional<Badge> b) { shown.add({url, b, false}); }, clock, rt.executor());

  // Lets the held-back changes that are waiting reach their sleep, moves the clock, and waits until
  // every held-back change has ended.
  void pass(std::chrono::milliseconds d, std::size_t sleepers) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == sleepers; }));
    clock->advance(d);
    ASSERT_TRUE(eventually([&] { return calm->workInFlight() == 0 || clock->sleepers() > 0; }));
  }
  void settle() { ASSERT_TRUE(eventually([&] { return calm->workInFlight() == 0; })); }
  std::vector<std::optional<Badge>> badges() {
    std::vector<std::optional<Badge>> out;
    for (const auto& e : shown.events()) out.push_back(e.badge);
    return out;
  }
  void TearDown() override {
    calm.reset();
    rt.stop();
  }
};

TEST_F(CalmBadgesTest, RepeatsAreDroppedUnlessForced) {
  calm->setBadge("/V/a", Badge::kept, false);
  calm->setBadge("/V/a", Badge::kept, false);
  EXPECT_EQ(badges(), (std::vector<std::optional<Badge>>{Badge::kept}));
  calm->setBadge("/V/a", Badge::kept, true);
  EXPECT_EQ(shown.size(), 2u);
  // No badge for a path that never had one: nothing, unless forced.
  calm->setBadge("/V/b", std::nullopt, false);
  EXPECT_EQ(shown.size(), 2u);
  calm->setBadge("/V/b", std::nullopt, true);
  EXPECT_EQ(shown.events().back(), (BadgeEvent{"/V/b", std::nullopt, false}));
  // The key has no trailing slash: the folder's URL and its path are one item.
  calm->setBadge("/V/d/", Badge::offline, false);
  calm->setBadge("/V/d", Badge::offline, false);
  EXPECT_EQ(shown.size(), 4u);
}

TEST_F(CalmBadgesTest, SyncingFromAQuietBadgeWaitsThreeSeconds) {
  struct Case {
    std::optional<Badge> before;
    bool held;
  };
  const std::vector<Case> cases{{std::nullopt, true}, {Badge::inVorn, true}, {Badge::onThisMac, true},
                                {Badge::kept, true},  {Badge::offline, false}, {Badge::attention, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string url = "/V/item" + std::to_string(n++);
    if (c.before) calm->setBadge(url, c.before, false);
    shown.clear();
    calm->setBadge(url, Badge::syncing, false);
    if (!c.held) {
      EXPECT_EQ(badges(), (std::vector<std::optional<Badge>>{Badge::syncing})) << url;
      continue;
    }
    EXPECT_TRUE(shown.events().empty()) << url;
    pass(std::chrono::milliseconds(2999), 1);
    EXPECT_TRUE(shown.events().empty()) << url;
    pass(std::chrono::milliseconds(1), 1);
    settle();
    EXPECT_EQ(shown.events(), (std::vector<BadgeEvent>{{url, Badge::syncing, false}})) << url;
  }
}

// A flicker to syncing shorter than the delay never shows; the change back goes to the sink again
// because a change was pending.
TEST_F(CalmBadgesTest, AShortSyncingNeverShows) {
  calm->setBadge("/V/a", Badge::kept, false);
  calm->setBadge("/V/a", Badge::syncing, false);
  pass(std::chrono::milliseconds(2000), 1);
  calm->setBadge("/V/a", Badge::kept, false);
  settle();
  clock->advance(std::chrono::seconds(10));
  settle();
  EXPECT_EQ(badges(), (std::vector<std::optional<Badge>>{Badge::kept, Badge::kept}));
}

TEST_F(CalmBadgesTest, HeldBackChangesAreReplacedOrKept) {
  // syncing again while syncing waits: dropped, and the first still fires on time.
  calm->setBadge("/V/a", Badge::syncing, false);
  pass(std::chrono::milliseconds(1000), 1);
  calm->setBadge("/V/a", Badge::syncing, false);
  pass(std::chrono::milliseconds(2000), 1);
  settle();
  EXPECT_EQ(badges(), (std::vector<std::optional<Badge>>{Badge::syncing}));
  // syncing held back, then attention: the held-back one is cancelled, attention shows at once.
  shown.clear();
  calm->setBadge("/V/b", Badge::syncing, false);
  calm->setBadge("/V/b", Badge::attention, false);
  EXPECT_EQ(badges(), (std::vector<std::optional<Badge>>{Badge::attention}));
  settle();
  clock->advance(std::chrono::seconds(5));
  settle();
  EXPECT_EQ(badges(), (std::vector<std::optional<Badge>>{Badge::attention}));
}

TEST_F(CalmBadgesTest, ForgetFolderForgetsWhatIsBelow) {
  for (const auto* p : {"/a", "/a/b", "/a/b/c", "/ab"}) calm->setBadge(p, Badge::kept, false);
  calm->setBadge("/a/held", Badge::syncing, false);
  calm->forgetFolder("/a/");
  settle();
  shown.clear();
  clock->advance(std::chrono::seconds(5));
  settle();
  EXPECT_TRUE(shown.events().empty()) << "a held-back change of a forgotten folder never shows";
  for (const auto* p : {"/a", "/a/b", "/a/b/c", "/ab"}) calm->setBadge(p, Badge::kept, false);
  EXPECT_EQ(shown.events(), (std::vector<BadgeEvent>{{"/a/b", Badge::kept, false}, {"/a/b/c", Badge::kept, false}}));
}

TEST_F(CalmBadgesTest, NothingShowsOnceTheFilterIsGone) {
  calm->setBadge("/V/a", Badge::syncing, false);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  std::weak_ptr<CalmBadges> weak = calm;
  calm.reset();
  EXPECT_TRUE(weak.expired());
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  EXPECT_TRUE(shown.events().empty());
}

}  // namespace
}  // namespace vorn::finder_sync
