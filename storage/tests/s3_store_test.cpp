// The origin store in local mode: the object layout under a directory, the exclusive "#n"
// sibling, replacement, missing objects, and the directory's creation.
#include "vorn/storage/s3_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "run.h"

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
