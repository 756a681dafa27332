// Chunk references and sweeping: ledger counts, forgetting old retired versions, listing chunks
// no version uses any more, pruning old name history, and forgetting deleted chunks.
#include <algorithm>
#include <map>

#include "store_shared.h"

#include "vorn/base/arith.h"

namespace vorn::meta {

namespace {

template <class T>
StoreResult<T> fail(StoreError e) {
  return std::unexpected(std::move(e));
}

template <class T>
StoreResult<T> lift(codec::Result<T> r) {
  if (!r) return std::unexpected(StoreError::bad_snapshot(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

StoreResult<LedgerStats> MetaStore::ledger_stats() const {
  auto txn = shared_->db->begin_read();
  if (!txn) return fail<LedgerStats>(std::move(txn.error()));
  LedgerStats out;
  // Only the retirements and the counts are read: one tape serves every row.
  codec::Tape tape;
  auto v = txn->scan_versions([&](std::span<const std::uint8_t>, std::span<const std::uint8_t> value) -> StoreResult<bool> {
    auto e = lift(glance_entry(value, tape));
    if (!e) return fail<bool>(std::move(e.error()));
    if (!e->retired) ++out.current_versions;
    else if (std::holds_alternative<Retired::Unlinked>(e->retired->v)) ++out.deleted_versions;
    else ++out.retired_versions;
    return true;
  });
  if (!v) return fail<LedgerStats>(std::move(v.error()));
  auto r = txn->scan_refs([&](std::string_view, std::span<const std::uint8_t> value) -> StoreResult<bool> {
    auto row = lift(glance_ref_row(value, tape));
    if (!row) return fail<bool>(std::move(row.error()));
    ++(row->count > 0 ? out.referenced_chunks : out.unreferenced_chunks);
    return true;
  });
  if (!r) return fail<LedgerStats>(std::move(r.error()));
  return out;
}

StoreResult<Swept> MetaStore::sweep_holding(std::uint64_t now_ms, std::uint64_t keep_ms, std::uint64_t hold_ms,
                                            const std::set<VersionId>& held) {
  std::set<VersionId> branched;
  for (const Node& n : tree().nodes())
    for (const Branch& b : n.branches) branched.insert(b.version.id);

  auto txn = shared_->db->begin_write(true);
  if (!txn) return fail<Swept>(std::move(txn.error()));
  Swept out;

  // Versions to forget, chosen and forgotten a batch at a time so that a sweep after a mass
  // deletion holds at most one batch of rows with their manifests. A pass reads of each row only
  // what choosing needs (one tape serves them all), and reads in full only the rows it forgets,
  // whose manifests say which chunks lose a reference. A batch's rows are gone from the table
  // when the next pass starts at the last of them, so no row is chosen twice.
  codec::Tape tape;
  std::vector<std::pair<store::VersionKey, VersionEntry>> batch;
  batch.reserve(std::min<std::size_t>(sweep_batch_rows_, 1024));
  std::optional<store::VersionKey> resume;
  for (;;) {
    batch.clear();
    auto choose = [&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) -> StoreResult<bool> {
      auto g = lift(glance_entry(value, tape));
      if (!g) return fail<bool>(std::move(g.error()));
      if (!g->retired || base::saturating_add<std::uint64_t>(g->retired->at_ms(), keep_ms) > now_ms) return true;
      if (held.contains(g->version) || branched.contains(g->version)) return true;
      if (key.size() != 32) return true;
      auto e = store::decode_cbor<VersionEntry>(value);
      if (!e) return fail<bool>(std::move(e.error()));
      store::VersionKey k{};
      std::copy(key.begin(), key.end(), k.begin());
      batch.emplace_back(k, std::move(*e));
      return batch.size() < sweep_batch_rows_;
    };
    auto chosen = resume ? txn->scan_versions_from(*resume, choose) : txn->scan_versions(choose);
    if (!chosen) return fail<Swept>(std::move(chosen.error()));

    for (const auto& [key, entry] : batch) {
      if (auto r = txn->remove_version(key); !r) return fail<Swept>(std::move(r.error()));
      ++out.versions_forgotten;
      for (const model::ChunkRef& c : entry.version.manifest.chunk_list()) {
        const std::string path = model::ShardKey{model::HashAlgorithm::Sha256, c.hash}.path();
        auto row = txn->get_ref(path);
        if (!row) return fail<Swept>(std::move(row.error()));
        if (!*row) continue;
        auto ref = store::decode_cbor<RefRow>(**row);
        if (!ref) return fail<Swept>(std::move(ref.error()));
        const std::uint64_t before = ref->count;
        if (ref->count > 0) --ref->count;
        if (!ref->zero_since_ms && before <= 1) {
          ref->zero_since_ms = now_ms;
          ++out.chunks_released;
        }
        if (auto w = txn->put_ref(path, store::encode_cbor(*ref)); !w) return fail<Swept>(std::move(w.error()));
      }
    }
    if (batch.size() < sweep_batch_rows_) break;
    resume = batch.back().first;
  }

  // The same for the reference rows: the counts of every row, the hash of those listed.
  auto listed = txn->scan_refs([&](std::string_view, std::span<const std::uint8_t> value) -> StoreResult<bool> {
    auto g = lift(glance_ref_row(value, tape));
    if (!g) return fail<bool>(std::move(g.error()));
    if (g->count != 0 || !g->zero_since_ms || base::saturating_add<std::uint64_t>(*g->zero_since_ms, hold_ms) > now_ms) return true;
    auto ref = store::decode_cbor<RefRow>(value);
    if (!ref) return fail<bool>(std::move(ref.error()));
    out.deletable.push_back(model::ShardKey{model::HashAlgorithm::Sha256, ref->hash});
    return true;
  });
  if (!listed) return fail<Swept>(std::move(listed.error()));

  // Name history: what stood at the cutoff and everything after it stays.
  if (auto r = txn->ensure_names(); !r) return fail<Swept>(std::move(r.error()));
  const std::uint64_t cutoff = keep_ms > now_ms ? 0 : now_ms - keep_ms;
  struct NameKeyRow {
    store::NameKey key;
    std::uint64_t at_ms;
    bool alive;
  };
  std::map<NodeId, std::vector<NameKeyRow>> by_node;
  auto named = txn->scan_names([&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) -> StoreResult<bool> {
    if (key.size() != 32) return true;
    auto row = store::decode_cbor<NameRow>(value);
    if (!row) return fail<bool>(std::move(row.error()));
    const auto [node, at_ms] = store::split_name_key(key.first<32>());
    store::NameKey k{};
    std::copy(key.begin(), key.end(), k.begin());
    by_node[node].push_back({k, at_ms, row->alive});
    return true;
  });
  if (!named) return fail<Swept>(std::move(named.error()));
  for (const auto& [node, rows] : by_node) {
    std::size_t drop = 0;
    if (!rows.back().alive && rows.back().at_ms <= cutoff) {
      drop = rows.size();
    } else {
      std::size_t k = 0;
      for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].at_ms <= cutoff) k = i;
      drop = k;
    }
    for (std::size_t i = 0; i < drop; ++i) {
      if (auto r = txn->remove_name(rows[i].key); !r) return fail<Swept>(std::move(r.error()));
      ++out.names_pruned;
    }
  }

  if (auto c = txn->commit(); !c) return fail<Swept>(std::move(c.error()));
  return out;
}

StoreResult<std::uint64_t> MetaStore::forget(std::span<const model::ShardKey> keys) {
  auto txn = shared_->db->begin_write(true);
  if (!txn) return fail<std::uint64_t>(std::move(txn.error()));
  std::uint64_t removed = 0;
  for (const model::ShardKey& key : keys) {
    const std::string path = key.path();
    auto row = txn->get_ref(path);
    if (!row) return fail<std::uint64_t>(std::move(row.error()));
    if (!*row) continue;
    auto ref = store::decode_cbor<RefRow>(**row);
    if (!ref) return fail<std::uint64_t>(std::move(ref.error()));
    if (ref->count != 0) continue;
    if (auto r = txn->remove_ref(path); !r) return fail<std::uint64_t>(std::move(r.error()));
    ++removed;
  }
  if (auto c = txn->commit(); !c) return fail<std::uint64_t>(std::move(c.error()));
  return removed;
}

}  // namespace vorn::meta
