#include "handles/node_handle.h"

#include <gtest/gtest.h>

#include "share_fixture.h"
#include "vorn/engine/local_trash.h"

namespace vorn::smb {
namespace {

using testing::path;
using testing::view;
using E = SmbError;

class NodeHandleTest : public testing::ShareFixture {};

TEST_F(NodeHandleTest, FoldersRefuseDataCallsAndFilesRefuseListing) {
  ASSERT_TRUE(engine->mkdir(meta::NodeId::ROOT, "dir"));
  put("file", "x");
  auto folder = must_open("dir", opts(OpenIntent::Open, true));
  EXPECT_EQ(run(folder->read(0, 10)).error(), E{E::IsADirectory{}});
  EXPECT_EQ(run(folder->write(0, view("x"))).error(), E{E::IsADirectory{}});
  EXPECT_EQ(run(folder->truncate(0)).error(), E{E::IsADirectory{}});
  EXPECT_TRUE(run(folder->flush()));
  auto file = must_open("file", opts(OpenIntent::Open));
  EXPECT_EQ(run(file->list_dir(std::nullopt)).error(), E{E::NotADirectory{}});
}

TEST_F(NodeHandleTest, WritesReadBackAndAWrittenFileIsFinalizedAfterItCloses) {
  auto h = must_open("notes.txt", opts(OpenIntent::Create, false, true));
  auto n = run(h->write(0, view("hello, share")));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 12u);
  ASSERT_TRUE(run(h->truncate(5)));
  std::array<std::uint8_t, 64> buf{};
  auto got = run(h->read_into(0, buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *got), "hello");
  auto past = run(h->read(100, 10));
  ASSERT_TRUE(past);
  EXPECT_TRUE((*past)->empty());
  ASSERT_TRUE(run(h->flush()));

  const auto id = id_of("notes.txt");
  const auto before = engine->io_stats().files_durable;
  ASSERT_TRUE(close(std::move(h)));
  // The close asked for an early flush: the flusher finalizes the file without its quiet period.
  // On a slow machine the flusher may have made the 12 bytes durable before the truncation, so
  // the wait is for the version the close left, not for the first durable one.
  auto durable_len = [&]() -> std::optional<std::uint64_t> {
    auto m = engine->durable_manifest(id);
    if (!m || !*m) return std::nullopt;
    return (*m)->len;
  };
  for (int i = 0; i < 2000 && durable_len() != 5u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto durable = engine->durable_manifest(id);
  ASSERT_TRUE(durable && *durable) << "the written file became durable";
  EXPECT_EQ((*durable)->len, 5u);
  EXPECT_GT(engine->io_stats().files_durable, before);

  // A handle that only read asks for nothing.
  const auto frozen = engine->io_stats().files_durable;
  EXPECT_EQ(get("notes.txt"), "hello");
  settle();
  EXPECT_EQ(engine->io_stats().files_durable, frozen);
}

TEST_F(NodeHandleTest, AStoredFileNotCachedIsReadWithOneGet) {
  put("stored", "bytes in the store");
  const auto id = id_of("stored");
  ASSERT_TRUE(run(engine->flush(id)));
  engine->clear_cache_with(true);
  const auto gets = engine->remote_gets();
  EXPECT_EQ(get("stored"), "bytes in the store");
  EXPECT_EQ(engine->remote_gets() - gets, 1u);
}

TEST_F(NodeHandleTest, AFileInTheTrashIsReadFromThisMac) {
  ASSERT_TRUE(engine->mkdir(engine::trashes_id(), engine::trash::uid_name()));
  auto kept = engine->create(engine::trash::uid_dir_id(), "old");
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_TRUE(run(engine->write(*kept, 0, view("kept bytes"))));
  NodeHandle in_trash(backend->drive(), nullptr, "old", *kept, false);
  auto bytes = run(in_trash.read(0, 100));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(testing::text(**bytes), "kept bytes");
}

// A file moved into the Trash from the drive is read-only until it is put back; one made inside
// the Trash on this Mac takes writes.
TEST_F(NodeHandleTest, AFileMovedIntoTheTrashRefusesWritesAndTruncationsOneMadeThereTakesThem) {
  ASSERT_TRUE(engine->mkdir(engine::trashes_id(), engine::trash::uid_name()));
  put("moved", "drive bytes");
  ASSERT_TRUE(run(engine->move_to_trash(meta::NodeId::ROOT, "moved", engine::trash::uid_dir_id(), "moved")));
  auto moved = engine->lookup(engine::trash::uid_dir_id(), "moved");
  ASSERT_TRUE(moved && moved->has_value());
  NodeHandle held(backend->drive(), nullptr, "moved", **moved, false);
  EXPECT_EQ(run(held.write(0, view("x"))).error(), E{E::AccessDenied{}});
  EXPECT_EQ(run(held.truncate(0)).error(), E{E::AccessDenied{}});
  EXPECT_EQ(testing::text(**run(held.read(0, 100))), "drive bytes");

  auto made = engine->create(engine::trash::uid_dir_id(), "made here");
  ASSERT_TRUE(made) << made.error().text();
  NodeHandle local(backend->drive(), nullptr, "made here", *made, false);
  auto wrote = run(local.write(0, view("local")));
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(*wrote, 5u);
}

TEST_F(NodeHandleTest, TimesComeFromFiletimesAndOnlyCreationAndWriteTimesCount) {
  put("t", "x");
  auto h = must_open("t", opts(OpenIntent::Open));
  const auto before = *run(h->stat());
  ASSERT_TRUE(run(h->set_times({.last_access = wire::filetime(5)})));
  EXPECT_EQ(*run(h->stat()), before);
  ASSERT_TRUE(run(h->set_times({.creation = wire::filetime(1'600'000'000'000)})));
  auto after = *run(h->stat());
  EXPECT_EQ(after.creation_time, wire::filetime(1'600'000'000'000));
  EXPECT_EQ(after.last_write_time, before.last_write_time);
  ASSERT_TRUE(run(h->set_times({.last_write = 1000})));  // before 1970
  EXPECT_EQ(run(h->stat())->last_write_time, wire::filetime(0));
}

TEST_F(NodeHandleTest, FullListingsLeadWithDotEntriesAndHideTrashesLinksAndShadowedNames) {
  ASSERT_TRUE(engine->mkdir(meta::NodeId::ROOT, "empty"));
  ASSERT_TRUE(engine->symlink(meta::NodeId::ROOT, "link", "x"));
  put("B.txt", "b");
  put("a.txt", "a");

  // An empty folder lists its own two entries, so a client's first listing finds something.
  EXPECT_EQ(names("empty"), (std::vector<std::string>{".", ".."}));
  auto folder = must_open("empty", opts(OpenIntent::Open, true));
  auto listed = run(folder->list_dir(std::nullopt));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).file_id, wire::file_id(id_of("empty")));
  EXPECT_EQ(listed->at(1).file_id, 2u) << "the parent of a folder at the root is the root";
  EXPECT_TRUE(listed->at(1).is_directory);

  // The root: ".." is the root itself; no ".Trashes", no links.
  auto root = run(must_open("", opts(OpenIntent::Open, true))->list_dir(std::nullopt));
  ASSERT_TRUE(root);
  std::vector<std::string> got;
  for (const auto& e : *root) got.push_back(e.name);
  EXPECT_EQ(got, (std::vector<std::string>{".", "..", "B.txt", "a.txt", "empty"}));
  EXPECT_EQ(root->at(1).file_id, 2u);

  // Patterns filter the dot entries like any other, case-insensitively for ASCII letters.
  EXPECT_EQ(names("", "*.TXT"), (std::vector<std::string>{"B.txt", "a.txt"}));
  EXPECT_EQ(names("", "*.*"), (std::vector<std::string>{".", "..", "B.txt", "a.txt"}));
  EXPECT_EQ(names("", "?.txt"), (std::vector<std::string>{"B.txt", "a.txt"}));
}

TEST_F(NodeHandleTest, ExactNamesCostOneOrTwoLookupsAndAGetattrNeverAFullListing) {
  ASSERT_TRUE(engine->mkdir(meta::NodeId::ROOT, "sub"));
  put("sub\\Report.txt", "r");
  const auto readdirs = calls().readdirs.load();
  auto folder = must_open("sub", opts(OpenIntent::Open, true));

  const auto lookups = calls().lookups.load();
  const auto getattrs = calls().getattrs.load();
  auto exact = run(folder->list_dir(std::string("Report.txt")));
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(exact->front().name, "Report.txt");
  EXPECT_EQ(calls().lookups.load() - lookups, 1u);
  EXPECT_EQ(calls().getattrs.load() - getattrs, 1u);

  // Missing, with no case variant: nothing, and still no listing.
  EXPECT_TRUE(run(folder->list_dir(std::string("absent.txt")))->empty());
  EXPECT_EQ(calls().readdirs.load(), readdirs);

  // Another ASCII case: found through the full listing, under its stored spelling.
  auto other_case = run(folder->list_dir(std::string("REPORT.TXT")));
  ASSERT_TRUE(other_case);
  ASSERT_EQ(other_case->size(), 1u);
  EXPECT_EQ(other_case->front().name, "Report.txt");
  EXPECT_EQ(calls().readdirs.load(), readdirs + 1);
  // And the dot entries appear in no exact lookup.
  EXPECT_TRUE(run(folder->list_dir(std::string(".")))->empty());

  // ".Trashes" in the root answers nothing; a link answers nothing.
  ASSERT_TRUE(engine->symlink(meta::NodeId::ROOT, "link", "x"));
  auto root = must_open("", opts(OpenIntent::Open, true));
  EXPECT_TRUE(run(root->list_dir(std::string(".Trashes")))->empty());
  EXPECT_TRUE(run(root->list_dir(std::string("link")))->empty());
}

}  // namespace
}  // namespace vorn::smb
