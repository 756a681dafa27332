/*
 * Assembles a byte range of a file from its stored chunks. `read_range_with` plans the range as
 * chunk slices, finds the cipher if the file is sealed, and runs `fetch_slice` for each slice,
 * through an ordered stream when there are several. A fetch takes an already opened chunk from the
 * memo, or gets the stored bytes, checks them and opens them. The jobs share one `Shared`, which
 * is filled in completely before the first fetch starts and is only read afterwards.
 */
#include "vorn/storage/reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "vorn/base/overloaded.h"
#include "vorn/base/quote.h"
#include "vorn/base/try.h"
#include "vorn/runtime/ordered.h"
#include "vorn/storage/opened_chunks.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;
using SliceResult = std::expected<ByteSlice, ReadError>;

model::ShardKey key_of(const model::ChunkRef& c) { return model::ShardKey{model::HashAlgorithm::Sha256, c.hash}; }

// What every fetch of one read shares; owned by the jobs too, since the stream may outlive the
// read's frame while cancelled jobs wind down.
struct Shared {
  // Also keeps `memo` valid, since that is a raw pointer to the same object.
  SharedStore store;
  OpenedChunks* memo = nullptr;  // the store itself, when it keeps opened chunks
  std::vector<model::ChunkSlice> plan;
  // The read's keys, owned here so that the cipher is borrowed from them: every read of a drive
  // shares that cipher, and counting references to it from each would contend.
  model::Keyring keyring;
  // Points into `keyring` above, which must not change once this is set; null means the chunks are
  // stored unsealed.
  const model::DriveCipher* opener = nullptr;
  bool check = true;
};

// Holds `sh` by value because `slice` and `chunk` refer into its plan and must survive each
// suspension.
asio::awaitable<SliceResult> fetch_slice(std::shared_ptr<const Shared> sh, std::size_t i) {
  const model::ChunkSlice& slice = sh->plan[i];
  const model::ChunkRef& chunk = slice.chunk;
  const model::ShardKey key = key_of(chunk);
  // The length as stored: a sealed chunk of 1000 plain bytes must arrive as 1000 plus the sealing
  // overhead. Widening before the addition keeps a narrower length from wrapping.
  const std::uint64_t expected =
      sh->opener ? std::uint64_t{chunk.len} + model::sealed_overhead_bytes : std::uint64_t{chunk.len};
  const std::uint32_t version = sh->opener ? sh->opener->version() : 0;

  SharedBytes plain;
  // The memo serves sealed chunks only, as an unsealed one has no opening step to save. A hit
  // skips the fetch and the check as well.
  if (sh->opener && sh->memo) {
    if (auto kept = sh->memo->opened(key, version)) plain = std::move(*kept);
  }
  if (!plain) {
    auto got = co_await sh->store->get(key);
    if (!got) co_return std::unexpected(ReadError{ReadError::Storage{got.error()}});
    SharedBytes stored = std::move(*got);
    if (sh->check) {
      // A wrong length or hash earns exactly one more fetch; a second bad answer is returned as
      // the error. The check runs on the stored bytes, before opening, because the key's hash
      // covers those.
      if (auto ok = check(*stored, key, chunk, expected); !ok) {
        spdlog::warn("a chunk arrived damaged; fetching it again event=chunk_refetched key={} error={}", key.path(),
                     base::debug_quoted(ok.error().text()));
        // Frees the damaged buffer first, so that two copies of the chunk are not held during the
        // second fetch.
        stored.reset();
        auto again = co_await sh->store->get(key);
        if (!again) co_return std::unexpected(ReadError{ReadError::Storage{again.error()}});
        stored = std::move(*again);
        VORN_CO_TRY(check(*stored, key, chunk, expected));
      }
    }
    if (sh->opener) {
      auto opened = sh->opener->open(*stored);
      if (!opened) co_return std::unexpected(ReadError{ReadError::Unopened{chunk.offset, key, opened.error()}});
      plain = std::make_shared<const model::Bytes>(std::move(*opened));
      // Keeps the whole opened chunk rather than the slice, so a later read of another part of it
      // can use the same entry.
      if (sh->memo) sh->memo->keep_opened(key, version, plain);
    } else {
      plain = std::move(stored);
    }
  }
  // Only a store that vouches for its reads yet hands back the wrong size can get here.
  if (slice.to > plain->size() || slice.from > slice.to)
    co_return std::unexpected(ReadError{ReadError::WrongLength{chunk.offset, chunk.len, plain->size()}});
  // Hands out a view that shares the chunk's buffer, given as offset and length: from 100 to 250
  // becomes offset 100, length 150. The test above ensures the subtraction cannot wrap.
  co_return ByteSlice(std::move(plain), slice.from, slice.to - slice.from);
}

}  // namespace

std::string ReadError::text() const {
  return std::visit(
      Overloaded{
          [](const Plan& e) { return "planning the read: " + e.error.text(); },
          [](const Storage& e) { return e.error.text(); },
          [](const Corrupt& e) {
            return "chunk at offset " + std::to_string(e.offset) + " did not match its hash \u2014 " + e.key.path() +
                   " is corrupt";
          },
          [](const WrongLength& e) {
            return "chunk at offset " + std::to_string(e.offset) + " is " + std::to_string(e.actual) +
                   " bytes, manifest says " + std::to_string(e.expected);
          },
          [](const NoKey& e) {
            return "the file is sealed with key version " + std::to_string(e.version) +
                   ", which this device does not hold";
          },
          [](const Unopened& e) {
            return "chunk at offset " + std::to_string(e.offset) + " does not open with the drive's key (" +
                   e.key.path() + "): " + e.why.text();
          },
      },
      v);
}

// Null unless the store itself failed. The pointer refers into this error and is valid only as
// long as it is.
const StorageError* ReadError::storage_error() const {
  const auto* s = std::get_if<Storage>(&v);
  return s ? &s->error : nullptr;
}

std::expected<void, ReadError> check(std::span<const std::uint8_t> bytes, const model::ShardKey& key,
                                     const model::ChunkRef& chunk, std::uint64_t expected) {
  // Length goes first, as it is cheap and spares hashing bytes that cannot match. `expected` is
  // the stored length, sealing overhead included.
  if (bytes.size() != expected)
    return std::unexpected(ReadError{ReadError::WrongLength{chunk.offset, expected, bytes.size()}});
  if (!key.verifies(bytes)) return std::unexpected(ReadError{ReadError::Corrupt{chunk.offset, key}});
  return {};
}

asio::awaitable<std::expected<ByteSlice, ReadError>> read_range_with(SharedStore store, model::Manifest manifest,
                                                                    std::uint64_t start, std::uint64_t end,
                                                                    model::Keyring keyring, std::size_t concurrency) {
  auto plan = model::plan_read(manifest, start, end);
  if (!plan) co_return std::unexpected(ReadError{ReadError::Plan{plan.error()}});
  // Answered before the key lookup, so an empty range of a sealed file succeeds even without its
  // key.
  if (plan->empty()) co_return ByteSlice(std::make_shared<const model::Bytes>());
  auto sh = std::make_shared<Shared>();
  if (manifest.sealing) {
    // Moved into place before the lookup, since `opener` borrows from this copy and the jobs may
    // outlive this frame.
    sh->keyring = std::move(keyring);
    const auto& ciphers = sh->keyring.ciphers();
    const auto it = ciphers.find(manifest.sealing->key_version);
    if (it == ciphers.end() || !it->second)
      co_return std::unexpected(ReadError{ReadError::NoKey{manifest.sealing->key_version}});
    sh->opener = it->second.get();
  }
  // This and the cast below need `store` before it is moved into `sh`.
  sh->check = !store->verifies_reads();
  sh->memo = dynamic_cast<OpenedChunks*>(store.get());
  sh->store = std::move(store);
  sh->plan = std::move(*plan);
  const std::size_t count = sh->plan.size();
  // One slice (most reads of an open file): no stream to set up, the slice is the answer.
  if (count == 1) co_return co_await fetch_slice(sh, 0);
  auto ex = co_await asio::this_coro::executor;
  // A concurrency of 0 is raised to 1, so that the stream may always run a job.
  runtime::OrderedStream<ByteSlice, ReadError> stream(
      ex, count, std::max<std::size_t>(concurrency, 1),
      [shared = std::shared_ptr<const Shared>(sh)](std::size_t i) { return fetch_slice(shared, i); });
  std::vector<ByteSlice> parts;
  parts.reserve(count);
  // (No co_await inside a loop condition: g++ 12 destroys such a variable twice.)
  for (;;) {
    std::optional<SliceResult> next = co_await stream.next();
    if (!next) break;
    if (!*next) co_return std::unexpected(std::move(next->error()));  // the stream cancels the rest
    parts.push_back(std::move(**next));
  }
  if (parts.size() == 1) co_return std::move(parts.front());
  // The plan's slices must add up to `end - start`, which sizes the buffer. For a range of 100 to
  // 350 with slices of 150 and 100 bytes, it holds 250 and the second part lands at 150.
  auto joined = std::make_shared<model::Bytes>(static_cast<std::size_t>(end - start));
  std::size_t at = 0;
  for (const auto& p : parts) {
    // An empty part may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!p.empty()) std::memcpy(joined->data() + at, p.data(), p.size());
    at += p.size();
  }
  co_return ByteSlice(std::move(joined));
}

asio::awaitable<std::expected<ByteSlice, ReadError>> read_range(SharedStore store, model::Manifest manifest,
                                                               std::uint64_t start, std::uint64_t end,
                                                               model::Keyring keyring) {
  return read_range_with(std::move(store), std::move(manifest), start, end, std::move(keyring), read_concurrency);
}

}  // namespace vorn::storage
