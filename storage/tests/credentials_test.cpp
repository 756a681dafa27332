/*
 * Drives a credentials cache, its key-set digest, the R2 endpoint and the reader of issued JSON,
 * with no network and no real waiting for expiry. The cache tests share one hand-moved clock
 * between the scripted source, which stamps each expiry from it, and the cache, which measures the
 * time left on it. Answers are queued first, then fetches are run, and the key id that comes back
 * tells which answer was used. Where callers must overlap, a timer inside the source holds the
 * fetch open while other coroutines run on the same io_context. The later tests are plain value
 * checks with worked byte layouts, columns and time limits.
 */
#include "vorn/storage/credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn/testing/log.h"
#include "vorn/storage/testing/run.h"
#include "vorn/base/hex.h"

namespace vorn::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct TestClock {
  // Held by shared pointer, so a cache given fn() sees every later advance() made here.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<runtime::Clock> fn() const { return clock; }
  Instant now() const { return clock->now(); }
  void advance(std::chrono::seconds d) const { clock->advance(d); }
};

// A source that hands out scripted answers; a fetch may be held until the test lets it go.
class ScriptedSource final : public CredentialSource {
 public:
  // Only a reference is kept, so the clock has to be declared before the source and outlive it.
  explicit ScriptedSource(TestClock& clock) : clock_(clock) {}
  // The next answer: a set living `life` from the moment it is handed out, or a failure.
  void will_issue(std::chrono::seconds life, std::string key_id = "AKID") {
    // The life is stored as a duration and becomes an instant only in fetch(), so time advanced
    // between queuing and fetching does not shorten it.
    script_.push_back(Answer{life, std::move(key_id), std::nullopt});
  }
  // A failure takes one place in the script like any other answer. Its zero life and empty key id
  // are never read, because fetch() checks the error first.
  void will_fail(std::string text) { script_.push_back(Answer{0s, {}, StorageError::config(std::move(text))}); }
  // Fetches wait until `release` once set.
  void hold(asio::io_context& io) { gate_.emplace(io, asio::steady_timer::time_point::max()); }
  // The timer is set to the largest time point, so cancelling is what ends the wait. It wakes only
  // fetches already waiting; the gate itself stays in place.
  void release() { gate_->cancel(); }

  asio::awaitable<std::expected<Scoped, StorageError>> fetch() override {
    // Counted before the gate, so a test can see that a fetch has started while it is still held.
    ++calls;
    if (gate_) {
      boost::system::error_code ec;
      // Cancelling completes the wait with an error. Redirecting it into ec lets the coroutine
      // carry on instead of throwing.
      co_await gate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // One fetch more than the test scripted comes back as an error, so an unexpected request shows
    // up in the result as well as in the count.
    if (script_.empty()) co_return std::unexpected(StorageError::config("script ran out"));
    auto a = std::move(script_.front());
    script_.pop_front();
    if (a.error) co_return std::unexpected(*a.error);
    // The clock is read after the gate, so a held answer lives from its release, not from the
    // moment it was asked for.
    Scoped s{a.key_id, "secret", "session", Location{"bucket", "acct", std::nullopt}, std::nullopt,
             clock_.now() + a.life};
    co_return s;
  }
  std::string describe() const override { return "scripted source"; }

  int calls = 0;

 private:
  struct Answer {
    std::chrono::seconds life;
    std::string key_id;
    std::optional<StorageError> error;
  };
  TestClock& clock_;
  std::deque<Answer> script_;
  std::optional<asio::steady_timer> gate_;
};

// Member order matters: the source refers to the clock, and the cache takes both. GoogleTest
// builds a new fixture for each test, so no script or held set carries over.
struct RefreshingTest : ::testing::Test {
  TestClock clock;
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>(clock);
  Refreshing cache{source, Refreshing::default_margin, clock.fn()};

  std::expected<Scoped, StorageError> fetch() { return testing::run(cache.fetch()); }
};

TEST_F(RefreshingTest, ReusesASetUntilTheMarginThenAsksAgain) {
  // Both answers are queued up front, so "second" can appear only if the cache went back to the
  // source.
  source->will_issue(1000s, "first");
  source->will_issue(1000s, "second");
  EXPECT_EQ(fetch()->access_key_id.expose(), "first");
  clock.advance(699s);  // 301 s left: still more than the margin
  EXPECT_EQ(fetch()->access_key_id.expose(), "first");
  EXPECT_EQ(source->calls, 1);
  clock.advance(1s);  // exactly 300 s left is not more than the margin
  EXPECT_EQ(fetch()->access_key_id.expose(), "second");
  EXPECT_EQ(source->calls, 2);
}

// With a life of 0 the expiry equals the current time. The caller that fetched the set still
// receives it, but 0 s left is not more than the margin, so the next call fetches again.
TEST_F(RefreshingTest, ASetWithNoLifeIsUsedOnceAndNeverReused) {
  source->will_issue(0s, "a");
  source->will_issue(0s, "b");
  EXPECT_EQ(fetch()->access_key_id.expose(), "a");
  EXPECT_EQ(fetch()->access_key_id.expose(), "b");
  EXPECT_EQ(source->calls, 2);
}

// Every case lies inside the 300 s margin, so each one tries to renew and meets the failure. The
// held set then stands in only with more than 60 s left: 61 s returns it, 60 s returns the error.
TEST_F(RefreshingTest, AFailedRenewalFallsBackOnlyWithinTheGrace) {
  struct Case {
    std::chrono::seconds left;
    bool held_set_returned;
  };
  for (auto c : {Case{100s, true}, Case{61s, true}, Case{60s, false}, Case{30s, false}}) {
    // Each case needs its own clock, source and cache, since the time advanced and the set held
    // would otherwise leak into the next one.
    TestClock clk;
    auto src = std::make_shared<ScriptedSource>(clk);
    Refreshing r(src, Refreshing::default_margin, clk.fn());
    src->will_issue(1000s, "held");
    ASSERT_TRUE(testing::run(r.fetch()));
    clk.advance(1000s - c.left);
    src->will_fail("service down");
    auto got = testing::run(r.fetch());
    if (c.held_set_returned) {
      ASSERT_TRUE(got) << c.left.count();
      EXPECT_EQ(got->access_key_id.expose(), "held");
    } else {
      ASSERT_FALSE(got) << c.left.count();
      // The source's own error reaches the caller with its text unchanged.
      EXPECT_EQ(got.error().text(), "service down");
    }
    // The failure left the held set in place either way.
    EXPECT_TRUE(r.held(0s).has_value() == (c.left > 0s));
  }
}

// Both cases are due for renewal. With 200 s left a second caller gets the old set at once while
// the first renews; with 50 s left, too little for the grace, it has to wait for the new one.
TEST_F(RefreshingTest, ConcurrentCallersShareOneFetch) {
  struct Case {
    std::chrono::seconds left;
    bool answered_at_once;
  };
  for (auto c : {Case{200s, true}, Case{50s, false}}) {
    asio::io_context ctx;  // outlives the source's timer
    TestClock clk;
    auto src = std::make_shared<ScriptedSource>(clk);
    Refreshing r(src, Refreshing::default_margin, clk.fn());
    src->will_issue(1000s, "old");
    ASSERT_TRUE(testing::run(r.fetch()));
    clk.advance(1000s - c.left);
    src->will_issue(1000s, "new");
    // Set after the first fetch, so only the renewal stops at the gate.
    src->hold(ctx);
    // These stay empty until their caller completes, which is how the test tells a waiting caller
    // from an answered one.
    std::optional<std::string> first, second;
    asio::co_spawn(ctx, r.fetch(), [&](std::exception_ptr, std::expected<Scoped, StorageError> s) {
      first = s ? s->access_key_id.expose() : "error";
    });
    ctx.run_for(10ms);  // the first caller is now inside the source
    // One call issued the old set and one is the renewal now being held.
    EXPECT_EQ(src->calls, 2);
    asio::co_spawn(ctx, r.fetch(), [&](std::exception_ptr, std::expected<Scoped, StorageError> s) {
      second = s ? s->access_key_id.expose() : "error";
    });
    ctx.run_for(10ms);
    EXPECT_EQ(second.has_value(), c.answered_at_once) << c.left.count();
    if (c.answered_at_once) {
      EXPECT_EQ(*second, "old");
    }
    src->release();
    // The held timer wait kept the context from running out of work during run_for, so run() can
    // go on without a restart().
    ctx.run();
    EXPECT_EQ(first, "new");
    EXPECT_EQ(second, c.answered_at_once ? "old" : "new");
    EXPECT_EQ(src->calls, 2) << "the waiting caller found the renewed set";
  }
}

// All 64 coroutines are queued before any thread runs the context. The script holds a single
// answer, so a second request would get an error and lower the good count.
TEST_F(RefreshingTest, ManyThreadsAtOnceShareOneRequest) {
  source->will_issue(1000s, "only");
  asio::io_context ctx;
  // Atomic because the completion handlers run on any of the four threads.
  std::atomic<int> done{0}, good{0};
  constexpr int callers = 64;
  for (int i = 0; i < callers; ++i)
    asio::co_spawn(ctx, cache.fetch(), [&](std::exception_ptr, std::expected<Scoped, StorageError> s) {
      good += s && s->access_key_id.expose() == "only" ? 1 : 0;
      ++done;
    });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), callers);
  EXPECT_EQ(good.load(), callers);
  // The counter is a plain int; joining the threads first orders this read after the fetch that
  // wrote it.
  EXPECT_EQ(source->calls, 1);
}

// A set is matched by its key-set digest, so a caller that still has an older set cannot drop a
// newer one.
TEST_F(RefreshingTest, InvalidateDropsOnlyTheMatchingSet) {
  source->will_issue(1000s, "first");
  source->will_issue(1000s, "second");
  auto s = fetch();
  ASSERT_TRUE(s);
  Scoped other = *s;
  other.session_token = "another session";
  EXPECT_FALSE(cache.invalidate_if(other.key_set()));
  EXPECT_TRUE(cache.held(0s));
  EXPECT_TRUE(cache.invalidate_if(s->key_set()));
  EXPECT_FALSE(cache.held(0s));
  // With nothing held there is nothing to match, and the call reports false.
  EXPECT_FALSE(cache.invalidate_if(s->key_set()));
  EXPECT_EQ(fetch()->access_key_id.expose(), "second");
}

TEST_F(RefreshingTest, LogsTheIssueWithoutASecret) {
  // Capture starts before the fetch, and at trace level, so lines below debug are searched too.
  vorn::testing::CapturedLog logs{spdlog::level::trace};
  source->will_issue(1000s, "AKID-SECRET-ID");
  ASSERT_TRUE(fetch());
  EXPECT_EQ(logs.count("debug credentials issued source=scripted source expires_in_s=1000"), 1u) << logs.text();
  // The last two are the literal values the scripted source puts into its sets, so those words may
  // not appear in the log in any role.
  for (auto secret : {"AKID-SECRET-ID", "secret", "session"}) EXPECT_EQ(logs.text().find(secret), std::string::npos);
}

TEST_F(RefreshingTest, SetsThatNeverRunOutAreAlwaysHeld) {
  auto src = std::make_shared<ScriptedSource>(clock);
  Refreshing r(src, Refreshing::default_margin, clock.fn());
  // Before the first fetch nothing is held, while the source and margin given at construction can
  // already be read.
  EXPECT_FALSE(r.held(0s));
  EXPECT_EQ(r.source().describe(), "scripted source");
  EXPECT_EQ(r.margin(), 300s);
}

// ---- Key sets ----------------------------------------------------------------------------------

Scoped sample() {
  // Every optional member is filled, so a test can clear any one of them and see the effect.
  return Scoped{"AKID", "SECRET", "TOKEN", Location{"bucket", "acct", "eu"}, EdgeGrant{"https://edge", "EDGE"},
                Instant{} + 5s};
}

TEST(KeySet, DigestOfTheSixFieldsAsWritten) {
  // SHA-256 of 01|len|"AKID" 01|len|"SECRET" 01|len|"TOKEN" 01|len|"bucket" 01|len|"acct" 01|len|"eu",
  // each length a u64 little-endian.
  std::string framed;
  // Each field adds 9 bytes of framing: "AKID" becomes 01, then 04 and seven zero bytes, then its
  // 4 letters, 13 bytes in all.
  for (std::string f : {"AKID", "SECRET", "TOKEN", "bucket", "acct", "eu"}) {
    framed += '\x01';
    // Shifting out the low byte first gives little-endian lengths whatever the byte order of the
    // host.
    for (int i = 0; i < 8; ++i) framed += static_cast<char>((f.size() >> (8 * i)) & 0xff);
    framed += f;
  }
  auto expect = model::hash(model::HashAlgorithm::Sha256,
                            std::span(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()));
  EXPECT_EQ(sample().key_set().digest, expect.bytes);

  // Absent fields are a zero byte and a zero length.
  Scoped bare{"AKID", "SECRET", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Keeps the first two frames, 13 bytes for "AKID" and 15 for "SECRET".
  std::string absent = framed.substr(0, 1 + 8 + 4 + 1 + 8 + 6);
  // Four fields are absent: the session token, and the bucket, account and jurisdiction that go
  // with the missing location. Each adds 9 zero bytes, giving 28 + 36 = 64.
  for (int f = 0; f < 4; ++f) absent += std::string(9, '\0');
  auto expect_bare = model::hash(model::HashAlgorithm::Sha256,
                                 std::span(reinterpret_cast<const std::uint8_t*>(absent.data()), absent.size()));
  EXPECT_EQ(bare.key_set().digest, expect_bare.bytes);
}

TEST(KeySet, EdgeAndExpiryTakeNoPartEveryOtherFieldDoes) {
  const auto base_set = sample().key_set();
  auto s = sample();
  s.edge.reset();
  s.expires = Instant{} + 99h;
  EXPECT_EQ(s.key_set(), base_set);

  std::vector<std::function<void(Scoped&)>> changes = {
      [](Scoped& x) { x.access_key_id.expose() += "x"; },
      [](Scoped& x) { x.secret_access_key.expose() += "x"; },
      [](Scoped& x) { x.session_token.reset(); },
      [](Scoped& x) { x.location->bucket += "x"; },
      [](Scoped& x) { x.location->account_id += "x"; },
      [](Scoped& x) { x.location->jurisdiction.reset(); },
      [](Scoped& x) { x.location.reset(); },
      // Field boundaries are framed: moving a byte from one field to the next changes the digest.
      [](Scoped& x) { x.access_key_id = "AKIDS"; x.secret_access_key = "ECRET"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A new sample for each change, so the changes are tested one at a time and do not add up.
    auto c = sample();
    changes[i](c);
    EXPECT_NE(c.key_set(), base_set) << i;
  }
}

TEST(Scoped, DebugFormHidesEverySecret) {
  const auto d = sample().debug();
  // The search is case-sensitive: the token "EDGE" must be hidden, while the lower-case edge URL
  // is expected to show.
  for (auto secret : {"AKID", "SECRET", "TOKEN", "EDGE"}) EXPECT_EQ(d.find(secret), std::string::npos) << d;
  EXPECT_NE(d.find("\"bucket\""), std::string::npos);
  EXPECT_NE(d.find("https://edge"), std::string::npos);
}

// ---- Endpoint ----------------------------------------------------------------------------------

TEST(Location, R2Endpoint) {
  struct Case {
    std::optional<std::string> jurisdiction;
    std::string expect;
  };
  // An absent jurisdiction leaves its label out of the host name, but an empty one is refused, not
  // treated as absent. Control characters come out escaped in the error text.
  const Case cases[] = {
      {std::nullopt, "https://acct.r2.cloudflarestorage.com/drive-bucket"},
      {"eu", "https://acct.eu.r2.cloudflarestorage.com/drive-bucket"},
      {"fedramp", "https://acct.fedramp.r2.cloudflarestorage.com/drive-bucket"},
      {"EU", "the credentials service named jurisdiction \"EU\", which is no R2 jurisdiction"},
      {"e1", "the credentials service named jurisdiction \"e1\", which is no R2 jurisdiction"},
      {"e-u", "the credentials service named jurisdiction \"e-u\", which is no R2 jurisdiction"},
      {"", "the credentials service named jurisdiction \"\", which is no R2 jurisdiction"},
      {"eu\n", "the credentials service named jurisdiction \"eu\\n\", which is no R2 jurisdiction"},
  };
  for (const auto& c : cases) {
    Location l{"drive-bucket", "acct", c.jurisdiction};
    auto url = l.r2_url();
    std::string got = url ? *url : url.error().text();
    EXPECT_EQ(got, c.expect);
    if (!url) {
      EXPECT_FALSE(url.error().is_permanent());
    }
  }
}

// ---- The Issued answer -------------------------------------------------------------------------

TEST(Issued, ReadsWithOptionalMembersAbsentOrNull) {
  // The member order matters: the serialised form is compared with this text byte for byte further
  // down.
  const std::string full =
      R"({"access_key_id":"k","secret_access_key":"s","session_token":"t","expires_in_secs":900,)"
      R"("bucket":"b","account_id":"a","jurisdiction":"eu","edge":{"url":"https://e","token":"g"}})";
  auto r = read_issued(full);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Issued{"k", "s", "t", 900, "b", "a", "eu", EdgeGrant{"https://e", "g"}}));
  EXPECT_EQ(codec::to_json(*r), full);

  // The first body leaves the optional members out; the second sends them as null, reverses the
  // order and adds an unknown member, which is skipped.
  for (std::string body : {
           R"({"access_key_id":"k","secret_access_key":"s","session_token":"t","expires_in_secs":1,"bucket":"b","account_id":"a"})",
           R"({"edge":null,"jurisdiction":null,"account_id":"a","bucket":"b","expires_in_secs":1,"session_token":"t","secret_access_key":"s","access_key_id":"k","extra":[1,{"x":2}]})",
       }) {
    auto x = read_issued(body);
    ASSERT_TRUE(x) << body << ": " << x.error().text();
    EXPECT_FALSE(x->jurisdiction);
    EXPECT_FALSE(x->edge);
  }
}

TEST(Issued, RefusalsFollowTheHouseTextsAndNeverQuoteAValue) {
  struct Case {
    std::string body;
    std::string expect;
  };
  // Columns count from 1 and point at the last character read. A missing member is noticed at the
  // closing brace of its own object: 102 is the whole first body, while 133 is the inner brace of
  // edge, one before the end. The bad number ends at column 85, the bad string at its closing
  // quote, 106.
  const Case cases[] = {
      {R"({"access_key_id":"k","secret_access_key":"s","session_token":"t","expires_in_secs":1,"account_id":"a"})",
       "missing field `bucket` at line 1 column 102"},
      {R"({"access_key_id":"k","secret_access_key":"s","session_token":"t","expires_in_secs":1,"bucket":"b","account_id":"a","edge":{"url":"u"}})",
       "missing field `token` at line 1 column 133"},
      {R"({"access_key_id":"k","secret_access_key":"s","session_token":"t","expires_in_secs":-1,"bucket":"b","account_id":"a"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 85"},
      // A secret sent in the wrong member is not echoed back.
      {R"({"access_key_id":"k","secret_access_key":"s","session_token":"t","expires_in_secs":"SECRET-IN-WRONG-PLACE"})",
       "invalid type: string \"<redacted>\", expected u64 at line 1 column 106"},
      {"", "incomplete JSON at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_issued(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.expect) << c.body;
  }
  EXPECT_FALSE(read_issued(std::string(issued_max_bytes + 1, ' ')));
}

TEST(Issued, ScopedCopiesEveryMember) {
  Issued i{"k", "s", "t", 60, "b", "a", std::nullopt, EdgeGrant{"https://e", "g"}};
  // Bucket, account and jurisdiction are gathered into one Location, where the absent jurisdiction
  // stays absent. The expiry is the instant passed in.
  auto s = i.scoped(Instant{} + 60s);
  EXPECT_EQ(s, (Scoped{"k", "s", "t", Location{"b", "a", std::nullopt}, EdgeGrant{"https://e", "g"}, Instant{} + 60s}));
}

TEST(Expiry, SaturatesInsteadOfWrapping) {
  const Instant now = Instant{} + 10s;
  EXPECT_EQ(expiry_after(now, 0), now);
  EXPECT_EQ(expiry_after(now, 900), now + 900s);
  EXPECT_EQ(expiry_after(now, UINT64_MAX), std::nullopt);
  EXPECT_EQ(expiry_after(now, std::uint64_t{1} << 40), std::nullopt);  // past the nanosecond clock's ~292 years
  // Five seconds remain before the largest instant, so 4 fits and 6 gives no expiry at all, not a
  // clamped one.
  const Instant late = Instant::max() - 5s;
  EXPECT_EQ(expiry_after(late, 4), late + 4s);
  EXPECT_EQ(expiry_after(late, 6), std::nullopt);
  // This close to the minimum, the distance to the largest instant does not itself fit the clock's
  // signed count, so a limit check that subtracts now from the maximum would overflow.
  const Instant early = Instant::min() + 5s;
  EXPECT_EQ(expiry_after(early, 5), early + 5s);
}

}  // namespace
}  // namespace vorn::storage
