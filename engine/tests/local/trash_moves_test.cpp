// Moves into the local Trash and put back, end to end through the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/platform/xattr.h"
#include "vorn/testing/log.h"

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
  constexpr std::uint64_t a_modified_ms = 1'600'000'000'000;
  ASSERT_TRUE(e->set_times(a, a_modified_ms, std::nullopt));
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
  EXPECT_EQ((*listed)[0].second.modified_ms, a_modified_ms);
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
  EXPECT_EQ(e->getattr(*back_a)->modified_ms, a_modified_ms);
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

// A Trash journal that cannot be read is not taken for an empty one: the engine opens, says so,
// and refuses moves instead of writing a new journal over the operations the old one holds.
TEST_F(TrashMovesTest, AJournalThatCannotBeReadIsNeverWrittenOver) {
  auto c = config();
  c.root = root() / "unreadable";
  c.trash_dir = c.root / "trash";
  c.cache->dir = c.root / "cache";
  c.local_reserve = 0;
  std::filesystem::create_directories(c.root / "trash.json" / "held");  // a read of it fails
  vorn::testing::CapturedLog log;
  auto other = open_engine(c);
  ASSERT_TRUE(other);
  EXPECT_NE(log.take().find("could not read the Trash journal"), std::string::npos);
  ASSERT_TRUE(other->mkdir(trashes_id(), trash::uid_name()));
  auto f = other->create(meta::NodeId::ROOT, "f");
  ASSERT_TRUE(f);
  EXPECT_FALSE(run(other->move_to_trash(meta::NodeId::ROOT, "f", trash, "f")));
  EXPECT_TRUE(other->lookup(meta::NodeId::ROOT, "f").value());
  EXPECT_FALSE(other->lookup(trash, "f").value());
  EXPECT_TRUE(std::filesystem::exists(c.root / "trash.json" / "held"));
}

// A staged file the store will not take does not stop the move: its bytes go into the Trash with
// it, as a file of its own (no placeholder of a version the store lacks), kept once, and come back
// with a put back as a change still to send.
TEST_F(TrashMovesTest, AFileTheStoreWouldNotTakeGoesIntoTheTrashWithItsBytes) {
  const auto box = *e->mkdir(meta::NodeId::ROOT, "box");
  const auto kept = file(box, "kept", "flushed before");
  ASSERT_TRUE(run(e->flush(kept)));
  const auto dirty = file(box, "dirty", "not yet in the store");
  faults().refuse([](const storage::SharedBytes&) { return true; });

  vorn::testing::CapturedLog log;
  auto moved = run(e->move_to_trash(meta::NodeId::ROOT, "box", trash, "box"));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_NE(log.take().find("a file's change could not be made durable; its bytes go into the Trash with it id=" +
                            dirty.text()),
            std::string::npos);
  EXPECT_FALSE(find(meta::NodeId::ROOT, "box"));
  EXPECT_FALSE(EngineProbe::staging(*e).get(dirty)) << "the staging went with the file";
  auto top = e->readdir(trash);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u) << "the unsent bytes are kept once, in the moved folder";
  const auto in_trash = find(trash, "box");
  ASSERT_TRUE(in_trash);
  const auto held = find(*in_trash, "dirty");
  ASSERT_TRUE(held);
  EXPECT_EQ(read_all(*held), "not yet in the store");
  EXPECT_EQ(e->getattr(*held)->size, 20u);
  EXPECT_FALSE(EngineProbe::trash(*e).reference(*held)) << "its bytes are its own, not a version's";
  EXPECT_EQ(read_all(*find(*in_trash, "kept")), "flushed before");
  const auto journal = EngineProbe::config(*e).root / "trash.json";
  EXPECT_TRUE(!std::filesystem::exists(journal) || std::filesystem::file_size(journal) == 0);

  // Put back, the bytes are a change to send again; with the store back they become durable.
  faults().refuse({});
  ASSERT_TRUE(run(e->put_back(trash, "box", meta::NodeId::ROOT, "box")));
  const auto back = find(meta::NodeId::ROOT, "box");
  ASSERT_TRUE(back);
  const auto back_dirty = find(*back, "dirty");
  ASSERT_TRUE(back_dirty);
  EXPECT_EQ(read_all(*back_dirty), "not yet in the store");
  ASSERT_TRUE(run(e->flush(*back_dirty)));
  EXPECT_FALSE(EngineProbe::staging(*e).get(*back_dirty));
  EXPECT_EQ(read_all(*back_dirty), "not yet in the store");
  EXPECT_EQ(read_all(*find(*back, "kept")), "flushed before");
}

// A move of a file the store would not take, cut short once it was built in the Trash, is
// completed at the next start with its bytes kept once: in the moved item, not again beside it.
TEST_F(TrashMovesTest, AMoveCompletedAtStartKeepsUnsentBytesOnce) {
  faults().refuse([](const storage::SharedBytes&) { return true; });
  const auto box = *e->mkdir(meta::NodeId::ROOT, "box");
  const auto dirty = file(box, "dirty", "not yet in the store");
  (void)run(e->shutdown());  // its flush of the file is refused, so the file stays unsent
  e.reset();

  // What the move had done when it stopped: the folder and the file's own bytes in the Trash,
  // the journal marking the move built.
  const auto trash_dir = config().trash_dir;
  std::filesystem::create_directories(trash_dir / "box");
  TrashReference folder_ref;
  folder_ref.id = box;
  folder_ref.parent = meta::NodeId::ROOT;
  folder_ref.name = "box";
  folder_ref.mode = 0755;
  const auto encoded = folder_ref.encode();
  ASSERT_TRUE(platform::write_xattr((trash_dir / "box").string(), LocalTrash::reference_attr, encoded));
  { std::ofstream(trash_dir / "box" / "dirty") << "not yet in the store"; }
  {
    std::ofstream journal(config().root / "trash.json");
    journal << R"({"op":"move","id":")" << codec::Uuid::random_v4().text() << R"(","phase":1,"trash_rel":"box","node":")"
            << box.text() << R"(","dest":")" << meta::NodeId::ROOT.text() << R"(","name":"box"})" << "\n";
  }

  e = open_engine(config());
  ASSERT_TRUE(e);
  EXPECT_FALSE(find(meta::NodeId::ROOT, "box")) << "the move was completed";
  EXPECT_FALSE(EngineProbe::staging(*e).get(dirty)) << "the staging went with the file";
  auto top = e->readdir(trash);
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u) << "the unsent bytes are kept once, in the moved folder";
  EXPECT_EQ(top->front().first, "box");
  const auto held = find(*find(trash, "box"), "dirty");
  ASSERT_TRUE(held);
  EXPECT_EQ(read_all(*held), "not yet in the store");
  faults().refuse({});
}

// A large file staged sparse holds only the chunks written here: the rest comes from its base
// version before its bytes go into the Trash, so the Trash copy is whole.
TEST_F(TrashMovesTest, ASparseStagingTheStoreWouldNotTakeGoesIntoTheTrashWhole) {
  constexpr std::uint32_t chunk = 64 << 10;
  auto c = config();
  c.root = root() / "sparse drive";
  c.trash_dir = c.root / "trash";
  c.cache->dir = c.root / "cache";
  c.local_reserve = 0;
  c.chunk_size = chunk;
  c.sparse_from_bytes = 4 * chunk;
  auto big_engine = open_engine(c);
  ASSERT_TRUE(big_engine);
  ASSERT_TRUE(big_engine->mkdir(trashes_id(), trash::uid_name()));
  auto id = big_engine->create(meta::NodeId::ROOT, "big");
  ASSERT_TRUE(id);
  std::string text(5 * chunk + 77, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  ASSERT_TRUE(run(big_engine->write(*id, 0, bytes_of(text))));
  ASSERT_TRUE(run(big_engine->flush(*id)));
  // A small change inside chunk 3: staged sparse, then refused by the store.
  ASSERT_TRUE(run(big_engine->write(*id, 3 * chunk + 5, bytes_of("CHANGED"))));
  {
    auto cell = EngineProbe::staging(*big_engine).get(*id);
    ASSERT_TRUE(cell);
    std::lock_guard lock(cell->mutex);
    ASSERT_TRUE(cell->staged.sparse);
  }
  text.replace(3 * chunk + 5, 7, "CHANGED");
  faults().refuse([](const storage::SharedBytes&) { return true; });
  ASSERT_TRUE(run(big_engine->move_to_trash(meta::NodeId::ROOT, "big", trash, "big")));
  auto held = big_engine->lookup(trash, "big");
  ASSERT_TRUE(held && *held);
  auto bytes = run(big_engine->read(**held, 0, text.size() + 10));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_TRUE(std::string(bytes->span().begin(), bytes->span().end()) == text) << "the Trash copy is not whole";
  faults().refuse({});
}

}  // namespace
}  // namespace vorn::engine
