// `ImportJournal`: the imports into staging that must survive a crash (a file put back from the
// local Trash is copied into staging). Before the copy starts the import is recorded here, and
// once the attempt has ended it is removed; what a crash leaves recorded is redone or dropped by
// the import resumption at the next start.
//
// On disk: `vorn.json` in the journal's folder, one compact JSON line per change, each flushed to
// stable storage before the call returns. Opening replays the file and rewrites it through
// `vorn.json.tmp` (a torn or unreadable line is dropped there); while the engine runs the
// in-memory set is authoritative and the file is only appended to.
//
// Concurrency: one mutex ("imports") guards the pending set and the open file; every operation
// holds it for its whole length, the write and the flush included, so lines never interleave and
// the file's order is the order the set changed in. The calls block on the disk: callers on the
// runtime keep them short (two flushed lines per import).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vorn/engine/error.h"
#include "vorn/meta/ids.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/fs.h"
#include "vorn/platform/io.h"

namespace vorn::engine {

// One import recorded and not finished yet.
struct PendingImport {
  codec::Uuid id;                // chosen by the caller, fresh for every import
  std::string source_path;       // must be UTF-8 to be recorded
  meta::NodeId dest;             // the folder that receives the file
  std::string name;              // the file's name there
  std::uint64_t ino = 0;         // the source's fingerprint when recorded
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::uint32_t attempts = 0;    // resumption's tries so far
  std::optional<meta::NodeId> replaces;  // the file that held `name` when recorded
  friend bool operator==(const PendingImport&, const PendingImport&) = default;
};

namespace imports {

inline constexpr std::string_view journal_name = "vorn.json";
inline constexpr std::string_view rewrite_name = "vorn.json.tmp";
inline constexpr std::uint32_t max_attempts = 5;

// One journal line: a whole entry, or the end of one.
struct Put {
  PendingImport entry;
};
struct Del {
  codec::Uuid id;
};
using Line = std::variant<Put, Del>;

// The line's compact JSON (without the line feed); `Io` when a text is not UTF-8.
[[nodiscard]] EngineResult<std::string> encode(const Line& line);
// One piece of the file; none when it is not exactly one well-formed line.
std::optional<Line> decode(std::string_view piece);

struct Fingerprint {
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
// The file's status through links: inode, modification time in ns (saturating) and size.
[[nodiscard]] platform::IoResult<Fingerprint> fingerprint(const std::filesystem::path& path);

}  // namespace imports

class ImportJournal {
 public:
  // Makes the folder, replays the journal and rewrites it compactly. A journal that exists but
  // cannot be read fails the open (its entries are never rewritten away). Every change to the
  // folder and the journal goes through `disk`.
  [[nodiscard]] static EngineResult<std::shared_ptr<ImportJournal>> open(std::filesystem::path dir,
                                                                         platform::SharedFs disk = platform::posix_fs());

  // Records the entry; on failure nothing is pending for it.
  [[nodiscard]] EngineResult<void> put(const PendingImport& entry);
  // Ends the entry (at once in memory, even when its line cannot be written); an unknown id
  // succeeds and writes nothing.
  [[nodiscard]] EngineResult<void> done(const codec::Uuid& id);
  // Counts one more attempt and records it; 0 for an unknown id. The count stands in memory
  // even when its line cannot be written.
  [[nodiscard]] EngineResult<std::uint32_t> tried(const codec::Uuid& id);
  std::vector<PendingImport> pending() const;
  bool is_empty() const;
  const std::filesystem::path& dir() const { return dir_; }

  ImportJournal(std::filesystem::path dir, platform::SharedFs disk, platform::UniqueFd file, std::uint64_t end,
                std::map<codec::Uuid, PendingImport> entries);

 private:
  // Appends the line and flushes it; a line that fails part way is cut off again, so it never
  // runs into the next one.
  EngineResult<void> append(const imports::Line& line);

  std::filesystem::path dir_;
  platform::SharedFs disk_;
  mutable std::mutex mutex_;  // "imports": guards file_, end_ and entries_
  platform::UniqueFd file_;
  std::uint64_t end_ = 0;  // the journal's length: where the next line goes
  std::map<codec::Uuid, PendingImport> entries_;
};

}  // namespace vorn::engine
