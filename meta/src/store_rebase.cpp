// Settling the pending records over the mirror without a page (at open, and when branch keeping
// is switched off), and the ledger effects such a settling makes.
#include <fmt/format.h>

#include <algorithm>

#include "store_shared.h"
#include "vorn/base/overloaded.h"
#include "vorn/base/try.h"

namespace vorn::meta {

namespace {

using R = WalRecord;
using versions::Effect;

Effect retire(const NodeId& file, const VersionId& version, Retired why) {
  return {Effect::Retire{file, version, std::move(why)}};
}

Effect install(const NodeId& file, const FileVersion& version, std::string name, const NodeId& parent,
               std::uint64_t installed_ms) {
  VersionEntry e;
  e.file = file;
  e.version = version;
  e.name = std::move(name);
  e.parent = parent;
  e.installed_ms = installed_ms;
  return {Effect::Install{std::move(e)}};
}

const Node* node_in(const Tree& t, const NodeId& id) {
  auto n = t.get(id);
  return n ? *n : nullptr;
}

// A dropped restore or content write of `version` to `file`: unless the file holds it as its
// content, it stands as a branch ("branched") or nowhere ("dropped").
void retire_dropped(const Tree& rebuilt, const NodeId& file, const VersionId& version, std::uint64_t at_ms,
                    versions::Effects& out) {
  const Node* n = node_in(rebuilt, file);
  if (n && n->kind.is_file()) {
    const Content* c = n->content();
    if (c && c->version.id == version) return;
  }
  bool branched = false;
  if (n)
    for (const Branch& b : n->branches)
      if (b.version.id == version) branched = true;
  out.push_back(retire(file, version,
                       branched ? Retired{Retired::Branched{at_ms}} : Retired{Retired::Dropped{at_ms}}));
}

// The content write `s` (a pending set-content record, or a branch record taken as one) settled
// into `o`.
void content_effects(const R::SetContent& s, const rebase::Outcome& o, const Tree& rebuilt, std::uint64_t at_ms,
                     versions::Effects& out) {
  if (o.dropped()) {
    retire_dropped(rebuilt, s.file, s.version.id, at_ms, out);
    return;
  }
  const WalRecord* r = o.replacement();
  if (!r) return;
  if (const auto* b = r->as<R::Branch>()) {
    if (b->file == s.file && b->version.id == s.version.id)
      out.push_back(retire(s.file, s.version.id, Retired{Retired::Branched{at_ms}}));
  } else if (const auto* c = r->as<R::SetContent>()) {
    if (c->file == s.file) return;
    out.push_back(retire(s.file, s.version.id, Retired{Retired::Superseded{at_ms}}));
    if (auto v = s.base.version_id()) out.push_back(retire(c->file, *v, Retired{Retired::Superseded{at_ms}}));
    if (const Node* n = node_in(rebuilt, c->file))
      out.push_back(install(c->file, c->version, n->name, n->parent.value_or(NodeId::ROOT), c->at_ms));
  } else if (const auto* re = r->as<R::Restore>()) {
    out.push_back(retire(s.file, s.version.id, Retired{Retired::Superseded{at_ms}}));
    out.push_back(install(re->id, re->version, re->name, re->parent, re->at_ms));
  }
}

}  // namespace

versions::Effects MetaStore::rebase_effects(std::span<const std::pair<std::uint64_t, WalRecord>> pending,
                                            std::span<const std::pair<std::uint64_t, rebase::Outcome>> outcomes,
                                            const Tree& rebuilt, std::uint64_t at_ms) {
  versions::Effects out;
  const std::size_t n = std::min(pending.size(), outcomes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const WalRecord& p = pending[i].second;
    const rebase::Outcome& o = outcomes[i].second;
    if (const WalRecord* r = o.replacement())
      for (Effect& e : versions::name_effects(rebuilt, *r)) out.push_back(std::move(e));

    if (o.dropped()) {
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (requires { c.id; c.parent; c.name; }) {
              if (node_in(rebuilt, c.id)) return;
              const NameKind kind = std::is_same_v<C, R::CreateFolder>    ? NameKind::Folder
                                    : std::is_same_v<C, R::CreateSymlink> ? NameKind::Symlink
                                                                          : NameKind::File;
              out.push_back({Effect::Name{c.id, at_ms, NameRow{c.parent, c.name, kind, false}}});
            }
          },
          p.v);
    }

    if (const auto* b = p.as<R::Branch>()) {
      const WalRecord* r = o.replacement();
      if (!r) continue;  // kept or dropped: nothing beyond the name rows
      const auto* c = r->as<R::SetContent>();
      if (c && c->file == b->file && node_in(rebuilt, b->file)) {
        if (auto v = b->base.version_id()) out.push_back(retire(b->file, *v, Retired{Retired::Superseded{at_ms}}));
        const Node* node = node_in(rebuilt, b->file);
        out.push_back(install(b->file, c->version, node->name, node->parent.value_or(NodeId::ROOT), c->at_ms));
        continue;
      }
      const R::SetContent as_content{b->file, b->version, b->state, b->at_ms, b->base};
      content_effects(as_content, o, rebuilt, at_ms, out);
    } else if (const auto* re = p.as<R::Restore>()) {
      if (o.dropped()) retire_dropped(rebuilt, re->id, re->version.id, at_ms, out);
    } else if (const auto* s = p.as<R::SetContent>()) {
      content_effects(*s, o, rebuilt, at_ms, out);
    } else if (p.as<R::SetContentState>()) {
      // A state report moved to the file that now holds the version (a conflicted copy, say)
      // must mark that file's row too: the local commit marked only the row of the file it
      // named, and an echo of the moved record applies only retirements. Without this the copy's
      // row would call bytes readable that never reached the store, while every other device,
      // which applies the moved record in full, marks it.
      const WalRecord* r = o.replacement();
      if (const auto* moved = r ? r->as<R::SetContentState>() : nullptr)
        out.push_back({Effect::ContentFailed{moved->file, moved->version,
                                             moved->state == model::WriteState::ContentFailed}});
    }
  }
  return out;
}

std::vector<Tree::Undo> MetaStore::settled_undo(rebase::Settled& settled) {
  std::vector<Tree::Undo> out;
  out.reserve(settled.undo.size());
  for (std::size_t i = 0; i < settled.undo.size() && i < settled.outcomes.size(); ++i)
    if (!settled.outcomes[i].second.dropped()) out.push_back(std::move(settled.undo[i]));
  return out;
}

void MetaStore::settle_pending(std::span<const std::pair<std::uint64_t, rebase::Outcome>> outcomes) {
  Pending settled;
  settled.reserve(pending_.size());
  const std::size_t n = std::min(pending_.size(), outcomes.size());
  for (std::size_t i = 0; i < n; ++i) {
    const rebase::Outcome& o = outcomes[i].second;
    if (o.dropped()) continue;
    if (const WalRecord* r = o.replacement()) settled.emplace_back(pending_[i].first, *r);
    else settled.push_back(std::move(pending_[i]));
  }
  pending_ = std::move(settled);
}

StoreResult<rebase::RebaseReport> MetaStore::rebase_pending(const Tree& base) {
  if (!device_) return std::unexpected(StoreError{StoreError::NotSynced{}});
  Tree view = mirror_;
  rebase::Settled rebased = rebase::rebase_in_place(view, pending_, base, author());
  LogEntries entries;
  std::uint64_t seq = last_seq_;
  for (const auto& [local_seq, o] : rebased.outcomes) {
    if (const WalRecord* r = o.replacement()) entries.emplace_back(++seq, wal::Entry{wal::Entry::Rewrite{local_seq, *r}});
    else if (o.dropped()) entries.emplace_back(++seq, wal::Entry{wal::Entry::Dropped{local_seq}});
  }
  if (!entries.empty()) {
    if (!detail::room_for(last_seq_, entries.size()))
      return std::unexpected(detail::no_room(last_seq_, entries.size()));
    versions::Effects effects = rebase_effects(pending_, rebased.outcomes, view, now());
    versions::set_by(effects, device_);
    VORN_TRY(write_entries(entries, {}, effects));
    last_seq_ = seq;
  }
  view_ = std::move(view);
  view_undo_ = settled_undo(rebased);
  settle_pending(rebased.outcomes);
  return rebased.report;
}

}  // namespace vorn::meta
