// Named streams: every named stream of an item is one of its extended attributes. "AFP_AfpInfo"
// shows the Finder information inside a 60-byte AfpInfo record, "AFP_Resource" is the resource
// fork, and any other stream is the attribute of the same name (characters mapped back from the
// wire). A `StreamHandle` holds the stream's bytes while it is open and writes the attribute back
// when it closes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/bytes.h"
#include "vorn/smb/names.h"

namespace vorn::smb {

namespace streams {

inline constexpr std::string_view afp_info = "AFP_AfpInfo";
inline constexpr std::string_view afp_resource = "AFP_Resource";
inline constexpr std::size_t afp_info_bytes = 60;
inline constexpr std::size_t afp_finder_info_at = 16;
// The largest stream a client may write.
inline constexpr std::uint64_t max_bytes = 1024 * 1024;

// The extended attribute behind a stream name.
std::string xattr_of(std::string_view stream);
// The AfpInfo record that shows this Finder information (its first 32 bytes, zero-filled).
base::Bytes afp_info_record(std::span<const std::uint8_t> finder_info);
// The item's streams and their sizes, in the engine's order of its attributes.
SmbResult<std::vector<std::pair<std::string, std::uint64_t>>> list(const Drive& drive, const meta::NodeId& node);
// Removes the stream's attribute; a missing one counts as removed.
SmbResult<void> remove(const Drive& drive, const meta::NodeId& node, std::string_view stream);

}  // namespace streams

class StreamHandle final : public smb_server::Handle {
 public:
  static SmbResult<std::unique_ptr<smb_server::Handle>> open(const Drive& drive, const meta::NodeId& node,
                                                             std::string stream, smb_server::OpenOptions options);

  SmbTask<smb_server::SharedBytes> read(std::uint64_t offset, std::uint32_t length) override;
  SmbTask<std::uint32_t> write(std::uint64_t offset, smb_server::ByteView data) override;
  SmbTask<void> flush() override { co_return SmbResult<void>{}; }
  SmbTask<FileInfo> stat() override;
  SmbTask<void> set_times(smb_server::FileTimes) override { co_return SmbResult<void>{}; }
  SmbTask<void> truncate(std::uint64_t end_of_file) override;
  SmbTask<std::vector<DirEntry>> list_dir(std::optional<std::string>) override;
  // The stream had no attribute behind it before this open.
  bool created() const override { return !existed_; }

 protected:
  SmbTask<void> close_self() override;

 private:
  StreamHandle(Drive drive, meta::NodeId node, std::string name, std::string xattr, base::Bytes initial,
               bool existed, bool modified);
  SmbResult<void> store();

  Drive drive_;
  meta::NodeId node_;
  std::string name_;
  std::string xattr_;
  base::Bytes initial_;
  bool existed_ = false;
  std::mutex mutex_;  // "stream": guards buffer_ and modified_
  base::Bytes buffer_;
  bool modified_ = false;
};

}  // namespace vorn::smb
