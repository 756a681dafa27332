// `NodeHandle`: the open handle of a real item of the drive, a file or a folder (the root
// included). Reads, writes and truncations are the engine's; the handle adds the folder checks,
// the times conversion, the directory listing with its name rules, and an early flush of a file
// written through it once it closes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "vorn/smb/names.h"
#include "../appledouble/sidecar.h"

namespace vorn::smb {

using smb_server::ByteView;
using smb_server::FileTimes;
using smb_server::SharedBytes;

class NodeHandle final : public smb_server::Handle {
 public:
  // `created`: the open that gives this handle made the item.
  NodeHandle(Drive drive, std::shared_ptr<SidecarTable> sidecars, std::string name, meta::NodeId id, bool is_dir,
             bool created = false)
      : drive_(std::move(drive)),
        sidecars_(std::move(sidecars)),
        name_(std::move(name)),
        id_(id),
        is_dir_(is_dir),
        created_(created) {}

  SmbTask<SharedBytes> read(std::uint64_t offset, std::uint32_t length) override;
  // Copies the engine's bytes straight into the reply's buffer.
  SmbTask<std::uint32_t> read_into(std::uint64_t offset, std::span<std::uint8_t> into) override;
  SmbTask<std::uint32_t> write(std::uint64_t offset, ByteView data) override;
  SmbTask<void> flush() override;
  SmbTask<FileInfo> stat() override;
  SmbTask<void> set_times(FileTimes times) override;
  SmbTask<void> truncate(std::uint64_t end_of_file) override;
  SmbTask<std::vector<DirEntry>> list_dir(std::optional<std::string> pattern) override;
  SmbTask<std::vector<std::pair<std::string, std::uint64_t>>> streams() override;
  bool created() const override { return created_; }

  const meta::NodeId& id() const { return id_; }
  bool is_dir() const { return is_dir_; }

 protected:
  SmbTask<void> close_self() override;

 private:
  SmbResult<std::vector<DirEntry>> list(const std::optional<std::string>& pattern) const;
  SmbResult<std::vector<DirEntry>> full_listing(const std::optional<std::string>& pattern, bool at_root) const;
  SmbResult<std::vector<DirEntry>> not_found_listing(const std::string& pattern, bool at_root) const;
  SmbResult<std::vector<DirEntry>> appledouble_entry(const std::string& pattern, bool at_root) const;

  Drive drive_;
  std::shared_ptr<SidecarTable> sidecars_;
  std::string name_;  // stored name; empty for the root
  meta::NodeId id_;
  bool is_dir_ = false;
  bool created_ = false;
  std::atomic<bool> wrote_{false};  // only ever set
};

}  // namespace vorn::smb
