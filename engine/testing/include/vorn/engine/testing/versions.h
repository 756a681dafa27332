// Versions made for tests as another device would have written them: content cut into chunks,
// the chunks put into a store, the manifest recorded as a file's content.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vorn/engine/engine.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/model/encoder.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/blob_store.h"

namespace vorn::engine::testing {

// Content as a version holds it: its manifest and its chunks as stored.
struct Encoded {
  model::Manifest manifest;
  std::vector<model::EncodedChunk> chunks;
};

// `bytes` cut into `chunk_size` chunks, sealed by `cipher` when one is given.
inline Encoded encode(std::span<const std::uint8_t> bytes, std::uint32_t chunk_size,
                      model::SharedCipher cipher = nullptr) {
  auto encoder = model::StreamEncoder::make(model::FixedChunker::make(chunk_size));
  if (cipher) encoder.with_cipher(cipher);
  Encoded out;
  out.chunks = encoder.push(bytes);
  auto finished = std::move(encoder).finish();
  EXPECT_TRUE(finished.has_value()) << "the manifest does not form";
  if (!finished) return out;
  out.manifest = finished->first;
  for (auto& c : finished->second) out.chunks.push_back(std::move(c));
  return out;
}

struct VersionSeed {
  std::uint32_t chunk_size = 0;  // the engine's own when 0
  // Where the chunks go; none leaves the version recorded but never stored.
  storage::SharedStore store;
  model::WriteState state = model::WriteState::ContentDurable;
};

struct SeededVersion {
  meta::VersionId version;
  Encoded encoded;
};

// Gives the file `id` a version holding `bytes`, its chunks put into `seed.store` and its manifest
// recorded in `seed.state`. A failure is a test failure; the test goes on with what was made.
inline SeededVersion seed_version(runtime::Runtime& rt, Engine& e, const meta::NodeId& id,
                                  std::span<const std::uint8_t> bytes, const VersionSeed& seed) {
  SeededVersion out;
  out.encoded = encode(bytes, seed.chunk_size != 0 ? seed.chunk_size : EngineProbe::config(e).chunk_size);
  if (seed.store) {
    for (const auto& c : out.encoded.chunks) {
      auto put = rt.block_on(seed.store->put(c.key, c.stored));
      EXPECT_TRUE(put) << put.error().text();
    }
  }
  auto version = EngineProbe::with_meta_mut(
      e, [&](meta::MetaStore& m) { return m.set_content(id, out.encoded.manifest, seed.state); });
  EXPECT_TRUE(version) << version.error().text();
  if (version) out.version = *version;
  return out;
}

}  // namespace vorn::engine::testing
