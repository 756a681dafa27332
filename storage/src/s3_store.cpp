/*
 * Stores chunks through a pair of object clients, over a bucket with fetched credentials or over a
 * local directory. Operations get their clients from store_keyed, which rebuilds the pair when the
 * credentials have changed. attempt wraps an operation and repeats it with freshly fetched
 * credentials when the store refuses the old ones; put makes its first try outside it. The current
 * pair and the keys it was built for sit under two separate locks, neither held across a co_await.
 */
#include "vorn/storage/s3_store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <system_error>

#include "object_client.h"

#include "vorn/base/try.h"

namespace vorn::storage {

namespace asio = boost::asio;

namespace {

// Both limits are compared with >, so the fourth counted refusal ends attempt, as does the
// seventeenth stale repeat.
constexpr unsigned max_refusals = 3;
constexpr unsigned max_stale_repeats = 16;

// The pool that runs a local store's file calls when the caller names none.
asio::any_io_executor default_blocking_pool() {
  static asio::thread_pool pool(4);
  return pool.get_executor();
}

// The executor of the io_context behind `ex`: clients made on a task's strand would run every
// request of every task through that one strand.
asio::any_io_executor context_executor(const asio::any_io_executor& ex) {
  // target matches the exact type, so each kind of strand needs its own test; any other executor
  // is returned unchanged.
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

bool refused_credentials(const StorageError& e) {
  const auto s = e.http_status();
  return s && (*s == 401 || *s == 403);
}

void log_refused(const StorageError& e) {
  spdlog::warn("the store refused these credentials; fetching a new set event=credentials_refused error={}",
               e.text());
}

}  // namespace

S3Store::S3Store(bool local, std::shared_ptr<Refreshing> credentials, S3Settings settings, ClientPair clients)
    : local_(local), credentials_(std::move(credentials)), settings_(std::move(settings)), clients_(std::move(clients)) {}

std::shared_ptr<S3Store> S3Store::issued(std::shared_ptr<CredentialSource> source, S3Settings settings) {
  auto cache = std::make_shared<Refreshing>(std::move(source), Refreshing::default_margin);
  if (!settings.clock) settings.clock = runtime::real_clock();
  // The pair starts empty because the bucket is named by the credentials, which are not fetched
  // yet; store_keyed builds it later.
  return std::shared_ptr<S3Store>(new S3Store(false, std::move(cache), std::move(settings), ClientPair{}));
}

Result<std::shared_ptr<S3Store>> S3Store::local_dir(const std::filesystem::path& dir,
                                                    std::optional<asio::any_io_executor> blocking,
                                                    platform::SharedFs disk) {
  if (!disk) disk = platform::posix_fs();
  if (auto made = disk->make_dirs(dir.string(), 0777); !made)
    return std::unexpected(StorageError::config(made.error().message()));
  auto client = local_client(dir, blocking ? *blocking : default_blocking_pool(), disk);
  if (!client) return std::unexpected(StorageError::backend(std::move(client.error())));
  S3Settings settings;
  settings.clock = runtime::real_clock();
  // Both halves are the same client, so Which makes no difference for a local store. credentials_
  // is null here, so code has to test local_ before using it.
  return std::shared_ptr<S3Store>(new S3Store(true, nullptr, std::move(settings), ClientPair{*client, *client}));
}

Result<S3Store::ClientPair> S3Store::build(const Scoped& set, asio::any_io_executor executor) const {
  if (!set.location) return std::unexpected(StorageError::config("the credentials service returned no bucket for this drive"));
  VORN_TRY(auto url, settings_.bucket_url ? settings_.bucket_url(*set.location) : set.location->r2_url());
  const auto make = [&](std::chrono::milliseconds timeout) {
    S3ClientConfig c;
    c.bucket_url = url;
    c.region = settings_.region;
    c.credentials = sigv4::Credentials{set.access_key_id, set.secret_access_key, set.session_token};
    c.request_timeout = timeout;
    c.connect_timeout = settings_.connect_timeout;
    c.retry = settings_.retry;
    c.clock = settings_.clock;
    c.max_object_bytes = static_cast<std::size_t>(settings_.max_object_bytes);
    c.executor = executor;
    return s3_client(std::move(c));
  };
  // The two clients differ only in their request time-out. Their credentials are fixed at this
  // point, so a new set needs a new pair.
  auto short_client = make(settings_.short_timeout);
  if (!short_client) return std::unexpected(StorageError::backend(std::move(short_client.error())));
  auto long_client = make(settings_.long_timeout);
  if (!long_client) return std::unexpected(StorageError::backend(std::move(long_client.error())));
  return ClientPair{std::move(*short_client), std::move(*long_client)};
}

// Returns the clients together with the keys they were built with, so that a caller refused by the
// store can name exactly that set when invalidating it. A local store has no keys and returns
// before credentials_ is touched.
asio::awaitable<Result<std::pair<S3Store::ClientPair, std::optional<KeySet>>>> S3Store::store_keyed() {
  using Out = std::pair<ClientPair, std::optional<KeySet>>;
  if (local_) {
    std::shared_lock lock(clients_lock_);
    co_return Out{clients_, std::nullopt};
  }
  VORN_CO_TRY(auto set, co_await credentials_->fetch());
  const KeySet keys = set.key_set();
  bool current = false;
  {
    std::lock_guard lock(built_lock_);
    current = built_for_ == keys;
  }
  if (current) {
    std::shared_lock lock(clients_lock_);
    co_return Out{clients_, keys};
  }
  asio::any_io_executor here = co_await asio::this_coro::executor;
  if (settings_.executor) here = *settings_.executor;
  VORN_CO_TRY(auto pair, build(set, context_executor(here)));
  {
    // clients_ is replaced before built_for_. In the other order a second task could find its keys
    // already in built_for_ and pick up the pair made with the previous ones.
    std::unique_lock lock(clients_lock_);
    clients_ = pair;
  }
  {
    std::lock_guard lock(built_lock_);
    built_for_ = keys;
  }
  // Hands out the pair built here, not clients_, which another task may have replaced by now.
  co_return Out{std::move(pair), keys};
}

// Operations are named before they are awaited throughout: g++ 12 destroys a capturing lambda
// twice when it is a temporary inside a co_await expression.
template <class T, class Op>
Task<T> S3Store::attempt(Which which, Op op) {
  unsigned refusals = 0;
  unsigned stale = 0;
  for (;;) {
    VORN_CO_TRY(auto keyed, co_await store_keyed());
    auto& [clients, keys] = keyed;
    ObjectClient& client = which == Which::Short ? *clients.first : *clients.second;
    Result<T> r = co_await op(client);
    if (r) co_return r;
    // Only a 401 or 403 from the bucket is worth new credentials; other errors go straight back to
    // the caller, not found among them.
    if (local_ || !refused_credentials(r.error())) co_return r;
    if (keys) {
      // A true result counts as a refusal and is logged. False counts toward the larger stale
      // limit, so tasks that fail together on one old set do not use up their few refusals.
      if (credentials_->invalidate_if(*keys)) {
        ++refusals;
        log_refused(r.error());
      } else {
        ++stale;
      }
    } else {
      ++refusals;
      log_refused(r.error());
    }
    if (refusals > max_refusals || stale > max_stale_repeats) co_return r;
  }
}

Task<void> S3Store::put(model::ShardKey key, SharedBytes bytes) {
  const std::string path = key.path();
  VORN_CO_TRY(auto keyed, co_await store_keyed());
  const std::optional<KeySet> first_keys = keyed.second;
  // Not through attempt: a refusal may only mean that the chunk is already there and locked, so
  // what is stored is looked at before new credentials are fetched. second is the client with the
  // long time-out.
  auto first = co_await keyed.first.second->put(path, bytes);
  if (first) co_return Result<void>{};
  const StorageError failed = StorageError::backend(std::move(first.error()));

  // The bucket may hold the chunk already (a lost answer, or a lock that keeps what it has).
  auto size = co_await head(key);
  // The size is compared first to avoid a pointless download. A missing object, another size or a
  // failed HEAD or GET falls through to the PUT's own error.
  if (size && *size && **size == bytes->size()) {
    auto held = co_await get(key);
    if (held) {
      if (**held == *bytes) {
        spdlog::debug("a PUT was refused over the same chunk, already stored key={} error={}", path, failed.text());
        co_return Result<void>{};
      }
      spdlog::error("the store holds other bytes under this chunk's key, and its lock keeps them there "
                    "event=chunk_poisoned key={}", path);
      co_return std::unexpected(StorageError::corrupt(key));
    }
  }

  if (!local_ && refused_credentials(failed)) {
    log_refused(failed);
    // head and get may have moved on to a newer set meanwhile; passing the first PUT's keys aims
    // the invalidation at the set that was refused.
    if (first_keys) credentials_->invalidate_if(*first_keys);
    auto again = [path, bytes](ObjectClient& c) -> Task<void> {
      auto r = co_await c.put(path, bytes);
      if (!r) co_return std::unexpected(StorageError::backend(std::move(r.error())));
      co_return Result<void>{};
    };
    co_return co_await attempt<void>(Which::Long, std::move(again));
  }
  co_return std::unexpected(failed);
}

Task<SharedBytes> S3Store::get(model::ShardKey key) {
  // A coroutine lambda reads its captures from the lambda object, which must outlive it. attempt
  // holds op in its own frame for all its rounds, and the key is captured by copy.
  auto op = [key](ObjectClient& c) -> Task<SharedBytes> {
    auto r = co_await c.get(key.path());
    if (r) co_return std::move(*r);
    if (r.error().kind == ClientError::Kind::NotFound) co_return std::unexpected(StorageError::not_found(key));
    co_return std::unexpected(StorageError::backend(std::move(r.error())));
  };
  co_return co_await attempt<SharedBytes>(Which::Short, std::move(op));
}

Task<std::optional<std::uint64_t>> S3Store::head(model::ShardKey key) {
  using Out = std::optional<std::uint64_t>;
  auto op = [key](ObjectClient& c) -> Task<Out> {
    auto r = co_await c.head(key.path());
    if (r) co_return Out{*r};
    // A missing object is a normal result here, an empty optional, while get reports it as an
    // error.
    if (r.error().kind == ClientError::Kind::NotFound) co_return Out{};
    co_return std::unexpected(StorageError::backend(std::move(r.error())));
  };
  co_return co_await attempt<Out>(Which::Short, std::move(op));
}

Task<void> S3Store::delete_(model::ShardKey key) {
  auto op = [key](ObjectClient& c) -> Task<void> {
    auto r = co_await c.delete_(key.path());
    // A missing object counts as deleted, so repeating a delete whose answer was lost succeeds.
    if (r || r.error().kind == ClientError::Kind::NotFound) co_return Result<void>{};
    co_return std::unexpected(StorageError::backend(std::move(r.error())));
  };
  co_return co_await attempt<void>(Which::Short, std::move(op));
}

}  // namespace vorn::storage
