// Metadata records in memory: kind numbers and names, the time every kind carries, and cheap
// copies.
#include "vorn/meta/record.h"

#include <gtest/gtest.h>

namespace vorn::meta {
namespace {

// Each record sits at the index its kind number must have, and its time is that index plus one, so
// one loop checks number, name and time together. Unlink, for example, is at index 9 and carries
// time 10. SetTimes holds 1 as another of its fields but 12 as its own time, so reading the wrong
// field would show.
TEST(WalRecord, KindsInDeclarationOrderWithTheirNamesAndTimes) {
  const NodeId id = NodeId::make();
  const WalRecord records[] = {
      {WalRecord::CreateFolder{id, NodeId::ROOT, "a", 1}},
      {WalRecord::CreateFile{id, NodeId::ROOT, "a", 2}},
      {WalRecord::Restore{id, NodeId::ROOT, "a", {}, model::WriteState::ContentDurable, 3, {}}},
      {WalRecord::CreateSymlink{id, NodeId::ROOT, "a", "t", 4}},
      {WalRecord::SetContent{id, {}, model::WriteState::RecordDurable, 5, {}}},
      {WalRecord::Branch{id, {}, model::WriteState::RecordDurable, {}, DeviceId::make(), "Mac", 6}},
      {WalRecord::DropBranch{id, VersionId::make(), 7}},
      {WalRecord::SetContentState{id, VersionId::make(), model::WriteState::ContentFailed, 8}},
      {WalRecord::Rename{id, NodeId::ROOT, "b", 9}},
      {WalRecord::Unlink{id, 10}},
      {WalRecord::SetXattr{id, "x", std::nullopt, 11}},
      {WalRecord::SetTimes{id, 1, std::nullopt, 12}},
      {WalRecord::SetMode{id, 0644, 13}},
  };
  const char* names[] = {"create-folder", "create-file", "restore", "create-symlink", "set-content",
                         "branch", "drop-branch", "set-content-state", "rename", "unlink",
                         "set-xattr", "set-times", "set-mode"};
  // Both arrays take their length from their initialisers while the loop runs to kind_count, so a
  // new kind needs an entry in each, in declaration order, as well as a new number here.
  static_assert(WalRecord::kind_count == 13);
  for (std::size_t i = 0; i < WalRecord::kind_count; ++i) {
    EXPECT_EQ(records[i].kind(), i);
    EXPECT_EQ(records[i].kind_name(), names[i]);
    EXPECT_EQ(records[i].at_ms(), i + 1);
  }
  EXPECT_TRUE(records[9].as<WalRecord::Unlink>());
  EXPECT_FALSE(records[9].as<WalRecord::Rename>());
  // A set-content that gives no base has the unknown one.
  EXPECT_TRUE(records[4].as<WalRecord::SetContent>()->base.is_unknown());
}

// Equal values alone would not prove sharing, since a deep copy compares equal too. The pointer
// comparison at the end is what fails if copying a record starts to duplicate its chunk list.
TEST(WalRecord, CopiesShareTheManifestsChunkList) {
  model::ContentHash h;
  h.bytes.fill(1);
  FileVersion v;
  v.id = VersionId::make();
  // One chunk at offset 0 with length 4 covers the whole size of 4.
  v.manifest = *model::Manifest::make(4, {model::ChunkRef{0, 4, h}});
  const WalRecord r{WalRecord::SetContent{NodeId::make(), v, model::WriteState::RecordDurable, 1, Base::empty()}};
  const WalRecord copy = r;
  EXPECT_EQ(copy, r);
  EXPECT_EQ(copy.as<WalRecord::SetContent>()->version.manifest.chunks.get(),
            r.as<WalRecord::SetContent>()->version.manifest.chunks.get());
}

}  // namespace
}  // namespace vorn::meta
