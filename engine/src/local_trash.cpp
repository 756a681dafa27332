// This user's Trash as a folder on this Mac.
#include <sys/stat.h>

#include <system_error>

#include "vorn/engine/services.h"

namespace vorn::engine {

// Does not look at the disk, so a missing folder is no error here; exists() checks afresh at each
// call.
EngineResult<LocalTrash> LocalTrash::open(std::filesystem::path dir) { return LocalTrash(std::move(dir)); }

bool LocalTrash::exists() const {
  std::error_code ec;
  return std::filesystem::is_directory(dir_, ec);
}

bool LocalTrash::is_local(const meta::NodeId& id) const { return id == trash::uid_dir_id() && exists(); }

bool LocalTrash::is_local_dir(const meta::NodeId& id) const { return id == trash::uid_dir_id() && exists(); }

// Answers even when the folder is missing, unlike is_local, which also needs it on disk.
std::optional<std::filesystem::path> LocalTrash::path_of(const meta::NodeId& id) const {
  if (id == trash::uid_dir_id()) return dir_;
  return std::nullopt;
}

// With no reference for any id, Engine::readlink goes on to the metadata tree.
std::optional<TrashReference> LocalTrash::reference(const meta::NodeId&) const { return std::nullopt; }

}  // namespace vorn::engine
