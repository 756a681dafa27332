// Taking pages of the server's records: applying them to the mirror in the server's order,
// retiring the echoes of this device's own records, rebasing the rest, and logging it all.
#include "store_shared.h"
#include "vorn/base/check.h"

namespace vorn::meta {

namespace {

template <class T>
StoreResult<T> fail(StoreError e) {
  return std::unexpected(std::move(e));
}

StoreError diverged(const GlobalRecord& g, TreeError e) {
  return {StoreError::Diverged{g.gseq, g.device, g.local_seq, std::move(e)}};
}

void append(versions::Effects& to, versions::Effects from) {
  for (auto& e : from) to.push_back(std::move(e));
}

}  // namespace

versions::Effects MetaStore::echo_retires(const Tree& tree, const WalRecord& record) {
  versions::Effects out;
  for (auto& e : versions::effects(tree, record))
    if (e.is_retire()) out.push_back(std::move(e));
  return out;
}

StoreResult<Applied> MetaStore::commit_remote_alone(const GlobalRecord& g) {
  if (g.gseq <= remote_cursor_) return Applied{Applied::Skipped{}};
  if (auto c = mirror_.check(g.record); !c) return fail<Applied>(diverged(g, std::move(c.error())));
  if (!detail::room_for(last_seq_, 1)) return fail<Applied>(detail::no_room(last_seq_, 1));
  versions::Effects effects = versions::effects(mirror_, g.record);
  versions::set_by(effects, g.device);
  const std::uint64_t seq = last_seq_ + 1;
  LogEntries entries;
  entries.emplace_back(seq, wal::Entry{wal::Entry::Remote{g.gseq, g.device, g.local_seq, g.record}});
  if (auto w = write_entries(entries, {{store::key_remote_cursor, g.gseq}}, effects); !w)
    return fail<Applied>(std::move(w.error()));
  last_seq_ = seq;
  remote_cursor_ = g.gseq;
  mirror_.apply_checked(g.record);  // checked above; the write changed no tree
  if (view_) VORN_CHECK(view_->apply(g.record).has_value(), "current equals base");
  return Applied{Applied::Pulled{}};
}

StoreResult<PageResult> MetaStore::commit_remote_page(std::span<const GlobalRecord> page, const PageCallback& callback) {
  if (!device_) return fail<PageResult>({StoreError::NotSynced{}});
  PageResult result;
  if (pending_.empty()) {
    for (const GlobalRecord& g : page) {
      if (callback) callback(mirror_, g);
      auto a = commit_remote_alone(g);
      if (!a) return fail<PageResult>(std::move(a.error()));
      result.applied.push_back(*a);
    }
    return result;
  }

  // No tree is copied for a page: copying a large mirror, or building a new view from it, would
  // cost more than all the rest. The page is applied to the mirror in place, noting what each
  // record changed; the pending records are then settled over the mirror in place too, noting
  // the same, and the old view, left as it was, is the tree of earlier states that settling
  // reads. Should the page's one write fail, the mirror is put back and the store is as it was.
  // Once it is written, the mirror holds the new view, and the old view, with its pending
  // records undone and the page applied, becomes the new mirror. A store with pending records
  // always has a view; one without works on a copy.
  std::optional<Tree> mirror_copy;
  if (!view_) mirror_copy = mirror_;
  Tree& mirror = mirror_copy ? *mirror_copy : mirror_;
  Tree::Undo undo;
  std::vector<const WalRecord*> pulled;  // every record applied, in order
  Pending pending = pending_;
  std::uint64_t cursor = remote_cursor_;
  std::uint64_t echoed = echoed_through_;
  std::uint64_t page_time = now();
  bool rebase_needed = false;
  LogEntries entries;
  versions::Effects effects;
  std::optional<StoreError> divergence;
  std::uint64_t seq = last_seq_;
  auto next = [&] { return ++seq; };

  for (const GlobalRecord& g : page) {
    if (callback) callback(mirror, g);
    if (g.gseq <= cursor) {
      result.applied.push_back({Applied::Skipped{}});
      continue;
    }
    if (auto c = mirror.check(g.record); !c) {
      divergence = diverged(g, std::move(c.error()));
      break;
    }
    std::optional<std::size_t> at;
    if (g.device == *device_)
      for (std::size_t i = 0; i < pending.size() && !at; ++i)
        if (pending[i].first == g.local_seq) at = i;
    if (at) {
      append(effects, echo_retires(mirror, g.record));
      VORN_CHECK(mirror.apply_undoable(g.record, undo).has_value(), "checked");
      pulled.push_back(&g.record);
      entries.emplace_back(next(), wal::Entry{wal::Entry::Remote{g.gseq, g.device, g.local_seq, g.record}});
      const WalRecord mine = std::move(pending[*at].second);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*at));
      if (*at == 0) {
        echoed = g.local_seq;
        if (!(mine == g.record)) rebase_needed = true;
      } else {
        // Older records of ours still wait: the echo overtook them, so retire it by a drop.
        entries.emplace_back(next(), wal::Entry{wal::Entry::Dropped{g.local_seq}});
        rebase_needed = true;
      }
      result.applied.push_back({Applied::Echo{g.local_seq}});
    } else {
      versions::Effects e = versions::effects(mirror, g.record);
      versions::set_by(e, g.device);
      append(effects, std::move(e));
      page_time = g.record.at_ms();
      VORN_CHECK(mirror.apply_undoable(g.record, undo).has_value(), "checked");
      pulled.push_back(&g.record);
      entries.emplace_back(next(), wal::Entry{wal::Entry::Remote{g.gseq, g.device, g.local_seq, g.record}});
      rebase_needed = true;
      result.applied.push_back({Applied::Pulled{}});
    }
    cursor = g.gseq;
  }

  // Settling goes into the mirror itself when there is a view (which is then the base), else
  // into a copy of the page's mirror over the untouched old one.
  std::optional<Tree> rebuilt_copy;
  std::optional<rebase::Settled> rebased;
  if (rebase_needed) {
    Tree* rebuilt = &mirror;
    const Tree* base = &*view_;
    if (mirror_copy) {
      rebuilt_copy = mirror;
      rebuilt = &*rebuilt_copy;
      base = &mirror_;
    }
    rebased = rebase::rebase_in_place(*rebuilt, pending, *base, author());
    for (const auto& [local_seq, o] : rebased->outcomes) {
      if (const WalRecord* r = o.replacement())
        entries.emplace_back(next(), wal::Entry{wal::Entry::Rewrite{local_seq, *r}});
      else if (o.dropped())
        entries.emplace_back(next(), wal::Entry{wal::Entry::Dropped{local_seq}});
    }
    versions::Effects e = rebase_effects(pending, rebased->outcomes, *rebuilt, page_time);
    versions::set_by(e, device_);
    append(effects, std::move(e));
  }

  if (!entries.empty()) {
    StoreResult<void> w = detail::room_for(last_seq_, entries.size())
                              ? write_entries(entries, {{store::key_remote_cursor, cursor}, {store::key_echoed_through, echoed}},
                                              effects)
                              : StoreResult<void>(std::unexpected(detail::no_room(last_seq_, entries.size())));
    if (!w) {
      if (!mirror_copy) {
        if (rebased)
          for (auto it = rebased->undo.rbegin(); it != rebased->undo.rend(); ++it) mirror_.undo(std::move(*it));
        mirror_.undo(std::move(undo));
      }
      return fail<PageResult>(std::move(w.error()));
    }
  }
  last_seq_ = seq;
  remote_cursor_ = cursor;
  echoed_through_ = echoed;
  const std::size_t echoed_count = pending_.size() - pending.size();
  if (mirror_copy) {
    mirror_ = std::move(*mirror_copy);
    if (rebuilt_copy) view_ = std::move(*rebuilt_copy);
  } else if (rebased) {
    // The mirror holds the new view; the old view becomes the new mirror.
    for (auto it = view_undo_.rbegin(); it != view_undo_.rend(); ++it) view_->undo(std::move(*it));
    for (const WalRecord* r : pulled)
      VORN_CHECK(view_->apply(*r).has_value(), "the view without its pending records is the mirror");
    std::swap(mirror_, *view_);
  } else {
    // Only echoes of the oldest pending records, each as it was sent: the view stands, and the
    // changes of the records echoed are now the mirror's own.
    view_undo_.erase(view_undo_.begin(), view_undo_.begin() + static_cast<std::ptrdiff_t>(echoed_count));
  }
  pending_ = std::move(pending);
  if (rebased) {
    view_undo_ = settled_undo(*rebased);
    settle_pending(rebased->outcomes);
    result.rebased = rebased->report;
  }
  if (divergence) return fail<PageResult>(std::move(*divergence));
  return result;
}

}  // namespace vorn::meta
