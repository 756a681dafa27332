// Parking and retries: a staged file whose finalize failed is parked (its note kept on the staged
// file, so a restart finds it) until it is released or granted one more attempt.
#include "vorn/engine/staging/staging.h"

namespace vorn::engine {

// Moves staged files between parked and due for another finalize. release is the shared step that
// clears the parking in memory and makes the file due. unpark and unpark_transient also delete the
// note on disk, while probe_transient and grant_one_attempt leave it in place, as the cause may
// not have passed. The sweeps hold table_mutex_ throughout and lock one record at a time inside
// it.
void Staging::persist_parked(const meta::NodeId& node, const std::optional<Parked>& parked) {
  if (parked) notes::write_parked(path_of(node), *parked, *disk_);
  else notes::remove_xattr(path_of(node), notes::parked_attr, *disk_);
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

// The caller holds the record's mutex. Clearing retry_at ends any wait still running, and
// `failures` sets how close the file is to being parked again.
void Staging::release(Staged& s, std::uint32_t failures) {
  s.parked.reset();
  s.failures = failures;
  s.retry_at.reset();
  s.due_now = true;
}

// Without a node, every parked file is released. The failure count restarts at 0, which gives a
// full round of attempts.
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

// Permanent parkings stay as they are; only unpark and grant_one_attempt release those.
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

// Releases just one file, the transient one parked longest, as a test for the others. On equal
// times the first in table order wins, since the comparison is strict.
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
  // The loop's lock on this record ended with its pass. The table lock is still held, so nothing
  // can remove the record from the table in between.
  std::lock_guard rec(chosen->mutex);
  // One failure short of the limit: with park_after 5 the count starts at 4. Zero is handled
  // apart, as subtracting from it would wrap.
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

// Cuts short the wait of dirty files that have a retry time set; parked files are passed over.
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

}  // namespace vorn::engine
