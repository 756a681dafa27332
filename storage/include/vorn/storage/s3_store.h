// The origin store: every chunk kept as one object named by its object path, in an S3-compatible
// bucket (server mode: the bucket the account service names, opened with short-lived credentials)
// or in a local directory (local mode: the same layout, no network).
//
// Server mode keeps two clients built from one credentials set: the short client (20 s per
// request) for get, head and delete, the long client (300 s) for put. They are built by the first
// request and rebuilt whenever the credentials cache hands out a different set. Locks: the
// "store" mutex guards the built-for key set; the "store" reader-writer lock guards the two
// client handles. Neither is held across a request, a credentials fetch or a client build.
//
// A bucket keeps what it was given (its lock may refuse to replace an object), so a put that
// fails is compared with what the bucket holds: the same bytes count as stored, other bytes of
// the same length are `Corrupt` (logged as `chunk_poisoned`). A 401 or 403 drops the credentials
// set that was refused and the request is repeated with a new one, at most four refusals in all.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "vorn/platform/fs.h"
#include "vorn/runtime/clock.h"
#include "vorn/storage/blob_store.h"
#include "vorn/storage/credentials/credentials.h"

namespace vorn::storage {

class ObjectClient;

// Retries inside one client call: at most `max_retries` more tries, the pause starting at
// `initial_backoff` and growing by `factor` up to `max_backoff`; no try is started once
// `retry_timeout` has passed since the first. Only what may pass on a repeat is retried: no
// answer, a time-out, 408, 429 and 5xx.
struct RetryPolicy {
  unsigned max_retries = 3;
  std::chrono::milliseconds initial_backoff{100};
  double factor = 2.0;
  std::chrono::milliseconds max_backoff{15'000};
  std::chrono::milliseconds retry_timeout{45'000};
};

struct S3Settings {
  std::string region = "auto";
  std::chrono::milliseconds short_timeout{20'000};  // get, head, delete
  std::chrono::milliseconds long_timeout{300'000};  // put
  std::chrono::milliseconds connect_timeout{5'000};
  RetryPolicy retry;
  // The bucket's URL for a credentials set's location: `Location::r2_url` unless a test points
  // the store at a server of its own.
  std::function<std::expected<std::string, StorageError>(const Location&)> bucket_url;
  // Back-off sleeps and the signatures' time; the real clock when none is given.
  std::shared_ptr<runtime::Clock> clock;
  // Longest object a get reads; a longer answer is an error.
  std::uint64_t max_object_bytes = 256ull * 1024 * 1024;
  // Where the HTTP clients run: the runtime's io_context. When none is given, the io_context
  // behind the executor of the first request (never a strand of it).
  std::optional<boost::asio::any_io_executor> executor;
};

class S3Store final : public BlobStore {
 public:
  using ClientPair = std::pair<std::shared_ptr<ObjectClient>, std::shared_ptr<ObjectClient>>;  // short, long

  // A server-mode store over `source`: a new credentials cache (margin 300 s, nothing held), no
  // clients yet. Makes no request and cannot fail.
  static std::shared_ptr<S3Store> issued(std::shared_ptr<CredentialSource> source, S3Settings settings = {});
  // A local-mode store rooted at `dir`, created with its missing parents (mode 0777 before the
  // file-creation mask): `Config` with the operating system's text when it cannot be. Blocking
  // file calls run on `blocking` (a pool of the process's own when none is given); the files are
  // changed through `disk` (the system's own when null).
  static Result<std::shared_ptr<S3Store>> local_dir(const std::filesystem::path& dir,
                                                    std::optional<boost::asio::any_io_executor> blocking = {},
                                                    platform::SharedFs disk = nullptr);

  // The credentials cache, shared with the edge cache store; null in local mode.
  const std::shared_ptr<Refreshing>& credentials() const { return credentials_; }
  bool is_local() const { return local_; }

  // Both clients of one credentials set: `Config` "the credentials service returned no bucket for
  // this drive" for a set without a location, the bucket URL's `Config` error, or the client's
  // error as `Backend`.
  Result<ClientPair> build(const Scoped& set, boost::asio::any_io_executor executor) const;
  // The clients to use now and the key set they were built from (none in local mode).
  boost::asio::awaitable<Result<std::pair<ClientPair, std::optional<KeySet>>>> store_keyed();

  Task<void> put(model::ShardKey key, SharedBytes bytes) override;
  Task<SharedBytes> get(model::ShardKey key) override;
  Task<std::optional<std::uint64_t>> head(model::ShardKey key) override;
  Task<void> delete_(model::ShardKey key) override;

 private:
  S3Store(bool local, std::shared_ptr<Refreshing> credentials, S3Settings settings, ClientPair clients);
  enum class Which : std::uint8_t { Short, Long };
  template <class T, class Op>
  Task<T> attempt(Which which, Op op);

  const bool local_;
  const std::shared_ptr<Refreshing> credentials_;
  const S3Settings settings_;
  std::mutex built_lock_;  // "store": guards built_for_
  std::optional<KeySet> built_for_;
  mutable std::shared_mutex clients_lock_;  // "store": guards clients_
  ClientPair clients_;
};

}  // namespace vorn::storage
