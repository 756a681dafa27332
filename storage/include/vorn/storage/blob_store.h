// The chunk-store interface: every stored chunk of every drive is an object named by its
// `ShardKey`, whose value is the chunk's stored bytes. The origin store (a bucket or a local
// directory) sits at the bottom of a stack; every layer above it (edge cache, shaping, limits,
// meters, caches) is itself a `BlobStore` wrapping the one below.
//
// Stores are shared by reference counting and called from any thread by any number of tasks at
// once; an implementation guards its own state. Every operation but `verifies_reads` is a
// coroutine on the runtime and completes with a result or a `StorageError`; none throws.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn/model/chunking.h"
#include "vorn/model/hash.h"
#include "vorn/model/seal.h"
#include "vorn/storage/error.h"

namespace vorn::storage {

template <class T>
using Result = std::expected<T, StorageError>;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// An immutable, reference-counted byte buffer: a chunk's stored bytes.
using SharedBytes = model::SharedBytes;

// The most a stored chunk can be: a whole chunk, sealed. A stored file larger than this is not a
// chunk, and is refused before it is read.
inline constexpr std::uint64_t max_stored_chunk_bytes =
    std::uint64_t{model::chunk_size_bytes} + model::sealed_overhead_bytes;

// The SHA-256 of a store's answer, computed by the bucket client while the bytes landed in their
// buffer, riding in the handle's deleter: every layer that hands the same handle on keeps it,
// and bytes made anew (a copy, a damaged copy) carry none. Whoever must verify the bytes compares
// it with the key instead of hashing them a second time.
struct ArrivalDigest {
  model::ContentHash sha256;
  void operator()(const model::Bytes* p) const noexcept { delete p; }
};
SharedBytes with_arrival_digest(model::Bytes bytes, const model::ContentHash& sha256);
// The digest a handle carries, if any.
const model::ContentHash* arrival_digest(const SharedBytes& bytes);
// True when the bytes match `key`: by their arrival digest when they carry one, else by hashing.
bool matches_key(const model::ShardKey& key, const SharedBytes& bytes);

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Stores `bytes` under `key`.
  virtual Task<void> put(model::ShardKey key, SharedBytes bytes) = 0;
  // The bytes stored under `key`; `NotFound` when there is no such object.
  virtual Task<SharedBytes> get(model::ShardKey key) = 0;
  // The size of the object under `key`, or none when there is no such object.
  virtual Task<std::optional<std::uint64_t>> head(model::ShardKey key) = 0;
  // Removes the object; removing an absent object succeeds. (`delete` is a C++ keyword.)
  virtual Task<void> delete_(model::ShardKey key) = 0;

  // A hint that the chunk will be read soon. By default: success at once, nothing done.
  virtual Task<void> prefetch(model::ShardKey key);
  // As `head` and `get`, asked of the store at the bottom of the stack, below every cache. By
  // default a store's own `head` and `get`.
  virtual Task<std::optional<std::uint64_t>> head_origin(model::ShardKey key);
  virtual Task<SharedBytes> get_origin(model::ShardKey key);
  // True when every `get` hands out only bytes that match their key. By default false.
  virtual bool verifies_reads() const { return false; }
};

using SharedStore = std::shared_ptr<BlobStore>;

// A layer with nothing to add: every operation goes to the inner store with the same arguments
// and its result comes back unchanged. Layers derive from it and override what they change; a
// `ForwardingStore` over a shared handle is the handle-as-a-store.
class ForwardingStore : public BlobStore {
 public:
  explicit ForwardingStore(SharedStore inner) : inner_(std::move(inner)) {}

  Task<void> put(model::ShardKey key, SharedBytes bytes) override;
  Task<SharedBytes> get(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override;
  Task<void> delete_(model::ShardKey key) override;
  Task<void> prefetch(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head_origin(model::ShardKey key) override;
  Task<SharedBytes> get_origin(model::ShardKey key) override;
  bool verifies_reads() const override { return inner_->verifies_reads(); }

  const SharedStore& inner() const { return inner_; }

 protected:
  SharedStore inner_;
};

}  // namespace vorn::storage
