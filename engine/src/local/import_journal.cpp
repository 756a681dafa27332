// The import journal: JSON lines replayed and rewritten at open, appended and flushed per change.
#include "vorn/engine/import_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <system_error>

#include "local/json_line.h"
#include "vorn/base/arith.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"
#include "vorn/codec/json.h"
#include "vorn/codec/value.h"
#include "vorn/platform/files.h"

namespace vorn::engine {

namespace fs = std::filesystem;

namespace {

// Starts with a comma, so the object must already hold a field; encode writes op first.
void put_key(std::string& out, std::string_view key) {
  out.push_back(',');
  codec::append_json_string(out, key);
  out.push_back(':');
}

template <class N>
void put_number(std::string& out, std::string_view key, N v) {
  put_key(out, key);
  // A 64-bit integer takes at most 20 characters, sign included, so the conversion fits and its
  // error is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_text(std::string& out, std::string_view key, std::string_view v) {
  put_key(out, key);
  codec::append_json_string(out, v);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

namespace imports {

// Gives one JSON object without the newline, which callers add. Path and name come from the file
// system and may be any bytes, so text that is not UTF-8 is refused before it reaches the journal.
EngineResult<std::string> encode(const Line& line) {
  std::string out = "{\"op\":";
  if (const auto* del = std::get_if<Del>(&line)) {
    out += "\"del\"";
    put_text(out, "id", del->id.text());
    out.push_back('}');
    return out;
  }
  const PendingImport& e = std::get<Put>(line).entry;
  if (!base::utf8::valid(e.source_path)) return std::unexpected(EngineError::io_other("path contains invalid UTF-8 characters"));
  if (!base::utf8::valid(e.name)) return std::unexpected(EngineError::io_other("name contains invalid UTF-8 characters"));
  out += "\"put\"";
  put_text(out, "id", e.id.text());
  put_text(out, "source_path", e.source_path);
  put_text(out, "dest", e.dest.text());
  put_text(out, "name", e.name);
  put_number(out, "ino", e.ino);
  put_number(out, "mtime_ns", e.mtime_ns);
  put_number(out, "size", e.size);
  put_number(out, "attempts", e.attempts);
  // Left out when unset; decode takes a missing or null field as no replacement.
  if (e.replaces) put_text(out, "replaces", e.replaces->text());
  out.push_back('}');
  return out;
}

// The reverse of encode. Any missing or malformed field gives none for the whole line, so a
// half-read entry never gets through. A del needs only op and id.
std::optional<Line> decode(std::string_view piece) {
  static constexpr std::string_view known[] = {"op",  "id",       "source_path", "dest",    "name",
                                               "ino", "mtime_ns", "size",        "attempts", "replaces"};
  const JsonLine line(piece, known);
  if (!line.ok()) return std::nullopt;
  auto op = line.text("op");
  auto id = line.uuid("id");
  if (!op || !id) return std::nullopt;
  if (*op == "del") return Line{Del{*id}};
  if (*op != "put") return std::nullopt;

  PendingImport e;
  e.id = *id;
  auto source_text = line.text("source_path");
  auto dest_id = line.uuid("dest");
  auto name_text = line.text("name");
  auto ino_n = line.uint("ino");
  auto mtime_n = line.int64("mtime_ns");
  auto size_n = line.uint("size");
  auto attempts_n = line.uint("attempts");
  if (!source_text || !dest_id || !name_text || !ino_n || !mtime_n || !size_n || !attempts_n) return std::nullopt;
  // Refused rather than cut down: 4294967296 would turn into 0 in the 32-bit field.
  if (*attempts_n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  e.source_path = std::move(*source_text);
  e.dest = meta::NodeId{*dest_id};
  e.name = std::move(*name_text);
  e.ino = *ino_n;
  e.mtime_ns = *mtime_n;
  e.size = *size_n;
  e.attempts = static_cast<std::uint32_t>(*attempts_n);
  // A value that is present but not a valid id spoils the line, instead of passing for an import
  // that replaces nothing.
  if (auto replaces = line.field("replaces"); replaces && !replaces->is_null()) {
    auto r = line.uuid("replaces");
    if (!r) return std::nullopt;
    e.replaces = meta::NodeId{*r};
  }
  return Line{Put{std::move(e)}};
}

// Identifies the file's present content by inode, modification time and size. The time is joined
// into nanoseconds: 1 s and 500000000 ns give 1500000000. stat follows symbolic links, so a link
// is described by its target.
platform::IoResult<Fingerprint> fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return platform::last_error();
  constexpr std::int64_t giga = 1'000'000'000;
  const std::int64_t secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  std::int64_t ns = 0;
  // Times beyond the 64-bit range are held at its nearest end, chosen by the sign of the seconds.
  if (__builtin_mul_overflow(secs, giga, &ns)) {
    ns = secs < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t total = 0;
  if (__builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &total)) {
    total = std::numeric_limits<std::int64_t>::max();
  }
  return Fingerprint{static_cast<std::uint64_t>(st.st_ino), total, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace imports

ImportJournal::ImportJournal(fs::path dir, platform::SharedFs disk, platform::UniqueFd file, std::uint64_t end,
                             std::map<codec::Uuid, PendingImport> entries)
    : dir_(std::move(dir)), disk_(std::move(disk)), file_(std::move(file)), end_(end), entries_(std::move(entries)) {}

// Replays the old lines into a map, writes the survivors out as a fresh journal and opens that for
// appending. If an entry cannot be encoded, open fails before the old journal is replaced.
EngineResult<std::shared_ptr<ImportJournal>> ImportJournal::open(fs::path dir, platform::SharedFs disk) {
  if (!disk) disk = platform::posix_fs();
  auto io = [](const std::error_code& e) { return std::unexpected(EngineError::io(e)); };
  if (auto m = disk->make_dirs(dir.string(), 0777); !m) return io(m.error());
  const fs::path journal = dir / imports::journal_name;

  auto text = journal_file::read(journal);
  if (!text) return std::unexpected(std::move(text.error()));
  std::map<codec::Uuid, PendingImport> entries;
  if (*text) {
    journal_file::each_line(**text, [&](std::string_view piece) {
      auto line = imports::decode(piece);
      if (!line) return;
      if (auto* put = std::get_if<imports::Put>(&*line)) {
        // Line order matters: a later put for the same id replaces the earlier one, and a del
        // removes it.
        entries.insert_or_assign(put->entry.id, std::move(put->entry));
      } else {
        entries.erase(std::get<imports::Del>(*line).id);
      }
    });
  }

  std::string compact;
  for (const auto& [id, e] : entries) {
    auto line = imports::encode(imports::Put{e});
    if (!line) return std::unexpected(std::move(line.error()));
    compact += *line;
    compact.push_back('\n');
  }
  VORN_TRY(journal_file::replace(*disk, dir, imports::journal_name, imports::rewrite_name, compact, 0666));
  // Opened only after the rewrite, so the descriptor belongs to the compacted journal and
  // compact.size() is the offset of the next line.
  auto file = disk->open(journal.string(), O_WRONLY);
  if (!file) return io(file.error());
  return std::make_shared<ImportJournal>(std::move(dir), std::move(disk), std::move(*file), compact.size(),
                                         std::move(entries));
}

// The caller must hold mutex_, since end_ is read and moved here. Lines are written at end_
// explicitly, and success is reported only after the fsync.
EngineResult<void> ImportJournal::append(const imports::Line& line) {
  auto text = imports::encode(line);
  if (!text) return std::unexpected(std::move(text.error()));
  text->push_back('\n');
  if (auto w = disk_->pwrite(file_.get(), bytes_of(*text), end_); !w) {
    // Whatever part of the line reached the file is cut off, so the next line starts clean; if
    // even that fails, the torn piece does not parse and the next open drops it.
    (void)disk_->truncate(file_.get(), end_);
    return std::unexpected(EngineError::io(w.error()));
  }
  if (auto s = disk_->fsync(file_.get()); !s) {
    // The line may or may not be on the disk; the next one goes after it either way.
    end_ += text->size();
    return std::unexpected(EngineError::io(s.error()));
  }
  end_ += text->size();
  return {};
}

// The journal comes first: if the append fails, the map keeps what it had.
EngineResult<void> ImportJournal::put(const PendingImport& entry) {
  std::lock_guard lock(mutex_);
  if (auto r = append(imports::Put{entry}); !r) return r;
  entries_.insert_or_assign(entry.id, entry);
  return {};
}

// An id that is not pending counts as success and writes nothing, so a repeated call adds no
// second del line.
EngineResult<void> ImportJournal::done(const codec::Uuid& id) {
  std::lock_guard lock(mutex_);
  if (entries_.erase(id) == 0) return {};
  return append(imports::Del{id});
}

// Returns the raised count, or 0 for an unknown id. The whole entry is written again because
// replay replaces entries entirely rather than merging fields.
EngineResult<std::uint32_t> ImportJournal::tried(const codec::Uuid& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return 0u;
  // Stays at the 32-bit maximum instead of wrapping back to 0. The map is changed before the
  // write, so the higher count holds in memory even if the append fails.
  it->second.attempts = base::saturating_add(it->second.attempts, std::uint32_t{1});
  if (auto r = append(imports::Put{it->second}); !r) return std::unexpected(std::move(r.error()));
  return it->second.attempts;
}

// Returns copies in id order, so the caller can go through them without the lock and call done or
// tried along the way.
std::vector<PendingImport> ImportJournal::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<PendingImport> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

bool ImportJournal::is_empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

}  // namespace vorn::engine
