// A plain in-memory chunk store for tests of the layers above it: objects by key, and counts of
// the requests and gets it answered. Not thread-safe; tests use it from one strand.
#pragma once

#include <map>
#include <string>

#include "vorn/storage/blob_store.h"

namespace vorn::storage::testing {

class MemoryStore : public BlobStore {
 public:
  explicit MemoryStore(bool verifies = false) : verifies_(verifies) {}

  Task<void> put(model::ShardKey key, SharedBytes bytes) override {
    ++calls;
    objects[key.path()] = std::move(bytes);
    co_return Result<void>{};
  }
  Task<SharedBytes> get(model::ShardKey key) override {
    ++calls;
    ++gets;
    auto it = objects.find(key.path());
    if (it == objects.end()) co_return std::unexpected(StorageError::not_found(key));
    co_return it->second;
  }
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override {
    ++calls;
    auto it = objects.find(key.path());
    if (it == objects.end()) co_return std::optional<std::uint64_t>{};
    co_return std::optional<std::uint64_t>{it->second->size()};
  }
  Task<void> delete_(model::ShardKey key) override {
    ++calls;
    objects.erase(key.path());
    co_return Result<void>{};
  }
  bool verifies_reads() const override { return verifies_; }

  std::map<std::string, SharedBytes> objects;
  int calls = 0;
  int gets = 0;

 private:
  bool verifies_;
};

}  // namespace vorn::storage::testing
