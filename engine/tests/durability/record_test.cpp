// Recording a finished write against a tree another device changed meanwhile: the other device's
// record arrives as a pulled page while the bytes are staged here, then the bytes are finalized.
#include <gtest/gtest.h>

#include <string>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/sync_double.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

using testing::DiskFixture;

class RecordTest : public DiskFixture {
 protected:
  // With a sync client standing in, so pulled pages apply.
  void SetUp() override {
    auto c = config();
    c.local_reserve = 0;
    c.sync = sync::SyncConfig{.server = "http://127.0.0.1:1"};
    auto h = host();
    h.start_sync = testing::SyncDouble::starter(sync);
    auto opened = try_open(c, h);
    ASSERT_TRUE(opened) << opened.error().text();
    e = *opened;
  }

  // A file another device made, with its durable version of `text`, as this Mac pulled it.
  std::pair<meta::NodeId, meta::VersionId> remote_file(const meta::NodeId& parent, const std::string& name,
                                                       std::string_view text) {
    const meta::NodeId id = meta::NodeId::make();
    pull(meta::WalRecord{meta::WalRecord::CreateFile{id, parent, name, 4}});
    pull_version(id, text, std::nullopt);
    return {id, content(id)->version.id};
  }

  // A file with a durable version of `text`, as this device last saw it.
  std::pair<meta::NodeId, meta::VersionId> durable_file(const std::string& name, std::string_view text) {
    auto id = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& m) { return m.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id);
    const auto v = testing::seed_version(rt, *e, *id, testing::bytes_of(text), {.store = store()}).version;
    return {*id, v};
  }
  // Another device's record, pulled.
  void pull(meta::WalRecord r) {
    ++gseq;
    meta::GlobalRecord g{gseq, other, gseq, std::move(r)};
    auto done = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) {
      return s.commit_remote_page(std::span(&g, 1), [](const meta::Tree&, const meta::GlobalRecord&) {});
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  // Another device's new version of `file` made from `base`.
  void pull_version(const meta::NodeId& file, std::string_view text, std::optional<meta::VersionId> base) {
    const auto enc = testing::encode(testing::bytes_of(text), EngineProbe::config(*e).chunk_size);
    for (const auto& c : enc.chunks) ASSERT_TRUE(run(store()->put(c.key, c.stored)));
    meta::WalRecord::SetContent set;
    set.file = file;
    set.version = meta::FileVersion{meta::VersionId::make(), enc.manifest, model::TxnKey::make(), 5};
    set.state = model::WriteState::ContentDurable;
    set.at_ms = 5;
    set.base = base ? meta::Base::version(*base) : meta::Base::empty();
    pull(meta::WalRecord{set});
  }
  model::Manifest content_manifest(std::string_view text) {
    return testing::encode(testing::bytes_of(text), EngineProbe::config(*e).chunk_size).manifest;
  }
  std::string read_all(const meta::NodeId& id) {
    auto b = run(e->read(id, 0, 1 << 20));
    EXPECT_TRUE(b) << b.error().text();
    return b ? std::string(b->span().begin(), b->span().end()) : std::string();
  }
  std::optional<meta::Content> content(const meta::NodeId& id) {
    return EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
      auto n = m.tree().get(id);
      if (!n || !(*n)->content()) return std::nullopt;
      return *(*n)->content();
    });
  }
  std::size_t files_in_root() {
    auto listed = e->readdir(meta::NodeId::ROOT);
    EXPECT_TRUE(listed);
    std::size_t n = 0;
    if (listed) {
      for (const auto& [name, attr] : *listed) n += attr.kind == Kind::File ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<testing::SyncDouble> sync = std::make_shared<testing::SyncDouble>();
  std::shared_ptr<Engine> e;
  meta::DeviceId other = meta::DeviceId::make();
  std::uint64_t gseq = 0;
};

TEST_F(RecordTest, TheSameBytesAgainRecordNothing) {
  const auto [id, v] = durable_file("same", "unchanged");
  const auto m = content(id)->version.manifest;
  auto r = e->record_version(id, m, 10);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r) << "content-durable already: nothing to upload or mark";
  EXPECT_EQ(content(id)->version.id, v);
}

// Another device wrote version B while this Mac's write stood on A: the write is kept beside B, as
// a branch on the file or a conflicted copy, and B stays the file's content either way.
TEST_F(RecordTest, AWriteRacedByAnotherDevicesVersionIsKeptBesideIt) {
  vorn::testing::CapturedLog log;
  const auto [id, a] = remote_file(meta::NodeId::ROOT, "raced", "version A");
  ASSERT_TRUE(run(e->write(id, 0, testing::bytes_of("written here"))));
  pull_version(id, "version B from elsewhere", a);
  ASSERT_FALSE(HasFatalFailure());
  const auto b = content(id)->version.id;
  ASSERT_NE(b, a);

  const auto cursor = e->changes()->cursor();
  ASSERT_TRUE(run(e->flush(id)));
  EXPECT_EQ(content(id)->version.id, b) << "the other device's version stays current";
  EXPECT_EQ(read_all(id), "version B from elsewhere");
  const std::string text = log.take();
  const bool branch = text.find("write raced another device's; kept as a branch on the file") != std::string::npos;
  const bool copy = text.find("write raced another device's; kept as a conflicted copy") != std::string::npos;
  ASSERT_NE(branch, copy) << text;
  if (copy) {
    // The staged bytes went to the copy, which holds them and is named in the change log.
    ASSERT_EQ(files_in_root(), 2u);
    std::optional<meta::NodeId> copy_id;
    for (const auto& c : e->changes()->since(cursor).entries) {
      if (c.kind == ChangeKind::Name && c.node != id && c.parent == std::optional(meta::NodeId::ROOT)) copy_id = c.node;
    }
    ASSERT_TRUE(copy_id) << "the copy is not in the change log";
    EXPECT_EQ(read_all(*copy_id), "written here");
    EXPECT_EQ(content(*copy_id)->state, model::WriteState::ContentDurable);
  } else {
    auto node = EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) { return **m.tree().get(id); });
    ASSERT_EQ(node.branches.size(), 1u);
    EXPECT_EQ(node.branches[0].state, model::WriteState::ContentDurable);
  }
  EXPECT_FALSE(EngineProbe::staging(*e).get(id)) << "the staged bytes are settled";
}

// The file was deleted on another device while its bytes were staged here: they come back as a
// new file where the file was, under a name marked as recovered, with a warning.
TEST_F(RecordTest, BytesWhoseFileWasDeletedElsewhereAreRecoveredAtTheirOrigin) {
  vorn::testing::CapturedLog log;
  const meta::NodeId box = meta::NodeId::make();
  pull(meta::WalRecord{meta::WalRecord::CreateFolder{box, meta::NodeId::ROOT, "box", 3}});
  auto id = std::optional(remote_file(box, "notes", "pulled").first);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(run(e->write(*id, 0, testing::bytes_of("only here"))));
  pull(meta::WalRecord{meta::WalRecord::Unlink{*id, 6}});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(run(e->flush(*id)));
  const std::string text = log.take();
  EXPECT_NE(text.find("file deleted elsewhere while its bytes were staged; recovered id=" + id->text()), std::string::npos)
      << text;
  auto listed = e->readdir(box);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto& [name, attr] = (*listed)[0];
  EXPECT_NE(attr.id, *id) << "a new node holds the bytes";
  EXPECT_EQ(read_all(attr.id), "only here");
  EXPECT_EQ(content(attr.id)->state, model::WriteState::ContentDurable);
  EXPECT_FALSE(EngineProbe::staging(*e).get(*id));
}

// Unlinked on this Mac and gone from the tree: nothing comes back.
TEST_F(RecordTest, BytesOfAFileUnlinkedHereAreNotRecovered) {
  const auto id = staged_file(*e, "gone", "dropped with the file");
  e->note_left_here(id);
  ASSERT_TRUE(EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& m) { return m.unlink(id); }));
  auto r = e->record_version(id, content_manifest("dropped with the file"), 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), EngineError{EngineError::NotFound{id}}.text());
  EXPECT_EQ(files_in_root(), 0u);
}

// A reseal of version A finds the file moved on to B: dropped, nothing recorded.
TEST_F(RecordTest, AResealWhoseVersionWasReplacedIsDropped) {
  vorn::testing::CapturedLog log(spdlog::level::debug);
  const auto [id, a] = remote_file(meta::NodeId::ROOT, "resealed", "version A");
  auto cell = stage(*e, id, "version A", /*clean=*/true);
  {
    std::lock_guard lock(cell->mutex);
    cell->staged.base = meta::Base::version(a);
    ASSERT_TRUE(cell->staged.begin_reseal(a, 1000));
  }
  pull_version(id, "version B", a);
  ASSERT_FALSE(HasFatalFailure());
  const auto b = content(id)->version.id;
  auto r = e->record_version(id, content_manifest("version A"), 10);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(content(id)->version.id, b);
  EXPECT_NE(log.take().find("a reseal found its version replaced; dropped id=" + id.text()), std::string::npos);
}

}  // namespace
}  // namespace vorn::engine
