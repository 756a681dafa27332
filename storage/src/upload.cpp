#include "vorn/storage/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <exception>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "vorn/base/overloaded.h"
#include "vorn/platform/files.h"
#include "vorn/runtime/runtime.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;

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

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
using Source = Fd;

// One chunk of the source read and encoded: how many bytes the read found at its offset (fewer
// than asked at the end of the file), and the encoded chunk when there were any.
struct Encoded {
  platform::IoResult<std::size_t> n{std::size_t{0}};
  std::optional<model::EncodedChunk> chunk;
  std::exception_ptr failure;  // of the encoding itself (memory), rethrown in the upload's task
};
struct Encoding {
  std::optional<Encoded> result;  // guarded by the upload's state mutex
};

// Reads straight into the buffer that becomes the stored bytes (room left for the seal), so a
// chunk's bytes are never copied on the way; sealing and the key's hash follow on this thread.
Encoded encode_at(const Source& source, const model::DriveCipher* sealer, std::uint64_t offset, std::uint32_t len) {
  Encoded out;
  model::Bytes plain;
  plain.reserve(std::size_t{len} + model::sealed_overhead_bytes);
  plain.resize(len);
  out.n = platform::pread_full(source.fd, plain, offset);
  if (!out.n || *out.n == 0) return out;
  if (*out.n < len) {
    // The file's last chunk: kept in a buffer of its own size rather than a whole chunk's.
    model::Bytes exact;
    exact.reserve(*out.n + model::sealed_overhead_bytes);
    exact.assign(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*out.n));
    plain = std::move(exact);
  }
  out.chunk = model::EncodedChunk::of(sealer, std::move(plain));
  return out;
}

// The sends and checks of one upload, each its own task so that they overlap with the reads of
// the source, and its encodes on the blocking pool; results come back through a queue (encodes:
// their slots) and one wake-up. Dropping the group cancels the sends that still run (their results
// are no one's any more); encodes run to their end.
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

  // Reads the `len` bytes of the source at `offset` and encodes them on `pool`, beside the sends
  // and the other encodes; the slot is filled when done. The work owns what it touches, so an
  // upload that ends early leaves it to finish on its own (its chunk is no one's any more).
  std::shared_ptr<Encoding> encode(asio::thread_pool& pool, std::shared_ptr<const Source> source,
                                   model::SharedCipher sealer, std::uint64_t offset, std::uint32_t len) {
    auto slot = std::make_shared<Encoding>();
    asio::post(pool, [st = state_, slot, source = std::move(source), sealer = std::move(sealer), offset, len] {
      Encoded out;
      try {
        out = encode_at(*source, sealer.get(), offset, len);
      } catch (...) {
        out.failure = std::current_exception();
      }
      {
        std::lock_guard lock(st->mutex);
        slot->result = std::move(out);
      }
      st->wake.notify_one();
    });
    return slot;
  }
  // The slot's outcome once its encode is done.
  std::optional<Encoded> take(Encoding& slot) {
    std::lock_guard lock(state_->mutex);
    return std::exchange(slot.result, std::nullopt);
  }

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
    std::mutex mutex;  // guards done and every encode slot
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
  auto file = std::make_shared<Source>();
  file->fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) co_return std::unexpected(UploadError{UploadError::Read{std::error_code(errno, std::system_category())}});
  Jobs jobs(co_await asio::this_coro::executor);
  UploadCounts counts;
  const std::uint32_t size = chunker.size();
  // The chunks being read and encoded on the pool, several at once, taken in file order; then
  // the encoded ones waiting for a send. Together at most the concurrency, so memory stays within
  // those and the chunks in flight.
  std::deque<std::shared_ptr<Encoding>> encoding;
  std::deque<model::EncodedChunk> queue;
  const std::size_t ahead = options.sends();
  std::uint64_t next_read = 0;  // where the next chunk to encode starts
  std::uint64_t taken = 0;      // the bytes the chunks taken so far cover
  bool at_end = false;
  // The manifest's chunk list, and the keys handed to a send: a repeat is sent once.
  std::vector<model::ChunkRef> refs;
  std::unordered_set<model::ShardKey> seen;
  std::optional<model::Manifest> manifest;
  for (;;) {
    if (options.is_cancelled()) co_return std::unexpected(UploadError{UploadError::Cancelled{}});
    if (auto e = absorb(jobs, counts)) co_return std::unexpected(std::move(*e));
    while (!encoding.empty()) {
      std::optional<Encoded> done = jobs.take(*encoding.front());
      if (!done) break;
      encoding.pop_front();
      if (done->failure) std::rethrow_exception(done->failure);
      if (!done->n) co_return std::unexpected(UploadError{UploadError::Read{done->n.error()}});
      if (done->chunk) {
        model::EncodedChunk& c = *done->chunk;
        refs.push_back(model::ChunkRef{taken, c.plain_len, c.key.hash});
        taken += c.plain_len;
        if (seen.insert(c.key).second) queue.push_back(std::move(c));
        else count_done(options.progress, c.plain_len);
      }
      // A short read is the end of the file: what was started past it is dropped unread.
      if (*done->n < size) {
        at_end = true;
        encoding.clear();
      }
    }
    while (jobs.running() < options.sends() && !queue.empty()) {
      model::EncodedChunk c = std::move(queue.front());
      queue.pop_front();
      const Knows answer = options.knows(c.key);
      jobs.start(send_job(store, std::move(c), answer, options.progress));
    }
    if (at_end && !manifest) {
      auto made = model::Manifest::make(size, std::move(refs));
      if (!made) co_return std::unexpected(UploadError{UploadError::Manifest{made.error()}});
      if (options.sealer) {
        made->format_version = 2;
        made->sealing = model::Sealing{model::SealScheme::Aes256GcmV1, options.sealer->version()};
      }
      manifest = std::move(*made);
    }
    if (manifest && queue.empty() && jobs.running() == 0) break;
    while (!at_end && encoding.size() + queue.size() < ahead) {
      encoding.push_back(jobs.encode(pool, file, options.sealer, next_read, size));
      next_read += size;
    }
    const bool waited = co_await jobs.wait(options);
    if (!waited) co_return std::unexpected(UploadError{UploadError::Cancelled{}});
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
      const bool waited = co_await jobs.wait(options);
      if (!waited) co_return std::unexpected(UploadError{UploadError::Cancelled{}});
      continue;
    }
    if (jobs.running() >= options.sends()) {
      const bool waited = co_await jobs.wait(options);
      if (!waited) co_return std::unexpected(UploadError{UploadError::Cancelled{}});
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
