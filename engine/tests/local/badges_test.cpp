// The badge helpers: outbox sets, states carried up the tree, the staged-file rule.
#include "vorn/engine/badges.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorn::engine {
namespace {

meta::WalRecord unlink(const meta::NodeId& id) { return meta::WalRecord{meta::WalRecord::Unlink{id, 1}}; }
meta::WalRecord set_mode(const meta::NodeId& id) { return meta::WalRecord{meta::WalRecord::SetMode{id, 0644, 1}}; }

TEST(Unsent, EachReasonShowsItsState) {
  const auto a = meta::NodeId::make(), b = meta::NodeId::make(), c = meta::NodeId::make(), d = meta::NodeId::make();
  meta::WalRecord::SetContentState content;
  content.file = d;
  const std::vector<std::pair<std::uint64_t, meta::WalRecord>> pending = {
      {1, set_mode(a)}, {2, set_mode(b)}, {3, unlink(b)}, {4, set_mode(c)}, {5, meta::WalRecord{content}}};
  const Unsent u = Unsent::build(pending, /*parked=*/{3}, /*held=*/{2, 4});
  struct Case {
    meta::NodeId node;
    std::optional<ItemState> want;
  };
  const Case cases[] = {{a, ItemState::Pending},
                        {b, ItemState::Problem},  // held and parked: parked wins
                        {c, ItemState::Waiting},
                        {d, ItemState::Pending},  // a content record names its file
                        {meta::NodeId::make(), std::nullopt}};
  for (const auto& tc : cases) EXPECT_EQ(u.state_of(tc.node), tc.want) << tc.node.text();
  auto states = u.states();
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [&](auto& s) { return s.first == b; }), 2);
  EXPECT_EQ(states.size(), 5u);
  EXPECT_EQ(Unsent{}.state_of(a), std::nullopt);
}

class UnderTest : public ::testing::Test {
 protected:
  meta::NodeId add(bool folder, meta::NodeId parent, std::string name) {
    const auto id = meta::NodeId::make();
    if (folder) {
      EXPECT_TRUE(tree.apply(meta::WalRecord{meta::WalRecord::CreateFolder{id, parent, std::move(name), 1}}));
    } else {
      EXPECT_TRUE(tree.apply(meta::WalRecord{meta::WalRecord::CreateFile{id, parent, std::move(name), 1}}));
    }
    return id;
  }
  void mark(const std::optional<meta::NodeId>& at, ItemState s, bool held = false) {
    auto start = at;
    under.mark(tree, start, s, held);
  }
  ItemState state(const meta::NodeId& id) const {
    auto it = under.states.find(id);
    return it == under.states.end() ? ItemState::Synced : it->second;
  }

  meta::Tree tree = meta::Tree::make(1);
  Under under;
};

TEST_F(UnderTest, AFolderShowsTheMostUrgentStateBelowIt) {
  const auto top = add(true, meta::NodeId::ROOT, "top");
  const auto box = add(true, top, "box");
  const auto other = add(true, top, "other");

  mark(std::nullopt, ItemState::Problem);
  EXPECT_TRUE(under.states.empty()) << "no start changes nothing";

  mark(box, ItemState::Pending);
  mark(box, ItemState::Uploading);
  EXPECT_EQ(state(box), ItemState::Uploading);
  EXPECT_EQ(state(meta::NodeId::ROOT), ItemState::Uploading);
  mark(other, ItemState::Problem);
  mark(box, ItemState::Pending);
  EXPECT_EQ(state(top), ItemState::Problem);
  EXPECT_EQ(state(box), ItemState::Uploading);

  // A held record under a folder already at problem still reaches every ancestor's held set.
  mark(box, ItemState::Waiting, true);
  EXPECT_EQ(state(top), ItemState::Problem);
  for (const auto& id : {box, top, meta::NodeId::ROOT}) EXPECT_TRUE(under.held_below.contains(id));
  EXPECT_FALSE(under.held_below.contains(other));

  // Rank 0 never overrides; a folder with no marks reads as synced.
  const auto quiet = add(true, meta::NodeId::ROOT, "quiet");
  const auto calm = add(true, quiet, "calm");
  mark(calm, ItemState::Synced);
  EXPECT_EQ(state(quiet), ItemState::Synced);
  mark(calm, ItemState::Pending);
  EXPECT_EQ(state(quiet), ItemState::Pending);
  mark(calm, ItemState::Synced);
  EXPECT_EQ(state(quiet), ItemState::Pending);
}

TEST_F(UnderTest, AStartTheTreeNoLongerHoldsMarksOnlyItself) {
  const auto box = add(true, meta::NodeId::ROOT, "box");
  const auto f = add(false, box, "f");
  ASSERT_TRUE(tree.apply(unlink(f)));
  mark(f, ItemState::Pending, true);
  EXPECT_EQ(state(f), ItemState::Pending);
  EXPECT_TRUE(under.held_below.contains(f));
  EXPECT_FALSE(under.states.contains(box));
  EXPECT_FALSE(under.held_below.contains(box));
}

TEST(StagedRule, EachStagingAndUploadStateAndParkedKind) {
  struct Case {
    std::string name;
    std::function<void(Staged&)> set;
    ItemState want;
  };
  const Case cases[] = {
      {"clean", [](Staged& s) { s.clean_through = s.generation = 3; }, ItemState::Synced},
      {"written, waiting its turn", [](Staged&) {}, ItemState::Pending},
      {"uploading", [](Staged& s) { s.upload_state = 2; }, ItemState::Uploading},
      {"finalizing", [](Staged& s) { s.upload_state = 1; }, ItemState::Uploading},
      {"failed once, uploading again", [](Staged& s) { s.failures = 1, s.upload_state = 2; }, ItemState::Retrying},
      {"parked after repeated failures", [](Staged& s) { s.failures = 8, s.parked = Parked{"slow", 1, false}; },
       ItemState::Waiting},
      {"parked for good", [](Staged& s) { s.parked = Parked{"refused", 1, true}; }, ItemState::Problem},
      {"clean after parking", [](Staged& s) { s.parked = Parked{"x", 1, true}, s.clean_through = s.generation; },
       ItemState::Synced},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Staged s;
    s.generation = 2;
    s.clean_through = 1;
    tc.set(s);
    EXPECT_EQ(staged_state(s), tc.want);
  }
}

}  // namespace
}  // namespace vorn::engine
