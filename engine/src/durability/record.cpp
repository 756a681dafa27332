// Recording a finished write as a version before any chunk moves: already recorded, a race with
// another device (a branch or a conflicted copy), bytes whose node went away (restored as a file
// of their own), or a reseal that lost its point.
#include <spdlog/spdlog.h>

#include "engine/state.h"
#include "vorn/engine/engine.h"
#include "vorn/meta/rebase.h"

namespace vorn::engine {

std::string recovered_name(const meta::NodeId& id) { return "recovered-" + id.text().substr(0, 8); }

namespace {

using Recorded = std::optional<std::pair<meta::NodeId, meta::VersionId>>;

// What the staged entry says about the bytes being recorded, read once.
struct StagedFacts {
  meta::Base base = meta::Base::unknown();
  std::vector<meta::Base> bases;
  std::optional<meta::VersionId> reseal;
};

bool is_version(const meta::Base& b, const meta::VersionId& v) { return b.version_id() == v; }

// The base the record is written against: the staged base, unless the base note says the bytes
// already stand on the current version (or on nothing known).
meta::Base record_base(const std::optional<StagedFacts>& staged, const meta::Content* content) {
  if (!staged || staged->base.is_unknown()) return meta::Base::unknown();
  const auto first_of = [&](auto pick, const meta::Base& otherwise) {
    for (const auto& b : staged->bases)
      if (pick(b)) return b;
    return otherwise;
  };
  const auto on_current = [&](const meta::Base& b) { return b.is_unknown() || is_version(b, content->version.id); };
  if (staged->base.is_empty()) return content ? first_of(on_current, meta::Base::empty()) : meta::Base::empty();
  if (!content) return first_of([](const meta::Base& b) { return !b.version_id(); }, staged->base);
  if (is_version(staged->base, content->version.id)) return staged->base;
  return first_of(on_current, staged->base);
}

}  // namespace

std::pair<meta::NodeId, std::string> Engine::recovery_origin(const meta::NodeId& file) const {
  if (SharedStaged cell = s_->staging_->get(file)) {
    std::lock_guard lock(cell->mutex);
    if (cell->staged.origin) return {cell->staged.origin->parent, cell->staged.origin->name};
  }
  return {meta::NodeId{}, recovered_name(file)};
}

EngineResult<Recorded> Engine::record_version(const meta::NodeId& file, const model::Manifest& manifest,
                                              std::uint64_t at_ms) {
  const SharedStaged cell = s_->staging_->get(file);
  std::unique_lock lock(s_->meta_->mutex);
  meta::MetaStore& m = s_->meta_->store;
  const meta::Tree& tree = m.tree();

  std::optional<StagedFacts> staged;
  bool reopened = false;
  if (cell) {
    std::lock_guard rec(cell->mutex);
    staged = StagedFacts{cell->staged.base, cell->staged.bases, cell->staged.reseal};
    reopened = cell->staged.found_at_start;
  }

  // 1-4: the file under its own id, then under the id a rebase gives a file it brought back.
  const meta::NodeId candidates[2] = {file, meta::rebase::resurrected_id(file)};
  const meta::Node* found = nullptr;
  for (std::size_t k = 0; k < 2; ++k) {
    auto got = tree.get(candidates[k]);
    if (!got) {
      if (std::holds_alternative<meta::TreeError::NotFound>(got.error().v)) continue;
      return std::unexpected(EngineError::from(got.error()));
    }
    const meta::Node& n = **got;
    const meta::Content* c = n.content();
    if (c && c->version.manifest == manifest) {
      if (c->state == model::WriteState::ContentDurable) return Recorded{};
      return Recorded{{candidates[k], c->version.id}};
    }
    if (k == 1) break;  // the resurrected node holds other bytes: the file is gone
    if (m.device() && staged) {
      for (const meta::Branch& b : n.branches) {
        if (b.device != *m.device() || !(b.version.manifest == manifest)) continue;
        if (!(b.base == staged->base) && !is_version(staged->base, b.version.id)) continue;
        if (b.state == model::WriteState::ContentDurable) return Recorded{};
        return Recorded{{file, b.version.id}};
      }
    }
    found = &n;
    break;
  }

  if (found) {
    // 5: record it.
    const meta::Content* content = found->content();
    if (staged && staged->reseal && (!content || content->version.id != *staged->reseal)) {
      lock.unlock();
      spdlog::debug("a reseal found its version replaced; dropped id={}", file.text());
      return Recorded{};
    }
    const meta::Base base = record_base(staged, content);
    auto done = m.set_content_based(file, manifest, model::WriteState::RecordDurable, at_ms, base);
    if (!done) return std::unexpected(EngineError::from_store(std::move(done.error())));
    Origin copy_at;
    if (done->node != file) {
      if (auto copy = m.tree().get(done->node)) copy_at = Origin{(*copy)->parent.value_or(meta::NodeId{}), (*copy)->name};
    }
    lock.unlock();

    if (done->branched) {
      s_->changes_->attributes(file);
      if (s_->sync_) s_->sync_->note_conflict();
      spdlog::warn("write raced another device's; kept as a branch on the file event=conflict id={} version={}",
                   file.text(), done->version.text());
      return Recorded{{done->node, done->version}};
    }
    const meta::Base now_on = meta::Base::version(done->version);
    if (cell) {
      {
        std::lock_guard rec(cell->mutex);
        cell->staged.base = now_on;
        cell->staged.bases.clear();
        cell->staged.reseal.reset();
      }
      s_->staging_->remember_base(file, now_on);
    }
    if (done->node != file) {
      if (auto moved = s_->staging_->remap(file, done->node, copy_at); !moved) {
        spdlog::warn("could not move staging to the conflicted copy id={} error={}", file.text(),
                     moved.error().text());
      }
      s_->changes_->name(copy_at.parent, done->node, copy_at.name);
      s_->changes_->attributes(file);
      if (s_->sync_) s_->sync_->note_conflict();
      spdlog::warn("write raced another device's; kept as a conflicted copy event=conflict id={} copy={}", file.text(),
                   done->node.text());
    }
    nudge();
    return Recorded{{done->node, done->version}};
  }

  // 6: gone. Bytes unlinked here go with their node; any others come back as a file of their own.
  if (unlinked_here(file)) return std::unexpected(EngineError::not_found(file));
  const auto [parent, name] = recovery_origin(file);
  auto restored = m.restore_as(parent, name, manifest, model::WriteState::RecordDurable, reopened);
  if (!restored) return std::unexpected(EngineError::from_store(std::move(restored.error())));
  lock.unlock();
  nudge();
  if (reopened) {
    spdlog::info("bytes staged before a crash lost their record; recovered at their origin id={} restored={}",
                 file.text(), restored->first.text());
  } else {
    spdlog::warn("file deleted elsewhere while its bytes were staged; recovered id={} restored={}", file.text(),
                 restored->first.text());
  }
  return Recorded{*restored};
}

}  // namespace vorn::engine
