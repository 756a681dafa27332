// Opening: create or repair the file, format checks, identity, snapshot load, log replay, the
// pending list, the rebase of pending records, and the ledger backfill.
#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>
#include <system_error>

#include "store_shared.h"
#include "vorn/base/check.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/quote.h"
#include "vorn/base/try.h"
#include "vorn/model/checks.h"

namespace vorn::meta {

MetaStore::MetaStore(std::unique_ptr<Shared> shared, Tree mirror)
    : shared_(std::move(shared)), mirror_(std::move(mirror)) {}
MetaStore::MetaStore(MetaStore&&) noexcept = default;

MetaStore::~MetaStore() {
  // A moved-from store has no `shared_`, so only the object that still owns the database syncs it.
  if (!shared_) return;
  // Commits may have been made without waiting for the disk, so they are synced here. A destructor
  // cannot return an error, so a failure is logged.
  if (auto r = sync_through(committed_mark()); !r)
    detail::log_error("metadata_commit_failed", "metadata never reached the disk; this session's records are lost",
                      "error", r.error().text());
}

std::uint64_t MetaStore::now() const { return now_ms_ ? now_ms_() : model::shared::now_ms(); }

rebase::Author MetaStore::author() const { return rebase::author_of(device_, device_label_, utc_offset_, branches_); }

// A missing key reads as 0, the same as a stored 0. `backfill_ledger` relies on this: a file
// without a ledger version counts as version 0.
StoreResult<std::uint64_t> MetaStore::meta_value(std::string_view key) const {
  VORN_TRY(auto txn, shared_->db->begin_read());
  VORN_TRY(auto v, txn.get_meta(key));
  return v.value_or(0);
}

StoreResult<bool> MetaStore::check_integrity() { return shared_->db->check_integrity(); }

// Opens without minting, so a new file gets no device id and its local records go straight into
// the mirror.
StoreResult<MetaStore> MetaStore::open(const std::filesystem::path& path) { return open_inner(path, false); }

// The steps depend on their order: the database gives the mirror and the pending records, these
// are then settled against the mirror, and the backfill reads the finished tree. A failure in any
// step fails the open.
StoreResult<MetaStore> MetaStore::open_inner(const std::filesystem::path& path, bool mint,
                                             const OpenSettings& settings) {
  auto store = open_database(path, mint, settings);
  if (!store) return store;
  // Without a device, replay has applied the local records to the mirror and nothing is pending.
  if (store->device_) {
    // The mirror is its own base here: settling only reads it.
    VORN_TRY(store->rebase_pending(store->mirror_));
  }
  VORN_TRY(store->backfill_ledger());
  return store;
}

namespace {

template <class T>
StoreResult<T> fail(StoreError e) {
  return std::unexpected(std::move(e));
}

}  // namespace

// Prepares the file in one durable write transaction, then rebuilds the mirror from snapshot and
// log in one read transaction. The pending records of the store it returns are collected but not
// yet settled.
StoreResult<MetaStore> MetaStore::open_database(const std::filesystem::path& path, bool mint,
                                                const OpenSettings& settings) {
  auto clock = settings.now_ms ? settings.now_ms : std::function<std::uint64_t()>(model::shared::now_ms);

  std::error_code ec;
  // Taken before `StoreDb::open`, which creates a missing file. A missing or empty file counts as
  // new, so no repair warning is logged for it.
  const auto size = std::filesystem::file_size(path, ec);
  const bool existed = !ec && size > 0;

  detail::OpenReport report;
  auto db = detail::StoreDb::open(path, settings.vfs, report);
  if (!db) return fail<MetaStore>(std::move(db.error()));
  if (report.moved_aside)
    detail::log_warn("metadata_recreated", "a database a crash left unfinished was moved aside and made again", "path",
                     path.string());
  if (existed && report.repaired && !report.moved_aside)
    detail::log_warn("metadata_repaired",
                     "the metadata store was not closed cleanly; every page was checked and it was repaired on open",
                     "path", path.string());

  auto shared = std::make_unique<Shared>();
  shared->path = path;
  shared->db = std::move(*db);

  // The durable first transaction: tables, format marks, creation time and identity.
  std::uint64_t created = 0;
  std::optional<DeviceId> device;
  std::optional<std::string> label;
  {
    // Every early return in this block drops the transaction and so rolls it back: a failed open
    // leaves no half-written set of marks.
    auto txn = shared->db->begin_write(true);
    if (!txn) return fail<MetaStore>(std::move(txn.error()));
    if (auto r = txn->create_base_tables(); !r) return fail<MetaStore>(std::move(r.error()));
    auto format = txn->get_meta(store::key_store_format);
    if (!format) return fail<MetaStore>(std::move(format.error()));
    auto ledger = txn->get_meta(store::key_ledger_version);
    if (!ledger) return fail<MetaStore>(std::move(ledger.error()));
    const std::uint64_t f = format->value_or(0);
    const std::uint64_t l = ledger->value_or(0);
    // Both layout marks are checked before the first mark is written, and the tables made above
    // are rolled back with the rest, so a store with a newer layout is refused without committing
    // anything to it.
    if (f > store::known_layout) return fail<MetaStore>({StoreError::TooNew{f, store::known_layout}});
    if (l > store::known_layout) return fail<MetaStore>({StoreError::TooNew{l, store::known_layout}});
    if (f == 0)
      if (auto r = txn->put_meta(store::key_store_format, 1); !r) return fail<MetaStore>(std::move(r.error()));
    auto c = txn->get_meta(store::key_created_ms);
    if (!c) return fail<MetaStore>(std::move(c.error()));
    // Set at the first open and kept. A store without a snapshot builds its empty tree from this
    // time, so each open replays the log onto the same start.
    if (*c) {
      created = **c;
    } else {
      created = clock();
      if (auto r = txn->put_meta(store::key_created_ms, created); !r) return fail<MetaStore>(std::move(r.error()));
    }
    auto dev = txn->get_text(store::key_device);
    if (!dev) return fail<MetaStore>(std::move(dev.error()));
    // A stored id that does not parse fails the open even when `mint` is set; a new id is made
    // only when none is stored.
    if (*dev) {
      auto id = DeviceId::parse(**dev);
      if (!id)
        return fail<MetaStore>({StoreError::IdentityFixed{
            fmt::format("this store's device id {} does not parse", base::debug_quoted(**dev))}});
      device = *id;
    } else if (mint) {
      device = DeviceId::make();
      if (auto r = txn->put_text(store::key_device, device->text()); !r) return fail<MetaStore>(std::move(r.error()));
    }
    auto lab = txn->get_text(store::key_device_label);
    if (!lab) return fail<MetaStore>(std::move(lab.error()));
    label = std::move(*lab);
    if (auto r = txn->commit(); !r) return fail<MetaStore>(std::move(r.error()));
  }

  // The snapshot and the log, in one read transaction.
  auto txn = shared->db->begin_read();
  if (!txn) return fail<MetaStore>(std::move(txn.error()));
  std::uint64_t counters[4] = {};
  const std::string_view keys[4] = {store::key_snapshot_seq, store::key_remote_cursor, store::key_echoed_through,
                                    store::key_local_floor};
  for (int i = 0; i < 4; ++i) {
    auto v = txn->get_meta(keys[i]);
    if (!v) return fail<MetaStore>(std::move(v.error()));
    counters[i] = v->value_or(0);
  }
  const std::uint64_t snapshot_seq = counters[0];
  const std::uint64_t echoed = counters[2];

  // The snapshot is decoded where the database holds its bytes: a large one is not copied out
  // first, which would cost a copy and its memory as long as the decoding.
  std::optional<StoreResult<Snapshot>> decoded;
  auto snap = txn->peek_snapshot(store::snapshot_key,
                                 [&](std::span<const std::uint8_t> bytes) { decoded = store::decode_cbor<Snapshot>(bytes); });
  if (!snap) return fail<MetaStore>(std::move(snap.error()));
  std::optional<Tree> mirror;
  if (!*snap || !decoded) {
    mirror = Tree::make(created);
  } else {
    if (!*decoded) return fail<MetaStore>(std::move(decoded->error()));
    auto built = Tree::from_snapshot(std::move(**decoded));
    if (!built) return fail<MetaStore>(StoreError::tree(std::move(built.error())));
    mirror = std::move(*built);
  }

  // The snapshot's number and the local floor can both lie above every row in the log. With a
  // snapshot at 40, a floor of 50 and rows up to 45, counting goes on from 50 and the next record
  // gets 51; going by the rows alone would hand out numbers already covered.
  std::uint64_t last_seq = std::max(snapshot_seq, counters[3]);
  // Most rows of a long log make nodes: room for them up front saves rehashing the indexes
  // over and over while they are replayed. Capped, so that a huge log of other changes cannot
  // make the indexes claim memory the tree will never fill.
  constexpr std::uint64_t reserve_cap = std::uint64_t{1} << 22;
  auto rows = txn->count_wal();
  if (!rows) return fail<MetaStore>(std::move(rows.error()));
  mirror->reserve(static_cast<std::size_t>(std::min(*rows, reserve_cap)));
  Pending collected;
  std::map<std::uint64_t, WalRecord> rewrites;
  std::set<std::uint64_t> dropped;
  // Rows arrive in increasing order, and the first that cannot be decoded or applied ends the open
  // with its number in the error.
  auto replayed = txn->scan_wal([&](std::uint64_t s, std::span<const std::uint8_t> bytes) -> StoreResult<bool> {
    last_seq = std::max(last_seq, s);
    auto entry = wal::decode(bytes);
    if (!entry) return fail<bool>({StoreError::Undecodable{s, std::move(entry.error())}});
    auto apply = [&](const WalRecord& r) -> StoreResult<bool> {
      // The snapshot already holds these changes: with it at 40, row 38 is not applied and row 41
      // is. The test covers applying only; local rows of a store with a device, rewrites and drops
      // are collected whatever their number.
      if (s <= snapshot_seq) return true;
      if (auto a = mirror->apply(r); !a) return fail<bool>({StoreError::Corrupt{s, std::move(a.error())}});
      return true;
    };
    return std::visit(Overloaded{
                          [&](wal::Entry::Local& l) -> StoreResult<bool> {
                            // Without a device a local row is simply part of the tree. With one,
                            // it stays out of the mirror and is collected, unless its number is at
                            // or below the echoed mark.
                            if (!device) return apply(l.record);
                            if (s > echoed) collected.emplace_back(s, std::move(l.record));
                            return true;
                          },
                          [&](wal::Entry::Remote& r) { return apply(r.record); },
                          [&](wal::Entry::Rewrite& r) -> StoreResult<bool> {
                            // Rows come in ascending order, so the last rewrite of a number wins.
                            rewrites.insert_or_assign(r.local_seq, std::move(r.record));
                            return true;
                          },
                          [&](wal::Entry::Dropped& d) -> StoreResult<bool> {
                            dropped.insert(d.local_seq);
                            return true;
                          },
                      },
                      entry->v);
  });
  if (!replayed) return fail<MetaStore>(std::move(replayed.error()));
  (void)txn->commit();  // ends the read transaction, which cannot fail

  Pending pending;
  pending.reserve(collected.size());
  // Rewrites and drops are matched by number only after the scan, since their rows can come after
  // the records they speak of. A drop wins over a rewrite, and a rewritten record keeps its number
  // and place: from 5, 6 and 7, with 6 dropped and 7 rewritten, the list becomes 5 and the new 7.
  for (auto& [s, record] : collected) {
    if (dropped.contains(s)) continue;
    if (auto it = rewrites.find(s); it != rewrites.end()) {
      pending.emplace_back(s, std::move(it->second));
      rewrites.erase(it);
    } else {
      pending.emplace_back(s, std::move(record));
    }
  }

  MetaStore store(std::move(shared), std::move(*mirror));
  store.pending_ = std::move(pending);
  store.device_ = device;
  store.device_label_ = std::move(label);
  store.last_seq_ = last_seq;
  store.snapshot_seq_ = snapshot_seq;
  store.remote_cursor_ = counters[1];
  store.echoed_through_ = echoed;
  store.now_ms_ = std::move(clock);
  // A setting of 0 is raised to 1, so that a batch is never empty.
  store.sweep_batch_rows_ = std::max<std::size_t>(1, settings.sweep_batch_rows);
  return store;
}

// Brings an older ledger up to the tree as it stands. Version 0 gets content and name rows, a
// later version below `ledger_with_names` gets name rows only, and a current one is left alone, so
// later opens add nothing twice.
StoreResult<void> MetaStore::backfill_ledger() {
  VORN_TRY(auto ledger, meta_value(store::key_ledger_version));
  if (ledger >= store::ledger_with_names) return {};

  versions::Effects effects;
  const Tree& t = tree();
  const std::uint64_t since = now();
  // Only the version now in each node can be entered. When it was installed is not known, so its
  // commit time stands in.
  if (ledger == 0) {
    for (const Node& n : t.nodes()) {
      const Content* c = n.content();
      if (!c) continue;
      VersionEntry e;
      e.file = n.id;
      e.version = c->version;
      e.name = n.name;
      e.parent = n.parent.value_or(NodeId::ROOT);
      e.installed_ms = c->version.committed_ms;
      effects.push_back({versions::Effect::Install{std::move(e)}});
    }
  }
  // With a backfill at 1000, a node created at 900 is dated 900 and one created at 1200 is dated
  // 1000.
  for (const Node& n : t.nodes()) {
    if (n.id.is_root()) continue;
    // Where the node stands now is all that is known of its past; it is dated from its
    // creation so that views before the backfill (marked approximate) still find it, and no
    // later than the backfill itself, from which the history counts as complete: a creation
    // time from another device's clock may lie after it.
    effects.push_back({versions::Effect::Name{n.id, std::min(n.created_ms, since),
                                              NameRow{n.parent.value_or(NodeId::ROOT), n.name, name_kind_of(n.kind), true}}});
  }
  // The new ledger version goes in the same call as the rows it vouches for; stored on its own, it
  // would make the next open skip a backfill that never happened.
  return write_entries({}, {{store::key_ledger_version, store::ledger_with_names}, {store::key_names_since_ms, since}},
                       effects);
}

}  // namespace vorn::meta
