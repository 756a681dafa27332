/*
 * Serves chunk reads from an edge cache and falls back to the bucket store when the edge is not
 * granted, fails, or returns bytes that do not match the key. Repeated failures start a rest, kept
 * in state shared under a lock, during which reads skip the edge. All other operations go straight
 * to the bucket. The first store built also publishes its counters, rest and clock to the process,
 * so that free functions can sample them without holding a store.
 */
#include "vorn/storage/edge.h"

#include <spdlog/spdlog.h>

#include "vorn/base/arith.h"
#include "vorn/base/check.h"
#include "vorn/base/try.h"
#include "vorn/storage/credentials/server.h"

namespace vorn::storage {

namespace edge {

namespace {

// Shares ownership of the state, so a sample can still be taken after the store that registered it
// is destroyed.
struct Registered {
  std::shared_ptr<Counters> counters;
  std::shared_ptr<Rest> rest;
  std::shared_ptr<runtime::Clock> clock;
};

// Filled once, by the first edge store; never freed, as later samples may read it at any time.
std::atomic<const Registered*> shared_cell{nullptr};
// Written by the gets of every edge store, so it tells what the latest credentials said, whichever
// store fetched them.
std::atomic<bool> granted_flag{false};

}  // namespace

// The counters are loaded one by one, so a sample taken during reads may mix neighbouring moments.
// Resting is judged against the clock, so a rest that has run out reads as false even before a get
// clears it.
Sample sample_of(const Counters& c, const Rest& rest, runtime::Clock::Instant now) {
  Sample s{c.hits.load(),   c.fills.load(),           c.misses.load(),   c.refused.load(),
           c.errors.load(), c.verify_failures.load(), c.bypassed.load(), c.bytes.load()};
  std::lock_guard l(rest.lock);
  s.resting = rest.until && now < *rest.until;
  return s;
}

std::optional<Sample> sample() {
  // Pairs with the release in register_first, which makes the fields of the new object visible
  // before its pointer.
  const auto* r = shared_cell.load(std::memory_order_acquire);
  if (r == nullptr || !granted_flag.load()) return std::nullopt;
  return sample_of(*r->counters, *r->rest, r->clock->now());
}

bool granted() { return granted_flag.load(); }

void register_first(std::shared_ptr<Counters> counters, std::shared_ptr<Rest> rest, std::shared_ptr<runtime::Clock> clock) {
  if (shared_cell.load(std::memory_order_acquire) != nullptr) return;
  auto* r = new Registered{std::move(counters), std::move(rest), std::move(clock)};
  const Registered* expected = nullptr;
  // The early return above only saves an allocation; this exchange settles a race between two
  // first stores. The loser deletes its own object, which was never published.
  if (!shared_cell.compare_exchange_strong(expected, r, std::memory_order_acq_rel)) delete r;
}

void set_granted(bool g) { granted_flag.store(g); }

}  // namespace edge

// clock_ reads the member settings_, as the parameter has been moved from by then, so settings_
// must be declared before clock_ in the class.
EdgeStore::EdgeStore(boost::asio::any_io_executor ex, SharedStore bucket, std::shared_ptr<Refreshing> credentials,
                     EdgeSettings settings)
    : bucket_(std::move(bucket)),
      credentials_(std::move(credentials)),
      settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : runtime::real_clock()),
      counters_(std::make_shared<edge::Counters>()),
      rest_(std::make_shared<edge::Rest>()) {
  VORN_CHECK(bucket_ != nullptr && credentials_ != nullptr, "an edge store needs a bucket and its credentials");
  edge::register_first(counters_, rest_, clock_);
  net::Settings s;
  s.connect_timeout = settings_.connect_timeout;
  s.header_timeout = settings_.answer_timeout;
  s.body_timeout = settings_.body_timeout;
  s.ca_file = settings_.ca_file;
  s.clock = clock_;
  auto client = net::Client::make(std::move(ex), std::move(s));
  VORN_CHECK(client.has_value(), "a client with a connect timeout builds");
  client_ = std::move(*client);
}

edge::Sample EdgeStore::sample() const { return edge::sample_of(*counters_, *rest_, clock_->now()); }

void EdgeStore::strike() {
  // fetch_add gives the count before this failure: 0 and 1 return, 2 is the third in a row and
  // starts the rest. The reset means that three new failures are needed after the rest.
  const auto before = strikes_.fetch_add(1);
  if (before < 2) return;
  strikes_.store(0);
  {
    std::lock_guard l(rest_->lock);
    // Saturating, so a very long configured rest cannot overflow into the past.
    rest_->until = base::saturating_add(clock_->now(), runtime::Clock::Duration(settings_.rest));
  }
  spdlog::warn("the edge failed {} times in a row; reading from R2 directly for a while event=edge_resting secs={}", 3,
               settings_.rest.count());
}

Task<SharedBytes> EdgeStore::get(model::ShardKey key) {
  bool resting = false;
  {
    // The lock ends with this block, before any co_await, as a suspended coroutine must not hold a
    // mutex that other reads need.
    std::lock_guard l(rest_->lock);
    if (rest_->until) {
      if (clock_->now() < *rest_->until) resting = true;
      else rest_->until.reset();
    }
  }
  if (resting) {
    counters_->bypassed.fetch_add(1);
    co_return co_await bucket_->get(key);
  }

  // Failing to get credentials fails the read; there is no fallback here. A resting store returns
  // before this point and fetches none.
  VORN_CO_TRY(auto creds, co_await credentials_->fetch());
  // Both parts are needed: the location names the bucket in the URL, the edge gives the address
  // and token.
  const bool usable = creds.location && creds.edge;
  edge::set_granted(usable);
  if (!usable) co_return co_await bucket_->get(key);

  const std::string path = key.path();
  net::Request req;
  req.method = net::Method::Get;
  req.url = creds.edge->url + "/" + creds.location->bucket + "/" + path;
  // Runs before the token is attached to the request. A refused URL is neither a strike nor an
  // error in the counters, and the exchange keeps the warning to once per store.
  if (auto ok = check_bearer_url(req.url, "the edge cache"); !ok) {
    if (!warned_url_.exchange(true)) spdlog::warn("{}; reading from R2 directly event=edge_url_refused", ok.error().text());
    co_return co_await bucket_->get(key);
  }
  req.headers.push_back({"Authorization", "Bearer " + creds.edge->token.expose(), true});
  req.max_body_bytes = settings_.max_body_bytes;

  auto answer = co_await client_->request(req);
  if (!answer) {
    // The branches below differ only in what they log; each of these failures counts as an error
    // and a strike.
    const auto& e = answer.error();
    if (const auto* t = std::get_if<net::Error::TimedOut>(&e.v)) {
      if (t->stage == net::Error::Stage::Headers || t->stage == net::Error::Stage::Request) {
        spdlog::debug("edge too slow to answer; R2 key={}", path);
      } else if (t->stage == net::Error::Stage::Body) {
        spdlog::debug("edge body failed; R2 key={}", path);
      } else {
        spdlog::debug("edge unreachable; R2 key={} error={}", path, e.text());
      }
    } else if (const auto* big = std::get_if<net::Error::TooLarge>(&e.v); big && big->status == 200) {
      spdlog::debug("edge body failed; R2 key={}", path);
    } else {
      spdlog::debug("edge unreachable; R2 key={} error={}", path, e.text());
    }
    counters_->errors.fetch_add(1);
    strike();
    co_return co_await bucket_->get(key);
  }

  auto& res = *answer;
  if (res.status == 200) {
    // Decides only which counter grows: without the header, or with another value, a good answer
    // counts as a fill.
    const bool hit = res.header("x-vorn-edge") == std::optional<std::string_view>("hit");
    // Strikes are cleared only once the bytes match the key, so a run of damaged 200 answers still
    // leads to a rest.
    if (key.verifies(res.body)) {
      strikes_.store(0);
      (hit ? counters_->hits : counters_->fills).fetch_add(1);
      // The size is read before the body is moved out below.
      counters_->bytes.fetch_add(res.body.size());
      // The answer's own buffer becomes the chunk's bytes: no copy of a whole chunk.
      co_return std::make_shared<const model::Bytes>(std::move(res.body));
    }
    counters_->verify_failures.fetch_add(1);
    strike();
    spdlog::warn("the edge returned bytes that do not hash to the key; R2 event=edge_chunk_damaged key={}", path);
    co_return co_await bucket_->get(key);
  }
  if (res.status == 401 || res.status == 403) {
    counters_->refused.fetch_add(1);
    strike();
    co_return co_await bucket_->get(key);
  }
  if (res.status == 404) {
    // A miss shows that the edge is working, so it ends a run of failures.
    strikes_.store(0);
    counters_->misses.fetch_add(1);
    co_return co_await bucket_->get(key);
  }
  spdlog::debug("edge answered an error; R2 key={} status={}", path, res.status);
  counters_->errors.fetch_add(1);
  strike();
  co_return co_await bucket_->get(key);
}

Task<void> EdgeStore::put(model::ShardKey key, SharedBytes bytes) { co_return co_await bucket_->put(key, std::move(bytes)); }
Task<std::optional<std::uint64_t>> EdgeStore::head(model::ShardKey key) { co_return co_await bucket_->head(key); }
Task<void> EdgeStore::delete_(model::ShardKey key) { co_return co_await bucket_->delete_(key); }
Task<void> EdgeStore::prefetch(model::ShardKey key) { co_return co_await bucket_->prefetch(key); }
Task<std::optional<std::uint64_t>> EdgeStore::head_origin(model::ShardKey key) {
  co_return co_await bucket_->head_origin(key);
}
Task<SharedBytes> EdgeStore::get_origin(model::ShardKey key) { co_return co_await bucket_->get_origin(key); }

}  // namespace vorn::storage
