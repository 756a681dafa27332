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
#include "vorn/testing/log.h"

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

// What interrupted puts left ("#n" beside an object) goes when the store opens; names that only
// look alike stay.
TEST_F(LocalStore, OpeningRemovesWhatInterruptedPutsLeft) {
  const fs::path objects = dir() / "blocks" / "sha256" / "ab" / "cd";
  fs::create_directories(objects);
  const std::vector<fs::path> leftovers = {objects / "abcd#1", objects / "abcd#17", dir() / "x#2"};
  const std::vector<fs::path> others = {objects / "abcd", objects / "abcd#", objects / "#3", objects / "abcd#2b",
                                        dir() / "notes#x"};
  for (const auto& p : leftovers) std::ofstream(p) << "half a chunk";
  for (const auto& p : others) std::ofstream(p) << "kept";
  auto store = open();
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : others) EXPECT_EQ(read_file(p), "kept") << p;
}

// Opening a store over a folder that this process's puts are writing into leaves their "#n"
// files alone: every put still lands.
TEST_F(LocalStore, OpeningBesideRunningPutsLeavesTheirFiles) {
  auto store = open();
  std::atomic<bool> done{false};
  std::thread opener([&] {
    while (!done.load()) EXPECT_TRUE(S3Store::local_dir(dir()).has_value());
  });
  boost::asio::io_context io;
  int failed = 0;
  const std::string body(256 * 1024, 'p');
  for (int i = 0; i < 256; ++i) {
    boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      const auto b = bytes_of(body + std::to_string(i));  // each its own key: no other put can stand in
      auto r = co_await store->put(key_of(b), b);
      if (!r) ++failed;
    }, boost::asio::detached);
  }
  io.run();
  done = true;
  opener.join();
  EXPECT_EQ(failed, 0);
}

// A file under an object's name larger than any stored chunk is refused before it is read.
TEST_F(LocalStore, AnObjectLargerThanAChunkIsRefusedUnread) {
  auto store = open();
  const auto b = bytes_of("small");
  const auto k = key_of(b);
  ASSERT_TRUE(run(store->put(k, b)).has_value());
  std::error_code ec;
  fs::resize_file(dir() / k.path(), 2ull << 40, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto r = run(store->get(k));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<StorageError::Backend>(r.error().v)) << r.error().text();
  EXPECT_NE(r.error().text().find("holds 2199023255552 bytes, more than a stored chunk can be (8388668)"),
            std::string::npos)
      << r.error().text();
  // A chunk-sized one is read, and carries the digest of what was read.
  fs::resize_file(dir() / k.path(), max_stored_chunk_bytes, ec);
  ASSERT_FALSE(ec);
  auto whole = run(store->get(k));
  ASSERT_TRUE(whole) << whole.error().text();
  ASSERT_EQ((*whole)->size(), max_stored_chunk_bytes);
  ASSERT_NE(arrival_digest(*whole), nullptr);
  EXPECT_EQ(*arrival_digest(*whole), model::hash(model::HashAlgorithm::Sha256, **whole));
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

// A bucket scripted per method: how it answers a PUT, a HEAD and a GET of the one object.
struct ScriptedBucket {
  std::string put, head, get;
  std::mutex mutex;
  std::vector<net::testing::Seen> seen;
  net::testing::TestServer server{[this](const net::testing::Seen& s) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(s);
    }
    return net::testing::Action{s.method == "PUT" ? put : s.method == "HEAD" ? head : get};
  }};
  std::shared_ptr<S3Store> store() {
    S3Settings settings;
    settings.bucket_url = [url = server.url("")](const Location& l) -> std::expected<std::string, StorageError> {
      return url + "/" + l.bucket;
    };
    return S3Store::issued(std::make_shared<FixedSource>(set_at(Location{"b", "acct", std::nullopt})), settings);
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.method);
    return out;
  }
};

std::string head_of(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A PUT the bucket refuses is compared with what the bucket holds: the same bytes are stored
// already, other bytes of the same length are a poisoned key, and an object of another length
// leaves the PUT's own failure.
TEST(ServerStore, ARefusedPutIsComparedWithWhatTheBucketHolds) {
  const std::string chunk = "the stored bytes of one chunk";
  std::string other = chunk;
  other[3] = 'X';
  const std::string refused = net::testing::answer(412, "Precondition Failed",
                                                   "<Error><Code>PreconditionFailed</Code><Message>kept</Message></Error>");
  enum class Ends { Stored, Poisoned, PutsOwnFailure };
  struct Case {
    const char* name;
    std::string head, get;
    Ends ends;
    const char* logged;
    std::vector<std::string> methods;
  };
  const Case cases[] = {
      {"same bytes", head_of(chunk.size()), net::testing::answer(200, "OK", chunk), Ends::Stored,
       "a PUT was refused over the same chunk, already stored", {"PUT", "HEAD", "GET"}},
      {"other bytes of the same length", head_of(chunk.size()), net::testing::answer(200, "OK", other),
       Ends::Poisoned, "event=chunk_poisoned", {"PUT", "HEAD", "GET"}},
      {"another length", head_of(chunk.size() + 1), net::testing::answer(200, "OK", chunk + "!"),
       Ends::PutsOwnFailure, nullptr, {"PUT", "HEAD"}},
      {"nothing there", net::testing::answer(404, "Not Found", ""), "", Ends::PutsOwnFailure, nullptr,
       {"PUT", "HEAD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::CapturedLog log{spdlog::level::trace};
    ScriptedBucket bucket;
    bucket.put = refused;
    bucket.head = c.head;
    bucket.get = c.get;
    const auto b = bytes_of(chunk);
    const auto k = key_of(b);
    auto r = run(bucket.store()->put(k, b));
    EXPECT_EQ(r.has_value(), c.ends == Ends::Stored);
    if (!r && c.ends == Ends::Poisoned) {
      EXPECT_EQ(r.error(), StorageError::corrupt(k));
    }
    if (!r && c.ends == Ends::PutsOwnFailure) {
      EXPECT_NE(r.error().text().find("status code: 412"), std::string::npos) << r.error().text();
    }
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1u) << log.text();
    }
    EXPECT_EQ(log.count("event=chunk_poisoned"), c.ends == Ends::Poisoned ? 1u : 0u);
    EXPECT_EQ(bucket.methods(), c.methods);
  }
}

// Every PUT carries the SHA-256 of its body for the bucket to check: base64 in
// x-amz-checksum-sha256, lower-case hex in the signed x-amz-content-sha256.
TEST(ServerStore, APutCarriesItsBodysChecksum) {
  ScriptedBucket bucket;
  bucket.put = net::testing::answer(200, "OK", "");
  const auto b = bytes_of("abc");
  ASSERT_TRUE(run(bucket.store()->put(key_of(b), b)).has_value());
  std::lock_guard lock(bucket.mutex);
  ASSERT_EQ(bucket.seen.size(), 1u);
  const auto& put = bucket.seen[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.body, "abc");
  EXPECT_EQ(put.header("x-amz-checksum-sha256"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  EXPECT_EQ(put.header("x-amz-content-sha256"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto auth = put.header("authorization").value_or("");
  EXPECT_NE(auth.find("x-amz-checksum-sha256"), std::string::npos) << auth;
}

}  // namespace
}  // namespace vorn::storage
