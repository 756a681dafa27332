// The upload queue's counts and the export of unsent bytes, with the engine's tasks held still so
// the staged files stay dirty.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;
using testing::DiskFixture;

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UploadsTest : public DiskFixture {
 protected:
  void SetUp() override {
    auto c = config();
    c.local_reserve = 0;
    e = open_engine(std::move(c));
    ASSERT_TRUE(e);
  }
  void TearDown() override {
    if (e) (void)run(e->shutdown());
  }
  // A dirty staged file at `name` inside a folder "a" of the root.
  meta::NodeId in_folder(std::string_view name, std::string_view text) {
    auto folder = e->lookup(meta::NodeId::ROOT, "a");
    EXPECT_TRUE(folder);
    meta::NodeId folder_id;
    if (folder && *folder) {
      folder_id = **folder;
    } else {
      auto made = e->mkdir(meta::NodeId::ROOT, "a");
      EXPECT_TRUE(made);
      folder_id = *made;
    }
    auto id = e->create(folder_id, name);
    EXPECT_TRUE(id);
    stage(*e, *id, text);
    return *id;
  }

  std::shared_ptr<Engine> e;
};

TEST_F(UploadsTest, NothingDirtyExportsNothingAndCountsNothing) {
  fs::create_directory(root() / "out");
  auto done = run(e->export_unsent(root() / "out"));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(fs::is_empty(root() / "out"));
  EXPECT_EQ(e->dirty_summary(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(e->pending().empty());
}

TEST_F(UploadsTest, UnsentBytesAreCopiedBelowTheDestinationUnderTheirDrivePaths) {
  staged_file(*e, "top", "at the root");
  in_folder("f", "in a folder");
  EXPECT_EQ(e->dirty_summary(), (std::pair<std::uint64_t, std::uint64_t>{2, 22}));
  EXPECT_EQ(e->pending_bytes(), 22u);
  EXPECT_EQ(e->pending().size(), 2u);
  fs::create_directory(root() / "out");
  auto done = run(e->export_unsent(root() / "out"));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(*done, (std::pair<std::uint64_t, std::uint64_t>{2, 22}));
  EXPECT_EQ(contents(root() / "out" / "top"), "at the root");
  EXPECT_EQ(contents(root() / "out" / "a" / "f"), "in a folder");
}

// A link planted in a shared destination must not turn the copy into a write elsewhere: not as a
// folder on the way, not as the file itself.
TEST_F(UploadsTest, ALinkPlantedInTheDestinationFailsTheFileAndWritesNothingElsewhere) {
  in_folder("f", "unsent");
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "f") << "precious";
  for (const bool link_the_file : {false, true}) {
    const fs::path out = root() / (link_the_file ? "out-file" : "out-folder");
    fs::create_directory(out);
    if (link_the_file) {
      fs::create_directory(out / "a");
      fs::create_symlink(elsewhere / "f", out / "a" / "f");
    } else {
      fs::create_directory_symlink(elsewhere, out / "a");
    }
    auto done = run(e->export_unsent(out));
    ASSERT_FALSE(done) << link_the_file;
    EXPECT_TRUE(std::holds_alternative<EngineError::Io>(done.error().v)) << done.error().text();
    EXPECT_EQ(contents(elsewhere / "f"), "precious") << link_the_file;
  }
}


// The queue's rows on a driven clock: each staged file is set to one state by hand, since the
// tasks stand still and nothing else moves them.
class UploadQueueTest : public UploadsTest {
 protected:
  UploadQueueTest() { clock = manual; }
  // The staged file's record, for a test to put into a state.
  template <class F>
  void edit(const meta::NodeId& id, F f) {
    auto cell = EngineProbe::staging(*e).get(id);
    ASSERT_TRUE(cell);
    std::lock_guard lock(cell->mutex);
    f(cell->staged);
  }
  const UploadEntry* row_of(const std::vector<UploadEntry>& rows, const meta::NodeId& id) {
    const UploadEntry* found = nullptr;
    for (const auto& r : rows) {
      if (r.id != id) continue;
      EXPECT_EQ(found, nullptr) << "listed twice";
      found = &r;
    }
    return found;
  }
  meta::Content content_of(const meta::NodeId& id) {
    return EngineProbe::with_meta(*e, [&](const meta::MetaStore& s) { return *(*s.tree().get(id))->content(); });
  }

  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
};

TEST_F(UploadQueueTest, EachFileShowsTheFirstStateThatFits) {
  using S = UploadStatus;
  const auto waiting = staged_file(*e, "waiting", "abc");
  const auto failed = staged_file(*e, "failed", "abcd");
  edit(failed, [&](Staged& s) {
    s.failures = 2;
    s.retry_at = manual->now() + std::chrono::seconds(4);
    s.last_error = "boom";
  });
  const auto parked = staged_file(*e, "parked", "ab");
  edit(parked, [&](Staged& s) {
    s.parked = Parked{"refused for good", 1234, true};
    s.retry_at = manual->now() + std::chrono::seconds(4);  // parking wins over a back-off
  });
  const auto hashing = staged_file(*e, "hashing", "a");
  edit(hashing, [](Staged& s) { s.upload_state = 1; });
  const auto uploading = staged_file(*e, "uploading", "abcdef");
  auto progress = std::make_shared<UploadProgress>();
  progress->bytes = 3;
  edit(uploading, [&](Staged& s) { s.begin_upload(progress, 5); });
  const auto clean = staged_file(*e, "clean", "x", true);
  // Recorded but not yet in the store, without a staged copy: a row of its own; with a dirty
  // staged copy it is that copy's row only.
  auto recorded = EngineProbe::with_meta_mut(*e, [](meta::MetaStore& s) { return s.create_file(meta::NodeId::ROOT, "recorded"); });
  ASSERT_TRUE(recorded);
  testing::seed_version(rt, *e, *recorded, testing::bytes_of("seven b"), {.state = model::WriteState::ContentFailed});
  const auto both = staged_file(*e, "both", "12");
  testing::seed_version(rt, *e, both, testing::bytes_of("old"), {.state = model::WriteState::RecordDurable});

  manual->advance(std::chrono::milliseconds(500));
  const auto rows = e->upload_entries();
  EXPECT_EQ(rows.size(), 7u);
  struct Want {
    meta::NodeId id;
    S state;
    std::uint64_t total, done;
  };
  const Want wants[] = {
      {waiting, {S::Waiting{250}}, 3, 0},
      {failed, {S::Failed{2, 3500, "boom"}}, 4, 0},
      {parked, {S::Parked{"refused for good", 1234, true}}, 2, 0},
      {hashing, {S::Hashing{}}, 1, 0},
      {uploading, {S::Uploading{}}, 5, 3},
      {*recorded, {S::Recorded{}}, 7, 0},
      {both, {S::Waiting{250}}, 2, 0},
  };
  for (const auto& w : wants) {
    const UploadEntry* r = row_of(rows, w.id);
    ASSERT_NE(r, nullptr) << w.state.name();
    EXPECT_EQ(r->state, w.state) << w.state.name() << " shows " << r->state.name();
    EXPECT_EQ(r->bytes_total, w.total) << w.state.name();
    EXPECT_EQ(r->bytes_done, w.done) << w.state.name();
    EXPECT_FALSE(r->path) << "upload_entries leaves paths out";
  }
  EXPECT_EQ(row_of(rows, clean), nullptr);

  // Once the quiet period and the back-off have passed, both are waiting and due now.
  manual->advance(std::chrono::seconds(5));
  const auto later = e->upload_entries();
  EXPECT_EQ(row_of(later, waiting)->state, (S{S::Waiting{0}}));
  EXPECT_EQ(row_of(later, failed)->state, (S{S::Waiting{0}}));
  const auto named = e->uploads();
  EXPECT_EQ(row_of(named, waiting)->path, e->path_of(waiting).value());
}

// The three ways a cancel leaves a file, and the one where there is nothing to cancel.
TEST_F(UploadQueueTest, CancelTakesTheFileBackToWhatTheStoreHolds) {
  auto make = [&](std::string_view name) {
    auto id = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id);
    return *id;
  };
  // Recorded, never stored, no staged copy: nothing to cancel.
  const auto untouched = make("untouched");
  const auto untouched_v =
      testing::seed_version(rt, *e, untouched, testing::bytes_of("x"), {.state = model::WriteState::RecordDurable}).version;
  // Its only version never reached the store: an empty file.
  const auto only = make("only");
  const auto only_v =
      testing::seed_version(rt, *e, only, testing::bytes_of("never sent"), {.state = model::WriteState::RecordDurable}).version;
  stage(*e, only, "more");
  // An older version whose bytes the store holds whole: that content again, as a new version.
  const auto held = make("held");
  const auto held_old = testing::seed_version(rt, *e, held, testing::bytes_of("kept safe"), {.store = store()});
  const auto held_v =
      testing::seed_version(rt, *e, held, testing::bytes_of("lost"), {.state = model::WriteState::RecordDurable}).version;
  stage(*e, held, "newer");
  // Older versions, none held: the current one stays, marked content-failed.
  const auto none = make("none");
  testing::seed_version(rt, *e, none, testing::bytes_of("gone too"), {});
  const auto none_v =
      testing::seed_version(rt, *e, none, testing::bytes_of("gone"), {.state = model::WriteState::RecordDurable}).version;
  stage(*e, none, "newer");
  // Already durable: only the staged bytes go.
  const auto durable = make("durable");
  const auto durable_v = testing::seed_version(rt, *e, durable, testing::bytes_of("safe"), {.store = store()}).version;
  stage(*e, durable, "newer");

  auto answer = run(e->cancel_upload(untouched));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_FALSE(*answer);
  EXPECT_EQ(content_of(untouched).version.id, untouched_v);
  EXPECT_EQ(content_of(untouched).state, model::WriteState::RecordDurable);

  for (const auto& id : {only, held, none, durable}) {
    auto cancelled = run(e->cancel_upload(id));
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_TRUE(*cancelled);
    EXPECT_FALSE(EngineProbe::staging(*e).get(id)) << "the staged copy stays";
  }
  auto failed_row = [&](const meta::NodeId& id, const meta::VersionId& v) {
    auto row = e->version_entry(id, v);
    return row && row->content_failed;
  };
  EXPECT_NE(content_of(only).version.id, only_v);
  EXPECT_EQ(content_of(only).version.manifest.len, 0u);
  EXPECT_EQ(content_of(only).state, model::WriteState::ContentDurable);
  EXPECT_TRUE(failed_row(only, only_v));

  EXPECT_NE(content_of(held).version.id, held_v);
  EXPECT_EQ(content_of(held).version.manifest, held_old.encoded.manifest);
  EXPECT_EQ(content_of(held).state, model::WriteState::ContentDurable);
  EXPECT_TRUE(failed_row(held, held_v));

  EXPECT_EQ(content_of(none).version.id, none_v);
  EXPECT_EQ(content_of(none).state, model::WriteState::ContentFailed);

  EXPECT_EQ(content_of(durable).version.id, durable_v);
  EXPECT_EQ(content_of(durable).state, model::WriteState::ContentDurable);
}

TEST_F(UploadQueueTest, CancellingAllCountsTheFilesWithAStagedCopy) {
  staged_file(*e, "a", "1");
  staged_file(*e, "b", "2");
  staged_file(*e, "c", "3", true);  // clean: not in the dirty list
  auto n = run(e->cancel_all_uploads());
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(e->upload_entries().empty());
  auto again = run(e->cancel_all_uploads());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// Releasing with an id and nothing parked answers 0 and leaves everything alone.
TEST_F(UploadQueueTest, UnparkingReleasesOnlyWhatWasParked) {
  const auto a = staged_file(*e, "a", "1");
  EXPECT_EQ(e->unpark(a), 0u);
  edit(a, [](Staged& s) { s.parked = Parked{"no", 1, false}; });
  EXPECT_EQ(e->parked().size(), 1u);
  EXPECT_EQ(e->unpark(std::nullopt), 1u);
  EXPECT_TRUE(e->parked().empty());
}

}  // namespace
}  // namespace vorn::engine
