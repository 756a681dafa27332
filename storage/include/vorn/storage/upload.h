// Chunk upload: putting the chunks of one file version into a chunk store. `upload_stream_opts`
// cuts, encodes and sends a whole file and produces its manifest; `upload_chunks_opts` sends the
// chosen chunks of a computed manifest, read back from the file by offset, and checks that the
// others (kept from the version before) are still stored. Both run a bounded number of sends at
// once inside the caller's task, report progress, and stop when cancelled (the sends still in
// flight are cancelled). `send`, `kept`, `stored_at_size` and `stored_whole` decide per chunk
// whether the store already holds it.
//
// Only reads and encodings of the source go to the blocking pool (given by the caller, it must
// outlive the upload). The first error of any chunk ends the upload; chunks already put stay in
// the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vorn/model/chunking.h"
#include "vorn/model/encoder.h"
#include "vorn/model/manifest.h"
#include "vorn/runtime/sync.h"
#include "vorn/storage/blob_store.h"

namespace vorn::storage {

// The shared byte and chunk counters of a running upload; only ever increased.
struct UploadProgress {
  std::atomic<std::uint64_t> bytes{0};   // plain bytes of chunks done
  std::atomic<std::uint64_t> chunks{0};  // chunks done
};

// Fires once; every upload given it stops at its next wait.
class CancelToken {
 public:
  void cancel() { event_.set(); }
  bool is_cancelled() const { return event_.is_set(); }
  boost::asio::awaitable<void> wait() { return event_.wait(); }

 private:
  runtime::Event event_;
};

// What a caller knows of a chunk: stored (skip it), unsure (check the store first), new (send it
// without checking).
enum class Knows : std::uint8_t { Stored, Unsure, New };

struct UploadOptions {
  std::shared_ptr<UploadProgress> progress;
  std::shared_ptr<CancelToken> cancellation;
  std::function<Knows(const model::ShardKey&)> knows_fn;
  model::SharedCipher sealer;
  std::optional<std::size_t> concurrency;  // 4 when not set

  static constexpr std::size_t default_concurrency = 4;
  Knows knows(const model::ShardKey& key) const { return knows_fn ? knows_fn(key) : Knows::Unsure; }
  std::size_t sends() const { return std::max<std::size_t>(concurrency.value_or(default_concurrency), 1); }
  bool is_cancelled() const { return cancellation && cancellation->is_cancelled(); }
};

struct UploadCounts {
  std::uint64_t sent = 0;        // chunks put
  std::uint64_t skipped = 0;     // chunks found stored or answered stored
  std::uint64_t bytes_sent = 0;  // stored bytes put
  friend bool operator==(const UploadCounts&, const UploadCounts&) = default;
};

struct [[nodiscard]] UploadError {
  struct Read {
    std::error_code error;
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct Storage {
    StorageError error;
    friend bool operator==(const Storage&, const Storage&) = default;
  };
  struct Manifest {
    model::ManifestError error;
    friend bool operator==(const Manifest&, const Manifest&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Mismatch {
    friend bool operator==(const Mismatch&, const Mismatch&) = default;
  };
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  std::variant<Read, Storage, Manifest, Cancelled, Mismatch, Missing> v;

  std::string text() const;
  // Only a storage failure that is itself permanent.
  bool is_permanent() const;
  friend bool operator==(const UploadError&, const UploadError&) = default;
};

template <class T>
using UploadResult = std::expected<T, UploadError>;

// Whether the origin holds the key at exactly `stored_len` bytes (a wrong size is logged).
Task<bool> stored_at_size(SharedStore store, model::ShardKey key, std::uint64_t stored_len);
// As above, and the bytes it holds verify against the key (other bytes are logged).
Task<bool> stored_whole(SharedStore store, model::ShardKey key, std::uint64_t stored_len);
// Puts the chunk unless the answer or the store says it is held; true when it was put.
Task<bool> send(SharedStore store, model::EncodedChunk chunk, Knows answer, std::shared_ptr<UploadProgress> progress);
// A chunk kept from the version before must still be stored: `Missing` when it is not.
boost::asio::awaitable<UploadResult<void>> kept(SharedStore store, model::ShardKey key, std::uint64_t stored_len,
                                                std::uint32_t plain_len, Knows answer,
                                                std::shared_ptr<UploadProgress> progress);

// Reads the file at `source` to its end on `pool`, a chunk per read, and encodes (seals and
// hashes) up to the concurrency's number of chunks there at once; chunks are taken, listed and
// sent in file order whatever order their encodings finish in.
boost::asio::awaitable<UploadResult<std::pair<model::Manifest, UploadCounts>>> upload_stream_opts(
    std::filesystem::path source, SharedStore store, model::FixedChunker chunker, UploadOptions options,
    boost::asio::thread_pool& pool);
// Sends the chunks at `indexes` of `manifest`, read back from `path`; checks the others.
boost::asio::awaitable<UploadResult<UploadCounts>> upload_chunks_opts(SharedStore store, std::filesystem::path path,
                                                                     model::Manifest manifest,
                                                                     std::vector<std::uint64_t> indexes,
                                                                     UploadOptions options,
                                                                     boost::asio::thread_pool& pool);

}  // namespace vorn::storage
