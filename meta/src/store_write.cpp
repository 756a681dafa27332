// Writing the log (the one writer of `wal`), the ledger effects inside its transaction, the
// durability marks and compaction.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "store_shared.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/try.h"

namespace vorn::meta {

namespace detail {

void log_warn(std::string_view event, std::string_view message, std::string_view field, std::string_view value) {
  spdlog::warn("{} event={} {}={}", message, event, field, value);
}

void log_error(std::string_view event, std::string_view message, std::string_view field, std::string_view value) {
  spdlog::error("{} event={} {}={}", message, event, field, value);
}

namespace {

// Makes the version's row, or changes the retirement of the one already there. An existing row
// never has its chunks counted again, so applying the same effect twice leaves the reference
// counts right.
StoreResult<void> install(Txn& txn, std::uint64_t seq, const VersionEntry& wanted) {
  const auto key = store::version_key(wanted.file, wanted.version.id);
  auto row = txn.get_version(key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    VORN_TRY(auto stored, store::decode_cbor<VersionEntry>(**row));
    if (stored.retired == wanted.retired) return {};
    // A version that was only ever a branch becomes the file's content now, not when the branch
    // was recorded: past views pick by install time, and the old time would claim the branch was
    // the content while another version still was.
    if (stored.retired && std::holds_alternative<Retired::Branched>(stored.retired->v) && !wanted.retired)
      stored.installed_ms = wanted.installed_ms;
    // Name, parent, manifest and `by` stay as first stored; besides the retirement and the number,
    // just the install time above may change.
    stored.retired = wanted.retired;
    stored.seq = seq;
    return txn.put_version(key, store::encode_cbor(stored));
  }
  VersionEntry e = wanted;
  e.seq = seq;
  VORN_TRY(txn.put_version(key, store::encode_cbor(e)));
  // A version is counted once, when its row is made; a chunk listed twice counts twice.
  for (const model::ChunkRef& c : e.version.manifest.chunk_list()) {
    // For a manifest listing one new chunk twice, the first round writes a row with count 1 and
    // the second reads it back and writes 2. sweep_holding walks the same list when it forgets the
    // version, so the two balance.
    const model::ShardKey shard{model::HashAlgorithm::Sha256, c.hash};
    const std::string path = shard.path();
    auto ref = txn.get_ref(path);
    if (!ref) return std::unexpected(std::move(ref.error()));
    RefRow r;
    if (*ref) {
      VORN_TRY(auto stored, store::decode_cbor<RefRow>(**ref));
      r = std::move(stored);
      // The count stops at the maximum rather than wrapping to zero, which would make a used chunk
      // look unused.
      if (r.count < std::numeric_limits<std::uint64_t>::max()) ++r.count;
      // A chunk in use again must lose its zero time, or its next release would not start a fresh
      // hold period.
      r.zero_since_ms.reset();
    } else {
      r = RefRow{model::HashAlgorithm::Sha256, c.hash, 1, std::nullopt};
    }
    VORN_TRY(txn.put_ref(path, store::encode_cbor(r)));
  }
  return {};
}

// The first final reason stands: a version superseded at 100 and unlinked at 200 keeps 100, and a
// sweep measures its age from there. A Branched mark is not final and gives way. A missing row is
// no error, and chunk counts stay until a sweep removes the row.
StoreResult<void> retire(Txn& txn, const versions::Effect::Retire& r) {
  const auto key = store::version_key(r.file, r.version);
  auto row = txn.get_version(key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  VORN_TRY(auto stored, store::decode_cbor<VersionEntry>(**row));
  if (stored.retired && !std::holds_alternative<Retired::Branched>(stored.retired->v)) return {};
  stored.retired = r.why;
  return txn.put_version(key, store::encode_cbor(stored));
}

// The mark makes a restore plan report the version as a problem instead of bringing its content
// back. An unknown version is ignored, and an unchanged mark costs no write.
StoreResult<void> content_failed(Txn& txn, const versions::Effect::ContentFailed& c) {
  const auto key = store::version_key(c.file, c.version);
  auto row = txn.get_version(key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  VORN_TRY(auto stored, store::decode_cbor<VersionEntry>(**row));
  if (stored.content_failed == c.failed) return {};
  stored.content_failed = c.failed;
  return txn.put_version(key, store::encode_cbor(stored));
}

}  // namespace

// Works inside the caller's transaction and does not commit. The first effect that fails ends the
// run, and the caller must then abandon the transaction, since earlier effects are already written
// into it.
StoreResult<void> apply_ledger(Txn& txn, std::uint64_t seq, const versions::Effects& effects) {
  VORN_TRY(txn.ensure_names());
  VORN_TRY(auto names_seq, txn.get_meta(store::key_names_seq));
  // The running number goes into each name key, so two names of one node in the same millisecond
  // get separate rows. With 7 stored, two name effects use 8 and 9, and 9 is stored at the end.
  std::uint64_t n = names_seq.value_or(0);
  const std::uint64_t n_before = n;
  for (const versions::Effect& effect : effects) {
    StoreResult<void> done = std::visit(
        Overloaded{
            [&](const versions::Effect::Install& i) { return install(txn, seq, i.entry); },
            [&](const versions::Effect::Retire& rt) { return retire(txn, rt); },
            [&](const versions::Effect::ContentFailed& c) { return content_failed(txn, c); },
            [&](const versions::Effect::Name& nm) -> StoreResult<void> {
              ++n;
              return txn.put_name(store::name_key(nm.node, nm.at_ms, n), store::encode_cbor(nm.row));
            },
        },
        effect.v);
    if (!done) return done;
  }
  if (n != n_before) return txn.put_meta(store::key_names_seq, n);
  return {};
}

}  // namespace detail

namespace {

bool is_branch_record(const WalRecord& r) { return r.as<WalRecord::Branch>() || r.as<WalRecord::DropBranch>(); }

// The record a `local`, `remote` or `rewrite` entry carries.
const WalRecord* record_of(const wal::Entry& e) {
  // The pointer leads into `e`, so it is good only while the entry lives. A dropped entry has no
  // record and gives null.
  return std::visit(Overloaded{
                        [](const wal::Entry::Local& l) -> const WalRecord* { return &l.record; },
                        [](const wal::Entry::Remote& r) -> const WalRecord* { return &r.record; },
                        [](const wal::Entry::Rewrite& r) -> const WalRecord* { return &r.record; },
                        [](const wal::Entry::Dropped&) -> const WalRecord* { return nullptr; },
                    },
                    e.v);
}

}  // namespace

// Log rows, meta pairs, the format number and ledger effects share one transaction, so they land
// together or not at all. last_seq_ and the tree are not changed here.
StoreResult<void> MetaStore::write_entries(const LogEntries& entries, const MetaPairs& meta,
                                           const versions::Effects& effects) const {
  // Everything is encoded before the transaction, so the writer is held only for the database
  // work.
  std::vector<std::vector<std::uint8_t>> rows;
  rows.reserve(entries.size());
  bool raises_format = false;
  bool for_outbox = false;
  for (const auto& [seq, entry] : entries) {
    rows.push_back(wal::encode(entry));
    if (const WalRecord* r = record_of(entry); r && is_branch_record(*r)) raises_format = true;
    // An entry of another kind than Remote, or a new local floor, counts as something the sync
    // outbox needs. A commit of remote entries alone does not raise the outbox mark.
    if (!std::holds_alternative<wal::Entry::Remote>(entry.v)) for_outbox = true;
  }
  for (const auto& [key, value] : meta)
    if (key == store::key_local_floor) for_outbox = true;

  // In relaxed mode the commit is not durable by itself; the marks below record that a sync is
  // still owed.
  VORN_TRY(auto txn, shared_->db->begin_write(!relaxed_));
  for (std::size_t i = 0; i < entries.size(); ++i)
    VORN_TRY(txn.put_wal(entries[i].first, rows[i]));
  for (const auto& [key, value] : meta)
    VORN_TRY(txn.put_meta(key, value));
  if (raises_format) {
    // The format number is only ever raised here, so a store already at a higher format keeps it.
    VORN_TRY(auto format, txn.get_meta(store::key_store_format));
    if (format.value_or(0) < store::branch_store_format)
      VORN_TRY(txn.put_meta(store::key_store_format, store::branch_store_format));
  }
  if (!effects.empty()) {
    // One number serves the whole batch: with entries 11, 12 and 13, each version row written is
    // stamped 13. Effects without entries take the last number already in use.
    const std::uint64_t seq = entries.empty() ? last_seq_ : entries.back().first;
    VORN_TRY(detail::apply_ledger(txn, seq, effects));
  }
  VORN_TRY(txn.commit());

  if (relaxed_) {
    // Counted after the commit has succeeded; counted earlier, a sync running meanwhile could
    // claim a commit that was not yet in the database. fetch_add gives the old value, so 4 becomes
    // mark 5.
    const std::uint64_t w = shared_->committed.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (for_outbox) detail::atomic_max(shared_->outbox, w);
  }
  return {};
}

// Makes commits up to `mark` durable. A failed sync leaves `synced` where it was, so a later call
// tries again.
StoreResult<void> MetaStore::sync_through(std::uint64_t mark) const {
  Shared& s = *shared_;
  if (s.synced.load(std::memory_order_acquire) >= mark) return {};
  std::lock_guard lock(s.sync_lock);
  // Checked again under the lock: a caller that waited may find that the sync before it already
  // covered its mark, and needs none of its own.
  if (s.synced.load(std::memory_order_acquire) >= mark) return {};
  // Read before the durable commit: a commit finishing meanwhile is not claimed by this sync.
  const std::uint64_t w = s.committed.load(std::memory_order_acquire);
  VORN_TRY(s.db->sync_all());
  detail::atomic_max(s.synced, w);
  s.syncs.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

StoreResult<void> MetaStore::sync() const { return sync_through(committed_mark()); }

// Skips the sync when what is pending is not needed by the outbox. When it does sync, it covers
// everything committed so far.
StoreResult<void> MetaStore::sync_outbox() const {
  if (!outbox_unsynced()) return {};
  return sync_through(committed_mark());
}

std::uint64_t MetaStore::committed_mark() const { return shared_->committed.load(std::memory_order_acquire); }
bool MetaStore::synced_through(std::uint64_t mark) const {
  return shared_->synced.load(std::memory_order_acquire) >= mark;
}
// With 9 committed, 7 synced and the outbox mark at 6, this is false while unsynced() is true.
bool MetaStore::outbox_unsynced() const {
  return shared_->synced.load(std::memory_order_acquire) < shared_->outbox.load(std::memory_order_acquire);
}
bool MetaStore::unsynced() const {
  return shared_->synced.load(std::memory_order_acquire) < shared_->committed.load(std::memory_order_acquire);
}
std::uint64_t MetaStore::syncs() const { return shared_->syncs.load(std::memory_order_acquire); }

StoreResult<std::uint64_t> MetaStore::log_len() const {
  VORN_TRY(auto txn, shared_->db->begin_read());
  return txn.count_wal();
}

// Compacts once the log has at least `min` rows and at least two per node. With `min` 1000, a tree
// of 300 nodes compacts at 1000 rows and one of 800 at 1600. An empty result means the log was
// still short.
StoreResult<std::optional<Compacted>> MetaStore::compact_if_long(std::uint64_t min) {
  VORN_TRY(auto n, log_len());
  const std::uint64_t nodes = mirror_.node_count();
  // Doubling is capped at the maximum so that it cannot wrap round to a small threshold.
  const std::uint64_t twice = nodes > std::numeric_limits<std::uint64_t>::max() / 2
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : nodes * 2;
  if (n < std::max(min, twice)) return std::nullopt;
  VORN_TRY(auto c, compact());
  return c;
}

StoreResult<Compacted> MetaStore::compact() {
  const std::vector<std::uint8_t> snapshot = mirror_.encode_snapshot();
  // Durable even in relaxed mode. The snapshot and the removal of the rows it replaces share this
  // transaction, so the log never loses rows without the snapshot that covers them.
  VORN_TRY(auto txn, shared_->db->begin_write(true));
  VORN_TRY(txn.put_snapshot(store::snapshot_key, snapshot));
  const std::uint64_t covered = last_seq_;
  VORN_TRY(txn.put_meta(store::key_snapshot_seq, covered));

  // One pass reads every row's kind; the decisions need the whole set of dropped numbers first.
  struct Row {
    std::uint64_t key;
    std::size_t kind;  // entry kind, or npos when the row does not decode
    std::uint64_t local_seq;
  };
  constexpr std::size_t undecodable = static_cast<std::size_t>(-1);
  std::vector<Row> rows;
  std::vector<std::uint64_t> dropped_set;
  auto scanned = txn.scan_wal([&](std::uint64_t key, std::span<const std::uint8_t> bytes) -> StoreResult<bool> {
    auto e = wal::decode(bytes);
    // A row that cannot be read is kept, since nothing tells whether it is still needed.
    if (!e) {
      rows.push_back({key, undecodable, 0});
      return true;
    }
    // Rewrite and Dropped entries name the local entry they concern. Local and remote ones get 0,
    // which the decisions below do not use.
    const std::uint64_t l = std::visit(Overloaded{
                                           [](const wal::Entry::Rewrite& r) { return r.local_seq; },
                                           [](const wal::Entry::Dropped& d) { return d.local_seq; },
                                           [](const auto&) { return std::uint64_t{0}; },
                                       },
                                       e->v);
    rows.push_back({key, e->v.index(), l});
    if (device_ && std::holds_alternative<wal::Entry::Dropped>(e->v)) dropped_set.push_back(l);
    return true;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // The binary search in `in_d` needs the numbers sorted.
  std::sort(dropped_set.begin(), dropped_set.end());
  auto in_d = [&](std::uint64_t s) { return std::binary_search(dropped_set.begin(), dropped_set.end(), s); };

  std::uint64_t removed = 0;
  std::uint64_t left = 0;
  for (const Row& r : rows) {
    bool keep = false;
    // The cases are positions in the entry's variant, so its order matters here. On a store with a
    // device and echoed_through_ at 10, local entry 9 goes and 12 stays. If a Dropped entry names
    // 12, then entry 12, its rewrites and the Dropped entry itself all go.
    switch (r.kind) {
      case undecodable: keep = true; break;
      case 0: keep = device_.has_value() && r.key > echoed_through_ && !in_d(r.key); break;  // local
      case 1: keep = false; break;                                                            // remote
      default: keep = r.local_seq > echoed_through_ && !in_d(r.local_seq); break;            // rewrite, dropped
    }
    if (keep) {
      ++left;
      continue;
    }
    VORN_TRY(txn.remove_wal(r.key));
    ++removed;
  }
  VORN_TRY(txn.commit());
  // Set only after the commit, so a failed compaction leaves memory agreeing with the database.
  snapshot_seq_ = covered;
  return Compacted{removed, covered, left};
}

}  // namespace vorn::meta
