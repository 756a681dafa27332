/*
 * Keeps the folder of staged files and the table that maps each node to its record. New content is
 * built under the node's name plus ".fill" and gets its final name and table entry in promote, or
 * is removed by abandon. After a restart, open rebuilds the table from the files and the notes in
 * their extended attributes. Where the table's mutex and a record's mutex are both held, the
 * table's is taken first; keep that order, or two threads can deadlock.
 */
#include "vorn/engine/staging/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vorn/base/quote.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"
#include "vorn/platform/files.h"
#include "vorn/platform/xattr.h"
#include "staging_files.h"

namespace vorn::engine {

namespace staging_files {

platform::IoResult<platform::UniqueFd> open_rw(platform::Fs& disk, const std::string& path, int extra) {
  return disk.open(path, O_RDWR | O_NOFOLLOW | extra, 0666);
}

}  // namespace staging_files

namespace {

namespace fs = std::filesystem;

std::uint64_t mtime_ms(const struct stat& st) {
  // Times before 1970 become 0, since the cast to unsigned would turn them into huge values.
  // Otherwise 5 s and 250000000 ns give 5250.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

EngineResult<void> make_dir(platform::Fs& disk, const fs::path& dir) {
  if (auto m = disk.make_dirs(dir.string(), 0777); !m) return std::unexpected(EngineError::io(m.error()));
  // Set apart from the creation, so that it also applies to a folder that already existed and does
  // not depend on the umask.
  platform::set_mode(dir.string(), 0700);
  return {};
}

}  // namespace

// ---- File helpers --------------------------------------------------------------------------------

namespace files {

// Moves a file without ever replacing the target. A hard link is tried first; if that fails for a
// reason other than an existing target, for example across file systems, the bytes are copied.
// Either way the source goes last, after the target and its folder are synced, so a crash leaves
// at least one complete file.
platform::IoResult<void> move_file(platform::Fs& disk, const std::string& source, const std::string& target) {
  if (!platform::passable(source) || !platform::passable(target)) return platform::sys_error(EINVAL);
  const std::string folder = fs::path(target).parent_path().string();
  auto flush_target = [&]() -> platform::IoResult<void> {
    VORN_TRY(auto t, disk.open(target, O_RDONLY | O_NOFOLLOW));
    VORN_TRY(disk.fsync(t.get()));
    return disk.sync_dir(folder.empty() ? "." : folder);
  };
  auto remove_source = [&]() -> platform::IoResult<void> { return disk.unlink(source); };
  auto linked = disk.link(source, target);
  if (linked) {
    // The link shares the source's bytes, which may not be on the disk yet: flush them and the
    // new name before the old name goes.
    VORN_TRY(flush_target());
    return remove_source();
  }
  if (linked.error().value() == EEXIST) return std::unexpected(linked.error());
  // O_EXCL refuses a target that appeared since the link attempt. It also means that the unlink
  // after a failed copy removes a file made here and not somebody else's.
  VORN_TRY(auto out, disk.open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  auto copy = [&]() -> platform::IoResult<void> {
    VORN_TRY(auto in, disk.open(source, O_RDONLY | O_NOFOLLOW));
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t at = 0;;) {
      auto got = platform::pread_full(in.get(), buf, at);
      if (!got) return std::unexpected(got.error());
      // Nothing read means the end of the source; an empty source gives an empty target.
      if (*got == 0) break;
      VORN_TRY(disk.pwrite(out.get(), std::span(buf).first(*got), at));
      at += *got;
    }
    VORN_TRY(disk.fsync(out.get()));
    return disk.sync_dir(folder.empty() ? "." : folder);
  };
  if (auto c = copy(); !c) {
    (void)disk.unlink(target);
    return c;
  }
  return remove_source();
}

}  // namespace files

// ---- Opening and creating ------------------------------------------------------------------------

Staging::Staging(fs::path dir, std::shared_ptr<runtime::Clock> clock, platform::SharedFs disk)
    : dir_(std::move(dir)), clock_(std::move(clock)), disk_(disk ? std::move(disk) : platform::posix_fs()) {}

EngineResult<void> Staging::sync_dir() const {
  if (auto d = disk_->sync_dir(dir_.string()); !d) return std::unexpected(EngineError::io(d.error()));
  return {};
}

std::string Staging::path_of(const meta::NodeId& node) const { return (dir_ / node.text()).string(); }

std::uint64_t Staging::now_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Staged Staging::fresh() const {
  Staged s;
  s.clock = clock_;
  s.disk = disk_;
  // The quiet period in due counts from here until the first write.
  s.last_write = clock_->now();
  return s;
}

// Makes the folder if needed and turns each finished file in it into a record. An entry that
// cannot be opened, examined or deleted fails the whole open, so no staged change is passed over
// in silence.
EngineResult<Staging::Opened> Staging::open(fs::path dir, std::shared_ptr<runtime::Clock> clock,
                                            platform::SharedFs disk) {
  if (!disk) disk = platform::posix_fs();
  VORN_TRY(make_dir(*disk, dir));
  std::unique_ptr<Staging> staging(new Staging(dir, std::move(clock), disk));
  Opened out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(EngineError::io_errno(errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  // A failure on one entry names it: the user has to find it to get the drive open again.
  auto entry_error = [](int code, const std::string& name) {
    const std::error_code error(code, std::system_category());
    return std::unexpected(
        EngineError{EngineError::Io{error, error.message() + " (staging entry " + base::debug_quoted(name) + ")"}});
  };
  std::uint64_t serial = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells the two apart, so
    // it must be zero before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(EngineError::io_errno(errno));
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !base::utf8::valid(name)) continue;
    const std::string path = (dir / name).string();
    // Finished files carry the bare node id. A name with a dot, such as a ".fill" from an
    // interrupted create, never reached promote and is deleted.
    if (name.find('.') != std::string::npos) {
      if (auto r = disk->unlink(path); !r && r.error().value() != ENOENT) return entry_error(r.error().value(), name);
      continue;
    }
    auto id = meta::NodeId::parse(name);
    // Names that are not node ids are left alone.
    if (!id) continue;
    auto opened = staging_files::open_rw(*disk, path, 0);
    if (!opened) return entry_error(opened.error().value(), name);
    platform::UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return entry_error(errno, name);
    Staged s = staging->fresh();
    s.file = std::move(fd);
    s.size = s.written_through = static_cast<std::uint64_t>(st.st_size);
    // The counters lived in memory and are lost, so the file counts as changed: generation 1
    // against clean_through 0, and due at once. If its content was uploaded before, it is offered
    // once more rather than lost.
    s.generation = 1;
    s.clean_through = 0;
    s.modified_ms = mtime_ms(st);
    s.due_now = true;
    s.found_at_start = true;
    const int fdn = s.file.get();
    if (auto t = notes::read_text(fdn, notes::origin_attr)) s.origin = notes::parse_origin(*t);
    if (auto t = notes::read_text(fdn, notes::parked_attr)) s.parked = notes::parse_parked(*t);
    if (auto t = notes::read_text(fdn, notes::base_attr)) s.bases = notes::parse_bases(*t);
    // The first base is the latest, as remember_base inserts at the front.
    if (!s.bases.empty()) s.base = s.bases.front();
    if (auto note = notes::read_text(fdn, notes::sparse_attr)) {
      if (auto sp = Sparse::from_note(*note, s.size)) {
        s.sparse = std::move(*sp);
      } else {
        // Without the note, missing parts cannot be told from real zeros. Parking the record makes
        // due pass over it, so those zeros are not offered for upload as content.
        s.parked = Parked{"its note of which parts are on this Mac cannot be read", staging->now_ms(), true};
        s.sparse = Sparse::placeholder(s.size);
      }
    }
    s.serial = serial++;
    staging->table_[*id] = std::make_shared<StagedCell>(std::move(s));
    out.found.push_back(*id);
  }
  // Numbering goes on after the found files: with three of them holding 0 to 2, the next record
  // gets 3.
  staging->next_serial_ = serial;
  out.staging = std::move(staging);
  return out;
}

// Creating checks the folder first, because it can be deleted while the engine runs. Only a
// missing folder is made again; other errors, such as denied access, go back to the caller.
EngineResult<void> Staging::ensure_dir() {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return std::unexpected(EngineError::io_errno(errno));
  VORN_TRY(make_dir(*disk_, dir_));
  // exchange returns the old value, so the message is logged once per Staging however often the
  // folder vanishes.
  if (!recreated_.exchange(true))
    spdlog::error("the staging folder was deleted under Vorn; made it again event=staging_recreated dir={}",
                  dir_.string());
  return {};
}

// Opens the node's fill file and wraps it in a record that is not in the table yet. With truncate
// it creates the file or empties a leftover; without, the file must already exist.
EngineResult<SharedStaged> Staging::open_fill(const meta::NodeId& node, bool truncate) {
  const std::string fill = path_of(node) + ".fill";
  auto fd = staging_files::open_rw(*disk_, fill, truncate ? (O_CREAT | O_TRUNC) : 0);
  if (!fd) return std::unexpected(EngineError::io(fd.error()));
  Staged s = fresh();
  s.file = std::move(*fd);
  s.serial = next_serial_.fetch_add(1);
  return std::make_shared<StagedCell>(std::move(s));
}

EngineResult<SharedStaged> Staging::create(const meta::NodeId& node, std::optional<Origin> origin) {
  VORN_TRY(ensure_dir());
  auto cell = open_fill(node, true);
  if (!cell) return cell;
  (*cell)->staged.origin = std::move(origin);
  return cell;
}

// Starts a staged file from the content of an existing one. The leftover fill is removed first so
// that the clone finds its name free, and any failure to clone falls back to a full copy.
EngineResult<SharedStaged> Staging::create_from(const meta::NodeId& node, std::optional<Origin> origin,
                                                const std::string& source) {
  VORN_TRY(ensure_dir());
  const std::string fill = path_of(node) + ".fill";
  (void)disk_->unlink(fill);
  if (!disk_->clone_file(source, fill)) {
    if (auto c = disk_->copy_file(source, fill); !c) return std::unexpected(EngineError::io(c.error()));
  }
  // Opened without truncation, which would wipe the content just put there.
  auto cell = open_fill(node, false);
  if (!cell) return cell;
  Staged& s = (*cell)->staged;
  struct stat st {};
  if (::fstat(s.file.get(), &st) != 0) return std::unexpected(EngineError::io_errno(errno));
  s.size = s.written_through = static_cast<std::uint64_t>(st.st_size);
  // The content is new to staging, so the record starts as changed and due at once, without
  // waiting for a write.
  s.generation = 1;
  s.modified_ms = mtime_ms(st);
  s.due_now = true;
  s.announce_attrs = true;
  s.origin = std::move(origin);
  return cell;
}

EngineResult<SharedStaged> Staging::create_sparse(const meta::NodeId& node, std::optional<Origin> origin,
                                                  Sparse sparse) {
  auto cell = create(node, std::move(origin));
  if (!cell) return cell;
  std::lock_guard lock((*cell)->mutex);
  Staged& s = (*cell)->staged;
  // The file gets the full length of its source but none of the bytes, so the missing parts read
  // as zeros until copy_in fills them. Without a manifest the length is 0.
  const std::uint64_t len = sparse.source_manifest ? sparse.source_manifest->len : 0;
  if (auto t = disk_->truncate(s.file.get(), len); !t) return std::unexpected(EngineError::io(t.error()));
  // The note must be on the disk before the record is used: after a restart it alone tells open
  // which parts are missing.
  if (auto w = notes::write_note(s.file.get(), notes::sparse_attr, sparse.note(), *disk_); !w) return std::unexpected(EngineError::io(w.error()));
  if (auto f = disk_->fsync(s.file.get()); !f) return std::unexpected(EngineError::io(f.error()));
  s.size = len;
  // The fsync above covered the new length as well as the note.
  s.needs_sync = false;
  s.sparse = std::move(sparse);
  return cell;
}

// Puts a filled record in place of whatever the node had. The order matters: the old record is
// retired, the file renamed over the old one, the notes written, and the table changed last. A
// write let through to the old record after the rename would go into a file that no longer has a
// name and be lost.
EngineResult<SharedStaged> Staging::promote(const meta::NodeId& node, SharedStaged record) {
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    // Promoting the record that is already in the table must not retire it.
    if (it != table_.end() && it->second != record) {
      std::lock_guard rec(it->second->mutex);
      it->second->staged.retired = true;
    }
  }
  const std::string path = path_of(node);
  if (auto r = disk_->rename(path + ".fill", path); !r) return std::unexpected(EngineError::io(r.error()));
  {
    std::lock_guard rec(record->mutex);
    const Staged& s = record->staged;
    // Notes are written by path, so they have to wait until the file has its final name; open
    // reads them back after a restart.
    if (s.origin) notes::write_origin(path, *s.origin, *disk_);
    notes::write_bases(path, std::vector{s.base}, *disk_);
  }
  std::lock_guard lock(table_mutex_);
  auto [it, inserted] = table_.try_emplace(node, record);
  // The table was unlocked during the rename, so another promote may have added a different record
  // meanwhile. try_emplace leaves that entry as it is, and it is retired here before being
  // replaced.
  if (!inserted && it->second != record) {
    std::lock_guard rec(it->second->mutex);
    it->second->staged.retired = true;
    it->second = record;
  }
  return record;
}

// A failure is ignored because a leftover does no harm: the next create for the node empties it,
// and the next open deletes it.
void Staging::abandon(const meta::NodeId& node) { (void)disk_->unlink(path_of(node) + ".fill"); }

// ---- Reading the table -----------------------------------------------------------------------------

SharedStaged Staging::get(const meta::NodeId& node) const {
  std::lock_guard lock(table_mutex_);
  auto it = table_.find(node);
  return it == table_.end() ? nullptr : it->second;
}

std::vector<meta::NodeId> Staging::ids() const {
  std::lock_guard lock(table_mutex_);
  std::vector<meta::NodeId> out;
  for (const auto& [id, _] : table_) out.push_back(id);
  return out;
}

// A snapshot: the locks are gone on return, so a listed node may be clean by the time the caller
// reaches it.
std::vector<meta::NodeId> Staging::dirty() const {
  std::lock_guard lock(table_mutex_);
  std::vector<meta::NodeId> out;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    if (cell->staged.dirty()) out.push_back(id);
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> Staging::dirty_summary() const {
  std::lock_guard lock(table_mutex_);
  std::uint64_t count = 0, bytes = 0;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    if (!cell->staged.dirty()) continue;
    ++count;
    // Stops at UINT64_MAX, since a wrapped sum would report a small total.
    bytes = bytes > UINT64_MAX - cell->staged.size ? UINT64_MAX : bytes + cell->staged.size;
  }
  return {count, bytes};
}

// Lists the changed files whose upload should start now. Parked records and those waiting for a
// retry are passed over first, so neither due_now nor a long wait overrides them.
std::vector<meta::NodeId> Staging::due(const FlushTiming& t) const {
  const Instant now = clock_->now();
  std::lock_guard lock(table_mutex_);
  std::vector<meta::NodeId> out;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    const Staged& s = cell->staged;
    if (!s.dirty() || s.parked) continue;
    if (s.retry_at && *s.retry_at > now) continue;
    // A large file still growing past its last freeze waits the longer quiet period.
    const bool large = t.large_bytes >= 1 && s.size >= t.large_bytes && s.frozen_size < s.size;
    // With large_bytes at 0 no file counts as large. A large file whose size equals its
    // frozen_size has stopped growing and uses the short period again.
    const Duration quiet = large ? t.large_quiet : t.quiet;
    // Without a start of its dirty period the longest wait never makes a file due.
    const bool waited_longest = s.dirty_since && now - *s.dirty_since >= t.longest;
    // Any one reason is enough. The longest wait covers a file written so steadily that its quiet
    // period never passes.
    if (s.due_now || now - s.last_write >= quiet || waited_longest) out.push_back(id);
  }
  return out;
}

// Two sparse files with the same source put its version in the list twice.
std::vector<meta::VersionId> Staging::sparse_sources() const {
  std::lock_guard lock(table_mutex_);
  std::vector<meta::VersionId> out;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    const Staged& s = cell->staged;
    if (s.sparse && s.sparse->source) out.push_back(s.sparse->source->second);
  }
  return out;
}

// ---- Gates and bases -------------------------------------------------------------------------------

Gate Staging::gate_in(std::mutex& m, std::map<meta::NodeId, Gate>& gates, const meta::NodeId& node) {
  std::lock_guard lock(m);
  // The lookup adds an empty entry for a new node, which the next line fills, so callers asking
  // for the same node share one gate.
  auto& g = gates[node];
  if (!g) g = std::make_shared<runtime::AsyncMutex>();
  return g;
}

Gate Staging::gate(const meta::NodeId& node) { return gate_in(gates_mutex_, gates_, node); }
Gate Staging::finalize_gate(const meta::NodeId& node) { return gate_in(finalize_gates_mutex_, finalize_gates_, node); }

void Staging::drop_unheld_gates() {
  for (auto [m, gates] : {std::pair{&gates_mutex_, &gates_}, std::pair{&finalize_gates_mutex_, &finalize_gates_}}) {
    std::lock_guard lock(*m);
    // A count of 1 means that only the map holds the gate. Copies are handed out by gate_in under
    // the same mutex, so nobody can pick it up during the check. Dropping a gate in use would give
    // the next caller a second one for the same node, and both could run at once.
    std::erase_if(*gates, [](const auto& kv) { return kv.second.use_count() == 1; });
  }
}

// Moves the base to the front of the node's list without repeating it: A, B, C with C remembered
// becomes C, A, B. Past eight entries the oldest fall off. The list is read, changed and written
// back with no lock taken here, so calls for one node must not overlap.
void Staging::remember_base(const meta::NodeId& node, const meta::Base& base) {
  const std::string path = path_of(node);
  std::vector<meta::Base> bases = notes::read_bases(path);
  std::erase(bases, base);
  bases.insert(bases.begin(), base);
  if (bases.size() > 8) bases.resize(8);
  notes::write_bases(path, bases, *disk_);
}

}  // namespace vorn::engine
