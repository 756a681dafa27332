/*
 * Supplies the default behaviour of a chunk store, a forwarding layer that hands each call to its
 * inner store, and a way to carry a SHA-256 taken on arrival along with the bytes. The digest
 * travels in the shared pointer's deleter, so copies of the pointer keep it and `matches_key` can
 * skip a second hash.
 */
#include "vorn/storage/blob_store.h"

namespace vorn::storage {

SharedBytes with_arrival_digest(model::Bytes bytes, const model::ContentHash& sha256) {
  return SharedBytes(new model::Bytes(std::move(bytes)), ArrivalDigest{sha256});
}

// Null when the pointer was made with another deleter, as by `make_shared`. The result points into
// the control block, so it is valid while an owner remains.
const model::ContentHash* arrival_digest(const SharedBytes& bytes) {
  const auto* d = std::get_deleter<ArrivalDigest>(bytes);
  return d ? &d->sha256 : nullptr;
}

// The digest answers for SHA-256 keys alone; other keys hash the bytes, which must not be null.
bool matches_key(const model::ShardKey& key, const SharedBytes& bytes) {
  if (const auto* d = arrival_digest(bytes); d && key.algorithm == model::HashAlgorithm::Sha256) return *d == key.hash;
  return key.verifies(*bytes);
}

Task<void> BlobStore::prefetch(model::ShardKey) { co_return Result<void>{}; }

Task<std::optional<std::uint64_t>> BlobStore::head_origin(model::ShardKey key) {
  co_return co_await head(key);
}

Task<SharedBytes> BlobStore::get_origin(model::ShardKey key) { co_return co_await get(key); }

Task<void> ForwardingStore::put(model::ShardKey key, SharedBytes bytes) {
  co_return co_await inner_->put(key, std::move(bytes));
}
Task<SharedBytes> ForwardingStore::get(model::ShardKey key) { co_return co_await inner_->get(key); }
Task<std::optional<std::uint64_t>> ForwardingStore::head(model::ShardKey key) {
  co_return co_await inner_->head(key);
}
Task<void> ForwardingStore::delete_(model::ShardKey key) { co_return co_await inner_->delete_(key); }
Task<void> ForwardingStore::prefetch(model::ShardKey key) { co_return co_await inner_->prefetch(key); }
Task<std::optional<std::uint64_t>> ForwardingStore::head_origin(model::ShardKey key) {
  co_return co_await inner_->head_origin(key);
}
Task<SharedBytes> ForwardingStore::get_origin(model::ShardKey key) {
  co_return co_await inner_->get_origin(key);
}

}  // namespace vorn::storage
