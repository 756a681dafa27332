/*
 * Keeps the books for a block cache on disk: which files under blocks/ count, how large they are
 * and which go first. An unpinned file starts in probation and moves to protected through promote;
 * pinned files sit in a map that eviction does not reach, and a key is in at most one of the
 * three. Opening rebuilds probation from the folder, and after that the evicting methods hand back
 * paths without deleting the files. One mutex guards the segments and byte totals, while the
 * temporary-name counter and the held-back amount are atomics. total_bytes_ includes
 * pinned_bytes_.
 */
#include "vorn/storage/cache/l2.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <tuple>

#include "vorn/base/arith.h"
#include "vorn/base/try.h"
#include "vorn/base/utf8.h"
#include "vorn/platform/files.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
// Stands for unknown free space in record, so that the free-space floor then never asks for an
// eviction.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Budget products (5 × protected against 4 × budget) in 128 bits: no ceiling, however large, can
// wrap into a small one.
__extension__ typedef unsigned __int128 u128;
u128 wide(std::uint64_t v) { return static_cast<u128>(v); }

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class SystemSpace final : public SpaceProbe {
 public:
  std::optional<std::uint64_t> free_bytes(const fs::path& dir) const override {
    auto s = platform::disk_space(dir.string());
    if (!s) return std::nullopt;
    return s->free_bytes;
  }
  // No opportunistic figure exists here, so sample_held_back stores 0 and effective free space
  // equals real free space.
  std::optional<std::uint64_t> opportunistic_bytes(const fs::path&) const override { return std::nullopt; }
};

// Taken when the library loads, before this process can have written a temporary file.
const std::chrono::system_clock::time_point process_start = std::chrono::system_clock::now();

// A temporary file no live process can own: its writer is gone, it is this process's own
// (recycled id), or it was last written before this process started.
bool abandoned(const std::string& full, std::uint64_t pid) {
  // kill with 0 would address the caller's whole process group, and a number beyond pid_t would
  // turn into some other id in the cast. Neither can name a writer.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return true;
  const auto id = static_cast<pid_t>(pid);
  if (id == ::getpid()) return true;
  // Signal 0 delivers nothing and just tests whether the process exists. Any error but ESRCH, such
  // as EPERM, means that it does.
  if (::kill(id, 0) != 0 && errno == ESRCH) return true;
  struct stat st {};
  // Without a time to compare, the file is left in place.
  if (::lstat(full.c_str(), &st) != 0) return false;
  const auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return written < process_start;
}

}  // namespace

std::shared_ptr<SpaceProbe> system_space() {
  static auto probe = std::make_shared<SystemSpace>();
  return probe;
}

namespace layout {

namespace {
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// Reads the process id back out of the names tmp_path builds. For "abcd.41.7.tmp" the part after
// the first dot is "41.7.tmp", which loses its suffix and splits into pid 41 and sequence 7.
// "abcd.tmp" fails, because its rest is "tmp" without a leading dot.
std::optional<std::uint64_t> temporary_owner(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(dot + 1);
  if (!rest.ends_with(".tmp")) return std::nullopt;
  rest.remove_suffix(4);
  const std::size_t sep = rest.find('.');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, sep), seq = rest.substr(sep + 1);
  // Ten digits at most keep the sum below far within 64 bits. A further dot lands in seq and fails
  // the digit test.
  if (!all_digits(pid) || !all_digits(seq) || pid.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : pid) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Decides from the relative path alone whether a file belongs to the cache.
// "blocks/a1/ab/cd/abcd12" is an Entry, and with ".41.7.tmp" appended a Temporary.
// "blocks/a1/ab/cd/abce12" is Foreign, since "ce" does not match its folder "cd". Foreign files
// are neither counted nor removed by open.
Class classify(std::string_view rel) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t slash = rel.find('/', at);
    // A doubled slash yields an empty part, which then fails the count or the checks on the parts.
    parts.push_back(rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.size() != 5 || parts[0] != "blocks" || parts[1].empty() || parts[2].size() != 2 || parts[3].size() != 2)
    return Class::Foreign;
  if (!std::all_of(parts[1].begin(), parts[1].end(), alnum)) return Class::Foreign;
  const std::string_view name = parts[4];
  const std::size_t dot = name.find('.');
  const std::string_view stem = name.substr(0, dot);
  // The length test comes first so that both two-character prefixes exist for the comparison with
  // the folder names.
  if (stem.size() < 4 || !std::all_of(stem.begin(), stem.end(), lower_hex)) return Class::Foreign;
  if (stem.substr(0, 2) != parts[2] || stem.substr(2, 2) != parts[3]) return Class::Foreign;
  if (dot == std::string_view::npos) return Class::Entry;
  return temporary_owner(rel) ? Class::Temporary : Class::Foreign;
}

}  // namespace layout

// ---- The LRU map ------------------------------------------------------------------------------------

std::optional<std::uint64_t> L2::Lru::size_of(const std::string& k) const {
  // Leaves the order alone, so asking for a size does not count as a use.
  auto it = index_.find(k);
  if (it == index_.end()) return std::nullopt;
  return it->second->second;
}

void L2::Lru::touch(const std::string& k) {
  if (auto it = index_.find(k); it != index_.end()) order_.splice(order_.begin(), order_, it->second);
}

// Inserts or resizes, and makes the key the most recent either way. The old size is returned so
// that the caller can correct its byte totals; the map itself keeps none.
std::optional<std::uint64_t> L2::Lru::put(const std::string& k, std::uint64_t size) {
  if (auto it = index_.find(k); it != index_.end()) {
    const std::uint64_t old = it->second->second;
    it->second->second = size;
    order_.splice(order_.begin(), order_, it->second);
    return old;
  }
  order_.emplace_front(k, size);
  index_.emplace(k, order_.begin());
  return std::nullopt;
}

std::optional<std::uint64_t> L2::Lru::take(const std::string& k) {
  auto it = index_.find(k);
  if (it == index_.end()) return std::nullopt;
  const std::uint64_t size = it->second->second;
  order_.erase(it->second);
  index_.erase(it);
  return size;
}

std::optional<std::pair<std::string, std::uint64_t>> L2::Lru::pop_oldest() {
  if (order_.empty()) return std::nullopt;
  // A copy, because the node is destroyed two lines on and its key is still needed for the index.
  auto last = order_.back();
  index_.erase(last.first);
  order_.pop_back();
  return last;
}

// ---- Opening -------------------------------------------------------------------------------------------

L2::L2(fs::path dir, std::uint64_t max_bytes, std::uint64_t min_free_bytes, std::shared_ptr<SpaceProbe> space)
    : dir_(std::move(dir)), max_bytes_(max_bytes), min_free_bytes_(min_free_bytes), space_(std::move(space)) {}

// Walks blocks/ breadth first, removes abandoned temporary files and loads the entries into
// probation. Pins are not restored. Nothing is evicted even if the files exceed max_bytes; the
// next record call does that trimming.
platform::IoResult<L2::Opened> L2::open(fs::path dir, std::uint64_t max_bytes, std::uint64_t min_free_bytes,
                                        std::shared_ptr<SpaceProbe> space, platform::Fs& disk) {
  std::error_code ec;
  VORN_TRY(disk.make_dirs((dir / "blocks").string(), 0777));
  // Runs on each open, so a folder that already had wider permissions is narrowed to the owner
  // too.
  if (::chmod((dir / "blocks").c_str(), 0700) != 0) return platform::last_error();
  Opened out;
  out.l2.reset(new L2(dir, max_bytes, min_free_bytes, std::move(space)));
  struct Found {
    std::int64_t mtime_ns;
    std::string key;
    std::uint64_t size;
    // Oldest first. The key breaks ties, so files with equal times load in the same order each
    // time.
    bool operator<(const Found& o) const { return std::tie(mtime_ns, key, size) < std::tie(o.mtime_ns, o.key, o.size); }
  };
  std::vector<Found> found;
  std::deque<fs::path> queue{dir / "blocks"};
  const std::string prefix = dir.string() + "/";
  while (!queue.empty()) {
    const fs::path folder = queue.front();
    queue.pop_front();
    fs::directory_iterator it(folder, ec);
    if (ec) continue;  // a folder that cannot be read is skipped
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      // symlink_status does not follow links, so a link to a folder cannot lead the walk out of
      // the cache or into a loop.
      const auto type = it->symlink_status(tec).type();
      if (tec) continue;
      if (type == fs::file_type::directory) {
        queue.push_back(it->path());
        continue;
      }
      if (type != fs::file_type::regular) continue;
      const std::string full = it->path().string();
      if (!full.starts_with(prefix)) continue;
      const std::string rel = full.substr(prefix.size());
      if (!base::utf8::valid(rel)) continue;
      switch (layout::classify(rel)) {
        case layout::Class::Temporary:
          // Another daemon sharing the folder may be writing it: only a leftover no live process
          // can own goes.
          if (abandoned(full, *layout::temporary_owner(rel)) && disk.unlink(full)) ++out.partials_removed;
          break;
        case layout::Class::Entry: {
          struct stat st {};
          if (::lstat(full.c_str(), &st) != 0) break;
          // Times before 1970 count as 0 and so rank among the oldest.
          const std::int64_t ns = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec;
          found.push_back({ns, rel, static_cast<std::uint64_t>(st.st_size)});
          break;
        }
        case layout::Class::Foreign:
          break;
      }
    }
  }
  std::sort(found.begin(), found.end());
  L2& l2 = *out.l2;
  // put places each key at the front, so going from oldest to newest leaves the newest file last
  // in line for eviction.
  for (const auto& f : found) {
    l2.probation_.put(f.key, f.size);
    l2.total_bytes_ = base::saturating_add<std::uint64_t>(l2.total_bytes_, f.size);
    ++out.entries;
    out.bytes = base::saturating_add<std::uint64_t>(out.bytes, f.size);
  }
  return out;
}

// ---- Paths and lookups ---------------------------------------------------------------------------------

fs::path L2::path(const model::ShardKey& key) const { return dir_ / key.path(); }

fs::path L2::tmp_path(const model::ShardKey& key) {
  // Relaxed order is enough, since the counter just has to give each call in this process a
  // different number.
  const std::uint64_t n = tmp_seq_.fetch_add(1, std::memory_order_relaxed);
  fs::path p = path(key);
  // The process id keeps names of daemons sharing one cache folder apart.
  p += "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
  return p;
}

// A hit refreshes the key within its own segment but does not move it to protected; that takes a
// call to promote. The answer comes from the books, without a look at the disk.
std::optional<fs::path> L2::lookup(const model::ShardKey& key) {
  const std::string k = key.path();
  std::lock_guard lock(mutex_);
  if (pinned_.contains(k)) return dir_ / k;
  if (protected_.has(k)) {
    protected_.touch(k);
    return dir_ / k;
  }
  if (probation_.has(k)) {
    probation_.touch(k);
    return dir_ / k;
  }
  return std::nullopt;
}

bool L2::contains(const model::ShardKey& key) const {
  const std::string k = key.path();
  std::lock_guard lock(mutex_);
  return pinned_.contains(k) || probation_.has(k) || protected_.has(k);
}

bool L2::is_pinned(const model::ShardKey& key) const {
  const std::string k = key.path();
  std::lock_guard lock(mutex_);
  // pins_ counts pins per key and may name keys with no file yet, while pinned_ holds sizes of
  // recorded files. Either one makes the key pinned.
  return pinned_.contains(k) || pins_.contains(k);
}

std::optional<std::uint64_t> L2::effective_free() const {
  auto free = space_->free_bytes(dir_);
  if (!free) return std::nullopt;
  // Saturates, so a held-back amount larger than the current free space gives 0 and does not wrap.
  return base::saturating_sub<std::uint64_t>(*free, held_back_.load());
}

// ---- Victims, promotion, recording -------------------------------------------------------------------

std::optional<std::pair<std::string, std::uint64_t>> L2::victim_locked() {
  std::optional<std::pair<std::string, std::uint64_t>> v;
  const std::uint64_t unpinned = total_bytes_ - pinned_bytes_;
  // Probation gives way first while protected holds at most 80% of the unpinned bytes. With 100
  // unpinned, 80 protected passes (400 <= 400) and probation loses its oldest; at 81 (405 > 400)
  // protected does. If the preferred segment is empty the other one supplies the victim, and an
  // empty result means that just pinned files, if any, are left.
  const bool probation_first = !probation_.empty() && 5 * wide(protected_bytes_) <= 4 * wide(unpinned);
  if (probation_first) {
    v = probation_.pop_oldest();
  } else if (!protected_.empty()) {
    v = protected_.pop_oldest();
    protected_bytes_ -= v->second;
  } else {
    v = probation_.pop_oldest();
  }
  if (v) total_bytes_ -= v->second;
  return v;
}

void L2::promote(const model::ShardKey& key) {
  // The space probe is asked before the lock is taken, so a slow disk query does not hold up other
  // callers.
  const auto eff = effective_free();
  const std::string k = key.path();
  std::lock_guard lock(mutex_);
  std::uint64_t budget = base::saturating_sub<std::uint64_t>(max_bytes_, pinned_bytes_);
  if (eff) {
    const std::uint64_t spare = base::saturating_sub<std::uint64_t>(*eff, min_free_bytes_);
    // The budget is what unpinned files could grow to. With max 100, total 60, pinned 10 and spare
    // 20 it is min(90, 50 + 20) = 70, so protected may hold up to 56.
    budget = std::min(budget, base::saturating_add<std::uint64_t>(total_bytes_ - pinned_bytes_, spare));
  }
  if (protected_.has(k)) {
    protected_.touch(k);
    return;
  }
  auto size = probation_.take(k);
  // Pinned and unknown keys end here unchanged.
  if (!size) return;
  protected_.put(k, *size);
  protected_bytes_ += *size;
  auto over = [&] { return 5 * wide(protected_bytes_) > 4 * wide(budget); };
  // Demoted entries go to the front of probation, as its most recent. An entry too large for the
  // limit by itself ends up back there as well. Bytes just change segment, so total_bytes_ stays
  // as it is.
  while (over() && !protected_.empty()) {
    auto demoted = protected_.pop_oldest();
    protected_bytes_ -= demoted->second;
    probation_.put(demoted->first, demoted->second);
  }
}

// Enters a file of n bytes and returns the paths that must go to meet the ceiling and the
// free-space floor. The pin flag merely lets held-back space count as free; whether the file joins
// the pinned map depends on pins_.
std::vector<fs::path> L2::record(const model::ShardKey& key, std::uint64_t n, bool pin) {
  const auto free = space_->free_bytes(dir_);
  const std::string k = key.path();
  std::lock_guard lock(mutex_);
  std::uint64_t f = !free ? u64_max : (pin ? *free : base::saturating_sub<std::uint64_t>(*free, held_back_.load()));
  if (pins_.contains(k)) {
    auto [it, inserted] = pinned_.try_emplace(k, n);
    if (!inserted) {
      // A second record of the same key replaces its size, so the old one leaves both totals
      // before n is added.
      total_bytes_ -= it->second;
      pinned_bytes_ -= it->second;
      it->second = n;
    }
    pinned_bytes_ += n;
  } else if (auto old = protected_.size_of(k)) {
    protected_.put(k, n);
    // The old size comes off protected_bytes_ and total_bytes_ alike; n joins the total further
    // down, in the one place shared by all branches.
    protected_bytes_ = protected_bytes_ - *old + n;
    total_bytes_ -= *old;
  } else if (auto replaced = probation_.put(k, n)) {
    total_bytes_ -= *replaced;
  }
  total_bytes_ = base::saturating_add<std::uint64_t>(total_bytes_, n);
  std::vector<fs::path> out;
  // Each victim's size is added to f as if its file were already gone, since the caller deletes
  // later. The new entry can itself be chosen once older ones run out. Pinned files are never
  // chosen, so the loop may end with a limit still exceeded.
  while (total_bytes_ > max_bytes_ || f < min_free_bytes_) {
    auto v = victim_locked();
    if (!v) break;
    f = base::saturating_add<std::uint64_t>(f, v->second);
    out.push_back(dir_ / v->first);
  }
  return out;
}

// Makes room ahead of a write of the given size, looking at free space and not at max_bytes_. When
// free space is unknown it evicts nothing.
std::vector<fs::path> L2::record_none_and_trim(std::uint64_t incoming) {
  const auto eff = effective_free();
  if (!eff) return {};
  std::lock_guard lock(mutex_);
  u128 f = wide(*eff);
  // The sum is taken in 128 bits because it can exceed 64. With 50 free, 30 incoming and a floor
  // of 40, need is 70; victims of 15 and 10 bring f to 75 and end the loop.
  const u128 need = wide(incoming) + wide(min_free_bytes_);
  std::vector<fs::path> out;
  while (f < need) {
    auto v = victim_locked();
    if (!v) break;
    f += wide(v->second);
    out.push_back(dir_ / v->first);
  }
  return out;
}

std::vector<std::pair<fs::path, std::uint64_t>> L2::evict_bytes(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<fs::path, std::uint64_t>> out;
  // Whole files go, so the result can exceed n: asking for 10 with two oldest files of 8 returns
  // both, 16 bytes. Asking for 0 returns none.
  for (std::uint64_t freed = 0; freed < n;) {
    auto v = victim_locked();
    if (!v) break;
    freed = base::saturating_add<std::uint64_t>(freed, v->second);
    out.emplace_back(dir_ / v->first, v->second);
  }
  return out;
}

std::vector<std::pair<fs::path, std::uint64_t>> L2::evict_unpinned(const std::vector<model::ShardKey>& keys) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<fs::path, std::uint64_t>> out;
  for (const auto& key : keys) {
    const std::string k = key.path();
    if (pinned_.contains(k) || pins_.contains(k)) continue;
    std::optional<std::uint64_t> size = protected_.take(k);
    if (size) protected_bytes_ -= *size;
    else size = probation_.take(k);
    // Unknown keys are passed over, and so is a key listed twice, whose first turn already removed
    // it.
    if (!size) continue;
    total_bytes_ -= *size;
    out.emplace_back(dir_ / k, *size);
  }
  return out;
}

std::vector<std::pair<fs::path, std::uint64_t>> L2::evict_unpinned_except(const std::set<std::string, std::less<>>& keep) {
  std::lock_guard lock(mutex_);
  // Names are collected first and taken afterwards, because take would erase the list node the
  // loop is standing on.
  std::vector<std::pair<std::string, bool>> drop;  // key, from protected
  for (const auto& [k, size] : probation_.items())
    if (!keep.contains(k) && !pinned_.contains(k) && !pins_.contains(k)) drop.emplace_back(k, false);
  for (const auto& [k, size] : protected_.items())
    if (!keep.contains(k) && !pinned_.contains(k) && !pins_.contains(k)) drop.emplace_back(k, true);
  std::vector<std::pair<fs::path, std::uint64_t>> out;
  for (const auto& [k, from_protected] : drop) {
    const auto size = from_protected ? protected_.take(k) : probation_.take(k);
    if (!size) continue;
    if (from_protected) protected_bytes_ -= *size;
    total_bytes_ -= *size;
    out.emplace_back(dir_ / k, *size);
  }
  return out;
}

std::optional<fs::path> L2::remove(const model::ShardKey& key) {
  const std::string k = key.path();
  std::lock_guard lock(mutex_);
  // Removes a pinned file too but leaves its count in pins_, so recording the key again makes it
  // pinned at once.
  if (auto it = pinned_.find(k); it != pinned_.end()) {
    total_bytes_ -= it->second;
    pinned_bytes_ -= it->second;
    pinned_.erase(it);
    return dir_ / k;
  }
  std::optional<std::uint64_t> size = protected_.take(k);
  if (size) protected_bytes_ -= *size;
  else size = probation_.take(k);
  if (!size) return std::nullopt;
  total_bytes_ -= *size;
  return dir_ / k;
}

std::vector<fs::path> L2::clear(bool all) {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const auto& [k, size] : probation_.items()) out.push_back(dir_ / k);
  for (const auto& [k, size] : protected_.items()) out.push_back(dir_ / k);
  probation_.clear();
  protected_.clear();
  protected_bytes_ = 0;
  // Without all, the pinned files stay and are then the whole total. The counts in pins_ survive
  // in both cases.
  total_bytes_ = pinned_bytes_;
  if (all) {
    for (const auto& [k, size] : pinned_) out.push_back(dir_ / k);
    pinned_.clear();
    total_bytes_ = 0;
    pinned_bytes_ = 0;
  }
  return out;
}

// Pins are counted per call and per mention, so a key listed twice needs two releases. A key may
// be pinned before its file exists; record then files it as pinned. Moving a stored file changes
// pinned_bytes_ but not total_bytes_.
void L2::pin(const std::vector<model::ShardKey>& keys) {
  std::lock_guard lock(mutex_);
  for (const auto& key : keys) {
    const std::string k = key.path();
    if (auto size = protected_.take(k)) {
      protected_bytes_ -= *size;
      pinned_[k] = *size;
      pinned_bytes_ += *size;
    } else if (auto psize = probation_.take(k)) {
      pinned_[k] = *psize;
      pinned_bytes_ += *psize;
    }
    ++pins_[k];
  }
}

std::vector<fs::path> L2::unpin(const std::vector<model::ShardKey>& keys, bool drop) {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const auto& key : keys) {
    const std::string k = key.path();
    if (auto it = pins_.find(k); it != pins_.end()) {
      // Another holder still has the key pinned, so just the count drops: from 2 to 1 the file
      // stays pinned, even with drop set.
      if (it->second > 1) {
        --it->second;
        continue;
      }
      pins_.erase(it);
    }
    auto p = pinned_.find(k);
    if (p == pinned_.end()) continue;
    const std::uint64_t size = p->second;
    pinned_.erase(p);
    pinned_bytes_ -= size;
    if (drop) {
      total_bytes_ -= size;
        out.push_back(dir_ / k);
    } else {
      // The released file becomes the most recent in probation and can be evicted from now on. It
      // never left total_bytes_, so just pinned_bytes_ was reduced.
      probation_.put(k, size);
    }
  }
  return out;
}

// ---- Room ------------------------------------------------------------------------------------------------

Room L2::has_room_for(std::uint64_t n) const {
  auto free = space_->free_bytes(dir_);
  if (!free) return Room::Unknown;
  // Compares raw free space, held-back part included, with n plus the floor.
  return wide(*free) >= wide(n) + wide(min_free_bytes_) ? Room::Yes : Room::No;
}

Room L2::has_spare_for(std::uint64_t n) const {
  auto eff = effective_free();
  if (!eff) return Room::Unknown;
  // Leaves the held-back part out. With 100 free, 30 held back and a floor of 20, a request for 60
  // gets Yes from has_room_for (100 >= 80) but No here (70 < 80).
  return wide(*eff) >= wide(n) + wide(min_free_bytes_) ? Room::Yes : Room::No;
}

std::pair<std::uint64_t, std::uint64_t> L2::sample_held_back() {
  const auto free = space_->free_bytes(dir_);
  const auto opportunistic = space_->opportunistic_bytes(dir_);
  // Held back is what the system counts as free but does not offer for opportunistic use: 100 free
  // and 70 opportunistic give 30. If either figure is missing, or the second is larger, it is 0.
  const std::uint64_t now = (free && opportunistic && *free >= *opportunistic) ? *free - *opportunistic : 0;
  // Returns the previous sample and the new one, so the caller can see a change.
  return {held_back_.exchange(now), now};
}

std::uint64_t L2::bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}
std::uint64_t L2::entries() const {
  std::lock_guard lock(mutex_);
  // Pinned files are not included; pinned_entries counts those.
  return probation_.size() + protected_.size();
}
std::uint64_t L2::pinned_bytes() const {
  std::lock_guard lock(mutex_);
  return pinned_bytes_;
}
std::uint64_t L2::pinned_entries() const {
  std::lock_guard lock(mutex_);
  return pinned_.size();
}
std::uint64_t L2::evictable_bytes() const {
  std::lock_guard lock(mutex_);
  // Cannot wrap as long as each pinned size is in both totals, which is why they are always
  // changed together.
  return total_bytes_ - pinned_bytes_;
}

}  // namespace vorn::storage
