// `MetaCell`: the drive's metadata store together with the lock that guards it.
#pragma once

#include <shared_mutex>
#include <utility>

#include "vorn/meta/store.h"

namespace vorn::engine {

// The metadata store behind its reader-writer lock "meta", shared with the sync client. The lock
// is held only in synchronous stretches: a coroutine may resume on another thread.
struct MetaCell {
  explicit MetaCell(meta::MetaStore s) : store(std::move(s)) {}
  mutable std::shared_mutex mutex;  // "meta"
  meta::MetaStore store;
};

}  // namespace vorn::engine
