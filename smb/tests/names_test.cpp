#include "vorn/smb/names.h"

#include <gtest/gtest.h>

#include "share_fixture.h"

namespace vorn::smb {
namespace {

using testing::ShareFixture;

// U+F000 + low in UTF-8.
std::string pua(unsigned low) {
  std::string s;
  base::utf8::append(s, 0xF000 + low);
  return s;
}

TEST(SfmNames, EveryMappedCharacterTravelsInThePrivateUseRangeAndBack) {
  struct Case {
    std::string stored;
    std::string wire;
  };
  std::vector<Case> cases = {
      {"plain name.txt", "plain name.txt"},
      {".", "."},
      {"..", ".."},
      {"a\"b", "a" + pua(0x20) + "b"},
      {"a*b", "a" + pua(0x21) + "b"},
      {"a:b", "a" + pua(0x22) + "b"},
      {"a<b", "a" + pua(0x23) + "b"},
      {"a>b", "a" + pua(0x24) + "b"},
      {"a?b", "a" + pua(0x25) + "b"},
      {"a\\b", "a" + pua(0x26) + "b"},
      {"a|b", "a" + pua(0x27) + "b"},
      {"ends in space ", "ends in space" + pua(0x28)},
      {"ends in period.", "ends in period" + pua(0x29)},
      {"a.b c", "a.b c"},  // inside the name they stay
      {std::string("\x01x\x1f", 3), pua(0x01) + "x" + pua(0x1f)},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a/b", "a/b"},  // a slash is the one separator the drive's names never hold; it passes
  };
  for (unsigned c = 1; c < 0x20; ++c) cases.push_back({std::string(1, static_cast<char>(c)), pua(c)});
  for (const auto& c : cases) {
    EXPECT_EQ(sfm::to_wire(c.stored).view(), c.wire) << c.stored;
    EXPECT_EQ(sfm::from_wire(c.wire).view(), c.stored) << c.stored;
    EXPECT_EQ(sfm::to_wire(c.stored).copied(), c.stored != c.wire);
  }
}

TEST(SfmNames, TheReverseMapsTrailingCharactersWhereverTheyStandAndKeepsPlainOnes) {
  EXPECT_EQ(sfm::from_wire("name.").view(), "name.");
  EXPECT_EQ(sfm::from_wire("a" + pua(0x29) + "b").view(), "a.b");
  EXPECT_EQ(sfm::from_wire("a" + pua(0x28) + "b").view(), "a b");
  // Private-use characters outside the mapping stay, and a truncated sequence is left alone.
  EXPECT_EQ(sfm::from_wire(pua(0x2A)).view(), pua(0x2A));
  EXPECT_EQ(sfm::from_wire(pua(0x00)).view(), pua(0x00));
  EXPECT_EQ(sfm::from_wire("x\xEF\x80").view(), "x\xEF\x80");
  // A stored name that already holds private-use characters travels as it is.
  EXPECT_EQ(sfm::to_wire("a" + pua(0x22)).view(), "a" + pua(0x22));
  EXPECT_EQ(sfm::wire('.', false), static_cast<std::uint32_t>('.'));
  EXPECT_EQ(sfm::real(0xF02A), 0xF02Au);
}

TEST(WireGlob, PatternsMatchAsDirectoryListingsDo) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"*", "", true},
      {"?", "", false},
      {"*", "anything", true},
      {"*.*", "a.b", true},
      {"*.*", "noext", false},
      {"*.*", ".", true},
      {"A*.TXT", "abc.txt", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*c", "abcabc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"abc", "abcd", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: no folding outside ASCII
      {"?", "\xC3\xA9", true},          // one scalar value, two bytes
      // A stored "*" travels as U+F021, which the wildcard takes like any character.
      {"*", "a" + pua(0x21), true},
      {"a*", "a" + pua(0x21) + "b", true},
      // A literal star in a name is matched by a star, and the star still stays a wildcard.
      {"*", "*abc", true},
      {"*c", "*abc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::glob_match(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

TEST(WireIds, FileIdsFoldTheNodeIdAndNeverCollideWithTheReservedOnes) {
  EXPECT_EQ(wire::file_id(meta::NodeId::ROOT), 2u);
  meta::NodeId halves;
  for (std::size_t i = 0; i < 16; ++i) halves.uuid.bytes[i] = static_cast<std::uint8_t>(i % 8 + 1);
  EXPECT_EQ(wire::file_id(halves), 2u);
  meta::NodeId one;
  one.uuid.bytes[7] = 1;
  EXPECT_EQ(wire::file_id(one), 1u) << "the fold itself; only 0 is replaced";
  meta::NodeId known;
  for (std::size_t i = 0; i < 8; ++i) known.uuid.bytes[i] = static_cast<std::uint8_t>(0x10 + i);
  known.uuid.bytes[8] = 0x01;
  EXPECT_EQ(wire::file_id(known), 0x1111121314151617ULL);
  for (int i = 0; i < 1000; ++i) EXPECT_GT(wire::file_id(meta::NodeId::make()), 2u);
}

TEST(WireTimes, FiletimesSaturateAndComeBackAsMilliseconds) {
  EXPECT_EQ(wire::filetime(0), 116444736000000000ULL);
  EXPECT_EQ(wire::filetime(1'700'000'000'123ULL), (1'700'000'000'123ULL + 11'644'473'600'000ULL) * 10'000);
  EXPECT_EQ(wire::filetime(UINT64_MAX - 5), UINT64_MAX);
  EXPECT_EQ(wire::filetime(UINT64_MAX / 10'000), UINT64_MAX);
  EXPECT_EQ(wire::unix_ms(wire::filetime(1'700'000'000'123ULL)), 1'700'000'000'123ULL);
  EXPECT_EQ(wire::unix_ms(0), 0u) << "before 1970";
  EXPECT_EQ(wire::unix_ms(116444736000000000ULL - 1), 0u);
}

TEST(WireInfo, FileInfoShowsFoldersWithoutSizesAndFallsBackToTheModificationTime) {
  engine::Attr folder;
  folder.id = meta::NodeId::make();
  folder.kind = engine::Kind::Directory;
  folder.size = 99;
  folder.alloc_size = 4096;
  folder.modified_ms = 1000;
  const FileInfo f = wire::file_info("a:b", folder);
  EXPECT_EQ(f.name, "a" + pua(0x22) + "b");
  EXPECT_TRUE(f.is_directory);
  EXPECT_EQ(f.end_of_file, 0u);
  EXPECT_EQ(f.allocation_size, 0u);
  EXPECT_EQ(f.creation_time, wire::filetime(1000));
  EXPECT_EQ(f.change_time, wire::filetime(1000));
  EXPECT_EQ(f.file_id, wire::file_id(folder.id));

  engine::Attr file = folder;
  file.kind = engine::Kind::File;
  file.created_ms = 500;
  const FileInfo g = wire::file_info("f", file);
  EXPECT_EQ(g.end_of_file, 99u);
  EXPECT_EQ(g.allocation_size, 4096u);
  EXPECT_EQ(g.creation_time, wire::filetime(500));
  EXPECT_EQ(g.last_write_time, wire::filetime(1000));
}

using NamesTest = ShareFixture;

TEST_F(NamesTest, WireNamesFindTheRealCharactersFirstAndStoreNewItemsInTheirMacForm) {
  const std::string wire_colon = "a" + pua(0x22) + "b";
  // Nothing to map: one lookup.
  const auto before = calls().lookups.load();
  auto none = lookup_wire(backend->drive(), meta::NodeId::ROOT, "plain");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(calls().lookups.load() - before, 1u);

  // A new wire name with private-use characters is stored in its macOS form.
  auto stored = stored_name(backend->drive(), meta::NodeId::ROOT, wire_colon);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "a:b");

  // An item stored under the raw private-use form alone keeps that form.
  auto raw = engine->create(meta::NodeId::ROOT, wire_colon);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*stored_name(backend->drive(), meta::NodeId::ROOT, wire_colon), wire_colon);
  EXPECT_EQ(*lookup_wire(backend->drive(), meta::NodeId::ROOT, wire_colon), *raw);

  // Once a sibling holds the real colon, the wire name finds that one first.
  auto real = engine->create(meta::NodeId::ROOT, "a:b");
  ASSERT_TRUE(real);
  EXPECT_EQ(*lookup_wire(backend->drive(), meta::NodeId::ROOT, wire_colon), *real);
  EXPECT_EQ(*stored_name(backend->drive(), meta::NodeId::ROOT, wire_colon), "a:b");
  // And the listing hides the raw one, which would show under the same wire name.
  EXPECT_EQ(names("", "a*"), std::vector<std::string>{wire_colon});
}

TEST_F(NamesTest, FolderIdsWalkUpToTheRootAndStayTheSameAfterARestart) {
  EXPECT_EQ(folder_ids(backend->drive(), meta::NodeId::ROOT), std::vector<std::uint64_t>{2});
  auto a = engine->mkdir(meta::NodeId::ROOT, "a");
  ASSERT_TRUE(a);
  auto b = engine->mkdir(*a, "b");
  ASSERT_TRUE(b);
  const auto ids = folder_ids(backend->drive(), *b);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{wire::file_id(*b), wire::file_id(*a), 2}));
  EXPECT_EQ(folder_ids(backend->drive(), meta::NodeId::make()).size(), 1u) << "an unknown node stops the walk";

  // The same ids after the engine opens the drive again.
  backend.reset();
  ASSERT_TRUE(rt.block_on(engine->shutdown()));
  engine.reset();
  SetUp();
  auto info = run(must_open("a\\b", opts(OpenIntent::Open, true))->stat());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->file_id, ids.front());
}

}  // namespace
}  // namespace vorn::smb
