/*
 * Checks how the engine describes items and guards writes: which resource forks count as blank,
 * how a node and its staged copy merge into one set of attributes, what getattr answers for tree
 * and trash items, and which kinds of write are refused. The first two groups call plain functions
 * on values built by hand. The others open an engine through the fixture and change its state
 * between checks, so the order of steps within those tests matters.
 */
#include <gtest/gtest.h>

#include "vorn/engine/attr.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"

namespace vorn::engine {
namespace {

// Builds a zeroed buffer of `total` bytes and fills in three header fields at offsets 4, 8 and 12.
// `total` must be at least 16, or the writes run past the end. It is separate from the offsets so
// that a case can make the two disagree.
std::vector<std::uint8_t> fork_header(std::uint32_t map_offset, std::uint32_t data_len, std::uint32_t map_len,
                                      std::size_t total) {
  std::vector<std::uint8_t> v(total, 0);
  auto put = [&](std::size_t at, std::uint32_t x) {
    // Big-endian, highest byte first: 256 is written as 0, 0, 1, 0.
    for (int i = 0; i < 4; ++i) v[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x >> (24 - 8 * i));
  };
  put(4, map_offset);
  put(8, data_len);
  put(12, map_len);
  return v;
}

TEST(BlankFork, Rules) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> value;
    bool blank;
  };
  // A fork is blank when it is empty, or when its data length is 0 and the map ends exactly at the
  // end of the value: 256 + 30 = 286 passes, 287 does not. The name is part of the rule, so an
  // empty value under another name is not blank.
  const Case cases[] = {
      {"com.apple.ResourceFork", {}, true},
      {"com.apple.ResourceFork", fork_header(256, 0, 30, 286), true},
      {"com.apple.ResourceFork", fork_header(256, 1, 30, 286), false},   // holds resource data
      {"com.apple.ResourceFork", fork_header(256, 0, 30, 287), false},   // a byte past the map
      {"com.apple.ResourceFork", std::vector<std::uint8_t>(15, 0), false},  // too short for a header
      {"com.apple.ResourceFork", std::vector<std::uint8_t>(1, 0), false},
      {"com.apple.FinderInfo", {}, false},
      {"com.apple.resourcefork", {}, false},  // names are exact
  };
  // Several cases share a name, so the value's size is printed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(attributes::blank_fork(c.name, c.value), c.blank) << c.name << " " << c.value.size();
}

TEST(AttrFromNode, StagedCopyOverridesSizeTimeAndReadability) {
  meta::Node n;
  n.id = meta::NodeId::make();
  n.parent = meta::NodeId::ROOT;
  n.kind = meta::NodeKind::file();
  n.created_ms = 5;
  n.modified_ms = 100;
  n.xattrs.emplace("b", std::vector<std::uint8_t>{1});
  n.xattrs.emplace("a", std::vector<std::uint8_t>{});
  Attr plain = Attr::from_node(n, std::nullopt);
  EXPECT_EQ(plain.kind, Kind::File);
  EXPECT_EQ(plain.size, 0u);
  EXPECT_FALSE(plain.readable);  // no content yet
  EXPECT_FALSE(plain.staged);
  EXPECT_EQ(plain.mode, 0644u);
  EXPECT_EQ(plain.xattr_names, (std::vector<std::string>{"a", "b"}));

  // The view gives a size of 4096 and a time of 90. The size replaces the node's, but 90 is older
  // than the node's 100, so 100 stays; a time of 200 wins below.
  Attr staged = Attr::from_node(n, StagedView{4096, 90});
  EXPECT_EQ(staged.size, 4096u);
  EXPECT_EQ(staged.alloc_size, 4096u);
  EXPECT_EQ(staged.modified_ms, 100u);  // the later of the two
  EXPECT_TRUE(staged.readable);
  EXPECT_TRUE(staged.staged);
  EXPECT_EQ(Attr::from_node(n, StagedView{1, 200}).modified_ms, 200u);

  n.kind = meta::NodeKind::symlink("target");
  Attr link = Attr::from_node(n, std::nullopt);
  EXPECT_EQ(link.kind, Kind::Symlink);
  // A link's size is the length of its target, and "target" has six characters.
  EXPECT_EQ(link.size, 6u);
  EXPECT_EQ(link.mode, 0777u);
}

class GetattrTest : public testing::EngineFixture {};

TEST_F(GetattrTest, TreeNodesTheTrashesFolderAndTheTrash) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  auto root = e->getattr(meta::NodeId::ROOT);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, Kind::Directory);
  EXPECT_EQ(root->mode, 0777u);
  auto id = EngineProbe::with_meta_mut(*e, [](meta::MetaStore& s) { return s.mkdir(meta::NodeId::ROOT, "d"); });
  ASSERT_TRUE(id);
  EXPECT_EQ(e->getattr(meta::NodeId::ROOT)->subdirs, 1u);
  EXPECT_EQ(e->getattr(*id)->mode, 0755u);
  EXPECT_EQ(e->getattr(trashes_id())->kind, Kind::Directory);

  const auto missing = meta::NodeId::make();
  EXPECT_EQ(e->getattr(missing).error(), (EngineError{EngineError::NotFound{missing}}));
  // This user's Trash is an item only while its folder exists.
  EXPECT_FALSE(e->getattr(trash::uid_dir_id()));
  // Created while the engine is already open, so the next getattr has to look at the disk again
  // and not rely on what was there at opening.
  std::filesystem::create_directories(EngineProbe::config(*e).trash_dir);
  auto t = e->getattr(trash::uid_dir_id());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->parent, trashes_id());
}

TEST_F(GetattrTest, WritableChecksByKind) {
  auto e = open_engine();
  ASSERT_TRUE(e);
  for (auto k : {WriteKind::Data, WriteKind::Metadata, WriteKind::Move}) EXPECT_TRUE(e->ensure_writable_for(k));
  // A full drive refuses new data only.
  EngineProbe::allowance(*e)->update_pooled(0, 0);
  auto full = e->ensure_writable_for(WriteKind::Data);
  ASSERT_FALSE(full);
  // A full drive answers NoSpace, which callers can tell from the ReadOnly error that view only
  // gives.
  EXPECT_EQ(full.error(), (EngineError{EngineError::NoSpace{std::string(message(ReadOnly::Full))}}));
  EXPECT_TRUE(e->ensure_writable_for(WriteKind::Metadata));
  EXPECT_TRUE(e->ensure_writable_for(WriteKind::Move));
  // View only refuses every kind, a move included.
  EngineProbe::allowance(*e)->set_view_only(true);
  // The drive is still full at this point, so the ReadOnly answer for Data also shows that view
  // only is reported ahead of lack of space.
  for (auto k : {WriteKind::Data, WriteKind::Metadata, WriteKind::Move}) {
    auto r = e->ensure_writable_for(k);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<EngineError::ReadOnly>(r.error().v));
  }
}

}  // namespace
}  // namespace vorn::engine
