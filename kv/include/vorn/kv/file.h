// The database file as a file: what its first bytes say, and moving it aside with its sidecars.
//
// A SQLite database in WAL mode is up to three files: the database, "<path>-wal" (commits not yet
// checkpointed into the database; after a crash, the only copy of them) and "<path>-shm" (an
// index of the WAL that SQLite rebuilds). Whoever moves or copies a database must move all three
// together, or commits are lost or, worse, a stale WAL is replayed over another database.
//
// These calls touch only the file system; none holds a lock. Nothing else may have the database
// open while it is moved.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "vorn/kv/error.h"

namespace vorn::kv {

// The 16 bytes every SQLite 3 database begins with.
inline constexpr std::string_view sqlite_header{"SQLite format 3\0", 16};

enum class FileState : std::uint8_t {
  Missing,     // no file at the path
  Unreadable,  // it exists but could not be opened or read
  Empty,       // zero bytes (SQLite treats it as a new, empty database)
  Zeroed,      // at least one byte, and the first bytes (up to 9) are all zero: a file a crash
               // left before its first page reached the disk
  Database,    // begins with `sqlite_header`
  Foreign,     // anything else: not ours, or damaged; never to be replaced silently
};

// Reads at most the first 16 bytes, once.
FileState inspect(const std::filesystem::path& path);

std::filesystem::path wal_path(const std::filesystem::path& db);
std::filesystem::path shm_path(const std::filesystem::path& db);

// Renames `from` to `to`, and "-wal" and "-shm" beside it likewise, replacing what is at the
// destinations. A sidecar that `from` lacks is removed at the destination, so the moved database
// is never paired with an older WAL. The database itself moves first; when it cannot move, nothing
// has changed. `Error::Io` names the step that failed.
[[nodiscard]] std::expected<void, Error> move_database(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// When `db` is `Zeroed`, moves it (with its sidecars) to `aside` and answers true; otherwise
// leaves everything as it is and answers false.
[[nodiscard]] std::expected<bool, Error> move_aside_if_unfinished(const std::filesystem::path& db,
                                                                  const std::filesystem::path& aside);

// Removes a database and its sidecars; a missing file is no error.
[[nodiscard]] std::expected<void, Error> remove_database(const std::filesystem::path& db);

}  // namespace vorn::kv
