// `VornBackend`: the share backend that serves the drive's engine as the SMB share. It resolves
// share paths to nodes (names mapped as names.h says), decides which handle serves a path (a node
// handle for an item, an in-memory AppleDouble file for a "._" name of an item, an extended
// attribute for a named stream), creates, overwrites and truncates items as the open's intent
// asks, removes and renames items, and maps every engine failure through `wire::smb`.
//
// Ownership: the daemon makes one backend over its shared engine and hands it to the SMB server,
// which shares it between every connection; every open handle holds the engine and the sidecar
// table too. The change feed starts on the first `watch` and runs for the rest of the engine's
// life.
//
// Locks: the sidecar table's mutex ("sidecars"), then one sidecar's buffer mutex ("sidecar"); the
// feed slot's mutex ("change feed") is taken alone, only in `watch`. No lock is held across an
// engine call that waits.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vorn/engine/engine.h"
#include "vorn/runtime/channel.h"
#include "vorn/runtime/clock.h"
#include "vorn/smb/names.h"
#include "vorn/smb_server/backend.h"

namespace vorn::smb {

using smb_server::Changed;
using smb_server::ChangeSubscription;
using smb_server::Handle;
using smb_server::OpenIntent;
using smb_server::OpenOptions;

struct SidecarTable;

class VornBackend final : public smb_server::ShareBackend {
 public:
  // The change feed's task runs on `executor` (the runtime the engine runs on); `clock` times the
  // sidecar table's entries.
  VornBackend(std::shared_ptr<engine::Engine> engine, boost::asio::any_io_executor executor,
              std::shared_ptr<runtime::Clock> clock = runtime::real_clock());
  ~VornBackend() override;

  [[nodiscard]] SmbTask<std::unique_ptr<Handle>> open(const SmbPath& path, OpenOptions options) override;
  [[nodiscard]] SmbTask<void> unlink(const SmbPath& path) override;
  [[nodiscard]] SmbTask<void> rename(const SmbPath& from, const SmbPath& to) override;
  // Refuses with `Exists` when the target exists and `replace_if_exists` is false.
  [[nodiscard]] SmbTask<void> rename_replacing(const SmbPath& from, const SmbPath& to, bool replace_if_exists) override;
  std::uint32_t capabilities() const override { return smb_server::CAP_NAMED_STREAMS; }
  std::pair<std::uint64_t, std::uint64_t> volume_size() const override;
  // Starts the change feed on the first call; always a receiver.
  std::optional<ChangeSubscription> watch() override;

  // The parent folder of the path's last component and that component (a wire name); `InvalidName`
  // for the root, `PathNotFound` for a missing or hidden folder on the way.
  SmbResult<std::pair<meta::NodeId, std::string>> split(const SmbPath& path) const;
  // The stored name of the item a "._" wire name stands for; none when the name is not such a name
  // (too short, another prefix, or an item is stored under it).
  SmbResult<std::optional<std::string>> sidecar_of(const meta::NodeId& folder, std::string_view wire_name) const;

  // Whether the change feed runs (the first `watch` started it).
  bool following() const;
  const Drive& drive() const { return drive_; }

 private:
  SmbTask<std::unique_ptr<Handle>> open_inner(const SmbPath& path, OpenOptions options);
  // The node a stream path's item is.
  SmbResult<meta::NodeId> resolve_item(const SmbPath& path) const;
  SmbResult<void> unlink_inner(const SmbPath& path);
  SmbResult<void> rename_inner(const SmbPath& from, const SmbPath& to, bool replace_if_exists);

  Drive drive_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<SidecarTable> sidecars_;
  mutable std::mutex changed_mutex_;  // "change feed": guards changed_
  std::optional<runtime::Broadcast<Changed>> changed_;
};

}  // namespace vorn::smb
