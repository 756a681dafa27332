/*
 * Classifies a database file by its first bytes, and moves or deletes a database together with its
 * "-wal" and "-shm" companions. SQLite finds those by name beside the main file, so the three have
 * to travel as a set. Moving an unfinished database aside joins the two halves: it inspects first
 * and moves only a file with a zeroed start.
 */
#include "vorn/kv/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vorn/base/try.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"

namespace vorn::kv {
namespace {

std::filesystem::path with_suffix(const std::filesystem::path& p, const char* suffix) {
  std::filesystem::path r = p;
  r += suffix;
  return r;
}

// Removes `p`; a missing file is no error.
std::expected<void, Error> remove_if_there(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::io("remove", p, errno));
  return {};
}

}  // namespace

std::filesystem::path wal_path(const std::filesystem::path& db) { return with_suffix(db, "-wal"); }
std::filesystem::path shm_path(const std::filesystem::path& db) { return with_suffix(db, "-shm"); }

FileState inspect(const std::filesystem::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return errno == ENOENT ? FileState::Missing : FileState::Unreadable;
  std::uint8_t buf[16];
  const auto n = platform::pread_full(fd.get(), buf, 0);
  if (!n) return FileState::Unreadable;
  if (*n == 0) return FileState::Empty;
  auto got = std::string_view(reinterpret_cast<const char*>(buf), *n);
  // Looks at no more than 9 bytes, so a 3-byte file of zeros is Zeroed too. An empty file would
  // also pass this test, which is why it is sorted out first.
  if (got.substr(0, 9).find_first_not_of('\0') == std::string_view::npos) return FileState::Zeroed;
  if (got == sqlite_header) return FileState::Database;
  return FileState::Foreign;
}

std::expected<void, Error> move_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::io("rename", from, errno));
  for (auto* suffix : {"-wal", "-shm"}) {
    auto src = with_suffix(from, suffix);
    auto dst = with_suffix(to, suffix);
    if (::rename(src.c_str(), dst.c_str()) == 0) continue;
    if (errno != ENOENT) return std::unexpected(Error::io("rename", src, errno));
    // The source has no such companion, so one left at the target is removed; SQLite would
    // otherwise take it for part of the moved database.
    VORN_TRY(remove_if_there(dst));
  }
  return {};
}

std::expected<bool, Error> move_aside_if_unfinished(const std::filesystem::path& db, const std::filesystem::path& aside) {
  if (inspect(db) != FileState::Zeroed) return false;
  VORN_TRY(move_database(db, aside));
  return true;
}

std::expected<void, Error> remove_database(const std::filesystem::path& db) {
  // The main file goes last: after a failure partway it is still there, and a second call can
  // finish the job.
  for (auto* suffix : {"-wal", "-shm", ""}) {
    VORN_TRY(remove_if_there(with_suffix(db, suffix)));
  }
  return {};
}

}  // namespace vorn::kv
