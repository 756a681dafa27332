/*
 * Runs LocalState against real files in temporary folders. Settings go in as text and are judged
 * as numbers when they are read; pins come back sorted by the text of their ids, whatever order
 * they were added in. The pin test closes and reopens one file, so what it reads at the end came
 * from disk.
 */
#include "vorn/engine/local_state.h"

#include <gtest/gtest.h>

#include "vorn/testing/temp_dir.h"
#include "vorn/kv/table.h"

namespace vorn::engine {
namespace {

using meta::NodeId;

TEST(LocalState, SettingsReadAsNumbersOrNotAtAll) {
  // Each text is stored without complaint; the judging happens in setting_u64. UINT64_MAX is read
  // exactly, and the text one above it gives no value instead of wrapping round to 0.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"4 2", std::nullopt},
      {"12a", std::nullopt},
  };
  vorn::testing::TempDir dir;
  auto state = LocalState::open(dir / "local.db");
  ASSERT_TRUE(state) << state.error().text();
  // A key with no row is a successful read without a value, the same answer that text which is not
  // a number gets below.
  EXPECT_EQ(state->setting_u64("never_written").value(), std::nullopt);
  for (const auto& [text, value] : cases) {
    ASSERT_TRUE(state->set_setting(max_upload_bps_key, text));
    EXPECT_EQ(state->setting_u64(max_upload_bps_key).value(), value) << text;
  }
}

TEST(LocalState, PinsInTheOrderOfTheirText) {
  vorn::testing::TempDir dir;
  // The text of a begins with 0 and that of b with f, so a sorts first although b is pinned first.
  const NodeId a = *NodeId::parse("00000000-0000-0000-0000-00000000000a");
  const NodeId b = *NodeId::parse("ffffffff-0000-0000-0000-000000000000");
  {
    auto state = LocalState::open(dir / "local.db");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->pins().value().empty());
    ASSERT_TRUE(state->add_pin(b, 5));
    ASSERT_TRUE(state->add_pin(a, 1));
    ASSERT_TRUE(state->add_pin(a, 9));  // the later time replaces the earlier
    ASSERT_TRUE(state->remove_pin(NodeId::make()));  // never pinned: no error
    ASSERT_TRUE(state->set_setting(max_download_bps_key, "100"));
  }
  // A row whose key is not an id stays in the file and is passed over.
  {
    // The block above has closed its handle on the file. This one writes to the table directly,
    // because add_pin takes a NodeId and could not store such a key.
    auto db = kv::Db::open(dir / "local.db");
    ASSERT_TRUE(db);
    auto t = db->write(kv::Durability::Durable);
    ASSERT_TRUE(t);
    ASSERT_TRUE((kv::Table<kv::Text, kv::U64>("pins").put(*t, "not-an-id", 3)));
    ASSERT_TRUE(t->commit());
  }
  auto state = LocalState::open(dir / "local.db");
  ASSERT_TRUE(state);
  const auto pins = state->pins().value();
  // The table holds three rows by now, but two of them have ids as keys.
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0], (std::pair{a, std::uint64_t{9}}));
  EXPECT_EQ(pins[1], (std::pair{b, std::uint64_t{5}}));
  EXPECT_EQ(state->setting_u64(max_download_bps_key).value(), 100u);
  ASSERT_TRUE(state->remove_pin(a));
  EXPECT_EQ(state->pins().value().size(), 1u);
}

TEST(LocalState, AFileThatIsNotADatabaseFailsToOpen) {
  vorn::testing::TempDir dir;
  const auto path = dir / "local.db";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("this is not a database file, just some text that is long enough to hold a header", f);
  // Closing writes out the buffered text, so open finds it in the file.
  std::fclose(f);
  auto state = LocalState::open(path);
  ASSERT_FALSE(state);
  EXPECT_FALSE(state.error().text().empty());
}

}  // namespace
}  // namespace vorn::engine
