// Store verification over a local-folder store whose objects the tests delete or cut short, with
// the engine's tasks held still so nothing but the test touches the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/storage/error.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using testing::DiskFixture;

// A store that cannot be asked about anything: every question to the origin fails.
class Unreachable final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  // Both questions answer with an error, not an empty optional, because verification has to count
  // such a chunk as unchecked and not as missing.
  storage::Task<std::optional<std::uint64_t>> head(model::ShardKey) override {
    co_return std::unexpected(storage::StorageError::config("the store is unreachable"));
  }
  storage::Task<std::optional<std::uint64_t>> head_origin(model::ShardKey) override {
    co_return std::unexpected(storage::StorageError::config("the store is unreachable"));
  }
};

// The search resumes one character after the start of the last match, so overlapping matches count
// too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class VerifyTest : public DiskFixture {
 protected:
  // With `cached` false the engine gets no disk cache, so a chunk deleted from the store has no
  // copy there for repair to send.
  std::shared_ptr<Engine> open(bool cached = true) {
    auto c = config();
    c.local_reserve = 0;
    if (!cached) c.cache.reset();
    return open_engine(std::move(c));
  }

  // A file made durable now with `text` as its content.
  meta::NodeId durable(Engine& e, std::string_view name, std::string_view text) {
    const auto id = staged_file(e, name, text);
    // The flush is run to its end, so the object is in the store when this returns and tests can
    // list or delete it at once.
    auto flushed = run(e.flush(id));
    EXPECT_TRUE(flushed) << flushed.error().text();
    return id;
  }

  // Walks the folder afresh on each call, so a list taken earlier does not follow later deletions.
  // The check for the folder comes first because the iterator throws on a missing one.
  std::vector<fs::path> objects() const {
    std::vector<fs::path> out;
    if (!fs::exists(root() / "blobs")) return out;
    for (const auto& f : fs::recursive_directory_iterator(root() / "blobs"))
      if (f.is_regular_file() && f.path().string().find("blocks/sha256") != std::string::npos) out.push_back(f.path());
    return out;
  }
  void remove_all_objects() {
    // The walk has finished before the first removal, so deleting files cannot disturb the
    // directory iterator.
    for (const auto& p : objects()) fs::remove(p);
  }
};

TEST_F(VerifyTest, AChunkOfThreeFilesGoneEverywhereCountsOnceAndListsThemAll) {
  vorn::testing::CapturedLog log;
  auto e = open(/*cached=*/false);
  ASSERT_TRUE(e);
  std::vector<meta::NodeId> ids;
  for (const char* name : {"a", "b", "c"}) ids.push_back(durable(*e, name, "the same bytes"));
  ASSERT_EQ(objects().size(), 1u) << "one chunk serves all three";

  auto intact = run(e->verify(false));
  ASSERT_TRUE(intact) << intact.error().text();
  EXPECT_EQ(*intact, (Verified{.metadata = std::nullopt, .files = 3, .chunks = 1}));

  remove_all_objects();
  // Empties the captured log, so the counts below see only the second verification.
  log.take();
  auto gone = run(e->verify(true));
  ASSERT_TRUE(gone);
  // The report is compared as a vector, so order matters: the ids are random and the lost files
  // are expected in ascending order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(*gone, (Verified{.metadata = std::nullopt, .files = 3, .chunks = 1, .missing = 1, .lost = ids}));
  const std::string text = log.take();
  EXPECT_EQ(count(text, "event=chunk_lost files=3"), 1u) << text;
  EXPECT_EQ(count(text, "event=chunk_lost"), 1u) << "no cache: nothing to send again\n" << text;
}

TEST_F(VerifyTest, AChunkStillInTheDiskCacheIsMissingUntilRepairSendsItAgain) {
  auto e = open();
  ASSERT_TRUE(e);
  const auto id = durable(*e, "f", "kept on this Mac");
  EXPECT_TRUE(EngineProbe::staging(*e).get(id) == nullptr) << "the read below must come from the store";
  // Asking for 100 bytes takes in the whole content, which is 16 bytes long.
  auto read = run(e->read(id, 0, 100));  // the chunk comes down into the caches
  ASSERT_TRUE(read);
  const auto stored = objects();
  ASSERT_EQ(stored.size(), 1u);
  // Taken before the deletion, to show later that repair sent back an object of the same length.
  const auto size = fs::file_size(stored[0]);
  remove_all_objects();

  auto seen = run(e->verify(false));
  ASSERT_TRUE(seen);
  // A chunk counts as missing when the store lacks it, but its file is listed as lost only if no
  // other copy is left. Here the cache still has one.
  EXPECT_EQ(seen->missing, 1u);
  EXPECT_EQ(seen->repaired, 0u);
  EXPECT_TRUE(seen->lost.empty());
  EXPECT_TRUE(objects().empty()) << "repair off sends nothing";

  auto mended = run(e->verify(true));
  ASSERT_TRUE(mended);
  // The count tells what this pass found, so a chunk it repaired is still in it. Only the next
  // pass reports 0.
  EXPECT_EQ(mended->missing, 1u);
  EXPECT_EQ(mended->repaired, 1u);
  EXPECT_TRUE(mended->lost.empty());
  ASSERT_EQ(objects().size(), 1u);
  EXPECT_EQ(fs::file_size(objects()[0]), size);
  auto again = run(e->verify(false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->missing, 0u);
}

TEST_F(VerifyTest, AnObjectCutShortIsMissingAndItsVersionsAreNotStored) {
  auto e = open(/*cached=*/false);
  ASSERT_TRUE(e);
  const auto id = durable(*e, "f", "a chunk that will be cut short");
  const auto stored = objects();
  ASSERT_EQ(stored.size(), 1u);
  // The object still exists under its name, so only a check of its length can notice the damage.
  fs::resize_file(stored[0], 3);

  auto report = run(e->verify(false));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->missing, 1u);
  EXPECT_EQ(report->lost, std::vector<meta::NodeId>{id});

  auto manifest = e->durable_manifest(id);
  ASSERT_TRUE(manifest && *manifest);
  const auto version = meta::VersionId::make();
  // The version id is freshly made and belongs to no file, so the answer has to come from the
  // manifest passed with it.
  EXPECT_EQ(run(e->not_stored({{version, **manifest}})), std::set<meta::VersionId>{version});
  EXPECT_TRUE(run(e->not_stored({})).empty());
  EXPECT_FALSE(run(e->held_at_origin(**manifest)));
}

TEST_F(VerifyTest, AStoreThatCannotBeAskedLeavesEveryChunkUnchecked) {
  {
    // The inner scope lets go of the first engine, already shut down, before a second one opens
    // over the same folders.
    auto e = open();
    ASSERT_TRUE(e);
    durable(*e, "a", "one");
    durable(*e, "b", "two");
    ASSERT_TRUE(run(e->shutdown()));
  }
  auto c = config();
  c.local_reserve = 0;
  // Opened directly so that the wrapped store can be passed in, which is why the tasks are stilled
  // by hand afterwards.
  auto opened = run(Engine::open(c, std::make_shared<Unreachable>(store()), host()));
  ASSERT_TRUE(opened) << opened.error().text();
  still(**opened);
  auto report = run((*opened)->verify(true));
  ASSERT_TRUE(report);
  // Nothing is missing or lost, even with repair on: a failed question proves nothing about a
  // chunk.
  EXPECT_EQ(*report, (Verified{.metadata = std::nullopt, .files = 2, .chunks = 2, .unchecked = 2}));
  EXPECT_EQ(objects().size(), 2u);
}

TEST_F(VerifyTest, ADamagedMetadataDatabaseIsReportedAndStallsTheStore) {
  vorn::testing::CapturedLog log;
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->note_integrity(true), std::nullopt);
  EXPECT_EQ(e->meta_stalled(), std::nullopt);
  EXPECT_EQ(e->note_integrity(false), "damaged pages were found and repaired");
  EXPECT_EQ(e->meta_stalled(), "the metadata store needs reopening: damaged pages were found and repaired");
  // Taking the log also empties it, so the count of 0 below covers only the repeated report.
  EXPECT_EQ(count(log.take(), "event=metadata_stalled"), 1u);
  // Stalled already: the text is answered again, the stall is not new.
  EXPECT_EQ(e->note_integrity(false), "damaged pages were found and repaired");
  EXPECT_EQ(count(log.take(), "event=metadata_stalled"), 0u);
}

}  // namespace
}  // namespace vorn::engine
