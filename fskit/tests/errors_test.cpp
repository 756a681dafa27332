// Engine errors as error names, and which of them warn.
#include <gtest/gtest.h>

#include <cerrno>

#include "vorn/fskit/server.h"
#include "vorn/runtime/log.h"
#include "vorn/testing/log.h"

namespace vorn::fskit {
namespace {

using E = engine::EngineError;

TEST(Errors, EngineErrorsToNames) {
  const meta::NodeId n = meta::NodeId::make();
  struct Case {
    E error;
    Errno want;
    // Whether to_wire writes a "request failed" line for this error. In the table that is so
    // exactly where the name is Errno::Io; the other names are quiet answers to the client.
    bool warns;
  };
  // For an I/O error the errno inside it decides: ENOSPC and EDQUOT both become NoSpace without a
  // warning, while EPIPE falls to Io and warns.
  const std::vector<Case> cases = {
      {E::not_found(n), Errno::NoEntry, false},
      {E{E::NoEntry{n, "a"}}, Errno::NoEntry, false},
      {E{E::NoLongerStored{n}}, Errno::NoEntry, false},
      {E{E::NotADirectory{n}}, Errno::NotDir, false},
      {E{E::IsADirectory{n}}, Errno::IsDir, false},
      {E{E::Exists{n, "a"}}, Errno::Exists, false},
      {E{E::AttrExists{n, "a"}}, Errno::Exists, false},
      {E{E::NotEmpty{n}}, Errno::NotEmpty, false},
      {E{E::Invalid{"x"}}, Errno::Invalid, false},
      {E{E::IsASymlink{n}}, Errno::Invalid, false},
      {E::permission("x"), Errno::Perm, false},
      {E{E::Unsupported{"x"}}, Errno::NotSup, false},
      {E{E::CrossDevice{"x"}}, Errno::CrossDevice, false},
      {E{E::ReadOnly{"x"}}, Errno::ReadOnly, false},
      {E{E::NoSpace{"x"}}, Errno::NoSpace, false},
      {E{E::NoAttr{n, "a"}}, Errno::NoAttr, false},
      {E::io_errno(ENOSPC), Errno::NoSpace, false},
      {E::io_errno(EDQUOT), Errno::NoSpace, false},
      {E::io_errno(EPIPE), Errno::Io, true},
      {E::io_other("local database"), Errno::Io, true},
      {E{E::NotReadable{n}}, Errno::Io, true},
      {E{E::MetaStalled{"x"}}, Errno::Io, true},
      {E{E::KeysPending{}}, Errno::Io, true},
      {E{E::Meta{meta::StoreError{meta::StoreError::NoSuchVersion{}}}}, Errno::NoEntry, false},
      // A refused link target is a bad argument; other tree refusals the engine keeps as the
      // store's stay failures.
      {E::from(meta::TreeError{meta::TreeError::InvalidTarget{""}}), Errno::Invalid, false},
      {E::from(meta::TreeError{meta::TreeError::DuplicateId{n}}), Errno::Io, true},
  };
  // The capture is attached to the runtime's log by hand and taken off after the loop, so tests
  // that run later in the process don't write into it.
  vorn::testing::CapturedLog log({.as_default = false});
  runtime::log::add_sink(log.sink());
  for (const auto& c : cases) {
    // The capture keeps the lines of earlier cases, so a case is judged by the difference: the
    // second one that warns starts at 1 and must end at 2, and a quiet one must leave the count as
    // it was.
    const std::size_t before = log.count("request failed");
    const WireError w = server::to_wire(c.error);
    EXPECT_EQ(w.code, c.want) << c.error.text();
    EXPECT_EQ(w.message, c.error.text());
    EXPECT_EQ(log.count("request failed") - before, c.warns ? 1u : 0u) << c.error.text();
  }
  runtime::log::remove_sink(log.sink());
}

}  // namespace
}  // namespace vorn::fskit
