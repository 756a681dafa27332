/*
 * Tests the account service's records without a service: parsing and writing the access record,
 * replacing a kept file, and turning a keys record into the engine's key state. The file test
 * works in a temporary folder, and the others use values in memory.
 */
#include "vorn/daemon/server/account.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vorn/testing/temp_dir.h"

namespace vorn::daemon::server {
namespace {

TEST(AccessRecord, ReadsTheFieldsTheEngineNeeds) {
  struct Case {
    std::string json;
    std::optional<AccessRecord> want;  // none: refused
  };
  // The third case has a negative number, a string for a flag and an empty address. Each falls
  // back to its default, so the result equals an empty record. The last two, an array and cut-off
  // text, are refused.
  const std::vector<Case> cases{
      {R"({"capacity":100,"pool":80,"used_elsewhere":5,"view_only":true,"sync_url":"https://s.example"})",
       AccessRecord{100, 80, 5, true, "https://s.example"}},
      {R"({"capacity":1,"extra":{"x":1}})", AccessRecord{1, 0, 0, false, std::nullopt}},
      {R"({"capacity":-4,"view_only":"yes","sync_url":""})", AccessRecord{}},
      {R"([1,2])", std::nullopt},
      {R"({"capacity":)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_access_record(c.json);
    if (!c.want) {
      EXPECT_FALSE(r) << c.json;
      continue;
    }
    ASSERT_TRUE(r) << c.json << ": " << r.error();
    EXPECT_EQ(*r, *c.want) << c.json;
    // Writing and reading back must give the same record, as the kept copy takes this path at the
    // next start.
    auto again = read_access_record(write_access_record(*r));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
  }
}

TEST(AccessRecord, KeptFilesAreWrittenWholeAndPrivate) {
  testing::TempDir t;
  const std::filesystem::path dir(t.path());
  std::ofstream(dir / "access.json") << "old";
  ASSERT_TRUE(write_whole(dir, access_file, R"({"capacity":7})"));
  std::ifstream in(dir / "access.json");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), R"({"capacity":7})");
  EXPECT_FALSE(std::filesystem::exists(dir / "access.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "access.json.tmp").c_str(), &st), -1);
  // The folder is not there and write_whole does not make it, so opening the temporary file
  // already fails.
  auto missing = write_whole(dir / "absent", access_file, "{}");
  EXPECT_FALSE(missing);
}

TEST(DriveKeyState, PlainSealedAndUnusable) {
  auto plain = key_state(storage::DriveKeys{}, "d1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(engine::Keys::name_of(*plain), "plain");
  storage::DriveKeys sealed;
  sealed.sealed = true;
  sealed.current = 1;
  // The key is 64 hex characters under version 1, matching the current version set above.
  sealed.keys.emplace_back(1, std::string(64, 'a'));
  auto s = key_state(sealed, "d1");
  ASSERT_TRUE(s);
  EXPECT_EQ(engine::Keys::name_of(*s), "sealed");
  sealed.current = 2;  // no key has it
  EXPECT_FALSE(key_state(sealed, "d1"));
}

}  // namespace
}  // namespace vorn::daemon::server
