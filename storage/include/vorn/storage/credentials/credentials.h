// Short-lived bucket credentials: the account service's answer (`Issued`), one set as it is held
// and handed out (`Scoped`, with its `Location` and optional `EdgeGrant`), the digest that names a
// key set without holding it (`KeySet`), the interface of whatever issues sets
// (`CredentialSource`), and the cache in front of a source that renews a set before it runs out
// (`Refreshing`).
//
// Every credential string (key id, secret key, session token, edge token) is opaque and lives only
// in memory: none of these types has a text form that shows one, and nothing here logs one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vorn/base/secret.h"
#include "vorn/codec/record.h"
#include "vorn/runtime/clock.h"
#include "vorn/storage/error.h"

namespace vorn::storage {

// Credentials expire on the monotonic clock: a set's life is counted from when its answer arrived.
using Instant = runtime::Clock::Instant;

// The S3 API domain of the R2 service: an account's endpoint is "<account>.<domain>", and with a
// jurisdiction "<account>.<jurisdiction>.<domain>".
inline constexpr std::string_view r2_endpoint_domain = "r2.cloudflarestorage.com";

// The edge cache a drive may read through: its base URL and the grant's bearer token.
struct EdgeGrant {
  std::string url;
  base::Secret<std::string> token;
  friend bool operator==(const EdgeGrant&, const EdgeGrant&) = default;
};

// Where the drive's bucket is.
struct Location {
  std::string bucket;
  std::string account_id;
  std::optional<std::string> jurisdiction;

  // "https://<account>.[<jurisdiction>.]<domain>/<bucket>". A jurisdiction that is empty or holds
  // anything but "a" to "z" is a `Config` error: "the credentials service named jurisdiction {},
  // which is no R2 jurisdiction" (the jurisdiction debug-quoted).
  [[nodiscard]] std::expected<std::string, StorageError> r2_url() const;
  friend bool operator==(const Location&, const Location&) = default;
};

// Names a key set by a SHA-256 over its key id, secret, session token, bucket, account id and
// jurisdiction (each as a presence byte, a u64 little-endian length and the bytes). The edge
// grant and the expiry take no part. It reveals nothing of the secrets it names.
struct KeySet {
  std::array<std::uint8_t, 32> digest{};
  friend bool operator==(const KeySet&, const KeySet&) = default;
};

// One set of credentials as handed out: a value, every caller gets its own copy.
struct Scoped {
  base::Secret<std::string> access_key_id;
  base::Secret<std::string> secret_access_key;
  std::optional<base::Secret<std::string>> session_token;  // always present in a set made from `Issued`
  std::optional<Location> location;  // always present in a set made from `Issued`
  std::optional<EdgeGrant> edge;
  std::optional<Instant> expires;  // none: never runs out

  [[nodiscard]] KeySet key_set() const;
  // For logs and test failures: the location, the edge URL and the expiry, the secrets replaced by
  // "<redacted>".
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const Scoped&, const Scoped&) = default;
};

// The account service's answer to a credentials request (JSON; members in this order when
// written, read in any order, unknown members ignored; `jurisdiction` and `edge` may be absent or
// null; an `edge` object lacking `url` or `token` refuses the whole answer).
struct Issued {
  base::Secret<std::string> access_key_id;
  base::Secret<std::string> secret_access_key;
  base::Secret<std::string> session_token;
  std::uint64_t expires_in_secs = 0;
  std::string bucket;
  std::string account_id;
  std::optional<std::string> jurisdiction;
  std::optional<EdgeGrant> edge;

  // A set holding every member, the session token present, and the given expiry.
  [[nodiscard]] Scoped scoped(std::optional<Instant> expires) const;
  friend bool operator==(const Issued&, const Issued&) = default;
};

// Largest credentials answer read; anything longer is refused before it is parsed.
inline constexpr std::size_t issued_max_bytes = 64 * 1024;

// Reads an `Issued` from the body of an answer: the codec's refusal text on failure (JSON that
// does not parse, a missing or mistyped member, a body over `issued_max_bytes`). The refusal never
// quotes a member's value, so a secret in a malformed answer does not reach the text.
[[nodiscard]] codec::Result<Issued> read_issued(std::string_view body);

// The expiry of a set whose answer arrived at `now` and lives `secs` seconds: none when that
// instant lies beyond the clock's range (such a set is treated as never running out), never an
// instant before `now`.
[[nodiscard]] std::optional<Instant> expiry_after(Instant now, std::uint64_t secs);

// Whatever issues credentials sets; shared by reference counting, called from any thread.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // One request for a new set; a failure is a `StorageError` (the account service's are `Config`).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Scoped, StorageError>> fetch() = 0;
  // One line naming the source in log records; never carries a credential.
  virtual std::string describe() const = 0;
};

// The cache in front of a source: hands out copies of one held set and renews it when less than
// the margin of its life is left, one request at a time.
//
// Locks: the fetch gate (an asynchronous mutex, one fetch of the source at a time) and the "credentials"
// mutex (blocking; guards only the held set; held for a copy or a comparison, never across a wait;
// taken after the gate when both are held).
//
// `fetch`: a held set with more than the margin left is returned as it is. While another task is
// fetching, a held set with more than `grace` left is returned at once; otherwise the caller waits
// for the gate and looks again. A source failure is the result unless the held set still has more
// than `grace` left, which is then returned instead. The held set is replaced only by a successful
// fetch and dropped only by `invalidate_if`.
class Refreshing {
 public:
  static constexpr std::chrono::seconds default_margin{300};
  static constexpr std::chrono::seconds grace{60};

  // Nothing held. Life left is read on `clock` (the real clock when none is given).
  explicit Refreshing(std::shared_ptr<CredentialSource> source,
                      std::chrono::nanoseconds margin = default_margin,
                      std::shared_ptr<runtime::Clock> clock = nullptr);
  Refreshing(const Refreshing&) = delete;
  Refreshing& operator=(const Refreshing&) = delete;
  ~Refreshing();

  // A copy of the held set when it never runs out or has strictly more than `margin` left.
  [[nodiscard]] std::optional<Scoped> held(std::chrono::nanoseconds margin) const;
  // A usable set, or the source's failure (see above). Safe to call from many tasks at once.
  [[nodiscard]] boost::asio::awaitable<std::expected<Scoped, StorageError>> fetch();
  // Drops the held set when its key set is `keys`; true when it did. Called when the bucket
  // refuses a request made with `keys`, so the next fetch asks for a new set.
  bool invalidate_if(const KeySet& keys);

  [[nodiscard]] const CredentialSource& source() const;
  [[nodiscard]] std::chrono::nanoseconds margin() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::storage

namespace vorn::codec {
template <>
struct Codec<storage::EdgeGrant> {
  static void write(CborWriter& w, const storage::EdgeGrant& g);
  static void write(JsonWriter& w, const storage::EdgeGrant& g);
  static Result<storage::EdgeGrant> read(Val v, Ctx ctx);
};
template <>
struct Codec<storage::Issued> {
  static void write(CborWriter& w, const storage::Issued& i);
  static void write(JsonWriter& w, const storage::Issued& i);
  static Result<storage::Issued> read(Val v, Ctx ctx);
};
}  // namespace vorn::codec
