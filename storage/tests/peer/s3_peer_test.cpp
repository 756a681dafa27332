// The bucket store against real S3 servers that scripts/test starts on 127.0.0.1: moto with its
// IAM checks on (signatures, secrets and session tokens are verified), s3rver as a lenient second
// server, and boto3 reading back what the store wrote. A test whose server's address is not in
// the environment fails (skips with VORN_ALLOW_PEER_SKIP set).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

#include "vorn/testing/log.h"
#include "vorn/storage/testing/run.h"
#include "vorn/testing/peer.h"
#include "vorn/base/hex.h"
#include "vorn/storage/s3_store.h"
#include "../../src/sigv4.h"

namespace vorn::storage {
namespace {

using testing::run;

// The value of a result that must have one; the test fails with the error's text otherwise.
template <class T>
T must(Result<T> r) {
  // The exception leaves the test body, and GoogleTest reports its message as that test's failure,
  // so a call to must can sit inside an expression where an ASSERT macro could not.
  if (!r) throw std::runtime_error("unexpected storage error: " + r.error().text());
  return std::move(*r);
}

// An unset variable and a blank one both count as missing, so exporting an empty value gives the
// same result as not exporting it: the peer is absent or the default applies.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Hands out the sets a test lines up, one per fetch, repeating the last; counts the fetches.
class ScriptedSource final : public CredentialSource {
 public:
  explicit ScriptedSource(std::vector<Scoped> sets) : sets_(std::move(sets)) {}
  boost::asio::awaitable<std::expected<Scoped, StorageError>> fetch() override {
    // fetch_add returns the count before this call, so with two sets the fetches take indexes 0,
    // 1, 1 and so on. The list needs at least one set, because size() - 1 wraps around on an empty
    // one.
    const std::size_t n = fetches.fetch_add(1);
    co_return sets_[std::min(n, sets_.size() - 1)];
  }
  std::string describe() const override { return "scripted test credentials"; }
  // Public so that a test can read it through its own shared pointer after the store has used the
  // source; atomic because nothing here ties fetches to one thread.
  std::atomic<std::size_t> fetches{0};

 private:
  std::vector<Scoped> sets_;
};

// The bucket travels inside the credentials, in the location, and the bucket_url callback in
// settings_for takes it from a Location. A token of nullopt stands for a plain key pair without a
// session.
Scoped set_of(std::string key, std::string secret, std::optional<std::string> token, std::string bucket) {
  Scoped s;
  s.access_key_id = std::move(key);
  s.secret_access_key = std::move(secret);
  s.session_token = std::move(token);
  s.location = Location{std::move(bucket), "test-account", std::nullopt};
  return s;
}

S3Settings settings_for(const std::string& url) {
  S3Settings s;
  // The bucket goes into the path and not the host name, so a server on a bare IP address needs no
  // name per bucket. The base address is captured by value because the callback outlives this
  // function's argument.
  s.bucket_url = [url](const Location& l) -> std::expected<std::string, StorageError> { return url + "/" + l.bucket; };
  // A short first backoff keeps tests that run into retries quick.
  s.retry.initial_backoff = std::chrono::milliseconds(10);
  return s;
}

// The same size and seed give the same bytes in each run, and so the same shard key. The bytes
// come from a 32-bit xorshift generator, whose state must not be zero or it would yield zeros for
// ever; the added 1 keeps seed 0 away from that.
SharedBytes random_bytes(std::size_t n, unsigned seed) {
  auto b = std::make_shared<model::Bytes>(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : *b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low eight bits of the 32-bit state, so each output byte costs one full generator
    // step.
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

struct Moto {
  std::string url, key, secret, session_key, session_secret, session_token, bucket;
  // The address alone decides whether the peer counts as present. Missing credentials become empty
  // strings, so a half-configured environment shows up as failing tests and not as an absent
  // server.
  static std::optional<Moto> from_env() {
    auto url = env("VORN_TEST_MOTO_URL");
    if (!url) return std::nullopt;
    return Moto{*url,
                env("VORN_TEST_MOTO_KEY_ID").value_or(""),
                env("VORN_TEST_MOTO_SECRET").value_or(""),
                env("VORN_TEST_MOTO_SESSION_KEY_ID").value_or(""),
                env("VORN_TEST_MOTO_SESSION_SECRET").value_or(""),
                env("VORN_TEST_MOTO_SESSION_TOKEN").value_or(""),
                env("VORN_TEST_MOTO_BUCKET").value_or("vorn-test")};
  }
};

// Declares moto_opt and moto in the calling test, so use it once per scope and before anything
// that reads moto. The dereference on its last line relies on VORN_NEED_PEER having left the test
// when there is no address.
#define NEED_MOTO()                                                        \
  auto moto_opt = Moto::from_env();                                        \
  VORN_NEED_PEER(moto_opt.has_value(), "VORN_TEST_MOTO_URL is not set");   \
  const Moto& moto = *moto_opt

void expect_no_secret(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty string is found at position 0 of any text, so credentials left unset would fail
    // every check, and a string of one to three characters could match by chance.
    if (s.size() < 4) continue;
    EXPECT_EQ(text.find(s), std::string::npos) << "a secret reached: " << text;
  }
}

TEST(MotoPeer, SignedRequestsRoundTrip) {
  NEED_MOTO();
  auto source = std::make_shared<ScriptedSource>(std::vector{set_of(moto.key, moto.secret, std::nullopt, moto.bucket)});
  auto store = S3Store::issued(source, settings_for(moto.url));
  const auto b = random_bytes(300000, 1);
  const auto k = model::ShardKey::for_stored_bytes(*b);
  ASSERT_TRUE(run(store->put(k, b)).has_value());
  // The shard key was computed from the bytes before the upload, so this comparison shows the
  // server returned what the key stands for.
  EXPECT_EQ(*must(run(store->get(k))), *b);
  EXPECT_EQ(must(run(store->head(k))), std::optional<std::uint64_t>(b->size()));
  ASSERT_TRUE(run(store->delete_(k)).has_value());
  // A missing object is an error for get, but for head it is a success holding an empty optional,
  // as the next line expects. Callers must tell these two forms apart.
  EXPECT_EQ(run(store->get(k)).error(), StorageError::not_found(k));
  EXPECT_EQ(must(run(store->head(k))), std::nullopt);
  // Deleting an object that is already gone succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(run(store->delete_(k)).has_value());
  EXPECT_EQ(source->fetches.load(), 1u);  // one set serves every request
}

TEST(MotoPeer, WrongSecretIsRefusedFourTimesWithNewSets) {
  NEED_MOTO();
  // Swaps the first six characters for six others, which keeps the length. The key id stays real,
  // so the request fails on its signature and not on an unknown key. The secret must have at least
  // six characters, or substr throws.
  const std::string wrong = "wrong/" + moto.secret.substr(6);
  // With a single set in the list the source hands out the same wrong secret on each fetch, so
  // asking for new credentials can't help and the store has to give up by itself.
  auto source = std::make_shared<ScriptedSource>(std::vector{set_of(moto.key, wrong, std::nullopt, moto.bucket)});
  auto store = S3Store::issued(source, settings_for(moto.url));
  // Captures from trace level up, so the search for secrets below also covers the most detailed
  // log lines.
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  const auto k = model::ShardKey::for_stored_bytes(*random_bytes(10, 2));
  auto r = run(store->get(k));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().http_status(), std::optional<std::uint16_t>(403));
  EXPECT_TRUE(r.error().is_permanent());
  // Four fetches and four refusals mean each set was tried and turned down once before the 403
  // came back to the caller as permanent.
  EXPECT_EQ(source->fetches.load(), 4u);
  EXPECT_EQ(logs.count("event=credentials_refused"), 4u);
  expect_no_secret(r.error().text() + r.error().debug() + logs.text(), {wrong, moto.secret, moto.key});
}

TEST(MotoPeer, ARefusedSetIsReplacedAndTheRequestRepeated) {
  NEED_MOTO();
  auto source = std::make_shared<ScriptedSource>(std::vector{
      set_of(moto.key, "not-the-secret-at-all", std::nullopt, moto.bucket),
      set_of(moto.key, moto.secret, std::nullopt, moto.bucket)});
  // The source gives the bad secret first and the right one from the second fetch on, so the put
  // can succeed only if the store drops the refused set.
  auto store = S3Store::issued(source, settings_for(moto.url));
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  const auto b = random_bytes(1000, 3);
  const auto k = model::ShardKey::for_stored_bytes(*b);
  // The first put is refused (403), the bucket holds nothing to compare, new credentials follow.
  auto put = run(store->put(k, b));
  ASSERT_TRUE(put.has_value()) << put.error().text();
  EXPECT_EQ(*must(run(store->get(k))), *b);
  // One fetch for the refused set and one for its replacement. The get after the put adds none, so
  // the working set was kept.
  EXPECT_EQ(source->fetches.load(), 2u);
  EXPECT_GE(logs.count("event=credentials_refused"), 1u);
  expect_no_secret(logs.text(), {moto.secret, "not-the-secret-at-all"});
}

TEST(MotoPeer, SessionTokenIsHonouredAndAWrongOneRefused) {
  NEED_MOTO();
  auto good = std::make_shared<ScriptedSource>(std::vector{
      set_of(moto.session_key, moto.session_secret, moto.session_token, moto.bucket)});
  auto store = S3Store::issued(good, settings_for(moto.url));
  const auto b = random_bytes(5000, 4);
  const auto k = model::ShardKey::for_stored_bytes(*b);
  auto put = run(store->put(k, b));
  ASSERT_TRUE(put.has_value()) << put.error().text();
  EXPECT_EQ(*must(run(store->get(k))), *b);

  // Only the token changes, by six characters for six, while key and secret stay valid. A refusal
  // can then come only from the token check.
  const std::string forged = "forged" + moto.session_token.substr(6);
  auto bad = std::make_shared<ScriptedSource>(std::vector{
      set_of(moto.session_key, moto.session_secret, forged, moto.bucket)});
  auto refused_store = S3Store::issued(bad, settings_for(moto.url));
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  // The first store has already written this object, so a server that ignored the token would
  // return its bytes and the next assertion would fail.
  auto r = run(refused_store->get(k));
  ASSERT_FALSE(r.has_value());
  const auto status = r.error().http_status();
  ASSERT_TRUE(status.has_value()) << r.error().text();
  // Either status counts as a refusal of the token; the test doesn't tie itself to one of the two.
  EXPECT_TRUE(*status == 400 || *status == 403) << r.error().text();
  expect_no_secret(r.error().text() + logs.text(), {forged, moto.session_token, moto.session_secret});
}

// boto3 reads the object our store wrote: the same bytes under the 84-character object key.
TEST(MotoPeer, Boto3ReadsBackTheSameBytes) {
  NEED_MOTO();
  const auto python = env("VORN_TEST_BOTO3_PYTHON");
  const auto tools = env("VORN_TEST_TOOLS_DIR");
  VORN_NEED_PEER(python && tools, "VORN_TEST_BOTO3_PYTHON / VORN_TEST_TOOLS_DIR are not set");
  auto source = std::make_shared<ScriptedSource>(std::vector{set_of(moto.key, moto.secret, std::nullopt, moto.bucket)});
  auto store = S3Store::issued(source, settings_for(moto.url));
  const auto b = random_bytes(1 << 20, 5);
  const auto k = model::ShardKey::for_stored_bytes(*b);
  ASSERT_EQ(k.path().size(), 84u);
  ASSERT_TRUE(run(store->put(k, b)).has_value());
  // The secret goes to the child through its environment, never on a command line.
  ::setenv("AWS_ACCESS_KEY_ID", moto.key.c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", moto.secret.c_str(), 1);
  const std::string cmd = *python + " " + *tools + "/s3/boto3_digest.py " + moto.url + " " + moto.bucket + " " + k.path();
  // The child gets its copy of the environment when it starts, so both setenv calls must come
  // before this one.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  // Reads at most 255 bytes, so the zeroed last byte still ends the string when buf is printed
  // below. The expected line is a seven-digit size, 1048576, then a space and a hex digest, and
  // fits easily.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  // pclose waits for the script and returns its exit status, so a script that failed is reported
  // with its output before any text is compared.
  ASSERT_EQ(::pclose(p), 0) << buf;
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(out, std::to_string(b->size()) + " " + sigv4::digest(*b).hex());
}

TEST(S3rverPeer, RoundTripOnALenientServer) {
  const auto url = env("VORN_TEST_S3RVER_URL");
  VORN_NEED_PEER(url.has_value(), "VORN_TEST_S3RVER_URL is not set");
  auto source = std::make_shared<ScriptedSource>(std::vector{
      set_of("S3RVER", "S3RVER", std::nullopt, env("VORN_TEST_S3RVER_BUCKET").value_or("vorn-test"))});
  auto store = S3Store::issued(source, settings_for(*url));
  // An empty object, a single byte and 8 MiB (8388608 bytes) cover the smallest bodies and a large
  // one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8} << 20}) {
    SCOPED_TRACE(size);
    const auto b = random_bytes(size, static_cast<unsigned>(size) + 7);
    const auto k = model::ShardKey::for_stored_bytes(*b);
    ASSERT_TRUE(run(store->put(k, b)).has_value());
    EXPECT_EQ(*must(run(store->get(k))), *b);
    // For size 0 this must be an optional holding 0. An empty optional would say the object
    // doesn't exist, which is what the head after the delete expects.
    EXPECT_EQ(must(run(store->head(k))), std::optional<std::uint64_t>(size));
    // A second put of the same chunk is an ordinary overwrite here.
    ASSERT_TRUE(run(store->put(k, b)).has_value());
    ASSERT_TRUE(run(store->delete_(k)).has_value());
    EXPECT_EQ(must(run(store->head(k))), std::nullopt);
  }
}

}  // namespace
}  // namespace vorn::storage
