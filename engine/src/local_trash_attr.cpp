// The attributes of this user's Trash folder, from its folder on this Mac.
#include <sys/stat.h>

#include <cerrno>

#include "vorn/engine/services.h"

namespace vorn::engine {

EngineResult<Attr> LocalTrash::attr(const meta::NodeId& id) const {
  struct stat st {};
  // Checked before the disk is touched: another id is NotFound, while a missing folder comes back
  // as the errno of stat.
  if (id != trash::uid_dir_id()) return std::unexpected(EngineError{EngineError::NotFound{id}});
  if (::stat(dir_.c_str(), &st) != 0) return std::unexpected(EngineError::io_errno(errno));
  Attr a;
  a.id = id;
  a.parent = trashes_id();
  a.kind = Kind::Directory;
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits: 040755
  // becomes 0755.
  a.mode = st.st_mode & 07777;
  a.created_ms = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_ctim.tv_nsec) / 1000000;
  a.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  a.readable = true;
  return a;
}

}  // namespace vorn::engine
