#include "vorn/engine/error.h"

#include <gtest/gtest.h>

namespace vorn::engine {
namespace {

using E = EngineError;
using meta::NodeId;
using meta::TreeError;

NodeId nid(std::uint8_t last) {
  NodeId id;
  id.uuid.bytes[15] = last;
  return id;
}

TEST(EngineError, Texts) {
  const NodeId a = nid(1);
  const std::string at = a.text();
  struct Case {
    EngineError error;
    std::string text;
  } cases[] = {
      {{E::NotFound{a}}, "no such node " + at},
      {{E::NoEntry{a, "say \"hi\""}}, "no entry \"say \\\"hi\\\"\" in " + at},
      {{E::NotADirectory{a}}, at + " is not a directory"},
      {{E::IsADirectory{a}}, at + " is a directory"},
      {{E::Exists{a, "x\n"}}, "\"x\\n\" already exists in " + at},
      {{E::NotEmpty{a}}, "directory " + at + " is not empty"},
      {{E::Invalid{"why"}}, "invalid argument: why"},
      {{E::Permission{"com.vorn.local-id is Vorn's"}}, "not permitted: com.vorn.local-id is Vorn's"},
      {{E::NotReadable{a}}, "content of " + at + " is not available: its bytes never became durable"},
      {{E::NoLongerStored{a}}, "that version of " + at + " is no longer stored: its bytes are missing"},
      {{E::IsASymlink{a}}, at + " is a symbolic link"},
      {{E::Unsupported{"hard links"}}, "unsupported: hard links"},
      {{E::CrossDevice{"across drives"}}, "across drives"},
      {{E::ReadOnly{"view only"}}, "view only"},
      {{E::NoSpace{"the drive is full"}}, "the drive is full"},
      {{E::MetaStalled{"stalled"}}, "stalled"},
      {{E::KeysPending{}},
       "this drive's keys have not reached this Mac yet; the change is kept here until they do"},
      {{E::NoAttr{a, "user.x"}}, at + " has no extended attribute \"user.x\""},
      {{E::AttrExists{a, "user.x"}}, at + " already has an extended attribute \"user.x\""},
      {E::io_errno(ENOSPC), "this Mac's disk: No space left on device"},
      {{E::Storage{storage::StorageError::config("no bucket configured")}}, "no bucket configured"},
      {{E::Read{ReadError{ReadError::NoKey{7}}}}, ReadError{ReadError::NoKey{7}}.text()},
      {{E::Upload{UploadError{UploadError::Cancelled{}}}}, UploadError{UploadError::Cancelled{}}.text()},
      {{E::Meta{meta::StoreError{meta::StoreError::Db{"disk I/O error"}}}},
       meta::StoreError{meta::StoreError::Db{"disk I/O error"}}.text()},
      {{E::Sync{sync::SyncError::status(503, "down")}}, "server answered 503: down"},
  };
  static_assert(std::variant_size_v<decltype(EngineError::v)> == 25);
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.error.v.index();
}

TEST(EngineError, TreeRefusalsMapOntoTheEnginesKinds) {
  const NodeId a = nid(1), b = nid(2);
  struct Case {
    TreeError tree;
    EngineError engine;
  } cases[] = {
      {{TreeError::NotFound{a}}, {E::NotFound{a}}},
      {{TreeError::NotAFolder{a}}, {E::NotADirectory{a}}},
      {{TreeError::NotAFile{a}}, {E::IsADirectory{a}}},
      {{TreeError::NameTaken{b, "x"}}, {E::Exists{b, "x"}}},
      {{TreeError::InvalidName{"a/b"}}, {E::Invalid{"name \"a/b\""}}},
      {{TreeError::NotEmpty{a}}, {E::NotEmpty{a}}},
      {{TreeError::IsRoot{}}, {E::Invalid{"the root cannot be changed"}}},
      {{TreeError::WouldCreateCycle{a, b}}, {E::Invalid{"a directory cannot be moved into itself"}}},
      {{TreeError::NoXattr{a, "n"}}, {E::NoAttr{a, "n"}}},
      {{TreeError::InvalidXattr{"", "empty"}}, {E::Invalid{"extended attribute \"\": empty"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(E::from(c.tree), c.engine) << c.tree.debug();
    EXPECT_EQ(E::from_store(meta::StoreError{meta::StoreError::Tree{c.tree}}), c.engine) << c.tree.debug();
  }
  // Kinds without an engine counterpart stay the store's tree refusal, with the tree's own text.
  for (const TreeError& t : {TreeError{TreeError::DuplicateId{a}}, TreeError{TreeError::InvalidTarget{""}},
                             TreeError{TreeError::TooManyBranches{a}}}) {
    const EngineError e = E::from(t);
    ASSERT_TRUE(std::holds_alternative<E::Meta>(e.v)) << t.debug();
    EXPECT_EQ(e.text(), t.text());
  }
  // Other store errors keep their text word for word.
  const meta::StoreError db{meta::StoreError::Db{"database is locked"}};
  EXPECT_EQ(E::from_store(db), (EngineError{E::Meta{db}}));
  EXPECT_EQ(E::from_store(db).text(), db.text());
}

TEST(EngineError, PermanenceFollowsTheWrappedError) {
  const auto corrupt = storage::StorageError::corrupt(model::ShardKey{});
  const auto missing_bucket = storage::StorageError::config("no bucket");
  struct Case {
    EngineError error;
    bool permanent;
  } cases[] = {
      {{E::MetaStalled{"x"}}, true},
      {{E::Storage{corrupt}}, corrupt.is_permanent()},
      {{E::Storage{missing_bucket}}, missing_bucket.is_permanent()},
      {{E::Read{ReadError{ReadError::Storage{corrupt}}}}, corrupt.is_permanent()},
      {{E::Read{ReadError{ReadError::NoKey{3}}}}, false},
      {{E::Upload{UploadError{UploadError::Storage{corrupt}}}}, true},
      {{E::Upload{UploadError{UploadError::Cancelled{}}}}, false},
      {{E::NoSpace{"full"}}, false},
      {E::io_errno(EIO), false},
      {{E::Meta{meta::StoreError{meta::StoreError::Db{"x"}}}}, false},
  };
  EXPECT_TRUE(corrupt.is_permanent());
  for (const auto& c : cases) EXPECT_EQ(c.error.is_permanent(), c.permanent) << c.error.text();
}

TEST(EngineError, SourceIsTheIoErrorOrTheWrappedCause) {
  EXPECT_EQ(E::io_errno(ENOENT).source(), std::error_code(ENOENT, std::system_category()).message());
  EXPECT_EQ((EngineError{E::NotFound{nid(1)}}).source(), std::nullopt);
  EXPECT_EQ((EngineError{E::Storage{storage::StorageError::config("x")}}).source(), std::nullopt);
}

}  // namespace
}  // namespace vorn::engine
