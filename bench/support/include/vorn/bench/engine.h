// Opening an engine as the benchmarks do: on a runtime's threads and blocking pool, over a store
// in a local folder. A benchmark that cannot open its engine has nothing to measure: it ends the
// process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "vorn/engine/engine.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"

namespace vorn::bench {

inline std::shared_ptr<engine::Engine> open_engine(runtime::Runtime& rt, engine::EngineConfig config,
                                                   const std::filesystem::path& blob_dir) {
  auto store = storage::S3Store::local_dir(blob_dir, rt.executor());
  if (!store) std::abort();
  engine::EngineHost h;
  h.executor = rt.executor();
  h.blocking = &rt.blocking();
  auto opened = rt.block_on(engine::Engine::open(std::move(config), *store, std::move(h)));
  if (!opened) std::abort();
  return *opened;
}

}  // namespace vorn::bench
