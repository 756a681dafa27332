// The chunk-store interface's defaults and the forwarding layer.
#include "vorn/storage/blob_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vorn/storage/testing/run.h"

namespace vorn::storage {
namespace {

using testing::run;

// Checks what `BlobStore` supplies to a store with only the required operations, what
// `ForwardingStore` passes down to the store it wraps, and how a digest attached to a buffer
// decides a key match. Each test puts chunks into a `MapStore`, drives the coroutines to
// completion with `run`, and reads the store's counters to see which operation a default ended in.
// Keys are hashes of short strings and need not match the bytes stored under them.
model::ShardKey key_of(std::string_view s) {
  return model::ShardKey::for_stored_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A store that defines only the four required operations, in memory.
class MapStore : public BlobStore {
 public:
  Task<void> put(model::ShardKey key, SharedBytes bytes) override {
    objects_[key.path()] = std::move(bytes);
    co_return Result<void>{};
  }
  Task<SharedBytes> get(model::ShardKey key) override {
    ++gets;
    auto it = objects_.find(key.path());
    if (it == objects_.end()) co_return std::unexpected(StorageError::not_found(key));
    co_return it->second;
  }
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override {
    ++heads;
    auto it = objects_.find(key.path());
    if (it == objects_.end()) co_return std::optional<std::uint64_t>{};
    co_return std::optional<std::uint64_t>{it->second->size()};
  }
  Task<void> delete_(model::ShardKey key) override {
    objects_.erase(key.path());
    co_return Result<void>{};
  }
  int gets = 0;
  int heads = 0;

 private:
  std::map<std::string, SharedBytes> objects_;
};

// The counters at the end tell the defaults apart: one `head` comes from `head_origin` and one
// `get` from `get_origin`, which leaves `prefetch` succeeding without having read anything.
TEST(BlobStore, DefaultsOfAStoreThatDefinesNoOptionalOperation) {
  auto store = std::make_shared<MapStore>();
  const auto k = key_of("chunk");
  auto bytes = std::make_shared<const model::Bytes>(model::Bytes{'c', 'h', 'u', 'n', 'k'});
  ASSERT_TRUE(run(store->put(k, bytes)).has_value());
  EXPECT_TRUE(run(store->prefetch(k)).has_value());
  EXPECT_EQ(*run(store->head_origin(k)), std::optional<std::uint64_t>(5));
  EXPECT_EQ(**run(store->get_origin(k)), *bytes);
  EXPECT_EQ(store->gets, 1);
  EXPECT_EQ(store->heads, 1);
  EXPECT_FALSE(store->verifies_reads());
}

// Absence is an error only for `get`. Deleting a missing key succeeds, and `head` succeeds with an
// empty optional.
TEST(BlobStore, AbsentKey) {
  auto store = std::make_shared<MapStore>();
  const auto k = key_of("nothing");
  EXPECT_TRUE(run(store->delete_(k)).has_value());
  EXPECT_EQ(*run(store->head(k)), std::nullopt);
  EXPECT_EQ(run(store->get(k)).error(), StorageError::not_found(k));
}

TEST(ForwardingStore, ForwardsEveryOperationUnchanged) {
  auto inner = std::make_shared<MapStore>();
  ForwardingStore layer(inner);
  const auto k = key_of("layered");
  auto bytes = std::make_shared<const model::Bytes>(model::Bytes{1, 2, 3});
  ASSERT_TRUE(run(layer.put(k, bytes)).has_value());
  EXPECT_EQ(run(layer.get(k)).value(), bytes);  // the very same buffer
  EXPECT_EQ(*run(layer.head_origin(k)), std::optional<std::uint64_t>(3));
  // Compares shared pointers, not contents, so a layer that copied the buffer would fail here.
  EXPECT_EQ(run(layer.get_origin(k)).value(), bytes);
  EXPECT_TRUE(run(layer.delete_(k)).has_value());
  EXPECT_EQ(run(layer.get(k)).error(), StorageError::not_found(k));
  EXPECT_FALSE(layer.verifies_reads());
}

// An arrival digest decides a match by itself and rides through a forwarding layer unchanged;
// a handle without one is hashed.
TEST(ArrivalDigest, DecidesTheMatchAndPassesThroughLayers) {
  const std::string text = "the stored bytes";
  const model::Bytes bytes(text.begin(), text.end());
  const auto k = key_of(text);
  const auto other = key_of("other bytes");
  const auto plain = std::make_shared<const model::Bytes>(bytes);
  const auto carried = with_arrival_digest(bytes, k.hash);
  // These bytes do hash to `k`, but the handle claims another digest. The mismatch expected below
  // shows that an attached digest is taken at its word and the bytes are not hashed again.
  const auto wrong = with_arrival_digest(bytes, other.hash);  // a digest of other bytes
  ASSERT_NE(arrival_digest(carried), nullptr);
  EXPECT_EQ(*arrival_digest(carried), k.hash);
  EXPECT_EQ(arrival_digest(plain), nullptr);
  EXPECT_TRUE(matches_key(k, plain));
  EXPECT_FALSE(matches_key(other, plain));
  EXPECT_TRUE(matches_key(k, carried));
  EXPECT_FALSE(matches_key(k, wrong));

  auto inner = std::make_shared<MapStore>();
  ASSERT_TRUE(run(inner->put(k, carried)));
  ForwardingStore layer(inner);
  auto got = run(layer.get(k));
  ASSERT_TRUE(got);
  // The digest belongs to the handle, so the same handle has to come back through the store and
  // the layer for it to survive.
  EXPECT_EQ(got->get(), carried.get());
  ASSERT_NE(arrival_digest(*got), nullptr);
  EXPECT_EQ(*arrival_digest(*got), k.hash);
}

}  // namespace
}  // namespace vorn::storage
