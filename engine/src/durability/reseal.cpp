// Resealing: files written before the drive had keys, or sealed with a key version older than the
// current one, are staged again from their durable content as a reseal, finalized like any write
// (sealed with the current key, the old commit time kept, the replaced version left in history)
// and then read back, chunk by chunk, to prove the new version holds the bytes it replaced.
//
// Nothing is held between candidates: the metadata lock only while the candidates are listed and
// while one file's new content is read back, so every other operation runs in between. A file that
// another change reached first keeps that change and is counted as skipped; it stays due.
#include <spdlog/spdlog.h>

#include "engine/state.h"
#include "vorn/base/arith.h"
#include "vorn/base/try.h"
#include "vorn/engine/engine.h"
#include "vorn/runtime/runtime.h"

namespace vorn::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view no_key_text = "this drive does not seal its files: there is no key to seal them with";
constexpr std::string_view not_the_same_text =
    "the sealed copy read back is not the bytes it replaced; the earlier version is in its history";
constexpr std::uint64_t progress_every_files = 100;

bool sealed_below(const model::Manifest& m, std::uint32_t key_version) {
  return !m.sealing || m.sealing->key_version < key_version;
}

// The file's current content when it is content-durable, as the read-back compares it.
struct Current {
  meta::VersionId version;
  std::uint64_t committed_ms = 0;
  model::Manifest manifest;
};

}  // namespace

asio::awaitable<EngineResult<std::vector<model::ContentHash>>> Engine::chunk_digests(model::Manifest manifest) {
  std::vector<model::ContentHash> out;
  out.reserve(manifest.chunk_list().size());
  for (const model::ChunkRef& chunk : manifest.chunk_list()) {
    auto bytes = co_await read_manifest(manifest, chunk.offset, chunk.offset + chunk.len);
    if (!bytes) co_return std::unexpected(EngineError{EngineError::Read{std::move(bytes.error())}});
    // Hashing a whole chunk would hold a runtime thread; the blocking pool takes it.
    const Bytes& plain = *bytes;
    const model::HashAlgorithm algorithm = manifest.algorithm;
    auto job = [&plain, algorithm] { return model::hash(algorithm, plain.span()); };
    auto digest = co_await runtime::run_blocking(*s_->blocking_, std::move(job));
    out.push_back(digest);
  }
  co_return out;
}

asio::awaitable<EngineResult<ResealReport>> Engine::reseal(bool apply) {
  auto sealer = s_->keys_->sealer();
  if (!sealer) co_return std::unexpected(std::move(sealer.error()));
  if (!*sealer) co_return std::unexpected(EngineError{EngineError::Invalid{std::string(no_key_text)}});
  ResealReport report;
  report.key_version = (*sealer)->version();

  const std::vector<ResealCandidate> due = s_->with_meta([&](const meta::MetaStore& store) {
    std::vector<ResealCandidate> out;
    for (const meta::Node& n : store.tree().nodes()) {
      if (!n.kind.is_file()) continue;
      const meta::Content* c = n.content();
      // An empty file has no chunk to seal.
      if (!c || c->version.manifest.len == 0 || !sealed_below(c->version.manifest, report.key_version)) continue;
      out.push_back(ResealCandidate{n.id, c->version.id, c->version.committed_ms, c->version.manifest.len,
                                    c->state == model::WriteState::ContentDurable});
    }
    return out;
  });
  report.due = due.size();
  for (const auto& c : due) report.due_bytes = base::saturating_add(report.due_bytes, c.len);
  if (!apply) co_return report;

  for (std::size_t i = 0; i < due.size(); ++i) {
    const ResealCandidate& candidate = due[i];
    if (!candidate.content_durable || s_->staging_->get(candidate.file)) {
      ++report.skipped;
    } else {
      auto done = co_await reseal_one(candidate);
      if (!done) {
        spdlog::error(
            "a file could not be sealed now; the next run, or its staged upload, finishes it event=reseal_failed id={} "
            "error={}",
            candidate.file.text(), done.error().text());
        report.failed.push_back(candidate.file);
      } else if (*done) {
        ++report.sealed;
      } else {
        ++report.skipped;
      }
    }
    if ((i + 1) % progress_every_files == 0) {
      spdlog::info("resealing done={} of={} sealed={}", i + 1, report.due, report.sealed);
    }
  }
  spdlog::info("resealed key_version={} due={} sealed={} skipped={} failed={}", report.key_version, report.due,
               report.sealed, report.skipped, report.failed.size());
  co_return report;
}

asio::awaitable<EngineResult<bool>> Engine::reseal_one(ResealCandidate candidate) {
  const meta::NodeId& file = candidate.file;
  VORN_CO_TRY(auto durable, durable_manifest(file));
  if (!durable) co_return false;
  VORN_CO_TRY(auto before, co_await chunk_digests(std::move(*durable)));

  VORN_CO_TRY(auto staged, co_await ensure_staged_with(file, true));
  {
    std::lock_guard lock(staged->mutex);
    // A staged copy with writes of its own (or one already retired) is not this version's to redo.
    if (!staged->staged.begin_reseal(candidate.version, candidate.committed_ms)) co_return false;
  }
  VORN_CO_TRY(co_await flush(file));

  const std::optional<Current> now = s_->with_meta([&](const meta::MetaStore& store) -> std::optional<Current> {
    auto node = store.tree().get(file);
    if (!node) return std::nullopt;
    const meta::Content* c = (*node)->content();
    if (!c || c->state != model::WriteState::ContentDurable) return std::nullopt;
    return Current{c->version.id, c->version.committed_ms, c->version.manifest};
  });
  // Gone, not durable, not rewritten, rewritten by a change of its own, or sealed otherwise than
  // the key that seals now: another change came first, or the keys moved on meanwhile.
  if (!now || now->version == candidate.version || now->committed_ms != candidate.committed_ms) co_return false;
  auto sealer = s_->keys_->sealer();
  const bool current_key = sealer && *sealer && now->manifest.sealing &&
                           now->manifest.sealing->key_version == (*sealer)->version();
  if (!current_key) co_return false;

  VORN_CO_TRY(auto after, co_await chunk_digests(now->manifest));
  if (after != before) co_return std::unexpected(EngineError{EngineError::Invalid{std::string(not_the_same_text)}});
  co_return true;
}

}  // namespace vorn::engine
