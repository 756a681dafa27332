// The two ends of a finalize: the version's content marked durable wherever the version has gone
// meanwhile, or the failure counted, backed off or parked, and shown.
#include <spdlog/spdlog.h>

#include "engine/state.h"
#include "vorn/engine/engine.h"
#include "vorn/meta/rebase.h"

namespace vorn::engine {

namespace {

template <class Kind>
bool refused_as(const meta::StoreResult<void>& r) {
  if (r) return false;
  const meta::TreeError* t = r.error().tree_error();
  return t != nullptr && std::holds_alternative<Kind>(t->v);
}

}  // namespace

EngineResult<void> Engine::mark_content_durable(const meta::NodeId& file, const meta::NodeId& node,
                                                const meta::VersionId& version, const model::Manifest& manifest) {
  std::optional<meta::NodeId> restored;
  {
    std::unique_lock lock(s_->meta_->mutex);
    meta::MetaStore& m = s_->meta_->store;
    constexpr auto durable = model::WriteState::ContentDurable;
    auto r = m.set_content_state(node, version, durable);
    if (refused_as<meta::TreeError::NotFound>(r)) r = m.set_content_state(meta::rebase::resurrected_id(node), version, durable);
    if (refused_as<meta::TreeError::VersionNotFound>(r)) {
      // Another device's change moved the version: whichever file holds it now is marked.
      std::optional<meta::NodeId> holder;
      for (const meta::Node& n : m.tree().nodes()) {
        const meta::Content* c = n.content();
        if (c && c->version.id == version) {
          holder = n.id;
          break;
        }
      }
      r = holder ? m.set_content_state(*holder, version, durable) : meta::StoreResult<void>{};
    } else if (refused_as<meta::TreeError::NotFound>(r)) {
      if (unlinked_here(file)) return std::unexpected(EngineError::not_found(node));
      const auto [parent, name] = recovery_origin(file);
      auto back = m.restore(parent, name, manifest, durable);
      if (!back) return std::unexpected(EngineError::from_store(std::move(back.error())));
      restored = back->first;
      r = {};
    }
    if (!r) return std::unexpected(EngineError::from_store(std::move(r.error())));
    // Counted before the lock goes: whoever sees the durable version sees it counted.
    Metrics::add(s_->metrics_.files_durable);
  }
  nudge();
  if (restored) {
    spdlog::warn("file deleted elsewhere during its upload; recovered id={} restored={}", file.text(),
                 restored->text());
  }
  return {};
}

void Engine::note_finalise_failure(const meta::NodeId& file, const SharedStaged& staged, const EngineError& error) {
  const bool permanent = error.is_permanent();
  const std::string text = error.text();
  bool parked = false;
  std::uint32_t failures = 0;
  std::optional<Parked> record;
  {
    std::lock_guard lock(staged->mutex);
    Staged& s = staged->staged;
    s.upload_state = 0;
    // A cancelled upload is the person's choice, not a failure.
    if (s.cancelled) return;
    s.last_error = text;
    parked = s.note_failure(text, permanent, s_->config_.park_after);
    failures = s.failures;
    record = s.parked;
  }
  if (parked) {
    s_->staging_->persist_parked(file, record);
    s_->changes_->attributes(file);
    spdlog::warn(
        "finalise failed; parked until asked (`vorn uploads retry`) event=upload_parked id={} failures={} "
        "permanent={} error={}",
        file.text(), failures, permanent, text);
  } else {
    spdlog::warn("finalise failed; backing off event=upload_failed id={} failures={} error={}", file.text(), failures,
                 text);
  }
  if (auto view = item_view(file)) s_->states_->push(file, *view, false);
}

}  // namespace vorn::engine
