// Local mutations: the one commit path of this device's records, the operations that build
// them, branch keeping, free names and the reservation of local sequence numbers.
#include <fmt/format.h>

#include "store_shared.h"
#include "vorn/base/check.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/try.h"

namespace vorn::meta {

namespace {

template <class T>
StoreResult<T> fail(StoreError e) {
  return std::unexpected(std::move(e));
}

}  // namespace

// The one way a local record gets in: check it, number it, write it, and only then change the tree
// in memory. A failed write thus leaves tree and counter as they were. A record that would change
// nothing succeeds without using a number or writing a row.
StoreResult<void> MetaStore::commit(const WalRecord& record) {
  Tree& t = current();
  if (auto c = t.check(record); !c) return fail<void>(StoreError::tree(std::move(c.error())));
  if (!t.changes(record)) return {};
  // A counter read from a damaged file could stand at the top of the range; the next number
  // must not wrap onto the first rows.
  if (!detail::room_for(last_seq_, 1)) return fail<void>(detail::no_room(last_seq_, 1));
  // Worked out while the tree still shows the state before the record; after applying it, the old
  // state would be gone.
  versions::Effects effects = versions::effects(t, record);
  versions::set_by(effects, device_);
  const std::uint64_t seq = last_seq_ + 1;
  LogEntries entries;
  entries.emplace_back(seq, wal::Entry{wal::Entry::Local{record}});
  VORN_TRY(write_entries(entries, {}, effects));
  // Advanced only after the write succeeded, so a failed commit leaves its number for the next
  // record.
  last_seq_ = seq;
  // Checked above against this very tree, which nothing has changed since.
  if (view_) {
    Tree::Undo undo;
    VORN_CHECK(t.apply_undoable(record, undo).has_value(), "checked against this tree");
    view_undo_.push_back(std::move(undo));
    pending_.emplace_back(seq, record);
  } else {
    t.apply_checked(record);
  }
  return {};
}

// The caller makes the id first because the record has to carry it; it is handed back only once
// the record is committed.
StoreResult<NodeId> MetaStore::create(WalRecord record, const NodeId& id) {
  if (auto r = commit(record); !r) return fail<NodeId>(std::move(r.error()));
  return id;
}

StoreResult<NodeId> MetaStore::mkdir(const NodeId& parent, std::string_view name) {
  const NodeId id = NodeId::make();
  return create({WalRecord::CreateFolder{id, parent, std::string(name), now()}}, id);
}

StoreResult<NodeId> MetaStore::create_file(const NodeId& parent, std::string_view name) {
  const NodeId id = NodeId::make();
  return create({WalRecord::CreateFile{id, parent, std::string(name), now()}}, id);
}

StoreResult<NodeId> MetaStore::create_symlink(const NodeId& parent, std::string_view name, std::string_view target) {
  const NodeId id = NodeId::make();
  return create({WalRecord::CreateSymlink{id, parent, std::string(name), std::string(target), now()}}, id);
}

StoreResult<void> MetaStore::rename(const NodeId& id, const NodeId& new_parent, std::string_view new_name) {
  return commit({WalRecord::Rename{id, new_parent, std::string(new_name), now()}});
}

StoreResult<void> MetaStore::unlink(const NodeId& id) { return commit({WalRecord::Unlink{id, now()}}); }

StoreResult<void> MetaStore::set_mode(const NodeId& id, std::uint32_t mode) {
  return commit({WalRecord::SetMode{id, mode, now()}});
}

StoreResult<void> MetaStore::set_times(const NodeId& id, std::optional<std::uint64_t> modified_ms,
                                       std::optional<std::uint64_t> created_ms) {
  return commit({WalRecord::SetTimes{id, modified_ms, created_ms, now()}});
}

StoreResult<void> MetaStore::set_xattr(const NodeId& id, std::string_view name,
                                       std::optional<std::vector<std::uint8_t>> value) {
  return commit({WalRecord::SetXattr{id, std::string(name), std::move(value), now()}});
}

StoreResult<VersionId> MetaStore::set_content(const NodeId& file, model::Manifest manifest, model::WriteState state) {
  // Read once, so that the version and the record that installs it carry the same time.
  const std::uint64_t at = now();
  FileVersion version{VersionId::make(), std::move(manifest), model::TxnKey::make(), at};
  // Copied out before `version` is moved into the record below.
  const VersionId id = version.id;
  if (auto r = commit({WalRecord::SetContent{file, std::move(version), state, at, Base::unknown()}}); !r)
    return fail<VersionId>(std::move(r.error()));
  return id;
}

// Records a write made against a known base. If the tree accepts it, it is logged as it is; if the
// base is stale, the write is settled against the current tree and what comes out is logged
// instead; any other refusal goes back to the caller. The first two flags of `Recorded` say
// whether the write was settled and whether it ended as a branch.
StoreResult<Recorded> MetaStore::set_content_based(const NodeId& file, model::Manifest manifest,
                                                   model::WriteState state, std::uint64_t at_ms, Base base) {
  FileVersion version{VersionId::make(), std::move(manifest), model::TxnKey::make(), at_ms};
  const VersionId id = version.id;
  const WalRecord record{WalRecord::SetContent{file, std::move(version), state, at_ms, std::move(base)}};
  const Tree& t = current();
  auto checked = t.check(record);
  if (checked) {
    if (auto r = commit(record); !r) return fail<Recorded>(std::move(r.error()));
    return Recorded{false, false, file, id};
  }
  if (!std::holds_alternative<TreeError::StaleBase>(checked.error().v))
    return fail<Recorded>(StoreError::tree(std::move(checked.error())));

  rebase::RebaseReport report;
  // The current tree is passed for both tree arguments, since the record is settled against the
  // very state that refused it.
  rebase::Outcome o = rebase::settle(t, record, t, author(), report);
  if (const TreeError* e = o.dropped()) return fail<Recorded>(StoreError::tree(*e));
  // Settling a stale write never keeps it as it is; a keep would mean the check above was wrong.
  const WalRecord* settled = o.replacement();
  VORN_CHECK(settled != nullptr, "a write with a stale base was kept as it is");
  const WalRecord logged = *settled;
  if (auto r = commit(logged); !r) return fail<Recorded>(std::move(r.error()));
  // The node starts as `file` and is replaced by the one the settled record names. For a `Restore`
  // that is the restored node's id, so callers must go on with `out.node` rather than the id they
  // passed in.
  Recorded out{true, logged.as<WalRecord::Branch>() != nullptr, file, id};
  if (const auto* restore = logged.as<WalRecord::Restore>()) out.node = restore->id;
  else if (const auto* set = logged.as<WalRecord::SetContent>()) out.node = set->file;
  return out;
}

StoreResult<void> MetaStore::set_content_state(const NodeId& file, const VersionId& version,
                                               model::WriteState state) {
  return commit({WalRecord::SetContentState{file, version, state, now()}});
}

// Finds a branch by its version id, together with a base naming the file's present content, or the
// empty base when it has none.
StoreResult<MetaStore::BranchFound> MetaStore::branch(const NodeId& file, const VersionId& version) const {
  auto n = tree().get(file);
  if (!n) return fail<BranchFound>(StoreError::tree(std::move(n.error())));
  const Node& node = **n;
  for (const Branch& b : node.branches) {
    if (b.version.id != version) continue;
    const Content* c = node.content();
    return BranchFound{b, c ? Base::version(c->version.id) : Base::empty()};
  }
  return fail<BranchFound>(StoreError::tree({TreeError::VersionNotFound{file, version}}));
}

StoreResult<void> MetaStore::keep_branch(const NodeId& file, const VersionId& version) {
  auto found = branch(file, version);
  if (!found) return fail<void>(std::move(found.error()));
  // Reuses the branch's own version, so its id stays the same, and gives the present content as
  // the base, so the write is based on what it replaces.
  return commit({WalRecord::SetContent{file, found->branch.version, found->branch.state, now(), found->current}});
}

StoreResult<void> MetaStore::drop_branch(const NodeId& file, const VersionId& version) {
  // Looked up first so that an unknown version is reported as `VersionNotFound` and no record is
  // built for it.
  if (auto found = branch(file, version); !found) return fail<void>(std::move(found.error()));
  return commit({WalRecord::DropBranch{file, version, now()}});
}

// Puts a branch's version into a new node next to the file, with the file's attributes and a free
// name noting whom it came from and when, then drops the branch. Returns the new node's id and
// name.
StoreResult<std::pair<NodeId, std::string>> MetaStore::branch_beside(const NodeId& file, const VersionId& version) {
  using Result = std::pair<NodeId, std::string>;
  auto found = branch(file, version);
  if (!found) return fail<Result>(std::move(found.error()));
  const Branch& b = found->branch;
  auto n = tree().get(file);
  if (!n) return fail<Result>(StoreError::tree(std::move(n.error())));
  // `node` points into the tree, which the commits below change, so everything needed from it is
  // read before the first of them.
  const Node& node = **n;
  const NodeId parent = node.parent.value_or(NodeId::ROOT);
  // The label came from another device: clean it as conflict names do, so a '/', a NUL or an
  // overlong label cannot make a name the tree refuses.
  rebase::Author other;
  other.label = b.who;
  other.device = b.device;
  const std::string who = other.who().value_or(b.device.short_form());
  const std::string date = author().date(b.at_ms);
  const std::string wanted = rebase::names::noted(node.name, fmt::format("from {} {}", who, date));
  std::string name = free_name(parent, wanted);
  const NodeId id = NodeId::make();
  Xattrs xattrs = node.xattrs;
  // The restore goes first: stopping between the two commits leaves the version in both places,
  // while the opposite order could leave it in neither.
  if (auto r = commit({WalRecord::Restore{id, parent, name, b.version, b.state, now(), std::move(xattrs)}}); !r)
    return fail<Result>(std::move(r.error()));
  if (auto r = commit({WalRecord::DropBranch{file, version, now()}}); !r) return fail<Result>(std::move(r.error()));
  return Result{id, std::move(name)};
}

// Returns `wanted` if nothing in `parent` has it, otherwise the first free variant. `except` lets
// a node count its own present name as free.
std::string MetaStore::free_name(const NodeId& parent, std::string_view wanted,
                                 const std::optional<NodeId>& except) const {
  const Tree& t = tree();
  auto is_free = [&](std::string_view name) {
    // A lookup that fails also counts as free; whether the parent can take the name is left to the
    // check made at commit.
    auto found = t.lookup(parent, name);
    return !found || !*found || (except && **found == *except);
  };
  if (is_free(wanted)) return std::string(wanted);
  const rebase::Author a = author();
  // Up to 1000 variants are tried. Without a device they are noted with 2, 3 and so on up to 1001;
  // with one, `conflict_name` gets the counts 0 to 999. After that a fresh node id serves as the
  // note, which needs no further lookup.
  for (std::uint32_t i = 2; i <= 1001; ++i) {
    std::string candidate = device_ ? rebase::names::conflict_name(wanted, a, i - 2)
                                    : rebase::names::noted(wanted, std::to_string(i));
    if (is_free(candidate)) return candidate;
  }
  return rebase::names::noted(wanted, NodeId::make().text());
}

// Makes sure that no pending record keeps a number at or below `n` and that later records are
// numbered above it. If no pending number is that low, raising the floor is enough; otherwise the
// whole pending list is renumbered, including records already above `n`, so that their order
// holds.
StoreResult<void> MetaStore::reserve_local_seq_through(std::uint64_t n) {
  // The number comes from the sync server: refuse what the log cannot number before any sum.
  if (n > max_seq) return fail<void>(detail::no_room(n, 0));
  bool low = false;
  for (const auto& [seq, record] : pending_)
    if (seq <= n) low = true;
  if (!low) {
    if (last_seq_ >= n) return {};
    // With `n` 10 and `last_seq_` 4, the floor becomes 10 and the next record gets 11. The floor
    // is stored because no row carries that number, and opening would otherwise count from the
    // last row again.
    VORN_TRY(write_entries({}, {{store::key_local_floor, n}}, {}));
    last_seq_ = n;
    return {};
  }
  const std::uint64_t first = std::max(last_seq_, n);
  // Two rows per pending record must fit below the limit, or the numbers would wrap onto rows
  // that `write_entries` would then replace.
  const std::uint64_t rows = base::saturating_mul<std::uint64_t>(pending_.size(), 2);
  if (!detail::room_for(first, rows)) return fail<void>(detail::no_room(first, rows));
  LogEntries entries;
  entries.reserve(pending_.size() * 2);
  std::uint64_t s = first;
  // Each record is logged again under a new number, followed by a `Dropped` row for the old one,
  // so that replay does not collect it twice. With `n` 10, `last_seq_` 12 and pending 8, 9 and 12,
  // the records move to 13, 15 and 17, their drops take 14, 16 and 18, and `last_seq_` becomes 18.
  for (const auto& [old, record] : pending_) {
    entries.emplace_back(s + 1, wal::Entry{wal::Entry::Local{record}});
    entries.emplace_back(s + 2, wal::Entry{wal::Entry::Dropped{old}});
    s += 2;
  }
  VORN_TRY(write_entries(entries, {{store::key_local_floor, n}}, {}));
  last_seq_ = std::max({last_seq_, n, s});
  // Done after the write succeeded, and by the same sum as the loop above: record `i` has the
  // number `first + 1 + 2 * i`. The two must change together.
  for (std::size_t i = 0; i < pending_.size(); ++i) pending_[i].first = first + 1 + 2 * i;
  return {};
}

}  // namespace vorn::meta
