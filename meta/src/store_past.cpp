// Reading the ledger and the name history: one file's versions, chunk counts and past views.
#include <algorithm>
#include <deque>
#include <set>

#include "store_shared.h"

#include "vorn/base/try.h"

namespace vorn::meta {

namespace {
// T can't be deduced from the error, so each caller names its own value type, as in
// `fail<Map>(...)`.
template <class T>
StoreResult<T> fail(StoreError e) {
  return std::unexpected(std::move(e));
}
}  // namespace

// Gathers rows in scan order and sorts them only after the scan. The callback copies decoded
// entries out, so nothing returned points into the transaction. A single row that doesn't decode
// makes the callback fail; a file with no rows yields an empty vector, not an error.
StoreResult<std::vector<VersionEntry>> MetaStore::history(const NodeId& file) const {
  auto txn = shared_->db->begin_read();
  if (!txn) return fail<std::vector<VersionEntry>>(std::move(txn.error()));
  std::vector<VersionEntry> rows;
  auto scanned = txn->scan_versions_of(std::span<const std::uint8_t, 16>(file.uuid.bytes),
                                       [&](std::span<const std::uint8_t>, std::span<const std::uint8_t> value) -> StoreResult<bool> {
                                         auto e = store::decode_cbor<VersionEntry>(value);
                                         if (!e) return fail<bool>(std::move(e.error()));
                                         rows.push_back(std::move(*e));
                                         return true;
                                       });
  if (!scanned) return fail<std::vector<VersionEntry>>(std::move(scanned.error()));
  // Newest install first, and the higher `seq` first among equal times: (90, seq 5), (120, seq 8),
  // (90, seq 7) become 120, 90/7, 90/5. version_at relies on this order to settle ties.
  std::stable_sort(rows.begin(), rows.end(), [](const VersionEntry& a, const VersionEntry& b) {
    if (a.installed_ms != b.installed_ms) return a.installed_ms > b.installed_ms;
    return a.seq > b.seq;
  });
  return rows;
}

StoreResult<VersionEntry> MetaStore::version(const NodeId& file, const VersionId& version) const {
  auto txn = shared_->db->begin_read();
  if (!txn) return fail<VersionEntry>(std::move(txn.error()));
  auto row = txn->get_version(store::version_key(file, version));
  // Two layers are checked: the outer result says whether the read worked, the inner one whether
  // the row exists. Only the second becomes `NoSuchVersion`.
  if (!row) return fail<VersionEntry>(std::move(row.error()));
  if (!*row) return fail<VersionEntry>({StoreError::NoSuchVersion{file, version}});
  return store::decode_cbor<VersionEntry>(**row);
}

StoreResult<std::uint64_t> MetaStore::chunk_refs(const model::ShardKey& key) const {
  auto txn = shared_->db->begin_read();
  if (!txn) return fail<std::uint64_t>(std::move(txn.error()));
  auto row = txn->get_ref(key.path());
  if (!row) return fail<std::uint64_t>(std::move(row.error()));
  // No row means no references, so an unknown chunk counts as zero rather than failing.
  if (!*row) return std::uint64_t{0};
  auto r = store::decode_cbor<RefRow>(**row);
  if (!r) return fail<std::uint64_t>(std::move(r.error()));
  return r->count;
}

StoreResult<std::uint64_t> MetaStore::names_since_ms() const { return meta_value(store::key_names_since_ms); }

// Replays name rows up to and including `at`, keeping one per node, then drops the nodes whose
// last row says they were gone.
StoreResult<std::map<NodeId, Position>> MetaStore::positions_at(std::uint64_t at) const {
  using Map = std::map<NodeId, Position>;
  auto txn = shared_->db->begin_read();
  if (!txn) return fail<Map>(std::move(txn.error()));
  // A store that never wrote a ledger effect has no name history: nothing stood anywhere yet
  // as far as it knows, which is an empty view rather than a failure.
  auto has = txn->has_names();
  if (!has) return fail<Map>(std::move(has.error()));
  if (!*has) return Map{};
  std::map<NodeId, NameRow> latest;
  auto scanned = txn->scan_names([&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) -> StoreResult<bool> {
    // Keys are always written 32 bytes long; anything else is not a row of ours.
    if (key.size() != 32) return true;
    // The key holds the node and the time of the row, so rows later than `at` are passed over
    // without decoding their value.
    const auto [node, at_ms] = store::split_name_key(key.first<32>());
    if (at_ms > at) return true;
    auto row = store::decode_cbor<NameRow>(value);
    if (!row) return fail<bool>(std::move(row.error()));
    // The last row scanned for a node wins, so this depends on the scan giving a node's rows in
    // rising time. With rows at 10, 20 and 30 and `at` = 25, the row of 20 replaces that of 10 and
    // 30 was skipped above.
    latest.insert_or_assign(node, std::move(*row));
    return true;
  });
  if (!scanned) return fail<Map>(std::move(scanned.error()));
  Map out;
  // Dead rows are filtered only here: skipping them during the scan would let an older living row
  // stand and bring a deleted node back into the view.
  for (auto& [node, row] : latest)
    if (row.alive) out.emplace(node, Position{row.parent, std::move(row.name), row.kind});
  return out;
}

// Finds the entry in force at `at`. An entry counts from its install time up to, but not
// including, its retirement: installed at 40 and retired at 90, it is found for 40 and 89 but not
// for 90.
StoreResult<VersionAt> MetaStore::version_at(const NodeId& file, std::uint64_t at) const {
  auto rows = history(file);
  if (!rows) return fail<VersionAt>(std::move(rows.error()));
  const VersionEntry* best = nullptr;
  for (const VersionEntry& e : *rows) {
    if (e.installed_ms > at) continue;
    if (e.retired && e.retired->at_ms() <= at) continue;
    // History order puts lower `seq` later among equal times; the later one wins a tie.
    if (!best || e.installed_ms >= best->installed_ms) best = &e;
  }
  VersionAt out;
  // `unrecorded` tells apart two empty answers: true when the file has rows but none stands at
  // `at`, false when it has no rows at all.
  if (best) out.entry = *best;
  else out.unrecorded = !rows->empty();
  return out;
}

// Walks breadth first from `root`, which is itself not among the nodes returned. A root with no
// children at that time gives an empty list, not an error.
StoreResult<SubtreeAt> MetaStore::subtree_at(const NodeId& root, std::uint64_t at) const {
  auto positions = positions_at(at);
  if (!positions) return fail<SubtreeAt>(std::move(positions.error()));
  struct Child {
    std::string name;
    NodeId id;
    NameKind kind;
  };
  std::map<NodeId, std::vector<Child>> children;
  // Names are moved out of `positions` here, so from this point on they are to be read from
  // `children`.
  for (auto& [id, p] : *positions) children[p.parent].push_back({std::move(p.name), id, p.kind});
  // Siblings come out by name; the stable sort leaves equal names in the id order of the map they
  // came from.
  for (auto& [parent, list] : children)
    std::stable_sort(list.begin(), list.end(), [](const Child& a, const Child& b) { return a.name < b.name; });

  auto since = names_since_ms();
  if (!since) return fail<SubtreeAt>(std::move(since.error()));
  SubtreeAt out;
  // Before the moment name history starts, names can't be fully vouched for: with a start of 500,
  // a view at 499 is marked and one at 500 is not.
  out.approximate_names = at < *since;
  std::deque<NodeId> queue{root};
  // A folder is visited once even if damaged rows made the positions loop.
  std::set<NodeId> seen{root};
  while (!queue.empty()) {
    const NodeId folder = queue.front();
    queue.pop_front();
    auto it = children.find(folder);
    if (it == children.end()) continue;
    for (const Child& c : it->second) {
      PastNode n{c.id, folder, c.name, c.kind, std::nullopt, false, false};
      if (c.kind == NameKind::File) {
        // Each file costs one history read of its own. When no version stands, `entry` stays empty
        // and the node is still listed.
        auto v = version_at(c.id, at);
        if (!v) return fail<SubtreeAt>(std::move(v.error()));
        n.version = std::move(v->entry);
        n.unrecorded = v->unrecorded;
      }
      out.nodes.push_back(std::move(n));
      if (c.kind == NameKind::Folder && seen.insert(c.id).second) queue.push_back(c.id);
    }
  }
  return out;
}

}  // namespace vorn::meta

namespace vorn::meta {

namespace {
// The folder name prefix of the volume's local Trash, which nothing is put back into.
constexpr std::string_view local_trash_prefix = ".vorn-trash";

// The pointer refers into `e`, so it lasts only as long as the entry does; null means live or
// retired in some other way.
const Retired::Unlinked* unlinked_of(const VersionEntry& e) {
  return e.retired ? std::get_if<Retired::Unlinked>(&e.retired->v) : nullptr;
}

// The deletion of an entry that may come back as content-durable: `NoSuchVersion` for an entry
// that was not deleted, `Unsent` for one whose bytes the store never took (bringing it back
// would claim they are stored).
StoreResult<const Retired::Unlinked*> deleted_and_stored(const VersionEntry& entry) {
  const Retired::Unlinked* u = unlinked_of(entry);
  if (!u) return std::unexpected(StoreError{StoreError::NoSuchVersion{entry.file, entry.version.id}});
  if (entry.content_failed) return std::unexpected(StoreError{StoreError::Unsent{entry.file, entry.version.id, u->name}});
  return u;
}
}  // namespace

// Lists versions whose deletion left no holder. The test is by version id across all files, so
// content still live in one file, or superseded in its history, is not listed because another file
// was deleted.
StoreResult<std::vector<VersionEntry>> MetaStore::trash() const {
  using List = std::vector<VersionEntry>;
  VORN_TRY(auto txn, shared_->db->begin_read());
  List candidates;
  std::set<VersionId> held;
  auto scanned = txn.scan_versions([&](std::span<const std::uint8_t>, std::span<const std::uint8_t> value) -> StoreResult<bool> {
    VORN_TRY(auto e, store::decode_cbor<VersionEntry>(value));
    if (!e.retired || std::holds_alternative<Retired::Superseded>(e.retired->v)) held.insert(e.version.id);
    else if (unlinked_of(e)) candidates.push_back(std::move(e));
    return true;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  // Waits for the whole scan, since a row holding the version may come after the deleted one.
  std::erase_if(candidates, [&](const VersionEntry& e) { return held.contains(e.version.id); });
  std::stable_sort(candidates.begin(), candidates.end(), [](const VersionEntry& a, const VersionEntry& b) {
    return a.retired->at_ms() > b.retired->at_ms();
  });
  List out;
  // One row per version, the latest deletion thanks to the sort: deleted from one file at 50 and
  // another at 80, it is listed with the row of 80.
  std::set<VersionId> listed;
  for (auto& e : candidates)
    if (listed.insert(e.version.id).second) out.push_back(std::move(e));
  return out;
}

StoreResult<bool> MetaStore::recorded_here(const NodeId& file, const VersionId& version) const {
  // Without a device identity there is nothing to compare with, so every version counts as
  // recorded here, even one that has no row.
  if (!device_) return true;
  VORN_TRY(auto row, this->version(file, version));
  return row.by.has_value() && row.by == *device_;
}

std::optional<NodeId> MetaStore::put_back_folder(const VersionEntry& entry) const {
  const Retired::Unlinked* u = unlinked_of(entry);
  if (!u) return std::nullopt;
  auto n = tree().get(u->parent);
  // The match is by prefix, so a folder named `.vorn-trash-1000` is turned down as well.
  if (!n || !(*n)->kind.is_folder() || (*n)->name.starts_with(local_trash_prefix)) return std::nullopt;
  return u->parent;
}

// Only builds the record; undelete commits it. The file returns under a fresh node id with its old
// version, at the volume root if its folder can't take it.
StoreResult<WalRecord> MetaStore::undelete_record(const VersionEntry& entry) const {
  VORN_TRY(const Retired::Unlinked* u, deleted_and_stored(entry));
  const NodeId parent = put_back_folder(entry).value_or(NodeId::ROOT);
  // `ContentDurable` may be claimed only because deleted_and_stored has already refused entries
  // with failed content.
  return WalRecord{WalRecord::Restore{NodeId::make(), parent, free_name(parent, u->name), entry.version,
                                      model::WriteState::ContentDurable, now(), {}}};
}

StoreResult<std::pair<NodeId, VersionId>> MetaStore::undelete(const VersionEntry& entry) {
  VORN_TRY(auto record, undelete_record(entry));
  const NodeId id = record.as<WalRecord::Restore>()->id;
  VORN_TRY(commit(record));
  return std::pair{id, entry.version.id};
}

StoreResult<NodeId> MetaStore::undelete_into(const VersionEntry& entry, const NodeId& parent, std::string_view name,
                                             Xattrs xattrs) {
  // Called just for its refusal. Unlike undelete_record, this method takes the parent and name as
  // given, with no fallback to the root and no free_name.
  VORN_TRY(deleted_and_stored(entry));
  const NodeId id = NodeId::make();
  if (auto r = commit({WalRecord::Restore{id, parent, std::string(name), entry.version, model::WriteState::ContentDurable,
                                          now(), std::move(xattrs)}});
      !r)
    return std::unexpected(std::move(r.error()));
  return id;
}

}  // namespace vorn::meta
