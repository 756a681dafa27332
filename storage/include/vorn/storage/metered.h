// The store meter: a layer that forwards every operation unchanged and counts the requests and
// bytes that pass — what leaves this machine for the remote side, since the cache sits above it.
// Counters are sequentially consistent atomics; a sample reads them one by one without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "vorn/storage/blob_store.h"

namespace vorn::storage {
namespace metered {

struct Sample {
  std::uint64_t puts = 0, gets = 0, heads = 0, deletes = 0, bytes_up = 0, bytes_down = 0, misses = 0, errors = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct Counters {
  std::atomic<std::uint64_t> puts{0}, gets{0}, heads{0}, deletes{0}, bytes_up{0}, bytes_down{0}, misses{0}, errors{0};
  Sample sample() const {
    return {puts.load(), gets.load(), heads.load(), deletes.load(), bytes_up.load(), bytes_down.load(), misses.load(),
            errors.load()};
  }
};

}  // namespace metered

class MeteredStore final : public BlobStore {
 public:
  explicit MeteredStore(SharedStore inner)
      : inner_(std::move(inner)), counters_(std::make_shared<metered::Counters>()) {}

  Task<void> put(model::ShardKey key, SharedBytes bytes) override;
  Task<SharedBytes> get(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override;
  Task<void> delete_(model::ShardKey key) override;
  Task<void> prefetch(model::ShardKey key) override { return inner_->prefetch(key); }
  Task<std::optional<std::uint64_t>> head_origin(model::ShardKey key) override;
  Task<SharedBytes> get_origin(model::ShardKey key) override;
  bool verifies_reads() const override { return inner_->verifies_reads(); }

  const std::shared_ptr<metered::Counters>& counters() const { return counters_; }

 private:
  template <class T>
  Result<T> counted(Result<T> r) {
    if (!r) (std::holds_alternative<StorageError::NotFound>(r.error().v) ? counters_->misses : counters_->errors) += 1;
    return r;
  }

  SharedStore inner_;
  std::shared_ptr<metered::Counters> counters_;
};

}  // namespace vorn::storage
