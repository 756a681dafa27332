// `DoubleHandle`: a "._" file of an existing item, rendered in memory from the item's extended
// attributes. What a client writes stays in the sidecar table; when a handle that changed it
// closes, the bytes are decoded and the item's attributes are made to match them exactly. The
// item's own data is never touched.
#pragma once

#include <memory>
#include <string>

#include "../appledouble/sidecar.h"
#include "vorn/smb/names.h"

namespace vorn::smb {

class DoubleHandle final : public smb_server::Handle {
 public:
  // `options.directory` is never set here; only the intent is used.
  static SmbResult<std::unique_ptr<smb_server::Handle>> open(const Drive& drive,
                                                             std::shared_ptr<SidecarTable> sidecars,
                                                             const meta::NodeId& target, std::string name,
                                                             smb_server::OpenOptions options);

  SmbTask<smb_server::SharedBytes> read(std::uint64_t offset, std::uint32_t length) override;
  SmbTask<std::uint32_t> write(std::uint64_t offset, smb_server::ByteView data) override;
  SmbTask<void> flush() override { co_return SmbResult<void>{}; }
  SmbTask<FileInfo> stat() override;
  SmbTask<void> set_times(smb_server::FileTimes) override { co_return SmbResult<void>{}; }
  SmbTask<void> truncate(std::uint64_t end_of_file) override;
  SmbTask<std::vector<DirEntry>> list_dir(std::optional<std::string>) override;

 protected:
  SmbTask<void> close_self() override;

 private:
  DoubleHandle(Drive drive, std::shared_ptr<SidecarTable> sidecars, std::shared_ptr<SidecarBody> body,
               meta::NodeId target, std::string name, base::Bytes rendered, bool modified)
      : drive_(std::move(drive)), sidecars_(std::move(sidecars)), body_(std::move(body)), target_(target),
        name_(std::move(name)), rendered_(std::move(rendered)), modified_(modified) {}
  SmbResult<void> store();

  Drive drive_;
  std::shared_ptr<SidecarTable> sidecars_;
  std::shared_ptr<SidecarBody> body_;
  meta::NodeId target_;
  std::string name_;    // the "._" name as the client gave it
  base::Bytes rendered_;  // what the rendering gave at open; empty when there was nothing
  std::atomic<bool> modified_{false};  // only ever set
};

// What a "._" entry's file id is: its item's, with the ASCII pairs "._" folded in.
inline constexpr std::uint64_t sidecar_id_mask = 0x5F2E5F2E5F2E5F2EULL;

}  // namespace vorn::smb
