// The Keep Downloaded pin set over a tree made in memory.
#include "vorn/engine/pins.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "vorn/meta/testing/store_fixture.h"

namespace vorn::engine {
namespace {

using meta::testing::version_of;

// Changes go into the tree as log records, and the pin set learns of them when refresh is called
// with that tree. Tests therefore change the tree first and then look at the delta that refresh
// returns.
class PinsTest : public ::testing::Test {
 protected:
  meta::NodeId dir(std::string name, meta::NodeId parent = meta::NodeId::ROOT) {
    const auto id = meta::NodeId::make();
    EXPECT_TRUE(tree.apply(meta::WalRecord{meta::WalRecord::CreateFolder{id, parent, std::move(name), 1}}));
    return id;
  }
  // With an empty list no content record is applied, so the file exists in the tree without a
  // version.
  meta::NodeId file(std::string name, meta::NodeId parent, std::initializer_list<char> chunks) {
    const auto id = meta::NodeId::make();
    EXPECT_TRUE(tree.apply(meta::WalRecord{meta::WalRecord::CreateFile{id, parent, std::move(name), 1}}));
    if (chunks.size() != 0) set(id, chunks);
    return id;
  }
  // Replaces the whole content: each letter stands for one chunk, and using a letter in two files
  // makes them share that chunk.
  void set(const meta::NodeId& id, std::initializer_list<char> chunks) {
    meta::WalRecord::SetContent sc;
    sc.file = id;
    sc.version = version_of(chunks);
    EXPECT_TRUE(tree.apply(meta::WalRecord{sc}));
  }
  static model::ShardKey key(char c) { return model::ShardKey{model::HashAlgorithm::Sha256, meta::testing::chunk(c)}; }
  // Makes comparisons independent of the order in which keys are returned. Duplicates are kept, so
  // a key listed twice would fail the comparison.
  static std::vector<std::string> sorted(std::vector<model::ShardKey> keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> keys(std::initializer_list<char> cs) {
    std::vector<model::ShardKey> out;
    for (char c : cs) out.push_back(key(c));
    return sorted(out);
  }

  meta::Tree tree = meta::Tree::make(1);
};

TEST_F(PinsTest, RootsKeepTheirFirstTimeAndRemovalClearsThePause) {
  const auto a = meta::NodeId::make(), b = meta::NodeId::make();
  Pins pins({{a, 5}});
  EXPECT_TRUE(pins.any());
  // The root is already there with time 5; the call reports false and the 9 is dropped, as the
  // look-up below confirms.
  EXPECT_FALSE(pins.add_root(a, 9));
  EXPECT_TRUE(pins.add_root(b, 9));
  auto roots = pins.roots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
  EXPECT_EQ(std::find_if(roots.begin(), roots.end(), [&](auto& r) { return r.first == a; })->second, 5u);

  const auto stranger = meta::NodeId::make();
  pins.set_paused(stranger, "no room");
  EXPECT_EQ(pins.paused(stranger), "no room");
  EXPECT_FALSE(pins.remove_root(stranger));
  EXPECT_EQ(pins.paused(stranger), std::nullopt) << "removal clears a pause even for a non-root";
  pins.set_paused(a, "store unreachable");
  // A pause belongs to one root, so pausing a leaves b untouched.
  EXPECT_EQ(pins.paused(b), std::nullopt);
  EXPECT_TRUE(pins.remove_root(a));
  EXPECT_EQ(pins.paused(a), std::nullopt);
  EXPECT_FALSE(pins.is_root(a));
}

TEST_F(PinsTest, RefreshWalksNestedAndOverlappingRoots) {
  const auto top = dir("top");
  const auto inner = dir("inner", top);
  const auto f1 = file("f1", top, {'A', 'B'});
  const auto f2 = file("f2", inner, {'B', 'C'});
  const auto empty = file("empty", top, {});
  const auto outside = file("outside", meta::NodeId::ROOT, {'D'});

  // The inner root's id decides whether its walk or the outer one owns its files.
  Pins pins({{top, 1}, {inner, 2}});
  // Naming the roots is not enough: coverage is worked out by refresh.
  EXPECT_FALSE(pins.is_covered(top)) << "nothing covered before the first refresh";
  auto delta = pins.refresh(tree);
  EXPECT_EQ(sorted(delta.added), keys({'A', 'B', 'C'})) << "a shared chunk is listed once";
  EXPECT_TRUE(delta.removed.empty());
  for (const auto& id : {top, inner, f1, f2, empty}) EXPECT_TRUE(pins.is_covered(id));
  EXPECT_FALSE(pins.is_covered(outside));
  EXPECT_FALSE(pins.file(empty)) << "a file without content has no keys";
  // The walk of the smaller id goes first and claims the files it reaches. The ids are made at run
  // time, so the test works out the expected owner and accepts both outcomes.
  const meta::NodeId first = std::min(top, inner);
  EXPECT_EQ(pins.file(f1)->root, top);
  EXPECT_EQ(pins.file(f2)->root, first == top ? top : inner);
  // Pretends that just chunk B has been downloaded.
  const auto on_disk = [](const model::ShardKey& k) { return k == key('B'); };
  const PinProgress outer = pins.progress(top, on_disk);
  if (first == top) {
    // The outer root owns both files. They list A, B and B, C, four chunks of 4 bytes, so 16 in
    // all, and B is on disk for each of them, so 8. The inner root has nothing left to claim.
    EXPECT_EQ(outer, (PinProgress{2, 16, 8})) << "B counts once per file";
    EXPECT_EQ(pins.progress(inner, on_disk), (PinProgress{}));
  } else {
    // Here the inner root claimed f2 first, so each root has one file of two chunks: 8 bytes, of
    // which B gives 4.
    EXPECT_EQ(outer, (PinProgress{1, 8, 4}));
    EXPECT_EQ(pins.progress(inner, on_disk), (PinProgress{1, 8, 4}));
  }

  // Nothing changed: nothing added or removed.
  delta = pins.refresh(tree);
  EXPECT_TRUE(delta.added.empty() && delta.removed.empty());

  // A file renamed out of the roots leaves them; its keys no other file needs are released.
  ASSERT_TRUE(tree.apply(meta::WalRecord{meta::WalRecord::Rename{f1, meta::NodeId::ROOT, "f1", 2}}));
  delta = pins.refresh(tree);
  // f1 used A and B, but B is still needed by f2, so A alone is released.
  EXPECT_EQ(sorted(delta.removed), keys({'A'}));
  EXPECT_TRUE(delta.added.empty());
  EXPECT_FALSE(pins.is_covered(f1));

  // A changed file: its new keys are added, the old released.
  set(f2, {'C', 'E'});
  delta = pins.refresh(tree);
  EXPECT_EQ(sorted(delta.added), keys({'E'}));
  // f2 went from B, C to C, E. C is in both versions and appears in neither list, while B has had
  // no other user since f1 left.
  EXPECT_EQ(sorted(delta.removed), keys({'B'}));

  // No roots: everything goes.
  pins.remove_root(top);
  pins.remove_root(inner);
  // Removing the roots does not itself report any keys; the release comes with the next refresh.
  delta = pins.refresh(tree);
  EXPECT_EQ(sorted(delta.removed), keys({'C', 'E'}));
  EXPECT_FALSE(pins.is_covered(top));
}

TEST_F(PinsTest, ARootThatIsAFileALinkOrGoneCoversOnlyItself) {
  const auto f = file("f", meta::NodeId::ROOT, {'A'});
  const auto link = meta::NodeId::make();
  ASSERT_TRUE(tree.apply(meta::WalRecord{meta::WalRecord::CreateSymlink{link, meta::NodeId::ROOT, "l", "f", 1}}));
  const auto gone = dir("gone");
  const auto in_gone = file("g", gone, {'B'});
  Pins pins({{f, 1}, {link, 1}, {gone, 1}});
  auto delta = pins.refresh(tree);
  EXPECT_EQ(sorted(delta.added), keys({'A', 'B'}));
  // A root that is a file owns itself and needs no folder walk.
  EXPECT_EQ(pins.file(f)->root, f);
  EXPECT_TRUE(pins.is_covered(link));
  // Even with every chunk counted as present the progress is empty: the link is not followed to f,
  // so f's chunk is not counted under it.
  EXPECT_EQ(pins.progress(link, [](auto&) { return true; }), (PinProgress{}));

  ASSERT_TRUE(tree.apply(meta::WalRecord{meta::WalRecord::Unlink{in_gone, 2}}));
  ASSERT_TRUE(tree.apply(meta::WalRecord{meta::WalRecord::Unlink{gone, 2}}));
  delta = pins.refresh(tree);
  // B went with the file in the folder, while A is still held by the root f.
  EXPECT_EQ(sorted(delta.removed), keys({'B'}));
  EXPECT_TRUE(pins.is_root(gone)) << "the root stays while its node is gone";
  EXPECT_FALSE(pins.is_covered(gone));
}

}  // namespace
}  // namespace vorn::engine
