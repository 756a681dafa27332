// A finalizer for the engine's own tests, doing in one pass what finalizing does in full: freeze
// the staged file, encode it into chunks, put them into the engine's store, record the version
// against the staging's base as durable content, mark the staging clean and retire it when
// nothing changed meanwhile. No upload slots, retries, parking or conflict handling.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/model/encoder.h"
#include "vorn/platform/fd.h"
#include "vorn/platform/files.h"

namespace vorn::engine::testing {

class TestFinalizer final : public Finalizer {
 public:
  // How many times `finalize` froze a file (a clean or missing staging does not count).
  std::atomic<int> frozen{0};

  boost::asio::awaitable<EngineResult<void>> finalize(std::shared_ptr<Engine> engine, meta::NodeId node) override {
    Staging& staging = EngineProbe::staging(*engine);
    const SharedStaged cell = staging.get(node);
    if (!cell) co_return EngineResult<void>{};
    std::string frozen_path;
    std::uint64_t generation = 0, size = 0;
    meta::Base staged_base;
    std::optional<Sparse> sparse;
    {
      std::lock_guard lock(cell->mutex);
      Staged& s = cell->staged;
      if (!s.dirty()) co_return EngineResult<void>{};
      auto f = staging.freeze(node, s);
      if (!f) co_return std::unexpected(std::move(f.error()));
      s.frozen_size = s.size;
      frozen_path = f->first;
      generation = f->second;
      size = s.size;
      staged_base = s.base;
      sparse = s.sparse;
    }
    ++frozen;

    auto sealer = EngineProbe::keys(*engine)->sealer();
    if (!sealer) co_return std::unexpected(std::move(sealer.error()));
    auto encoder = model::StreamEncoder::make(model::FixedChunker::make(EngineProbe::config(*engine).chunk_size));
    if (*sealer) encoder.with_cipher(*sealer);
    std::vector<model::EncodedChunk> chunks;
    {
      platform::UniqueFd fd(::open(frozen_path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.ok()) co_return std::unexpected(EngineError::io_errno(errno));
      constexpr std::uint64_t piece = 1 << 20;
      base::Bytes buf;
      for (std::uint64_t at = 0; at < size; at += piece) {
        const std::uint64_t end = std::min(size, at + piece);
        buf.assign(static_cast<std::size_t>(end - at), 0);
        auto got = platform::pread_full(fd.get(), buf, at);
        if (!got) co_return std::unexpected(EngineError::io(got.error()));
        // A sparse staging holds only what changed; the rest still comes from its source.
        if (sparse) {
          for (const auto& run : sparse->plan(at, end)) {
            if (!run.from_source) continue;
            if (!sparse->source_manifest)
              co_return std::unexpected(EngineError::io_other("a sparse staging without its source"));
            auto bytes = co_await engine->read_manifest(*sparse->source_manifest, run.start, run.end);
            if (!bytes) co_return std::unexpected(EngineError{EngineError::Read{std::move(bytes.error())}});
            std::memcpy(buf.data() + (run.start - at), bytes->data(), bytes->size());
          }
        }
        for (auto& c : encoder.push(buf)) chunks.push_back(std::move(c));
      }
    }
    (void)::unlink(frozen_path.c_str());
    auto finished = std::move(encoder).finish();
    if (!finished) co_return std::unexpected(EngineError::io_other("the manifest does not form"));
    for (auto& c : finished->second) chunks.push_back(std::move(c));
    for (const auto& c : chunks) {
      auto put = co_await EngineProbe::store(*engine)->put(c.key, c.stored);
      if (!put) co_return std::unexpected(EngineError{EngineError::Storage{std::move(put.error())}});
    }

    const model::Manifest manifest = finished->first;
    auto recorded = EngineProbe::with_meta_mut(*engine, [&](meta::MetaStore& m) {
      return m.set_content_based(node, manifest, model::WriteState::ContentDurable, EngineProbe::now_ms(*engine),
                                 staged_base);
    });
    if (!recorded) co_return std::unexpected(EngineError::from_store(std::move(recorded.error())));
    const meta::Base now_based = meta::Base::version(recorded->version);
    {
      std::lock_guard lock(cell->mutex);
      cell->staged.mark_clean(generation);
      cell->staged.base = now_based;
    }
    staging.remember_base(node, now_based);
    auto removed = staging.remove_if_settled(node, cell, generation);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return EngineResult<void>{};
  }
};

}  // namespace vorn::engine::testing
