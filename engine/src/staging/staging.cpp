#include "vorn/engine/staging/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vorn/base/utf8.h"
#include "vorn/platform/files.h"
#include "vorn/platform/xattr.h"

namespace vorn::engine {
namespace {

namespace fs = std::filesystem;

std::error_code sys(int e) { return std::error_code(e, std::system_category()); }
std::unexpected<EngineError> io(std::error_code e) { return std::unexpected(EngineError::io(e)); }
std::unexpected<EngineError> io_errno() { return io(sys(errno)); }

int open_rw(const std::string& path, int extra) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | extra, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

EngineResult<void> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return io(ec);
  platform::set_mode(dir.string(), 0700);
  return {};
}

}  // namespace

// ---- File helpers --------------------------------------------------------------------------------

namespace files {

bool clone_file(const std::string& source, const std::string& target) { return platform::clone_file(source, target); }

platform::IoResult<void> sync_dir(const std::string& folder) { return platform::sync_dir(folder); }

platform::IoResult<void> move_file(const std::string& source, const std::string& target) {
  if (!platform::passable(source) || !platform::passable(target)) return platform::sys_error(EINVAL);
  const std::string folder = fs::path(target).parent_path().string();
  auto flush_target = [&]() -> platform::IoResult<void> {
    platform::UniqueFd t(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!t.ok()) return platform::last_error();
    if (auto s = platform::full_sync(t.get()); !s) return s;
    return platform::sync_dir(folder.empty() ? "." : folder);
  };
  auto remove_source = [&]() -> platform::IoResult<void> {
    if (::unlink(source.c_str()) != 0) return platform::last_error();
    return {};
  };
  if (::link(source.c_str(), target.c_str()) == 0) {
    // The link shares the source's bytes, which may not be on the disk yet: flush them and the
    // new name before the old name goes.
    if (auto s = flush_target(); !s) return s;
    return remove_source();
  }
  if (errno == EEXIST) return platform::last_error();
  platform::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.ok()) return platform::last_error();
  auto copy = [&]() -> platform::IoResult<void> {
    platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.ok()) return platform::last_error();
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t at = 0;;) {
      auto got = platform::pread_full(in.get(), buf, at);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      if (auto w = platform::pwrite_full(out.get(), std::span(buf).first(*got), at); !w) return w;
      at += *got;
    }
    if (auto s = platform::full_sync(out.get()); !s) return s;
    return platform::sync_dir(folder.empty() ? "." : folder);
  };
  if (auto c = copy(); !c) {
    (void)::unlink(target.c_str());
    return c;
  }
  return remove_source();
}

}  // namespace files

// ---- Opening and creating ------------------------------------------------------------------------

Staging::Staging(fs::path dir, std::shared_ptr<runtime::Clock> clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}

std::string Staging::path_of(const meta::NodeId& node) const { return (dir_ / node.text()).string(); }

std::uint64_t Staging::now_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

Staged Staging::fresh() const {
  Staged s;
  s.clock = clock_;
  s.last_write = clock_->now();
  return s;
}

EngineResult<Staging::Opened> Staging::open(fs::path dir, std::shared_ptr<runtime::Clock> clock) {
  if (auto ok = make_dir(dir); !ok) return std::unexpected(std::move(ok.error()));
  std::unique_ptr<Staging> staging(new Staging(dir, std::move(clock)));
  Opened out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return io_errno();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::uint64_t serial = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return io_errno();
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !base::utf8::valid(name)) continue;
    const std::string path = (dir / name).string();
    if (name.find('.') != std::string::npos) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_errno();
      continue;
    }
    auto id = meta::NodeId::parse(name);
    if (!id) continue;
    platform::UniqueFd fd(open_rw(path, 0));
    if (!fd.ok()) return io_errno();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_errno();
    Staged s = staging->fresh();
    s.file = std::move(fd);
    s.size = s.written_through = static_cast<std::uint64_t>(st.st_size);
    s.generation = 1;
    s.clean_through = 0;
    s.modified_ms = mtime_ms(st);
    s.due_now = true;
    s.found_at_start = true;
    const int fdn = s.file.get();
    if (auto t = notes::read_text(fdn, notes::origin_attr)) s.origin = notes::parse_origin(*t);
    if (auto t = notes::read_text(fdn, notes::parked_attr)) s.parked = notes::parse_parked(*t);
    if (auto t = notes::read_text(fdn, notes::base_attr)) s.bases = notes::parse_bases(*t);
    if (!s.bases.empty()) s.base = s.bases.front();
    if (auto note = notes::read_text(fdn, notes::sparse_attr)) {
      if (auto sp = Sparse::from_note(*note, s.size)) {
        s.sparse = std::move(*sp);
      } else {
        s.parked = Parked{"its note of which parts are on this Mac cannot be read", staging->now_ms(), true};
        s.sparse = Sparse::placeholder(s.size);
      }
    }
    s.serial = serial++;
    staging->table_[*id] = std::make_shared<StagedCell>(std::move(s));
    out.found.push_back(*id);
  }
  staging->next_serial_ = serial;
  out.staging = std::move(staging);
  return out;
}

EngineResult<void> Staging::ensure_dir() {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return io_errno();
  if (auto ok = make_dir(dir_); !ok) return ok;
  if (!recreated_.exchange(true))
    spdlog::error("the staging folder was deleted under Vorn; made it again event=staging_recreated dir={}",
                  dir_.string());
  return {};
}

EngineResult<SharedStaged> Staging::open_fill(const meta::NodeId& node, bool truncate) {
  const std::string fill = path_of(node) + ".fill";
  platform::UniqueFd fd(open_rw(fill, truncate ? (O_CREAT | O_TRUNC) : 0));
  if (!fd.ok()) return io_errno();
  Staged s = fresh();
  s.file = std::move(fd);
  s.serial = next_serial_.fetch_add(1);
  return std::make_shared<StagedCell>(std::move(s));
}

EngineResult<SharedStaged> Staging::create(const meta::NodeId& node, std::optional<Origin> origin) {
  if (auto ok = ensure_dir(); !ok) return std::unexpected(std::move(ok.error()));
  auto cell = open_fill(node, true);
  if (!cell) return cell;
  (*cell)->staged.origin = std::move(origin);
  return cell;
}

EngineResult<SharedStaged> Staging::create_from(const meta::NodeId& node, std::optional<Origin> origin,
                                                const std::string& source) {
  if (auto ok = ensure_dir(); !ok) return std::unexpected(std::move(ok.error()));
  const std::string fill = path_of(node) + ".fill";
  (void)::unlink(fill.c_str());
  if (!files::clone_file(source, fill)) {
    if (auto c = platform::copy_file(source, fill); !c) return io(c.error());
  }
  auto cell = open_fill(node, false);
  if (!cell) return cell;
  Staged& s = (*cell)->staged;
  struct stat st {};
  if (::fstat(s.file.get(), &st) != 0) return io_errno();
  s.size = s.written_through = static_cast<std::uint64_t>(st.st_size);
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
  const std::uint64_t len = sparse.source_manifest ? sparse.source_manifest->len : 0;
  if (::ftruncate(s.file.get(), static_cast<off_t>(len)) != 0) return io_errno();
  if (auto w = notes::write_note(s.file.get(), notes::sparse_attr, sparse.note()); !w) return io(w.error());
  if (auto f = platform::full_sync(s.file.get()); !f) return io(f.error());
  s.size = len;
  s.needs_sync = false;
  s.sparse = std::move(sparse);
  return cell;
}

EngineResult<SharedStaged> Staging::promote(const meta::NodeId& node, SharedStaged record) {
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    if (it != table_.end() && it->second != record) {
      std::lock_guard rec(it->second->mutex);
      it->second->staged.retired = true;
    }
  }
  const std::string path = path_of(node);
  if (::rename((path + ".fill").c_str(), path.c_str()) != 0) return io_errno();
  {
    std::lock_guard rec(record->mutex);
    const Staged& s = record->staged;
    if (s.origin) notes::write_origin(path, *s.origin);
    notes::write_bases(path, std::vector{s.base});
  }
  std::lock_guard lock(table_mutex_);
  auto [it, inserted] = table_.try_emplace(node, record);
  if (!inserted && it->second != record) {
    std::lock_guard rec(it->second->mutex);
    it->second->staged.retired = true;
    it->second = record;
  }
  return record;
}

void Staging::abandon(const meta::NodeId& node) { (void)::unlink((path_of(node) + ".fill").c_str()); }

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
    bytes = bytes > UINT64_MAX - cell->staged.size ? UINT64_MAX : bytes + cell->staged.size;
  }
  return {count, bytes};
}

std::vector<meta::NodeId> Staging::due(const FlushTiming& t) const {
  const Instant now = clock_->now();
  std::lock_guard lock(table_mutex_);
  std::vector<meta::NodeId> out;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    const Staged& s = cell->staged;
    if (!s.dirty() || s.parked) continue;
    if (s.retry_at && *s.retry_at > now) continue;
    const bool large = t.large_bytes >= 1 && s.size >= t.large_bytes && s.frozen_size < s.size;
    const Duration quiet = large ? t.large_quiet : t.quiet;
    const auto since_dirty = s.dirty_since ? now - *s.dirty_since : runtime::Clock::Duration::zero();
    if (s.due_now || now - s.last_write >= quiet || since_dirty >= t.longest) out.push_back(id);
  }
  return out;
}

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
  auto& g = gates[node];
  if (!g) g = std::make_shared<runtime::AsyncMutex>();
  return g;
}

Gate Staging::gate(const meta::NodeId& node) { return gate_in(gates_mutex_, gates_, node); }
Gate Staging::finalize_gate(const meta::NodeId& node) { return gate_in(finalize_gates_mutex_, finalize_gates_, node); }

void Staging::drop_unheld_gates() {
  for (auto [m, gates] : {std::pair{&gates_mutex_, &gates_}, std::pair{&finalize_gates_mutex_, &finalize_gates_}}) {
    std::lock_guard lock(*m);
    std::erase_if(*gates, [](const auto& kv) { return kv.second.use_count() == 1; });
  }
}

void Staging::remember_base(const meta::NodeId& node, const meta::Base& base) {
  const std::string path = path_of(node);
  std::vector<meta::Base> bases = notes::read_bases(path);
  std::erase(bases, base);
  bases.insert(bases.begin(), base);
  if (bases.size() > 8) bases.resize(8);
  notes::write_bases(path, bases);
}

// ---- Parking and retries -----------------------------------------------------------------------------

void Staging::persist_parked(const meta::NodeId& node, const std::optional<Parked>& parked) {
  if (parked) notes::write_parked(path_of(node), *parked);
  else notes::remove_xattr(path_of(node), notes::parked_attr);
}

std::vector<std::pair<meta::NodeId, Parked>> Staging::parked() const {
  std::lock_guard lock(table_mutex_);
  std::vector<std::pair<meta::NodeId, Parked>> out;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    if (cell->staged.parked) out.emplace_back(id, *cell->staged.parked);
  }
  return out;
}

void Staging::release(Staged& s, std::uint32_t failures) {
  s.parked.reset();
  s.failures = failures;
  s.retry_at.reset();
  s.due_now = true;
}

std::uint64_t Staging::unpark(const std::optional<meta::NodeId>& node) {
  std::lock_guard lock(table_mutex_);
  std::uint64_t n = 0;
  for (const auto& [id, cell] : table_) {
    if (node && id != *node) continue;
    std::lock_guard rec(cell->mutex);
    if (!cell->staged.parked) continue;
    release(cell->staged, 0);
    notes::remove_xattr(path_of(id), notes::parked_attr);
    ++n;
  }
  return n;
}

std::uint64_t Staging::unpark_transient() {
  std::lock_guard lock(table_mutex_);
  std::uint64_t n = 0;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    if (!cell->staged.parked || cell->staged.parked->permanent) continue;
    release(cell->staged, 0);
    notes::remove_xattr(path_of(id), notes::parked_attr);
    ++n;
  }
  return n;
}

std::optional<meta::NodeId> Staging::probe_transient(std::uint32_t park_after) {
  std::lock_guard lock(table_mutex_);
  std::optional<meta::NodeId> best;
  std::uint64_t best_at = 0;
  SharedStaged chosen;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    const auto& p = cell->staged.parked;
    if (!p || p->permanent) continue;
    if (!best || p->at_ms < best_at) {
      best = id;
      best_at = p->at_ms;
      chosen = cell;
    }
  }
  if (!best) return std::nullopt;
  std::lock_guard rec(chosen->mutex);
  release(chosen->staged, park_after == 0 ? 0 : park_after - 1);
  return best;
}

std::uint64_t Staging::grant_one_attempt(std::uint32_t park_after) {
  std::lock_guard lock(table_mutex_);
  std::uint64_t n = 0;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    if (!cell->staged.parked) continue;
    release(cell->staged, park_after == 0 ? 0 : park_after - 1);
    ++n;
  }
  return n;
}

std::uint64_t Staging::retry_now() {
  std::lock_guard lock(table_mutex_);
  std::uint64_t n = 0;
  for (const auto& [id, cell] : table_) {
    std::lock_guard rec(cell->mutex);
    Staged& s = cell->staged;
    if (!s.dirty() || s.parked || !s.retry_at) continue;
    release(s, 0);
    ++n;
  }
  return n;
}

// ---- Freezing and retiring -------------------------------------------------------------------------

EngineResult<void> Staging::rehome(const meta::NodeId& node, Staged& s) {
  if (auto ok = ensure_dir(); !ok) return ok;
  const std::string path = path_of(node), temp = path + ".rehome";
  platform::UniqueFd fd(open_rw(temp, O_CREAT | O_TRUNC));
  if (!fd.ok()) return io_errno();
  const std::vector<SparseRun> runs = s.sparse ? s.sparse->plan(0, s.size) : std::vector<SparseRun>{{0, s.size, false}};
  if (::ftruncate(fd.get(), static_cast<off_t>(s.size)) != 0) return io_errno();
  constexpr std::uint64_t piece = 1 << 20;
  for (const auto& run : runs) {
    if (run.from_source) continue;  // stays a hole
    for (std::uint64_t at = run.start; at < run.end;) {
      auto bytes = s.read_at(at, std::min(piece, run.end - at));
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      if (bytes->empty()) break;
      if (auto w = platform::pwrite_full(fd.get(), *bytes, at); !w) return io(w.error());
      at += bytes->size();
    }
  }
  if (s.sparse) {
    if (auto w = notes::write_note(fd.get(), notes::sparse_attr, s.sparse->note()); !w) return io(w.error());
  }
  if (auto f = platform::full_sync(fd.get()); !f) return io(f.error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return io_errno();
  s.file = std::move(fd);
  if (s.origin) notes::write_origin(path, *s.origin);
  std::vector<meta::Base> bases{s.base};
  for (const auto& b : s.bases)
    if (b != s.base) bases.push_back(b);
  notes::write_bases(path, bases);
  if (s.parked) notes::write_parked(path, *s.parked);
  if (auto d = files::sync_dir(dir_.string()); !d) return io(d.error());
  spdlog::error("a staged file's folder was deleted under it; its unsent bytes were written back id={} bytes={}",
                node.text(), s.size);
  return {};
}

EngineResult<std::pair<std::string, std::uint64_t>> Staging::freeze(const meta::NodeId& node, Staged& s) {
  const std::uint64_t g = s.generation;
  const std::string frozen = path_of(node) + "." + std::to_string(s.serial) + "." + std::to_string(g);
  if (!s.retired) {
    struct stat st {};
    if (::fstat(s.file.get(), &st) != 0) return io_errno();
    if (st.st_nlink == 0) {
      if (auto r = rehome(node, s); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (!files::clone_file(path_of(node), frozen)) {
    if (auto c = platform::copy_file(path_of(node), frozen); !c) return io(c.error());
  }
  return std::pair{frozen, g};
}

EngineResult<void> Staging::remove_path(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_errno();
  return {};
}

EngineResult<void> Staging::drop_record_locked(const meta::NodeId& node, Staged& s) {
  auto owns = s.owns(path_of(node));
  if (!owns) return std::unexpected(std::move(owns.error()));
  if (*owns) {
    if (auto r = remove_path(path_of(node)); !r) return r;
  }
  s.retired = true;
  return {};
}

EngineResult<void> Staging::remove(const meta::NodeId& node) {
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    if (it == table_.end()) return remove_path(path_of(node));
    {
      std::lock_guard rec(it->second->mutex);
      if (auto r = drop_record_locked(node, it->second->staged); !r) return r;
    }
    table_.erase(it);
  }
  drop_unheld_gates();
  return {};
}

EngineResult<Removal> Staging::remove_if_clean(const meta::NodeId& node) {
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    if (it == table_.end()) {
      if (::unlink(path_of(node).c_str()) == 0) return Removal::Removed;
      if (errno == ENOENT) return Removal::Absent;
      return io_errno();
    }
    {
      std::lock_guard rec(it->second->mutex);
      if (it->second->staged.dirty()) return Removal::Retained;
      if (auto r = drop_record_locked(node, it->second->staged); !r) return std::unexpected(std::move(r.error()));
    }
    table_.erase(it);
  }
  drop_unheld_gates();
  return Removal::Removed;
}

EngineResult<Removal> Staging::remove_if_settled(const meta::NodeId& node, const SharedStaged& record,
                                                 std::uint64_t generation) {
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    if (it != table_.end()) {
      if (it->second != record) return Removal::Retained;
      {
        std::lock_guard rec(it->second->mutex);
        const Staged& s = it->second->staged;
        if (s.generation != generation && s.dirty()) return Removal::Retained;
        if (auto r = drop_record_locked(node, it->second->staged); !r) return std::unexpected(std::move(r.error()));
      }
      table_.erase(it);
    } else {
      if (::unlink(path_of(node).c_str()) == 0) return Removal::Removed;
      if (errno == ENOENT) return Removal::Absent;
      return io_errno();
    }
  }
  drop_unheld_gates();
  return Removal::Removed;
}

EngineResult<std::optional<std::uint64_t>> Staging::remove_keeping(const meta::NodeId& node,
                                                                   const std::string& destination) {
  std::optional<std::uint64_t> kept;
  {
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(node);
    if (it == table_.end()) {
      if (auto r = remove_path(path_of(node)); !r) return std::unexpected(std::move(r.error()));
      return std::optional<std::uint64_t>{};
    }
    {
      std::lock_guard rec(it->second->mutex);
      Staged& s = it->second->staged;
      auto owns = s.owns(path_of(node));
      if (!owns) return std::unexpected(std::move(owns.error()));
      if (*owns) {
        const bool save = s.dirty() && !s.cancelled && (s.failures > 0 || s.parked || s.last_error);
        if (save) {
          if (s.sparse)
            return std::unexpected(EngineError::io_other(
                "a large file's unsent change cannot be kept in the Trash without the rest of its bytes"));
          if (auto m = files::move_file(path_of(node), destination); !m) return io(m.error());
          for (auto attr : {notes::origin_attr, notes::parked_attr, notes::base_attr, notes::sparse_attr})
            notes::remove_xattr(destination, attr);
          kept = s.modified_ms;
        } else if (auto r = remove_path(path_of(node)); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      s.retired = true;
    }
    table_.erase(it);
  }
  drop_unheld_gates();
  return kept;
}

EngineResult<bool> Staging::remap(const meta::NodeId& from, const meta::NodeId& to, const Origin& origin) {
  {
    std::lock_guard lock(table_mutex_);
    if (table_.contains(to)) return false;
    auto it = table_.find(from);
    if (it == table_.end()) return false;
    SharedStaged record = it->second;
    table_.erase(it);
    if (::rename(path_of(from).c_str(), path_of(to).c_str()) != 0) {
      const int e = errno;
      table_.emplace(from, record);
      return io(sys(e));
    }
    {
      std::lock_guard rec(record->mutex);
      record->staged.origin = origin;
      notes::write_origin(path_of(to), origin);
    }
    table_.emplace(to, record);
  }
  for (auto [m, gates] : {std::pair{&gates_mutex_, &gates_}, std::pair{&finalize_gates_mutex_, &finalize_gates_}}) {
    std::lock_guard lock(*m);
    if (auto g = gates->extract(from)) {
      g.key() = to;
      gates->insert(std::move(g));
    }
  }
  return true;
}

}  // namespace vorn::engine
