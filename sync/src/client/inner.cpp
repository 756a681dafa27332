/*
 * Turns the sync client's calls into HTTP requests for one drive and sorts the answers into
 * decoded records, push outcomes and errors. A request gets its address from `url` and its bearer
 * from `authenticated`, goes out through `http_`, and a good answer is read by `wire::read`. A
 * refused or oversized push comes back as an outcome, a failed exchange as a `SyncError`. The
 * store, the observer and the feature list are read under their locks in short blocks that end
 * before any `co_await`. The helpers in `cycle` turn an error answer into a line of text.
 */
#include "client/inner.h"

#include <string_view>

#include "client/cycle.h"
#include "vorn/base/utf8.h"

namespace vorn::sync::client {

namespace {

// The view borrows the body's bytes, so the answer must outlive it; the callers below decode while
// `answer` is still in scope.
std::string_view text_of(const base::Bytes& body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Lifts the value to `n` and never lowers it, whatever order the callers arrive in: 5 raised to 9
// becomes 9, and raised to 3 stays 5. A failed exchange reloads `cur`, so the loop ends as soon as
// another thread has stored something at least as high.
void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  std::uint64_t cur = a.load();
  while (cur < n && !a.compare_exchange_weak(cur, n)) {
  }
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes gives several escapes: "a b/é" becomes
// "a+b%2F%C3%A9". The plus for a space is right in a query or a form body but not in a path.
std::string form_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    // Where `char` is signed, a byte such as 0xC3 would be negative and `c >> 4` would index
    // before the table; as unsigned it gives 12 and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// `uploading_` is read from `config_`, not from the moved-from parameter, which works because the
// class declares `config_` first and members are initialised in declaration order. Keep that
// order.
Inner::Inner(SyncConfig config, std::shared_ptr<engine::MetaCell> store, std::shared_ptr<net::Client> http,
             std::shared_ptr<ChangeSignal> signal)
    : config_(std::move(config)),
      store_(std::move(store)),
      http_(std::move(http)),
      signal_(std::move(signal)),
      uploading_(config_.uploading) {
  if (!signal_) signal_ = std::make_shared<NullSignal>();
  if (!config_.clock) config_.clock = runtime::real_clock();
  paused.store(config_.paused);
}

// Nothing is escaped or trimmed here: a trailing slash in the configured server would be doubled,
// and the drive must already be fit for a path.
std::string Inner::url(std::string_view endpoint) const {
  std::string out = config_.server;
  out += "/v1/drives/";
  out += config_.drive;
  out += '/';
  out += endpoint;
  return out;
}

// The token is read anew for each request, so a changed value takes effect on the next one. When a
// token is configured the store is not consulted at all.
void Inner::authenticated(net::Request& request) const {
  if (config_.token) {
    request.headers.push_back({"authorization", "Bearer " + config_.token->get(), true});
    return;
  }
  std::optional<meta::DeviceId> device;
  {
    // The device id is copied out so that the store's lock is free again before the header is
    // built.
    std::shared_lock lock(store_->mutex);
    device = store_->store.device();
  }
  if (device) request.headers.push_back({"authorization", "Bearer " + device->text(), true});
}

// The body stands in this source file, so other sources can use only the types instantiated
// explicitly below; a new `T` needs its own line there or the link fails.
template <class T>
boost::asio::awaitable<std::expected<T, SyncError>> Inner::get(std::string_view endpoint, std::string query,
                                                               std::uint64_t max_bytes) {
  net::Request req;
  req.method = net::Method::Get;
  req.url = url(endpoint);
  if (!query.empty()) req.url += "?" + query;
  authenticated(req);
  req.max_body_bytes = max_bytes;
  auto answer = co_await http_->request(req);
  if (!answer) co_return std::unexpected(SyncError::http({HttpError::Transport{req.url, answer.error()}}));
  // Only 400 to 599 count as a bad status here. Anything else goes on to the decoder, unlike
  // `held_request`, which accepts nothing but 200.
  if (answer->status >= 400 && answer->status <= 599)
    co_return std::unexpected(SyncError::http({HttpError::BadStatus{req.url, answer->status}}));
  auto record = wire::read<T>(text_of(answer->body));
  if (!record) co_return std::unexpected(SyncError::http({HttpError::Decode{req.url, std::move(record.error())}}));
  co_return std::move(*record);
}

template boost::asio::awaitable<std::expected<wire::Head, SyncError>> Inner::get<wire::Head>(std::string_view,
                                                                                             std::string,
                                                                                             std::uint64_t);
template boost::asio::awaitable<std::expected<Page, SyncError>> Inner::get<Page>(std::string_view, std::string,
                                                                                 std::uint64_t);
template boost::asio::awaitable<std::expected<Moved, SyncError>> Inner::get<Moved>(std::string_view, std::string,
                                                                                   std::uint64_t);

namespace {

// A status error from an answer too long to take in: its status and request id are kept, and
// in place of its body (never read) the message says how long it was, so that the line a person
// reads still tells what happened and which request to ask the server's people about.
std::optional<SyncError> status_of_cut_answer(const net::Error& error, bool with_id) {
  const auto* big = std::get_if<net::Error::TooLarge>(&error.v);
  if (!big) return std::nullopt;
  // The empty body is there only to complete a `Response`, so that `answer_id` can look up the
  // request id in the headers that were kept.
  net::Response cut{big->status, "", big->headers, {}};
  std::string message = "answer body over " + std::to_string(big->limit) + " bytes, not shown";
  if (with_id) {
    if (auto id = cycle::answer_id(cut)) message += " (request " + *id + ")";
  }
  return SyncError::status(static_cast<std::uint16_t>(big->status), std::move(message));
}

}  // namespace

boost::asio::awaitable<std::expected<PushOutcome, SyncError>> Inner::push(std::uint64_t local_seq,
                                                                          const meta::WalRecord& record) {
  {
    // The check has its own block so that the lock is released before the network wait; a thread
    // lock must not be held across a `co_await`.
    std::shared_lock lock(store_->mutex);
    if (!store_->store.device()) co_return std::unexpected(SyncError::not_synced());
  }
  // A record that does not fit ends as `TooLarge` before anything is sent, and is not counted in
  // `pushes`.
  const std::optional<std::string> encoded = cycle::encode(Push{local_seq, record}, wire::max_push_bytes);
  if (!encoded) co_return PushOutcome{PushOutcome::TooLarge{}};
  const std::string& body = *encoded;
  counters_.pushes.fetch_add(1);
  net::Request req;
  req.method = net::Method::Post;
  req.url = url(wire::endpoint_records);
  authenticated(req);
  req.headers.push_back({"content-type", "application/json"});
  // These are the bytes of `encoded`, which lives in the coroutine's frame and so stays valid
  // while the request is awaited.
  req.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  req.max_body_bytes = wire::max_small_answer_bytes;
  auto answer = co_await http_->request(req);
  if (!answer) {
    // An error answer too long to keep is still the server's status.
    if (const auto* big = std::get_if<net::Error::TooLarge>(&answer.error().v);
        big && big->status != 200 && big->status != 409) {
      if (big->status == 413) co_return PushOutcome{PushOutcome::TooLarge{}};
      co_return std::unexpected(*status_of_cut_answer(answer.error(), true));
    }
    // A 200 or 409 that was too long also ends here: its meaning lies in the body, so without the
    // body neither a `Taken` nor a `Refusal` can be built.
    co_return std::unexpected(SyncError::http({HttpError::Transport{req.url, answer.error()}}));
  }
  switch (answer->status) {
    case 200: {
      auto a = wire::read<Accepted>(text_of(answer->body));
      if (!a) co_return std::unexpected(SyncError::http({HttpError::Decode{req.url, std::move(a.error())}}));
      co_return PushOutcome{PushOutcome::Taken{*a}};
    }
    // A refusal is an answer about the record, not a failure of the exchange, so it is returned as
    // a value and the caller can act on its code.
    case 409: {
      auto r = wire::read<Refused>(text_of(answer->body));
      if (!r) co_return std::unexpected(SyncError::http({HttpError::Decode{req.url, std::move(r.error())}}));
      co_return PushOutcome{PushOutcome::Refusal{std::move(*r)}};
    }
    case 413:
      co_return PushOutcome{PushOutcome::TooLarge{}};
    default:
      co_return std::unexpected(
          SyncError::status(static_cast<std::uint16_t>(answer->status), cycle::status_message(*answer, true)));
  }
}

// The server may keep this open until something changes, so the caller sets the deadline. Error
// messages here leave out the request id, while those of `push` carry it.
boost::asio::awaitable<std::expected<Moved, SyncError>> Inner::held_request(std::uint64_t after,
                                                                           runtime::Clock::Instant deadline) {
  net::Request req;
  req.method = net::Method::Get;
  req.url = url(wire::endpoint_wait) + "?after=" + std::to_string(after);
  authenticated(req);
  req.max_body_bytes = wire::max_small_answer_bytes;
  req.deadline = deadline;
  auto answer = co_await http_->request(req);
  if (!answer) {
    if (auto* big = std::get_if<net::Error::TooLarge>(&answer.error().v); big && big->status != 200)
      co_return std::unexpected(*status_of_cut_answer(answer.error(), false));
    co_return std::unexpected(SyncError::http({HttpError::Transport{req.url, answer.error()}}));
  }
  if (answer->status != 200)
    co_return std::unexpected(
        SyncError::status(static_cast<std::uint16_t>(answer->status), cycle::status_message(*answer, false)));
  auto moved = wire::read<Moved>(text_of(answer->body));
  if (!moved) co_return std::unexpected(SyncError::http({HttpError::Decode{req.url, std::move(moved.error())}}));
  co_return *moved;
}

// Has three answers: none until `set_features` has been called, then true or false. The listener
// looks again soon on none but waits a whole backstop on false.
std::optional<bool> Inner::supports(std::string_view feature) const {
  std::shared_lock lock(features_mutex_);
  if (!features_) return std::nullopt;
  for (const auto& f : *features_)
    if (f == feature) return true;
  return false;
}

void Inner::set_features(std::vector<std::string> features) {
  std::unique_lock lock(features_mutex_);
  features_ = std::move(features);
}

// Hands out a shared owner, so the observer stays alive for the caller even if `observe` replaces
// it meanwhile, and can be called without the lock.
std::shared_ptr<ChangeObserver> Inner::inner_observer() const {
  std::shared_lock lock(observer_mutex_);
  return observer_;
}

void Inner::observe(std::shared_ptr<ChangeObserver> observer) {
  // Declared outside the block so that it outlives the lock: if this is the last owner, the
  // observer's destructor runs unlocked and could itself call `inner_observer` without deadlock.
  std::shared_ptr<ChangeObserver> old;
  {
    std::unique_lock lock(observer_mutex_);
    old = std::exchange(observer_, std::move(observer));
  }
  // The earlier observer is let go outside the lock.
}

std::uint64_t Inner::cursor() const {
  std::shared_lock lock(store_->mutex);
  return store_->store.remote_cursor();
}

void Inner::raise_last_local(std::uint64_t n) { raise_to(last_local_, n); }
void Inner::raise_pushed_through(std::uint64_t gseq) { raise_to(pushed_through_, gseq); }

}  // namespace vorn::sync::client

namespace vorn::sync::cycle {

// The id comes from the server and ends up in messages, so one longer than 64 characters or
// holding anything but ASCII letters, digits and hyphens is dropped whole rather than shortened.
std::optional<std::string> answer_id(const net::Response& response) {
  auto id = response.header("x-request-id");
  if (!id || id->size() > 64) return std::nullopt;
  for (char c : *id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(*id);
}

// The body may hold any bytes, so it goes through the lossy UTF-8 conversion first. With body
// "busy" and id "ab-1" the result is "busy (request ab-1)"; without a usable id it is just "busy".
std::string status_message(const net::Response& response, bool with_id) {
  std::string text = base::utf8::lossy(
      std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
  if (with_id) {
    if (auto id = answer_id(response)) return text + " (request " + *id + ")";
  }
  return text;
}

}  // namespace vorn::sync::cycle
