#include "vorn/kv/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vorn/kv/file.h"
#include "vorn/kv/table.h"

namespace vorn::kv {
namespace {

constexpr Table<U64, Blob> rows{"rows"};
constexpr Table<Text, U64> marks{"marks"};

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kv-db-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path path() const { return dir_ / "t.db"; }
  std::filesystem::path dir_;
};

TEST_F(DbTest, WritesCommitAndReadBack) {
  auto db = Db::open(path());
  ASSERT_TRUE(db) << db.error().text();
  {
    auto w = db->write(Durability::Relaxed);
    ASSERT_TRUE(w);
    ASSERT_TRUE(rows.create(*w));
    ASSERT_TRUE(marks.create(*w));
    std::vector<std::uint8_t> v{1, 2, 3};
    ASSERT_TRUE(rows.put(*w, 7, v));
    ASSERT_TRUE(marks.put(*w, "last", 7));
    ASSERT_TRUE(w->commit());
  }
  auto r = db->read();
  ASSERT_TRUE(r);
  auto got = rows.get(*r, 7);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(marks.get(*r, "last").value(), std::optional<std::uint64_t>(7));
}

}  // namespace
}  // namespace vorn::kv
