// Moves into the local Trash and put back, end to end through the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"

namespace vorn::engine {
namespace {

using testing::bytes_of;

class TrashMovesTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    auto c = config();
    c.local_reserve = 0;
    e = open_engine(c);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->mkdir(trashes_id(), trash::uid_name()));
  }

  meta::NodeId file(const meta::NodeId& parent, std::string_view name, std::string_view text) {
    auto id = e->create(parent, name);
    EXPECT_TRUE(id) << id.error().text();
    auto wrote = run(e->write(*id, 0, bytes_of(text)));
    EXPECT_TRUE(wrote) << wrote.error().text();
    return *id;
  }
  std::string read_all(const meta::NodeId& id) {
    auto bytes = run(e->read(id, 0, 1 << 20));
    EXPECT_TRUE(bytes) << bytes.error().text();
    if (!bytes) return {};
    const auto s = bytes->span();
    return std::string(s.begin(), s.end());
  }
  std::optional<meta::NodeId> find(const meta::NodeId& folder, std::string_view name) {
    auto hit = e->lookup(folder, name);
    if (!hit) return std::nullopt;
    return *hit;
  }

  std::shared_ptr<Engine> e;
  const meta::NodeId trash = trash::uid_dir_id();
};

TEST_F(TrashMovesTest, AFolderGoesToTheTrashWholeAndComesBack) {
  const auto box = *e->mkdir(meta::NodeId::ROOT, "box");
  const auto a = file(box, "a", "first");
  file(box, "b", "second");
  ASSERT_TRUE(run(e->flush(a)));
  ASSERT_TRUE(e->set_mode(a, 0600));
  file(box, "c", "third, still dirty");  // made durable by the move

  ASSERT_TRUE(run(e->move_to_trash(meta::NodeId::ROOT, "box", trash, "box")));
  EXPECT_FALSE(find(meta::NodeId::ROOT, "box"));
  const auto held = find(trash, "box");
  ASSERT_TRUE(held);
  EXPECT_TRUE(e->is_trash_dir(*held));
  auto listed = e->readdir(*held);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].first, "a");
  EXPECT_EQ((*listed)[0].second.mode & 0777, 0600u);
  EXPECT_EQ((*listed)[2].second.size, 18u);
  EXPECT_EQ(read_all((*listed)[2].second.id), "third, still dirty");
  EXPECT_EQ(EngineProbe::staging(*e).get(a), nullptr);

  // Back under its old name, then again under a new one.
  ASSERT_TRUE(run(e->put_back(trash, "box", meta::NodeId::ROOT, "box")));
  EXPECT_FALSE(find(trash, "box"));
  const auto back = find(meta::NodeId::ROOT, "box");
  ASSERT_TRUE(back);
  const auto back_a = find(*back, "a");
  ASSERT_TRUE(back_a);
  EXPECT_EQ(read_all(*back_a), "first");
  EXPECT_EQ(e->getattr(*back_a)->mode & 0777, 0600u);
  EXPECT_EQ(read_all(*find(*back, "c")), "third, still dirty");

  ASSERT_TRUE(run(e->move_to_trash(meta::NodeId::ROOT, "box", trash, "old box")));
  ASSERT_TRUE(run(e->put_back(trash, "old box", meta::NodeId::ROOT, "renamed")));
  EXPECT_EQ(read_all(*find(*find(meta::NodeId::ROOT, "renamed"), "b")), "second");
}

TEST_F(TrashMovesTest, RefusalsChangeNothing) {
  const auto f = file(meta::NodeId::ROOT, "f", "bytes");
  ASSERT_TRUE(run(e->flush(f)));
  const auto g = file(meta::NodeId::ROOT, "g", "other");
  ASSERT_TRUE(run(e->flush(g)));
  using E = EngineError;
  struct Case {
    std::string name;
    std::function<EngineResult<void>()> call;
    std::string want;
  };
  {
    auto moved = run(e->move_to_trash(meta::NodeId::ROOT, "g", trash, "taken"));
    ASSERT_TRUE(moved) << moved.error().text();
  }
  const Case cases[] = {
      {"not a Trash folder", [&] { return run(e->move_to_trash(meta::NodeId::ROOT, "f", meta::NodeId::ROOT, "x")); },
       E{E::Invalid{"move_to_trash needs a Trash folder"}}.text()},
      {"a name taken in the Trash", [&] { return run(e->move_to_trash(meta::NodeId::ROOT, "f", trash, "taken")); },
       E{E::Exists{trash, "taken"}}.text()},
      {"no such item", [&] { return run(e->move_to_trash(meta::NodeId::ROOT, "nope", trash, "x")); },
       E{E::NoEntry{meta::NodeId::ROOT, "nope"}}.text()},
      {"put back onto a taken name", [&] { return run(e->put_back(trash, "taken", meta::NodeId::ROOT, "f")); },
       E{E::Exists{meta::NodeId::ROOT, "f"}}.text()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
  }
  EXPECT_EQ(read_all(f), "bytes");
  EXPECT_TRUE(find(trash, "taken"));

  EngineProbe::allowance(*e)->set_view_only(true);
  EXPECT_FALSE(run(e->move_to_trash(meta::NodeId::ROOT, "f", trash, "x")));
  EXPECT_TRUE(find(meta::NodeId::ROOT, "f"));
}


// A staged file the store will not take stops the move before anything changed: the folder stays
// whole where it was, nothing shows in the Trash, no move is left journaled; once the store takes
// puts again the same move goes through.
TEST_F(TrashMovesTest, AFlushThatFailsStopsTheMoveBeforeAnythingChanged) {
  const auto box = *e->mkdir(meta::NodeId::ROOT, "box");
  const auto kept = file(box, "kept", "flushed before");
  ASSERT_TRUE(run(e->flush(kept)));
  const auto dirty = file(box, "dirty", "not yet in the store");
  faults().refuse([](const storage::SharedBytes&) { return true; });

  auto moved = run(e->move_to_trash(meta::NodeId::ROOT, "box", trash, "box"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(find(meta::NodeId::ROOT, "box"), box);
  EXPECT_EQ(read_all(kept), "flushed before");
  EXPECT_EQ(read_all(dirty), "not yet in the store");
  EXPECT_FALSE(find(trash, "box"));
  auto listed = e->readdir(trash);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  const auto journal = EngineProbe::config(*e).root / "trash.json";
  EXPECT_TRUE(!std::filesystem::exists(journal) || std::filesystem::file_size(journal) == 0)
      << "a move that failed is left in the Trash journal";

  faults().refuse({});
  auto again = run(e->move_to_trash(meta::NodeId::ROOT, "box", trash, "box"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(find(meta::NodeId::ROOT, "box"));
  const auto in_trash = find(trash, "box");
  ASSERT_TRUE(in_trash);
  EXPECT_EQ(read_all(*find(*in_trash, "dirty")), "not yet in the store");
}

}  // namespace
}  // namespace vorn::engine
