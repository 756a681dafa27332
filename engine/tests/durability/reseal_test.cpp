// Resealing: what is due, the refusals without a key to seal with, rewriting a file under the
// current key (its commit time kept, the replaced version in history), and the files left alone
// because another change came first.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn/engine/testing/disk_fixture.h"
#include "vorn/engine/testing/engine_probe.h"
#include "vorn/engine/testing/versions.h"
#include "vorn/testing/log.h"

namespace vorn::engine {
namespace {

namespace asio = boost::asio;
using testing::count_of;
using testing::DiskFixture;
using namespace std::chrono_literals;

constexpr std::uint32_t small_chunk = 4096;

// A keyring holding key versions 1 to `current`, sealing with `current`.
std::shared_ptr<const model::Keyring> keyring(std::uint32_t current) {
  std::vector<model::DriveKey> keys;
  for (std::uint32_t v = 1; v <= current; ++v) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + v);
    keys.emplace_back(v, k);
  }
  const std::string ctx = "reseal-test-drive";
  auto ring = model::Keyring::make(std::span(reinterpret_cast<const std::uint8_t*>(ctx.data()), ctx.size()), keys,
                                   current);
  EXPECT_TRUE(ring.has_value());
  return std::make_shared<const model::Keyring>(ring ? std::move(*ring) : model::Keyring{});
}

class ResealTest : public DiskFixture {
 protected:
  // An engine whose drive seals with key version 2 (version 1 still opens).
  void open_sealed() {
    auto c = config();
    c.chunk_size = small_chunk;
    c.keys = std::make_shared<Keys>(Keys::Sealed{ring});
    e = open_engine(std::move(c));
    ASSERT_TRUE(e);
  }
  meta::NodeId file(std::string_view name) {
    auto id = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& s) { return s.create_file(meta::NodeId::ROOT, name); });
    EXPECT_TRUE(id) << id.error().text();
    return *id;
  }
  // A version of the file holding `text`, sealed with key version `sealed_with` (0: unsealed), its
  // chunks in the store unless `stored` is false.
  meta::VersionId version(const meta::NodeId& f, std::string_view text, std::uint32_t sealed_with = 0,
                          model::WriteState state = model::WriteState::ContentDurable, bool stored = true) {
    model::SharedCipher cipher = sealed_with != 0 ? ring->opener(sealed_with) : nullptr;
    auto encoded = testing::encode(testing::bytes_of(text), small_chunk, cipher);
    if (stored) {
      for (const auto& c : encoded.chunks) EXPECT_TRUE(run(store()->put(c.key, c.stored)));
    }
    auto v = EngineProbe::with_meta_mut(*e, [&](meta::MetaStore& m) { return m.set_content(f, encoded.manifest, state); });
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : meta::VersionId{};
  }
  std::optional<meta::Content> content(const meta::NodeId& f) {
    return EngineProbe::with_meta(*e, [&](const meta::MetaStore& m) -> std::optional<meta::Content> {
      auto n = m.tree().get(f);
      if (!n || !(*n)->content()) return std::nullopt;
      return *(*n)->content();
    });
  }
  std::string read_all(const meta::NodeId& f) {
    auto bytes = run(e->read(f, 0, 1 << 20));
    EXPECT_TRUE(bytes) << bytes.error().text();
    if (!bytes) return {};
    return std::string(bytes->span().begin(), bytes->span().end());
  }
  EngineResult<ResealReport> reseal(bool apply) { return run(e->reseal(apply)); }

  std::shared_ptr<const model::Keyring> ring = keyring(2);
  std::shared_ptr<Engine> e;
};

TEST_F(ResealTest, RefusedWithoutAKeyToSealWith) {
  e = open_engine();
  ASSERT_TRUE(e);
  const std::string no_key = "this drive does not seal its files: there is no key to seal them with";
  // In this order, since a sealed drive never goes back to another state.
  const struct {
    Keys::State keys;
    EngineError error;
  } cases[] = {
      {Keys::Plain{}, EngineError{EngineError::Invalid{no_key}}},
      {Keys::Unknown{}, EngineError{EngineError::KeysPending{}}},
      {Keys::Sealed{std::make_shared<const model::Keyring>()}, EngineError{EngineError::Invalid{no_key}}},
  };
  for (const auto& c : cases) {
    (void)e->apply_keys(c.keys);
    auto r = reseal(true);
    ASSERT_FALSE(r) << Keys::name_of(c.keys);
    EXPECT_EQ(r.error(), c.error) << Keys::name_of(c.keys);
  }
}

TEST_F(ResealTest, CountingListsUnsealedAndOlderKeysAndChangesNothing) {
  open_sealed();
  std::vector<std::pair<meta::NodeId, meta::VersionId>> made;
  for (const std::string_view text : {"a", "bb", "ccc"}) {
    const auto f = file(text);
    made.emplace_back(f, version(f, text));
  }
  // Empty files have no chunk to seal.
  (void)file("never written");
  const auto empty = file("empty");
  (void)version(empty, "");

  auto counted = reseal(false);
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(*counted, (ResealReport{.key_version = 2, .due = 3, .due_bytes = 6}));
  for (const auto& [f, v] : made) {
    EXPECT_EQ(content(f)->version.id, v);
    EXPECT_FALSE(EngineProbe::staging(*e).get(f));
  }

  // Sealed with the key that seals now: not due; with an older one: due.
  (void)version(file("current key"), "dddd", 2);
  (void)version(file("older key"), "eeeee", 1);
  counted = reseal(false);
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(*counted, (ResealReport{.key_version = 2, .due = 4, .due_bytes = 11}));
}

TEST_F(ResealTest, ApplyingRewritesUnderTheCurrentKeyAndSaysWhatItLeft) {
  open_sealed();
  vorn::testing::CapturedLog log;
  std::string long_text(3 * small_chunk + 100, '\0');
  for (std::size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char>('a' + i % 23);
  struct Case {
    std::string name, text;
    std::uint32_t sealed_with;
    model::WriteState state;
    bool stored;
    meta::NodeId id{};
    meta::VersionId before{};
    std::uint64_t committed_ms = 0;
  };
  std::vector<Case> cases = {
      {"plain.txt", long_text, 0, model::WriteState::ContentDurable, true},
      {"older key.txt", "sealed long ago", 1, model::WriteState::ContentDurable, true},
      {"recorded only.txt", "not yet stored", 0, model::WriteState::RecordDurable, false},
      {"staged.txt", "has a staged copy", 0, model::WriteState::ContentDurable, true},
      {"bytes gone.txt", "the store lost these", 0, model::WriteState::ContentDurable, false},
  };
  for (auto& c : cases) {
    c.id = file(c.name);
    c.before = version(c.id, c.text, c.sealed_with, c.state, c.stored);
    c.committed_ms = content(c.id)->version.committed_ms;
  }
  (void)stage(*e, cases[3].id, cases[3].text, /*clean=*/true);
  // The rewrite happens later than the versions it rewrites, so a kept commit time shows.
  std::this_thread::sleep_for(5ms);

  auto report = reseal(true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, (ResealReport{.key_version = 2,
                                   .due = 5,
                                   .due_bytes = long_text.size() + 15 + 14 + 17 + 20,
                                   .sealed = 2,
                                   .skipped = 2,
                                   .failed = {cases[4].id}}));

  for (const Case& c : {cases[0], cases[1]}) {
    const auto now = content(c.id);
    ASSERT_TRUE(now) << c.name;
    EXPECT_NE(now->version.id, c.before) << c.name;
    EXPECT_EQ(now->state, model::WriteState::ContentDurable) << c.name;
    ASSERT_TRUE(now->version.manifest.sealing) << c.name;
    EXPECT_EQ(now->version.manifest.sealing->key_version, 2u) << c.name;
    EXPECT_EQ(now->version.committed_ms, c.committed_ms) << c.name;
    auto history = e->history(c.id);
    ASSERT_TRUE(history) << history.error().text();
    ASSERT_EQ(history->size(), 2u) << c.name;
    EXPECT_EQ((*history)[1].version.id, c.before) << c.name;
    EXPECT_EQ(read_all(c.id), c.text) << c.name;
    EXPECT_FALSE(EngineProbe::staging(*e).get(c.id)) << c.name;
  }
  for (const Case& c : {cases[2], cases[3], cases[4]}) EXPECT_EQ(content(c.id)->version.id, c.before) << c.name;

  const std::string text = log.take();
  EXPECT_EQ(count_of(text, "error a file could not be sealed now; the next run, or its staged upload, finishes it "
                           "event=reseal_failed id=" + cases[4].id.text()),
            1u)
      << text;
  EXPECT_EQ(count_of(text, "info resealed key_version=2 due=5 sealed=2 skipped=2 failed=1"), 1u) << text;

  // What was sealed is no longer due; the rest still is.
  auto again = reseal(false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->due, 3u);
}

// A write that lands after the reseal staged the file but before finalize froze it is recorded as
// an ordinary version with the write's own time: the file keeps it and counts as skipped.
TEST_F(ResealTest, AUserWriteMidResealKeepsTheWriteAndIsSkipped) {
  open_sealed();
  const auto f = file("report.txt");
  const auto before = version(f, "original");
  const std::uint64_t old_ms = content(f)->version.committed_ms;

  // Finalize waits for this gate, so the reseal stops between staging the file and freezing it.
  auto gate = EngineProbe::staging(*e).finalize_gate(f);
  auto held = gate->try_lock();
  ASSERT_TRUE(held);
  auto done = asio::co_spawn(asio::make_strand(rt.executor()), e->reseal(true), asio::use_future);
  const auto resealing = [&] {
    SharedStaged cell = EngineProbe::staging(*e).get(f);
    if (!cell) return false;
    std::lock_guard lock(cell->mutex);
    return cell->staged.reseal.has_value();
  };
  for (int i = 0; i < 10'000 && !resealing(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(resealing());
  std::this_thread::sleep_for(5ms);  // the write's time differs from the version's
  ASSERT_TRUE(run(e->write(f, 0, testing::bytes_of("typed"))));
  held->unlock();

  auto report = done.get();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->sealed, 0u);
  EXPECT_EQ(report->skipped, 1u);
  EXPECT_TRUE(report->failed.empty());
  const auto now = content(f);
  ASSERT_TRUE(now);
  EXPECT_NE(now->version.id, before);
  EXPECT_NE(now->version.committed_ms, old_ms);
  EXPECT_EQ(read_all(f), "typednal");
}

TEST_F(ResealTest, ProgressIsToldEveryHundredFiles) {
  open_sealed();
  vorn::testing::CapturedLog log;
  // Only recorded, never stored: each is looked at and skipped, which is all the count needs.
  for (int i = 0; i < 250; ++i) (void)version(file("f" + std::to_string(i)), "x", 0, model::WriteState::RecordDurable, false);
  auto report = reseal(true);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->skipped, 250u);
  const std::string text = log.take();
  EXPECT_EQ(count_of(text, "info resealing done=100 of=250 sealed=0"), 1u) << text;
  EXPECT_EQ(count_of(text, "info resealing done=200 of=250 sealed=0"), 1u) << text;
  EXPECT_EQ(count_of(text, "info resealing done="), 2u) << text;
}

}  // namespace
}  // namespace vorn::engine
