// The origin store in local mode: the object layout under a directory, the exclusive "#n"
// sibling, replacement, missing objects, and the directory's creation.
#include "vorn/storage/s3_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../net/tests/test_server.h"
#include "vorn/storage/testing/run.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using testing::run;

SharedBytes bytes_of(std::string_view s) {
  return std::make_shared<const model::Bytes>(model::Bytes(s.begin(), s.end()));
}
model::ShardKey key_of(const SharedBytes& b) { return model::ShardKey::for_stored_bytes(*b); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LocalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vorn-local-store-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::shared_ptr<S3Store> open() {
    auto s = S3Store::local_dir(root_ / "blobs" / "nested");
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return *s;
  }
  fs::path dir() const { return root_ / "blobs" / "nested"; }
  fs::path root_;
};

TEST_F(LocalStore, RoundTripUnderTheObjectPath) {
  auto store = open();
  EXPECT_TRUE(store->is_local());
  EXPECT_EQ(store->credentials(), nullptr);
  const auto b = bytes_of("the stored bytes of one chunk");
  const auto k = key_of(b);
  ASSERT_TRUE(run(store->put(k, b)).has_value());
  EXPECT_EQ(read_file(dir() / k.path()), "the stored bytes of one chunk");
  EXPECT_EQ(*run(store->get(k)).value(), *b);
  EXPECT_EQ(run(store->head(k)).value(), std::optional<std::uint64_t>(b->size()));
  EXPECT_EQ(run(store->head_origin(k)).value(), std::optional<std::uint64_t>(b->size()));
  EXPECT_EQ(*run(store->get_origin(k)).value(), *b);
  EXPECT_TRUE(run(store->prefetch(k)).has_value());
  EXPECT_FALSE(store->verifies_reads());
  // No sibling is left behind.
  for (const auto& e : fs::directory_iterator((dir() / k.path()).parent_path())) {
    EXPECT_EQ(e.path().filename().string().find('#'), std::string::npos) << e.path();
  }
  ASSERT_TRUE(run(store->delete_(k)).has_value());
  EXPECT_FALSE(fs::exists(dir() / k.path()));
}

TEST_F(LocalStore, MissingObjects) {
  auto store = open();
  const auto k = key_of(bytes_of("never stored"));
  EXPECT_EQ(run(store->get(k)).error(), StorageError::not_found(k));
  EXPECT_EQ(run(store->head(k)).value(), std::nullopt);
  EXPECT_TRUE(run(store->delete_(k)).has_value());
}

TEST_F(LocalStore, PutReplacesAndStepsOverALeftoverSibling) {
  auto store = open();
  const auto b = bytes_of("first");
  const auto k = key_of(b);
  ASSERT_TRUE(run(store->put(k, b)).has_value());
  // An interrupted earlier write left "#1": the next write takes "#2" and leaves "#1" alone.
  const fs::path file = dir() / k.path();
  const fs::path leftover = file.string() + "#1";
  std::ofstream(leftover) << "half a chunk";
  const auto replacement = bytes_of("replaced");
  ASSERT_TRUE(run(store->put(k, replacement)).has_value());
  EXPECT_EQ(read_file(file), "replaced");
  EXPECT_EQ(read_file(leftover), "half a chunk");
  EXPECT_FALSE(fs::exists(file.string() + "#2"));
}

TEST_F(LocalStore, ConcurrentPutsOfOneKey) {
  auto store = open();
  const auto b = bytes_of(std::string(100000, 'z'));
  const auto k = key_of(b);
  boost::asio::io_context io;
  int done = 0;
  for (int i = 0; i < 16; ++i) {
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      auto r = co_await store->put(k, b);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
      ++done;
    }, boost::asio::detached);
  }
  io.run();
  EXPECT_EQ(done, 16);
  EXPECT_EQ(*run(store->get(k)).value(), *b);
}

TEST_F(LocalStore, DirectoryCreation) {
  ::umask(022);
  auto store = open();
  struct stat st{};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A path below a regular file cannot be made a folder: the operating system's text.
  fs::create_directories(root_);
  std::ofstream(root_ / "plain") << "x";
  auto refused = S3Store::local_dir(root_ / "plain" / "blobs");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StorageError::config(std::make_error_code(std::errc::not_a_directory).message()));
  EXPECT_FALSE(refused.error().is_permanent());
}

}  // namespace
}  // namespace vorn::storage

namespace vorn::storage {
namespace {

// A source that counts its fetches and hands out one fixed answer.
class FixedSource final : public CredentialSource {
 public:
  explicit FixedSource(std::expected<Scoped, StorageError> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<Scoped, StorageError>> fetch() override {
    ++fetches;
    co_return answer_;
  }
  std::string describe() const override { return "fixed test credentials"; }
  int fetches = 0;

 private:
  std::expected<Scoped, StorageError> answer_;
};

Scoped set_at(std::optional<Location> where) {
  Scoped s;
  s.access_key_id = "AKIDTEST";
  s.secret_access_key = "not-a-real-secret";
  s.session_token = "session";
  s.location = std::move(where);
  return s;
}

TEST(ServerStore, IssuedMakesNoRequest) {
  auto source = std::make_shared<FixedSource>(set_at(Location{"b", "acct", std::nullopt}));
  auto store = S3Store::issued(source);
  EXPECT_FALSE(store->is_local());
  ASSERT_NE(store->credentials(), nullptr);
  EXPECT_EQ(store->credentials()->margin(), std::chrono::seconds(300));
  EXPECT_EQ(source->fetches, 0);
  EXPECT_FALSE(store->verifies_reads());
}

TEST(ServerStore, BuildRefusals) {
  auto store = S3Store::issued(std::make_shared<FixedSource>(set_at(std::nullopt)));
  boost::asio::io_context io;
  auto no_bucket = store->build(set_at(std::nullopt), io.get_executor());
  ASSERT_FALSE(no_bucket.has_value());
  EXPECT_EQ(no_bucket.error(), StorageError::config("the credentials service returned no bucket for this drive"));
  auto bad_jurisdiction = store->build(set_at(Location{"b", "acct", "EU"}), io.get_executor());
  ASSERT_FALSE(bad_jurisdiction.has_value());
  EXPECT_EQ(bad_jurisdiction.error().text(),
            "the credentials service named jurisdiction \"EU\", which is no R2 jurisdiction");
  auto built = store->build(set_at(Location{"b", "acct", "eu"}), io.get_executor());
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_NE(built->first, nullptr);
  EXPECT_NE(built->second, built->first);  // a short and a long client
}

// Credentials that cannot be had fail every operation with their own error; nothing is sent.
TEST(ServerStore, CredentialFailuresPassThroughUnchanged) {
  const auto refused = StorageError::config("this Mac is signed out of Vorn: expired. Sign in again.");
  auto source = std::make_shared<FixedSource>(std::unexpected(refused));
  auto store = S3Store::issued(source);
  const auto b = bytes_of("x");
  const auto k = key_of(b);
  EXPECT_EQ(run(store->get(k)).error(), refused);
  EXPECT_EQ(run(store->head(k)).error(), refused);
  EXPECT_EQ(run(store->delete_(k)).error(), refused);
  EXPECT_EQ(run(store->put(k, b)).error(), refused);
  EXPECT_EQ(source->fetches, 4);
}

// A set without a bucket is refused before any request, each time it is handed out.
TEST(ServerStore, ASetWithoutABucketIsAConfigError) {
  auto source = std::make_shared<FixedSource>(set_at(std::nullopt));
  auto store = S3Store::issued(source);
  const auto k = key_of(bytes_of("y"));
  EXPECT_EQ(run(store->get(k)).error(),
            StorageError::config("the credentials service returned no bucket for this drive"));
}

// The client's overall retry limit, on a manual clock: a bucket that answers 503 to every request,
// answers that take `answer` of clock time, and a driver thread that moves the clock to each
// back-off's end. Time-outs are an hour, so the only sleeps the driver meets are back-offs.
struct CutoffCase {
  const char* name;
  std::chrono::milliseconds answer;   // clock time each answer takes
  std::chrono::milliseconds initial;  // first back-off
  double factor;
  unsigned max_retries;
  std::vector<std::chrono::milliseconds> starts;  // when each try reaches the bucket, from the first
  std::chrono::milliseconds gave_up;              // when the failure came back, from the first try
};

TEST(ServerStore, NoTryStartsOnceTheRetryTimeHasPassed) {
  using std::chrono::milliseconds;
  const std::vector<CutoffCase> cases = {
      // The try count ends it well inside the time.
      {"count", milliseconds(0), milliseconds(100), 2.0, 3,
       {milliseconds(0), milliseconds(100), milliseconds(300), milliseconds(700)}, milliseconds(700)},
      // A try would start at 50 s: it is not started, and the failure comes back without a pause.
      {"past the time", milliseconds(0), milliseconds(10'000), 1.0, 10,
       {milliseconds(0), milliseconds(10'000), milliseconds(20'000), milliseconds(30'000), milliseconds(40'000)},
       milliseconds(40'000)},
      // A try would start at exactly 45 s: the time has passed by then.
      {"at the time", milliseconds(0), milliseconds(15'000), 1.0, 10,
       {milliseconds(0), milliseconds(15'000), milliseconds(30'000)}, milliseconds(30'000)},
      // Slow answers: the time runs from the first try, not from the last.
      {"slow answers", milliseconds(12'000), milliseconds(100), 2.0, 10,
       {milliseconds(0), milliseconds(12'100), milliseconds(24'300), milliseconds(36'700)}, milliseconds(48'700)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<runtime::ManualClock>();
    std::mutex mutex;
    std::vector<runtime::Clock::Instant> seen;
    net::testing::TestServer server([&](const net::testing::Seen&) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(clock->now());
      }
      clock->advance(c.answer);
      return net::testing::Action{net::testing::answer(503, "Slow Down",
                                                       "<Error><Code>SlowDown</Code><Message>busy</Message></Error>")};
    });
    S3Settings settings;
    settings.bucket_url = [url = server.url("")](const Location& l) -> std::expected<std::string, StorageError> {
      return url + "/" + l.bucket;
    };
    settings.clock = clock;
    settings.short_timeout = std::chrono::hours(1);
    settings.connect_timeout = std::chrono::hours(1);
    settings.retry.initial_backoff = c.initial;
    settings.retry.factor = c.factor;
    settings.retry.max_retries = c.max_retries;
    auto store = S3Store::issued(std::make_shared<FixedSource>(set_at(Location{"b", "acct", std::nullopt})), settings);

    std::atomic<bool> done{false};
    std::thread driver([&] {
      while (!done.load()) {
        const auto next = clock->next_deadline();
        if (next && *next - clock->now() < std::chrono::minutes(1)) clock->advance_to(*next);
        else std::this_thread::yield();
      }
    });
    const auto r = run(store->get(key_of(bytes_of("busy"))));
    done = true;
    driver.join();

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().http_status(), std::optional<std::uint16_t>(503)) << r.error().text();
    EXPECT_FALSE(r.error().is_permanent());
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    std::vector<milliseconds> starts;
    for (const auto& t : seen) starts.push_back(std::chrono::duration_cast<milliseconds>(t - seen.front()));
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(clock->now() - seen.front()), c.gave_up);
  }
}

// A GET's body is hashed while it arrives: the bytes carry the digest of exactly what came, so a
// cache above compares that with the key; an answer whose body was not seen whole carries none.
TEST(ServerStore, GetBodiesCarryTheirDigestFromTheWire) {
  const std::string body = std::string(300'000, 'q') + "tail";
  const auto bytes = bytes_of(body);
  struct Case {
    const char* name;
    std::string raw;
    bool carried;
  };
  const Case cases[] = {
      {"declared length", net::testing::answer(200, "OK", body), true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + [&] {
         char len[16];
         std::snprintf(len, sizeof len, "%zx", body.size());
         return std::string(len) + "\r\n" + body + "\r\n0\r\n\r\n";
       }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::testing::TestServer server([&](const net::testing::Seen&) { return net::testing::Action{c.raw}; });
    S3Settings settings;
    settings.bucket_url = [url = server.url("")](const Location& l) -> std::expected<std::string, StorageError> {
      return url + "/" + l.bucket;
    };
    auto store = S3Store::issued(std::make_shared<FixedSource>(set_at(Location{"b", "acct", std::nullopt})), settings);
    auto r = run(store->get(key_of(bytes)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(**r, *bytes);
    const auto* d = arrival_digest(*r);
    ASSERT_EQ(d != nullptr, c.carried);
    if (d) {
      EXPECT_EQ(*d, model::hash(model::HashAlgorithm::Sha256, **r));
    }
  }
}

}  // namespace
}  // namespace vorn::storage
