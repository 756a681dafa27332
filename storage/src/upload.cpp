#include "vorn/storage/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "vorn/base/overloaded.h"
#include "vorn/platform/files.h"
#include "vorn/runtime/runtime.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;
constexpr std::size_t read_buffer_bytes = 262144;

void count_done(const std::shared_ptr<UploadProgress>& p, std::uint64_t plain_len) {
  if (!p) return;
  p->bytes.fetch_add(plain_len);
  p->chunks.fetch_add(1);
}

// What one finished job adds to the counts.
struct Done {
  bool sent = false;
  bool skipped = false;
  std::uint64_t stored_bytes = 0;
};
using JobResult = UploadResult<Done>;

// The sends and checks of one upload, each its own task so that they overlap with the reads of
// the source; results come back through a queue and a wake-up. Dropping the group cancels what
// still runs (their results are no one's any more).
class Jobs {
 public:
  explicit Jobs(asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;
  ~Jobs() {
    for (auto& t : tasks_) t.cancel();
  }

  void start(asio::awaitable<JobResult> job) {
    ++running_;
    tasks_.push_back(runtime::spawn_task(
        ex_,
        [](std::shared_ptr<State> st, asio::awaitable<JobResult> j) -> asio::awaitable<void> {
          JobResult r = co_await std::move(j);
          {
            std::lock_guard lock(st->mutex);
            st->done.push_back(std::move(r));
          }
          st->wake.notify_one();
        }(state_, std::move(job)),
        "upload send"));
    std::erase_if(tasks_, [](const runtime::TaskHandle& t) { return t.finished(); });
  }
  std::size_t running() const { return running_; }

  // Every result that has come in.
  std::vector<JobResult> take() {
    std::lock_guard lock(state_->mutex);
    std::vector<JobResult> out(std::make_move_iterator(state_->done.begin()), std::make_move_iterator(state_->done.end()));
    state_->done.clear();
    running_ -= out.size();
    return out;
  }
  // Waits for a result or the cancellation: false when cancelled.
  asio::awaitable<bool> wait(const UploadOptions& o) {
    using namespace asio::experimental::awaitable_operators;
    if (!o.cancellation) {
      co_await state_->wake.wait();
      co_return true;
    }
    auto r = co_await (state_->wake.wait() || o.cancellation->wait());
    co_return r.index() == 0;
  }

 private:
  struct State {
    std::mutex mutex;  // guards done
    std::deque<JobResult> done;
    runtime::Notify wake;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
  std::vector<runtime::TaskHandle> tasks_;
  std::size_t running_ = 0;
};

// Folds finished jobs into the counts; the first error.
std::optional<UploadError> absorb(Jobs& jobs, UploadCounts& counts) {
  for (auto& r : jobs.take()) {
    if (!r) return std::move(r.error());
    if (r->sent) {
      ++counts.sent;
      counts.bytes_sent += r->stored_bytes;
    } else if (r->skipped) {
      ++counts.skipped;
    }
  }
  return std::nullopt;
}

asio::awaitable<JobResult> send_job(SharedStore store, model::EncodedChunk chunk, Knows answer,
                                    std::shared_ptr<UploadProgress> progress) {
  const std::uint64_t n = chunk.stored ? chunk.stored->size() : 0;
  auto r = co_await send(std::move(store), std::move(chunk), answer, std::move(progress));
  if (!r) co_return std::unexpected(UploadError{UploadError::Storage{r.error()}});
  co_return Done{*r, !*r, *r ? n : 0};
}

asio::awaitable<JobResult> kept_job(SharedStore store, model::ShardKey key, std::uint64_t stored_len,
                                    std::uint32_t plain_len, Knows answer, std::shared_ptr<UploadProgress> progress) {
  auto r = co_await kept(std::move(store), key, stored_len, plain_len, answer, std::move(progress));
  if (!r) co_return std::unexpected(r.error());
  co_return Done{};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string UploadError::text() const {
  return std::visit(Overloaded{
                        [](const Read& e) { return "reading the source: " + e.error.message(); },
                        [](const Storage& e) { return e.error.text(); },
                        [](const Manifest& e) { return "building the manifest: " + e.error.text(); },
                        [](const Cancelled&) { return std::string("upload cancelled"); },
                        [](const Mismatch&) {
                          return std::string("the bytes uploaded are not the version recorded for them");
                        },
                        [](const Missing&) {
                          return std::string("a chunk this version keeps from the last is missing from the store");
                        },
                    },
                    v);
}

bool UploadError::is_permanent() const {
  const auto* s = std::get_if<Storage>(&v);
  return s && s->error.is_permanent();
}

Task<bool> stored_at_size(SharedStore store, model::ShardKey key, std::uint64_t stored_len) {
  auto h = co_await store->head_origin(key);
  if (!h) co_return std::unexpected(h.error());
  if (!*h) co_return false;
  if (**h == stored_len) co_return true;
  spdlog::warn("a stored chunk is the wrong size; sending it again event=chunk_wrong_size key={} stored={} len={}",
               key.path(), **h, stored_len);
  co_return false;
}

Task<bool> stored_whole(SharedStore store, model::ShardKey key, std::uint64_t stored_len) {
  auto at = co_await stored_at_size(store, key, stored_len);
  if (!at || !*at) co_return at;
  auto got = co_await store->get_origin(key);
  if (!got) co_return std::unexpected(got.error());
  if (matches_key(key, *got)) co_return true;
  spdlog::error(
      "the store holds other bytes under this chunk's key; this Mac keeps its own until they can be stored "
      "event=chunk_poisoned key={}",
      key.path());
  co_return false;
}

Task<bool> send(SharedStore store, model::EncodedChunk chunk, Knows answer, std::shared_ptr<UploadProgress> progress) {
  if (answer == Knows::Stored) {
    count_done(progress, chunk.plain_len);
    co_return false;
  }
  if (answer == Knows::Unsure) {
    auto whole = co_await stored_whole(store, chunk.key, chunk.stored->size());
    if (!whole) co_return std::unexpected(whole.error());
    if (*whole) {
      count_done(progress, chunk.plain_len);
      co_return false;
    }
  }
  auto put = co_await store->put(chunk.key, chunk.stored);
  if (!put) co_return std::unexpected(put.error());
  count_done(progress, chunk.plain_len);
  co_return true;
}

asio::awaitable<UploadResult<void>> kept(SharedStore store, model::ShardKey key, std::uint64_t stored_len,
                                         std::uint32_t plain_len, Knows answer,
                                         std::shared_ptr<UploadProgress> progress) {
  if (answer == Knows::Stored) {
    count_done(progress, plain_len);
    co_return UploadResult<void>{};
  }
  auto at = co_await stored_at_size(std::move(store), key, stored_len);
  if (!at) co_return std::unexpected(UploadError{UploadError::Storage{at.error()}});
  if (!*at) co_return std::unexpected(UploadError{UploadError::Missing{}});
  count_done(progress, plain_len);
  co_return UploadResult<void>{};
}

asio::awaitable<UploadResult<std::pair<model::Manifest, UploadCounts>>> upload_stream_opts(
    std::filesystem::path source, SharedStore store, model::FixedChunker chunker, UploadOptions options,
    asio::thread_pool& pool) {
  using Out = UploadResult<std::pair<model::Manifest, UploadCounts>>;
  auto encoder = model::StreamEncoder::make(chunker);
  if (options.sealer) encoder.with_cipher(options.sealer);
  Fd file{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) co_return std::unexpected(UploadError{UploadError::Read{std::error_code(errno, std::system_category())}});
  Jobs jobs(co_await asio::this_coro::executor);
  UploadCounts counts;
  std::deque<model::EncodedChunk> queue;
  std::optional<model::Manifest> manifest;
  model::Bytes buffer(read_buffer_bytes);
  std::uint64_t offset = 0;
  // Read ahead only while the queue is short, so memory stays within the buffer, the encoder's
  // span and the chunks queued or in flight.
  const std::size_t queue_limit = options.sends();
  for (;;) {
    if (options.is_cancelled()) co_return std::unexpected(UploadError{UploadError::Cancelled{}});
    if (auto e = absorb(jobs, counts)) co_return std::unexpected(std::move(*e));
    while (jobs.running() < options.sends() && !queue.empty()) {
      model::EncodedChunk c = std::move(queue.front());
      queue.pop_front();
      const Knows answer = options.knows(c.key);
      jobs.start(send_job(store, std::move(c), answer, options.progress));
    }
    if (manifest && queue.empty() && jobs.running() == 0) break;
    if (!manifest && queue.size() < queue_limit) {
      // Reading, hashing and sealing on the pool: the runtime thread stays free for the sends'
      // completions, which overlap with this.
      struct Step {
        platform::IoResult<std::size_t> n;
        std::vector<model::EncodedChunk> chunks;
      };
      Step step = co_await runtime::run_blocking(pool, [&] {
        Step out{platform::pread_full(file.fd, buffer, offset), {}};
        if (out.n && *out.n > 0) out.chunks = encoder.push(std::span(buffer.data(), *out.n));
        return out;
      });
      if (!step.n) co_return std::unexpected(UploadError{UploadError::Read{step.n.error()}});
      const std::size_t n = *step.n;
      offset += n;
      if (n > 0) {
        for (auto& c : step.chunks) queue.push_back(std::move(c));
      } else {
        auto done = std::move(encoder).finish();
        if (!done) co_return std::unexpected(UploadError{UploadError::Manifest{done.error()}});
        for (auto& c : done->second) queue.push_back(std::move(c));
        manifest = std::move(done->first);
      }
      continue;
    }
    if (!co_await jobs.wait(options)) co_return std::unexpected(UploadError{UploadError::Cancelled{}});
  }
  co_return Out(std::pair{std::move(*manifest), counts});
}

asio::awaitable<UploadResult<UploadCounts>> upload_chunks_opts(SharedStore store, std::filesystem::path path,
                                                              model::Manifest manifest,
                                                              std::vector<std::uint64_t> indexes,
                                                              UploadOptions options, asio::thread_pool& pool) {
  const bool sealed = manifest.sealing.has_value();
  if (sealed != static_cast<bool>(options.sealer) ||
      (sealed && options.sealer->version() != manifest.sealing->key_version))
    co_return std::unexpected(UploadError{UploadError::Mismatch{}});
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) co_return std::unexpected(UploadError{UploadError::Read{std::error_code(errno, std::system_category())}});
  const std::unordered_set<std::uint64_t> to_send(indexes.begin(), indexes.end());
  std::unordered_set<model::ShardKey> seen;
  Jobs jobs(co_await asio::this_coro::executor);
  UploadCounts counts;
  const auto& chunks = manifest.chunk_list();
  for (std::size_t i = 0; i <= chunks.size();) {
    if (options.is_cancelled()) co_return std::unexpected(UploadError{UploadError::Cancelled{}});
    if (auto e = absorb(jobs, counts)) co_return std::unexpected(std::move(*e));
    if (i == chunks.size()) {
      if (jobs.running() == 0) break;
      if (!co_await jobs.wait(options)) co_return std::unexpected(UploadError{UploadError::Cancelled{}});
      continue;
    }
    if (jobs.running() >= options.sends()) {
      if (!co_await jobs.wait(options)) co_return std::unexpected(UploadError{UploadError::Cancelled{}});
      continue;
    }
    const model::ChunkRef& ref = chunks[i];
    const model::ShardKey key{manifest.algorithm, ref.hash};
    ++i;
    if (!seen.insert(key).second) {
      count_done(options.progress, ref.len);
      continue;
    }
    if (to_send.contains(i - 1)) {
      struct Read {
        platform::IoResult<std::size_t> n;
        model::EncodedChunk chunk;
      };
      Read r = co_await runtime::run_blocking(pool, [&] {
        model::Bytes plain;
        plain.reserve(std::size_t{ref.len} + model::sealed_overhead_bytes);
        plain.resize(ref.len);
        Read out{platform::pread_full(file.fd, plain, ref.offset), {}};
        if (out.n && *out.n == ref.len) out.chunk = model::EncodedChunk::of(options.sealer.get(), std::move(plain));
        return out;
      });
      if (!r.n) co_return std::unexpected(UploadError{UploadError::Read{r.n.error()}});
      // A short read is a file changed since its manifest was made.
      if (*r.n != ref.len || r.chunk.key != key) co_return std::unexpected(UploadError{UploadError::Mismatch{}});
      const Knows answer = options.knows(key);
      jobs.start(send_job(store, std::move(r.chunk), answer, options.progress));
    } else {
      const std::uint64_t stored_len = std::uint64_t{ref.len} + (sealed ? model::sealed_overhead_bytes : 0);
      jobs.start(kept_job(store, key, stored_len, ref.len, options.knows(key), options.progress));
    }
  }
  co_return counts;
}

}  // namespace vorn::storage
