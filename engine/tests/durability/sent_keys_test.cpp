// Sent keys, upload slots and kept writes over a real local-directory store and disk cache, with
// a store layer that holds or refuses puts, and a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn/engine/sent_keys.h"
#include "vorn/engine/testing/fault_store.h"
#include "vorn/runtime/runtime.h"
#include "vorn/storage/s3_store.h"
#include "vorn/testing/log.h"
#include "vorn/testing/temp_dir.h"

namespace vorn::engine {
namespace {

using namespace std::chrono_literals;
using testing::FaultStore;

model::ShardKey key_of(std::uint32_t n) {
  model::ShardKey k;
  for (int i = 0; i < 4; ++i) k.hash.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return k;
}

storage::SharedBytes bytes_of(std::uint8_t fill) {
  return std::make_shared<const base::Bytes>(base::Bytes(16, fill));
}

// What a put's task hands back to the test's thread: the result is set once, then flagged, and
// read only after the flag says it is there.
struct PutResult {
  std::optional<storage::Result<void>> result;
  std::atomic<bool> done{false};
  [[nodiscard]] bool has_value() const { return done.load(std::memory_order_acquire); }
  [[nodiscard]] const storage::Result<void>& value() const { return *result; }
};

class SentKeysTest : public ::testing::Test {
 protected:
  SentKeysTest() {
    auto local = storage::S3Store::local_dir(std::filesystem::path(dir.path()) / "blobs", rt.executor());
    EXPECT_TRUE(local);
    faults = std::make_shared<FaultStore>(*local);
  }

  // A put through its own task, as finalizes of different files make them.
  std::shared_ptr<PutResult> start_put(Sends& sends, model::ShardKey key,
                                                                   storage::SharedBytes bytes) {
    auto out = std::make_shared<PutResult>();
    runtime::spawn(rt.executor(), [](Sends& s, model::ShardKey k, storage::SharedBytes b,
                                     std::shared_ptr<PutResult> o) -> boost::asio::awaitable<void> {
      auto r = co_await s.put(k, b);
      o->result.emplace(std::move(r));
      o->done.store(true, std::memory_order_release);
    }(sends, key, bytes, out));
    return out;
  }
  static bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  }

  vorn::testing::TempDir dir;
  runtime::Runtime rt{runtime::Runtime::Options{.threads = 2, .blocking_threads = 2}};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<SentKeys> sent = std::make_shared<SentKeys>(clock);
  std::shared_ptr<runtime::Semaphore> slots = std::make_shared<runtime::Semaphore>(upload_slot_count);
  std::shared_ptr<FaultStore> faults;
};

TEST_F(SentKeysTest, AKeyCountsAsSentForLessThanSixHundredSeconds) {
  const struct {
    std::chrono::milliseconds age;
    bool sent;
  } cases[] = {{0ms, true}, {599'999ms, true}, {600'000ms, false}, {900'000ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    auto keys = std::make_shared<SentKeys>(clock);
    keys->note(key_of(1));
    clock->advance(c.age);
    EXPECT_EQ(keys->contains(key_of(1)), c.sent);
  }
}

TEST_F(SentKeysTest, TheMemoryKeepsTheNewestNotesAndAKeyNotedAgainKeepsItsNewerEntry) {
  sent->note(key_of(0));
  sent->note(key_of(1));
  sent->note(key_of(0));
  for (std::uint32_t i = 2; i < SentKeys::order_cap; ++i) sent->note(key_of(i));
  // One note past the bound: key 0's older entry went, and the key with it stays.
  EXPECT_EQ(sent->order_len(), SentKeys::order_cap);
  EXPECT_TRUE(sent->contains(key_of(0)));
  EXPECT_TRUE(sent->contains(key_of(1)));
  sent->note(key_of(1'000'000));
  EXPECT_FALSE(sent->contains(key_of(1))) << "young, but the oldest past the bound";
  EXPECT_TRUE(sent->contains(key_of(0)));
  EXPECT_TRUE(sent->contains(key_of(2)));
  EXPECT_EQ(sent->order_len(), SentKeys::order_cap);
}

TEST_F(SentKeysTest, TwoPutsOfOneKeyReachTheStoreOnceAndAfterAFailureTheSecondSendsItself) {
  Sends sends(faults, sent, slots);
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails);
    const auto key = key_of(first_fails ? 2 : 1);
    const int before = faults->puts.load();
    faults->hold();
    auto a = start_put(sends, key, bytes_of(1));
    ASSERT_TRUE(wait_for([&] { return faults->waiting().size() == 1; }));
    auto b = start_put(sends, key, bytes_of(2));
    // The second waits on the first's claim, holding no slot.
    ASSERT_TRUE(wait_for([&] { return slots->available() == upload_slot_count - 1; }));
    EXPECT_EQ(faults->waiting().size(), 1u);
    faults->refuse(first_fails ? testing::filled_with(1) : FaultStore::Pick{});
    faults->release(testing::filled_with(1));
    ASSERT_TRUE(wait_for([&] { return a->has_value(); }));
    EXPECT_EQ(a->value().has_value(), !first_fails);
    faults->refuse({});
    faults->release();
    ASSERT_TRUE(wait_for([&] { return b->has_value(); }));
    EXPECT_TRUE(b->value().has_value());
    EXPECT_EQ(faults->puts.load() - before, first_fails ? 2 : 1);
    EXPECT_TRUE(sent->contains(key));
    EXPECT_FALSE(sent->claimed(key));
    EXPECT_EQ(slots->available(), upload_slot_count);
  }
}

// A removal's claim, held by its own task until the test lets it go.
struct HeldClaim {
  std::atomic<bool> claimed{false};
  runtime::Event let_go;
};

boost::asio::awaitable<void> claim_for_delete_until(std::shared_ptr<SentKeys> sent, model::ShardKey key,
                                                    std::shared_ptr<HeldClaim> held) {
  Claim claim = co_await sent->claim_for_delete(key);
  held->claimed.store(true, std::memory_order_release);
  co_await held->let_go.wait();
}

// What an origin check through `Sends` answered, handed back as `PutResult` does.
struct HeadResult {
  std::optional<storage::Result<std::optional<std::uint64_t>>> result;
  std::atomic<bool> done{false};
};

boost::asio::awaitable<void> head_into(Sends& sends, model::ShardKey key, std::shared_ptr<HeadResult> out) {
  auto r = co_await sends.head_origin(key);
  out->result.emplace(std::move(r));
  out->done.store(true, std::memory_order_release);
}

TEST_F(SentKeysTest, ARemovalsClaimWaitsOutAPutThenHoldsPutsAndOriginChecksUntilItEnds) {
  Sends sends(faults, sent, slots);
  const auto key = key_of(7);
  faults->hold();
  auto first = start_put(sends, key, bytes_of(1));
  ASSERT_TRUE(wait_for([&] { return faults->waiting().size() == 1; }));

  // The put in flight keeps the removal waiting; once it is stored the removal claims the key,
  // and the key no longer counts as sent.
  auto held = std::make_shared<HeldClaim>();
  runtime::spawn(rt.executor(), claim_for_delete_until(sent, key, held));
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_FALSE(held->claimed.load(std::memory_order_acquire));
  faults->release();
  ASSERT_TRUE(wait_for([&] { return first->has_value(); }));
  ASSERT_TRUE(wait_for([&] { return held->claimed.load(std::memory_order_acquire); }));
  EXPECT_FALSE(sent->contains(key));
  EXPECT_TRUE(sent->claimed(key));

  // While it holds the key, a check of the origin for it waits and sees the store as the
  // removal leaves it.
  auto head = std::make_shared<HeadResult>();
  runtime::spawn(rt.executor(), head_into(sends, key, head));
  ASSERT_TRUE(rt.block_on(faults->inner()->delete_(key)));
  EXPECT_FALSE(head->done.load(std::memory_order_acquire));
  held->let_go.set();
  ASSERT_TRUE(wait_for([&] { return head->done.load(std::memory_order_acquire); }));
  ASSERT_TRUE(head->result->has_value());
  EXPECT_FALSE(**head->result) << "the check answered before the removal ended";
  EXPECT_FALSE(sent->claimed(key));

  // And a put of it waits, then sends the chunk again after the removal.
  ASSERT_TRUE(rt.block_on(faults->inner()->put(key, bytes_of(1))));
  auto removal = std::make_shared<HeldClaim>();
  runtime::spawn(rt.executor(), claim_for_delete_until(sent, key, removal));
  ASSERT_TRUE(wait_for([&] { return removal->claimed.load(std::memory_order_acquire); }));
  const int puts_before = faults->puts.load();
  auto again = start_put(sends, key, bytes_of(1));
  ASSERT_TRUE(rt.block_on(faults->inner()->delete_(key)));
  EXPECT_FALSE(again->has_value());
  removal->let_go.set();
  ASSERT_TRUE(wait_for([&] { return again->has_value(); }));
  EXPECT_TRUE(again->value().has_value());
  EXPECT_EQ(faults->puts.load(), puts_before + 1);
  auto stored = rt.block_on(faults->inner()->head(key));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->has_value()) << "the put went before the removal";
  EXPECT_TRUE(sent->contains(key));
}

TEST_F(SentKeysTest, TheSeventeenthPutWaitsForOneOfSixteen) {
  Sends sends(faults, sent, slots);
  faults->hold();
  std::vector<std::shared_ptr<PutResult>> puts;
  for (std::uint32_t i = 0; i < 17; ++i) puts.push_back(start_put(sends, key_of(100 + i), bytes_of(static_cast<std::uint8_t>(i))));
  ASSERT_TRUE(wait_for([&] { return faults->waiting().size() == 16; }));
  ASSERT_TRUE(wait_for([&] { return slots->waiting() == 1; }));
  faults->release(testing::filled_with(0));
  ASSERT_TRUE(wait_for([&] { return faults->waiting().size() == 16 && slots->waiting() == 0; }));
  faults->release();
  for (auto& p : puts) ASSERT_TRUE(wait_for([&] { return p->has_value(); }));
  EXPECT_EQ(faults->most.load(), 16);
}

TEST_F(SentKeysTest, KeptWritesKeepWhatWasStoredAndNeverFailOnTheCache) {
  const auto cache_dir = std::filesystem::path(dir.path()) / "cache";
  auto cache = storage::Cache::open(storage::CacheOptions{.dir = cache_dir, .min_free_bytes = 0}, rt.blocking(), clock);
  ASSERT_TRUE(cache);
  KeptWrites kept(faults, *cache);
  const auto stored = bytes_of(3);
  const auto key = model::ShardKey::for_stored_bytes(*stored);
  ASSERT_TRUE(rt.block_on(kept.put(key, stored)));
  auto back = rt.block_on((*cache)->l2_get(key));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, *stored);

  // A refused put leaves the cache alone.
  const auto other = bytes_of(4);
  const auto other_key = model::ShardKey::for_stored_bytes(*other);
  faults->refuse([](const storage::SharedBytes&) { return true; });
  EXPECT_FALSE(rt.block_on(kept.put(other_key, other)));
  EXPECT_FALSE(rt.block_on((*cache)->l2_get(other_key)));
  faults->refuse({});

  // A cache that cannot write: the put still succeeds, and the warning names the cache folder.
  vorn::testing::CapturedLog log;
  std::filesystem::remove_all(cache_dir / "blocks");
  { std::ofstream blocker(cache_dir / "blocks"); }  // a file where the cache's folders go
  EXPECT_TRUE(rt.block_on(kept.put(other_key, other)));
  const std::string text = log.take();
  EXPECT_NE(text.find("disk cache write failed; serving from origin"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorn::engine
