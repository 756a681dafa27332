// What a `MetaStore` shares between its writer and its readers: the database and the durability
// marks. It lives behind a pointer so the store itself can move while the atomics and the mutex
// stay put.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "store_db.h"
#include "vorn/base/arith.h"
#include "vorn/meta/store.h"

namespace vorn::meta {

struct MetaStore::Shared {
  std::filesystem::path path;
  std::unique_ptr<detail::StoreDb> db;
  std::atomic<std::uint64_t> committed{0};  // number of the last counted (relaxed) commit
  std::atomic<std::uint64_t> synced{0};     // commits at or below it are durable
  std::atomic<std::uint64_t> outbox{0};     // last counted commit the sync outbox needs
  std::atomic<std::uint64_t> syncs{0};      // durable syncs made by sync_through
  std::mutex sync_lock;                     // serialises sync_through's durable commits
};

namespace detail {

// Raises `a` to at least `v`.
inline void atomic_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load(std::memory_order_acquire);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

// Whether `count` more rows after `last` stay within the numbers the log holds.
inline bool room_for(std::uint64_t last, std::uint64_t count) {
  return last < MetaStore::max_seq && count <= MetaStore::max_seq - last;
}
// The refusal of an operation that needs `count` more numbers after `last`.
inline StoreError no_room(std::uint64_t last, std::uint64_t count) {
  return StoreError::seq_exhausted(base::saturating_add(last, count), MetaStore::max_seq);
}

// Applies ledger effects inside a write transaction, numbering created rows with `seq`.
[[nodiscard]] StoreResult<void> apply_ledger(Txn& txn, std::uint64_t seq, const versions::Effects& effects);

// Logs a structured event: the message with its event name and fields.
void log_warn(std::string_view event, std::string_view message, std::string_view field, std::string_view value);
void log_error(std::string_view event, std::string_view message, std::string_view field, std::string_view value);

}  // namespace detail
}  // namespace vorn::meta
