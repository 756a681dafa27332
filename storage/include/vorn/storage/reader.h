// The ranged chunk reader: a byte range of one file version, from its manifest and a chunk store.
// It plans the read, fetches every chunk the range touches (at most `concurrency` at once, the
// results taken strictly in file order), checks each against its length and hash unless the
// store vouches for its reads (one refetch of a damaged chunk), opens sealed chunks with the
// drive's keyring, cuts each to the part the range needs and joins the parts.
//
// A read is one asynchronous task; its fetches run inside it and are cancelled when the read
// ends early (the earliest failing slice in file order decides the error). It holds no lock.
// A read of one slice hands out a view of the chunk's own buffer; a read of several makes one
// allocation of the result's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vorn/model/manifest.h"
#include "vorn/model/plan.h"
#include "vorn/model/seal.h"
#include "vorn/storage/blob_store.h"

namespace vorn::storage {

// Bytes that share the buffer they lie in: a read's result, held without a copy.
class ByteSlice {
 public:
  ByteSlice() = default;
  ByteSlice(SharedBytes owner, std::size_t offset, std::size_t len)
      : owner_(std::move(owner)), offset_(offset), len_(len) {}
  explicit ByteSlice(SharedBytes whole) : owner_(std::move(whole)), len_(owner_ ? owner_->size() : 0) {}

  std::span<const std::uint8_t> span() const {
    return owner_ ? std::span<const std::uint8_t>(owner_->data() + offset_, len_) : std::span<const std::uint8_t>();
  }
  const std::uint8_t* data() const { return span().data(); }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const SharedBytes& owner() const { return owner_; }
  friend bool operator==(const ByteSlice& a, const ByteSlice& b) {
    auto x = a.span(), y = b.span();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  SharedBytes owner_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
};

struct [[nodiscard]] ReadError {
  struct Plan {
    model::PlanError error;
    friend bool operator==(const Plan&, const Plan&) = default;
  };
  struct Storage {
    StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct Corrupt {
    std::uint64_t offset;
    model::ShardKey key;
    friend bool operator==(const Corrupt&, const Corrupt&) = default;
  };
  struct WrongLength {
    std::uint64_t offset;
    std::uint64_t expected;
    std::size_t actual;
    friend bool operator==(const WrongLength&, const WrongLength&) = default;
  };
  struct NoKey {
    std::uint32_t version;
    friend bool operator==(const NoKey&, const NoKey&) = default;
  };
  struct Unopened {
    std::uint64_t offset;
    model::ShardKey key;
    model::SealError why;
    friend bool operator==(const Unopened&, const Unopened&) = default;
  };
  std::variant<Plan, Storage, Corrupt, WrongLength, NoKey, Unopened> v;

  std::string text() const;
  // The storage failure underneath, for permanence and missing-object questions; null otherwise.
  const StorageError* storage_error() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

inline constexpr std::size_t read_concurrency = 16;

// The length and hash test of one fetched chunk: WrongLength first, then Corrupt.
[[nodiscard]] std::expected<void, ReadError> check(std::span<const std::uint8_t> bytes, const model::ShardKey& key,
                                                   const model::ChunkRef& chunk, std::uint64_t expected);

// Bytes start..end of the manifest's file, with at most max(concurrency, 1) fetches at once.
boost::asio::awaitable<std::expected<ByteSlice, ReadError>> read_range_with(SharedStore store, model::Manifest manifest,
                                                                           std::uint64_t start, std::uint64_t end,
                                                                           model::Keyring keyring,
                                                                           std::size_t concurrency);
// As above with 16 fetches at once: the engine's reads.
boost::asio::awaitable<std::expected<ByteSlice, ReadError>> read_range(SharedStore store, model::Manifest manifest,
                                                                      std::uint64_t start, std::uint64_t end,
                                                                      model::Keyring keyring);

}  // namespace vorn::storage
