/*
 * Checks how wire::smb turns engine errors into the errors a share client sees. A table pins the
 * cases that have a share error of their own, and a second list holds those that fall back to a
 * generic I/O error with the engine's text. An error given a new mapping has to move from the
 * second list to the first.
 */
#include "vorn/smb/error.h"

#include <gtest/gtest.h>

namespace vorn::smb {
namespace {

using engine::EngineError;
using E = smb_server::SmbError;

TEST(WireSmb, EveryEngineErrorHasItsShareError) {
  const meta::NodeId id = meta::NodeId::make();
  const auto storage_error = storage::StorageError::config("no bucket configured");
  struct Case {
    EngineError in;
    E out;
  };
  // Several engine errors share one result: a missing attribute looks like a missing file, and a
  // symlink is reported as a directory. An errno is mapped by its value, so ENOSPC and EDQUOT mean
  // a full disk while EIO belongs to the list below.
  const std::vector<Case> cases = {
      {{EngineError::NotFound{id}}, {E::NotFound{}}},
      {{EngineError::NoEntry{id, "x"}}, {E::NotFound{}}},
      {{EngineError::NotADirectory{id}}, {E::NotADirectory{}}},
      {{EngineError::IsADirectory{id}}, {E::IsADirectory{}}},
      {{EngineError::Exists{id, "x"}}, {E::Exists{}}},
      {{EngineError::NotEmpty{id}}, {E::NotEmpty{}}},
      {{EngineError::Invalid{"bad name"}}, {E::InvalidName{}}},
      {{EngineError::Permission{"no"}}, {E::AccessDenied{}}},
      {{EngineError::IsASymlink{id}}, {E::IsADirectory{}}},
      {{EngineError::Unsupported{"no"}}, {E::NotSupported{}}},
      {{EngineError::CrossDevice{"no"}}, {E::NotSupported{}}},
      {{EngineError::ReadOnly{"view only"}}, {E::WriteProtected{}}},
      {{EngineError::NoSpace{"full"}}, {E::DiskFull{}}},
      {{EngineError::NoAttr{id, "x"}}, {E::NotFound{}}},
      {{EngineError::AttrExists{id, "x"}}, {E::Exists{}}},
      {EngineError::io_errno(ENOSPC), {E::DiskFull{}}},
      {EngineError::io_errno(EDQUOT), {E::DiskFull{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::smb(c.in), c.out) << c.in.text();

  // The rest become I/O errors carrying the engine's own text.
  const std::vector<EngineError> io = {
      EngineError::io_errno(EIO),
      EngineError::io_other("the local database is locked"),
      {EngineError::NotReadable{id}},
      {EngineError::NoLongerStored{id}},
      {EngineError::MetaStalled{"the metadata log cannot be written"}},
      {EngineError::KeysPending{}},
      {EngineError::Storage{storage_error}},
      {EngineError::Read{storage::ReadError{storage::ReadError::Storage{storage_error}}}},
      {EngineError::Upload{storage::UploadError{storage::UploadError::Storage{storage_error}}}},
      {EngineError::Meta{meta::StoreError{meta::StoreError::IdentityFixed{"the device id cannot change"}}}},
      {EngineError::Sync{sync::SyncError::status(503, "sync server unreachable")}},
  };
  for (const auto& e : io) {
    const E got = wire::smb(e);
    // Has to be an ASSERT: std::get on the next line throws if the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<E::Io>(got.v)) << e.text();
    EXPECT_EQ(std::get<E::Io>(got.v).text, e.text());
    // The share error's own text puts "io: " before the engine's message, while the stored field
    // stays without the prefix.
    EXPECT_EQ(got.text(), "io: " + e.text());
  }
}

}  // namespace
}  // namespace vorn::smb
