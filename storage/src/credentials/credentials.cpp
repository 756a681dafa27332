/*
 * Turns the credentials service's answer into R2 keys and keeps one set fresh for many tasks.
 * read_issued decodes the JSON body, and Issued::scoped joins it with the absolute expiry that
 * expiry_after works out. Refreshing holds the latest set and serves it while enough life is left;
 * otherwise tasks meet at the gate, where one asks the source and the others wait or go on with
 * the old set. invalidate_if drops a set by the digest from key_set, which makes the next fetch
 * ask again.
 */
#include "vorn/storage/credentials/credentials.h"

#include <limits>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "credentials/redact.h"
#include "vorn/base/check.h"
#include "vorn/base/endian.h"
#include "vorn/base/quote.h"
#include "vorn/base/secret.h"
#include "vorn/runtime/sync.h"

namespace vorn::storage {

namespace {

// Time left from `now` to `expires`, 0 once past; saturates instead of wrapping when the two lie
// further apart than the duration can count.
std::chrono::nanoseconds life_left(Instant expires, Instant now) {
  const auto e = expires.time_since_epoch().count();
  const auto n = now.time_since_epoch().count();
  if (e <= n) return std::chrono::nanoseconds{0};
  decltype(e - n) left{};
  // Here e is above n, so this can overflow only upward, when n is far below zero; the largest
  // duration then stands for the time left.
  if (__builtin_sub_overflow(e, n, &left)) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Instant::duration{left});
}

// Writes a presence byte, the length as 8 little-endian bytes, then the text, so "ab" takes 11
// bytes. The lengths keep the pairs "ab", "c" and "a", "bc" from running together into the same
// input, and the presence byte tells an absent field from an empty one.
void put_field(std::vector<std::uint8_t>& out, const std::string* s) {
  out.push_back(s ? 1 : 0);
  std::uint8_t len[8];
  base::store_le<std::uint64_t>(len, s ? s->size() : 0);
  out.insert(out.end(), len, len + sizeof len);
  if (s) out.insert(out.end(), s->begin(), s->end());
}

std::string opt_debug(const std::optional<std::string>& s) {
  return s ? "Some(" + base::debug_quoted(*s) + ")" : "None";
}

}  // namespace

std::expected<std::string, StorageError> Location::r2_url() const {
  std::string host = account_id;
  if (jurisdiction) {
    const auto& j = *jurisdiction;
    // The name becomes a label of the host, so a dot or slash in it would lead to another address.
    // Jurisdiction "eu" gives the host account_id.eu.<domain>; no jurisdiction leaves the label
    // out, while an empty one is refused.
    bool ok = !j.empty();
    for (char c : j) ok = ok && c >= 'a' && c <= 'z';
    if (!ok)
      return std::unexpected(StorageError::config("the credentials service named jurisdiction " +
                                                  base::debug_quoted(j) + ", which is no R2 jurisdiction"));
    host += "." + j;
  }
  return "https://" + host + "." + std::string(r2_endpoint_domain) + "/" + bucket;
}

// Digests the secrets and the location in a fixed order. `edge` and `expires` stay out, so two
// sets that differ only there have equal KeySets.
KeySet Scoped::key_set() const {
  // The buffer holds the secrets in the clear: it is wiped when it goes.
  base::Secret<std::vector<std::uint8_t>> held;
  auto& bytes = held.expose();
  // A vector that grows frees its old block unwiped, so room is reserved up front: 9 bytes of
  // framing for each of six fields, the secrets' lengths, and 256 for the location's strings.
  bytes.reserve(6 * 9 + access_key_id.expose().size() + secret_access_key.expose().size() +
                (session_token ? session_token->expose().size() : 0) + 256);
  put_field(bytes, &access_key_id.expose());
  put_field(bytes, &secret_access_key.expose());
  put_field(bytes, session_token ? &session_token->expose() : nullptr);
  put_field(bytes, location ? &location->bucket : nullptr);
  put_field(bytes, location ? &location->account_id : nullptr);
  put_field(bytes, location && location->jurisdiction ? &*location->jurisdiction : nullptr);
  KeySet out;
  out.digest = model::hash(model::HashAlgorithm::Sha256, bytes).bytes;
  return out;
}

std::string Scoped::debug() const {
  std::string out = "Scoped { access_key_id: <redacted>, secret_access_key: <redacted>, session_token: ";
  out += session_token ? "Some(<redacted>)" : "None";
  out += ", location: ";
  if (location)
    out += "Some(Location { bucket: " + base::debug_quoted(location->bucket) +
           ", account_id: " + base::debug_quoted(location->account_id) +
           ", jurisdiction: " + opt_debug(location->jurisdiction) + " })";
  else
    out += "None";
  out += ", edge: ";
  out += edge ? "Some(EdgeGrant { url: " + base::debug_quoted(edge->url) + ", token: <redacted> })" : "None";
  out += ", expires: ";
  out += expires ? "Some(" + std::to_string(expires->time_since_epoch().count()) + "ns)" : "None";
  out += " }";
  return out;
}

// The answer gives its life in seconds from now, so the caller has to supply the absolute expiry.
// The values below are matched to Scoped's members by position.
Scoped Issued::scoped(std::optional<Instant> expires) const {
  return Scoped{access_key_id,
                secret_access_key,
                session_token,
                Location{bucket, account_id, jurisdiction},
                edge,
                expires};
}

codec::Result<Issued> read_issued(std::string_view body) {
  if (body.size() > issued_max_bytes)
    return std::unexpected(codec::Error("answer of " + std::to_string(body.size()) + " bytes, more than " +
                                        std::to_string(issued_max_bytes)));
  auto r = codec::from_json<Issued>(body);
  // The codec's error may quote a value from the body, which here can be a key, so it is redacted
  // before it leaves.
  if (!r) return std::unexpected(detail::redacted(r.error()));
  return r;
}

std::optional<Instant> expiry_after(Instant now, std::uint64_t secs) {
  using Rep = Instant::rep;
  static_assert(Instant::period::num == 1);
  constexpr auto per_sec = static_cast<std::uint64_t>(Instant::period::den);
  const Rep n = now.time_since_epoch().count();
  // Room left above `now` on the clock; a negative `now` has at least the whole positive range.
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() - (n < 0 ? Rep{0} : n));
  // Dividing first keeps the product below from overflowing: a nanosecond clock at 0 has room for
  // 9223372036 seconds, and one more gives nullopt. Refreshing::held takes a set without an expiry
  // as good until it is dropped.
  if (secs > room / per_sec) return std::nullopt;
  return now + Instant::duration{static_cast<Rep>(secs * per_sec)};
}

// ---- Refreshing --------------------------------------------------------------------------------

struct Refreshing::State {
  std::shared_ptr<CredentialSource> source;
  std::chrono::nanoseconds margin;
  std::shared_ptr<runtime::Clock> clock;
  runtime::AsyncMutex gate;  // the fetch gate
  mutable std::mutex credentials;  // "credentials": guards held
  // Empty until the first successful fetch and again after invalidate_if.
  std::optional<Scoped> held;
};

Refreshing::Refreshing(std::shared_ptr<CredentialSource> source, std::chrono::nanoseconds margin,
                       std::shared_ptr<runtime::Clock> clock)
    : state_(std::make_unique<State>()) {
  VORN_CHECK(source != nullptr, "a credentials cache needs a source");
  state_->source = std::move(source);
  state_->margin = margin;
  state_->clock = clock ? std::move(clock) : runtime::real_clock();
}

Refreshing::~Refreshing() = default;

std::optional<Scoped> Refreshing::held(std::chrono::nanoseconds margin) const {
  const Instant now = state_->clock->now();
  std::lock_guard l(state_->credentials);
  if (!state_->held) return std::nullopt;
  // The comparison is strict: with a margin of 60 s, a set with exactly 60 s left no longer
  // counts. The caller gets a copy, so a later replacement doesn't touch it.
  if (!state_->held->expires || life_left(*state_->held->expires, now) > margin) return state_->held;
  return std::nullopt;
}

boost::asio::awaitable<std::expected<Scoped, StorageError>> Refreshing::fetch() {
  if (auto s = held(state_->margin)) co_return std::move(*s);
  // The set is inside the margin but has more than `grace` left, so there is no need to wait for a
  // fetch that is already under way.
  if (auto s = held(grace)) {
    // Taken, or queued for: someone is fetching right now, and this set still serves.
    if (!state_->gate.try_lock()) co_return std::move(*s);
  }
  auto hold = co_await state_->gate.lock();
  // Looks again now that the gate is held: the task before may have stored a new set while this
  // one waited, and then no second request is made.
  if (auto s = held(state_->margin)) co_return std::move(*s);

  auto fetched = co_await state_->source->fetch();
  if (fetched) {
    const auto source = state_->source->describe();
    if (fetched->expires) {
      const auto left = life_left(*fetched->expires, state_->clock->now());
      spdlog::debug("credentials issued source={} expires_in_s={}", source,
                    std::chrono::duration_cast<std::chrono::seconds>(left).count());
    } else {
      spdlog::debug("credentials issued source={}", source);
    }
    {
      // The mutex is taken just for the store, never across a co_await. The store comes before
      // `hold` is released, so the next task through the gate finds this set.
      std::lock_guard l(state_->credentials);
      state_->held = *fetched;
    }
    co_return std::move(*fetched);
  }
  // A failed fetch is hidden while the old set still has more than `grace` left. The set is read
  // afresh, since it may have aged or been invalidated during the wait.
  if (auto s = held(grace)) co_return std::move(*s);
  co_return std::unexpected(std::move(fetched.error()));
}

bool Refreshing::invalidate_if(const KeySet& keys) {
  std::lock_guard l(state_->credentials);
  // Compares digests under the lock, so a caller that reports old keys late can't drop a newer set
  // that has replaced them.
  if (!state_->held || state_->held->key_set() != keys) return false;
  state_->held.reset();
  return true;
}

const CredentialSource& Refreshing::source() const { return *state_->source; }
std::chrono::nanoseconds Refreshing::margin() const { return state_->margin; }

}  // namespace vorn::storage

namespace vorn::codec {

namespace {

using storage::EdgeGrant;
using storage::Issued;

constexpr auto edge_desc =
    describe_struct<EdgeGrant>("struct EdgeGrant", field("url", &EdgeGrant::url), field("token", &EdgeGrant::token));

// Reading and writing share this table, in CBOR as in JSON. `jurisdiction` and `edge` may be
// missing when read and are left out when empty.
constexpr auto issued_desc = describe_struct<Issued>(
    "struct Issued", field("access_key_id", &Issued::access_key_id),
    field("secret_access_key", &Issued::secret_access_key), field("session_token", &Issued::session_token),
    field("expires_in_secs", &Issued::expires_in_secs), field("bucket", &Issued::bucket),
    field("account_id", &Issued::account_id),
    field("jurisdiction", &Issued::jurisdiction, Absent::Anywhere, WriteAs::OmitIfNone),
    field("edge", &Issued::edge, Absent::Anywhere, WriteAs::OmitIfNone));

}  // namespace

void Codec<EdgeGrant>::write(CborWriter& w, const EdgeGrant& g) { write_struct(w, g, edge_desc); }
void Codec<EdgeGrant>::write(JsonWriter& w, const EdgeGrant& g) { write_struct(w, g, edge_desc); }
Result<EdgeGrant> Codec<EdgeGrant>::read(Val v, Ctx ctx) { return read_struct(v, ctx, edge_desc); }

void Codec<Issued>::write(CborWriter& w, const Issued& i) { write_struct(w, i, issued_desc); }
void Codec<Issued>::write(JsonWriter& w, const Issued& i) { write_struct(w, i, issued_desc); }
Result<Issued> Codec<Issued>::read(Val v, Ctx ctx) { return read_struct(v, ctx, issued_desc); }

}  // namespace vorn::codec
