// Engine errors as the volume protocol's error names.
#include <cerrno>

#include "vorn/base/overloaded.h"
#include "vorn/fskit/server.h"
#include "vorn/runtime/log.h"

namespace vorn::fskit::server {

namespace {

using E = engine::EngineError;

// Tells whether an I/O error means that storage ran out, so that name_of can answer NoSpace
// instead of Io. An empty code returns false at once.
bool disk_full(const std::error_code& ec) {
  if (!ec) return false;
  // Comparing with the portable condition also catches an error from another category that maps
  // itself to no_space_on_device.
  if (ec == std::errc::no_space_on_device) return true;
  // Raw numbers mean something only within their category, so a foreign code whose value happens
  // to equal ENOSPC must not count. EDQUOT needs this raw test because std::errc has no entry for
  // an exhausted quota.
  const bool system = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return system && (ec.value() == ENOSPC || ec.value() == EDQUOT);
}

// The visitor has no catch-all, so a new alternative in EngineError stops the build until it is
// given a wire name here.
Errno name_of(const E& error) {
  return std::visit(
      Overloaded{
          [](const E::NotFound&) { return Errno::NoEntry; },
          [](const E::NoEntry&) { return Errno::NoEntry; },
          [](const E::NoLongerStored&) { return Errno::NoEntry; },
          [](const E::NotADirectory&) { return Errno::NotDir; },
          [](const E::IsADirectory&) { return Errno::IsDir; },
          [](const E::Exists&) { return Errno::Exists; },
          [](const E::AttrExists&) { return Errno::Exists; },
          [](const E::NotEmpty&) { return Errno::NotEmpty; },
          [](const E::Invalid&) { return Errno::Invalid; },
          [](const E::IsASymlink&) { return Errno::Invalid; },
          [](const E::Permission&) { return Errno::Perm; },
          [](const E::Unsupported&) { return Errno::NotSup; },
          [](const E::CrossDevice&) { return Errno::CrossDevice; },
          [](const E::ReadOnly&) { return Errno::ReadOnly; },
          [](const E::NoSpace&) { return Errno::NoSpace; },
          [](const E::NoAttr&) { return Errno::NoAttr; },
          [](const E::Io& e) { return disk_full(e.error) ? Errno::NoSpace : Errno::Io; },
          [](const E::Meta& e) {
            // A version that the store does not hold is reported like a missing file, and to_wire
            // then logs no warning for it.
            if (std::holds_alternative<meta::StoreError::NoSuchVersion>(e.error.v)) return Errno::NoEntry;
            // A symbolic link's target that the tree refuses is the caller's argument, not a failure
            // of this Mac's metadata: EIO (and its warning) would blame the disk for it.
            const meta::TreeError* tree = e.error.tree_error();
            if (tree != nullptr && std::holds_alternative<meta::TreeError::InvalidTarget>(tree->v)) return Errno::Invalid;
            return Errno::Io;
          },
          [](const E::NotReadable&) { return Errno::Io; },
          [](const E::MetaStalled&) { return Errno::Io; },
          [](const E::KeysPending&) { return Errno::Io; },
          [](const E::Storage&) { return Errno::Io; },
          [](const E::Read&) { return Errno::Io; },
          [](const E::Upload&) { return Errno::Io; },
          [](const E::Sync&) { return Errno::Io; },
      },
      error.v);
}

}  // namespace

// Pairs the chosen name with the engine's own text. Only errors that end up as Io are logged: an
// E::Io caused by a full disk has already become NoSpace in name_of, so it goes back to the caller
// without a warning.
WireError to_wire(const engine::EngineError& error) {
  WireError out{name_of(error), error.text()};
  if (out.code == Errno::Io) runtime::log::target("fskit::server").warn("request failed error={}", out.message);
  return out;
}

}  // namespace vorn::fskit::server
