#include "vorn/storage/cache/l2.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>

#include "vorn/testing/temp_dir.h"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1 << 20;

model::ShardKey key(std::uint8_t b) {
  model::ShardKey k;
  k.hash.bytes[0] = b;
  k.hash.bytes[1] = 0xcd;
  return k;
}

struct FakeSpace final : SpaceProbe {
  std::optional<std::uint64_t> free = std::nullopt, opportunistic = std::nullopt;
  std::optional<std::uint64_t> free_bytes(const fs::path&) const override { return free; }
  std::optional<std::uint64_t> opportunistic_bytes(const fs::path&) const override { return opportunistic; }
};

struct Fixture {
  vorn::testing::TempDir dir;
  std::shared_ptr<FakeSpace> space = std::make_shared<FakeSpace>();
  std::unique_ptr<L2> open(std::uint64_t max, std::uint64_t min_free = 0) {
    auto o = L2::open(dir.path(), max, min_free, space);
    EXPECT_TRUE(o);
    return std::move(o->l2);
  }
};

TEST(L2Layout, Classification) {
  const std::string hex = "abcd" + std::string(60, '0');
  using C = layout::Class;
  const std::pair<std::string, C> cases[] = {
      {"blocks/sha256/ab/cd/" + hex, C::Entry},
      {"blocks/sha256/ab/cd/" + hex + ".4242.17.tmp", C::Temporary},
      {"blocks/sha256/ab/cd/" + hex + ".17.tmp", C::Foreign},  // no process id: not ours
      {"blocks/sha256/ab/cd/" + hex + ".42.x.tmp", C::Foreign},
      {"blocks/sha256/ab/cd/" + hex + ".42..tmp", C::Foreign},
      {"blocks/sha256/ab/cd/" + hex + ".tmp", C::Foreign},
      {"blocks/sha256/ab/cd/" + hex + "..tmp", C::Foreign},
      {"blocks/sha256/ab/cd/" + hex + ".1a.tmp", C::Foreign},
      {"blocks/sha256/ab/ce/" + hex, C::Foreign},
      {"blocks/sha256/ab/cd/ABCD" + std::string(60, '0'), C::Foreign},
      {"blocks/sha256/ab/cd/abc", C::Foreign},
      {"blocks/sha256/ab/cd/x/" + hex, C::Foreign},
      {"blocks/sha-256/ab/cd/" + hex, C::Foreign},
      {"cache.txt", C::Foreign},
  };
  for (const auto& [rel, c] : cases) EXPECT_EQ(layout::classify(rel), c) << rel;
}

TEST(L2, OpenIndexesEntriesByModificationTimeAndRemovesPartials) {
  Fixture f;
  auto write = [&](const model::ShardKey& k, std::size_t n, std::time_t mtime) {
    const fs::path p = fs::path(f.dir.path()) / k.path();
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(n, 'x');
    const struct utimbuf t{mtime, mtime};
    ::utime(p.c_str(), &t);
    return p;
  };
  write(key(1), 10, 2000);
  write(key(2), 20, 1000);  // the least recently modified: the first victim
  // Left by a process that is gone: removed.
  const fs::path tmp = fs::path(f.dir.path()) / (key(3).path() + ".999999999.4.tmp");
  fs::create_directories(tmp.parent_path());
  std::ofstream(tmp) << "partial";
  // Being written by a live process sharing the folder: kept.
  const fs::path live = fs::path(f.dir.path()) / (key(4).path() + "." + std::to_string(::getppid()) + ".1.tmp");
  fs::create_directories(live.parent_path());
  std::ofstream(live) << "partial";
  // Of a live process, but last written before this one started: nobody can be writing it.
  const fs::path stale = fs::path(f.dir.path()) / (key(5).path() + "." + std::to_string(::getppid()) + ".2.tmp");
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "partial";
  const struct utimbuf old{1000, 1000};
  ::utime(stale.c_str(), &old);
  std::ofstream(fs::path(f.dir.path()) / "cache.txt") << "foreign";

  auto o = L2::open(f.dir.path(), 1000, 0, f.space);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->entries, 2u);
  EXPECT_EQ(o->bytes, 30u);
  EXPECT_EQ(o->partials_removed, 2u);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fs::path(f.dir.path()) / "cache.txt"));
  EXPECT_EQ(fs::status(fs::path(f.dir.path()) / "blocks").permissions() & fs::perms::all, fs::perms::owner_all);
  auto v = o->l2->evict_bytes(1);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].first, o->l2->path(key(2)));
}

TEST(L2, VictimsComeFromProtectedWhenItHoldsMoreThanFourFifths) {
  Fixture f;
  auto l2 = f.open(100 * MiB);
  l2->record(key(1), 10 * MiB, false);
  l2->record(key(2), 2 * MiB, false);
  l2->promote(key(1));  // protected 10 MiB, probation 2 MiB: 5 × 10 > 4 × 12
  auto v = l2->evict_bytes(1);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].first, l2->path(key(1)));
}

TEST(L2, PromotionKeepsProtectedWithinFourFifthsOfTheBudget) {
  Fixture f;
  auto l2 = f.open(10 * MiB);
  for (std::uint8_t i = 1; i <= 5; ++i) l2->record(key(i), 2 * MiB, false);
  for (std::uint8_t i = 1; i <= 5; ++i) l2->promote(key(i));
  // 8 MiB at most stay protected: the oldest promoted went back to probation, and is the victim.
  auto v = l2->evict_bytes(1);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].first, l2->path(key(1)));
}

TEST(L2, PinsOutsideEviction) {
  Fixture f;
  auto l2 = f.open(0);
  // A ceiling of 0: a new unpinned entry is its own victim once no other is left.
  auto dropped = l2->record(key(1), 5, false);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], l2->path(key(1)));

  l2->pin({key(2), key(2)});  // pinned twice before its file exists
  EXPECT_TRUE(l2->is_pinned(key(2)));
  EXPECT_TRUE(l2->record(key(2), 7, false).empty());  // goes to pinned, never a victim
  EXPECT_EQ(l2->pinned_bytes(), 7u);
  EXPECT_EQ(l2->entries(), 0u);
  EXPECT_TRUE(l2->unpin({key(2)}, true).empty());  // only the count goes down
  EXPECT_EQ(l2->unpin({key(2)}, true), std::vector{l2->path(key(2))});
  EXPECT_EQ(l2->bytes(), 0u);

  auto big = f.open(100);
  big->record(key(3), 10, false);
  big->pin({key(3)});
  big->record(key(4), 20, false);
  EXPECT_EQ(big->clear(false), std::vector{big->path(key(4))});
  EXPECT_EQ(big->bytes(), 10u);
  EXPECT_EQ(big->remove(key(3)), big->path(key(3)));  // a pinned entry goes, its pin count stays
  EXPECT_TRUE(big->is_pinned(key(3)));
  big->record(key(3), 10, false);  // written again: back to pinned
  EXPECT_EQ(big->pinned_entries(), 1u);
  EXPECT_EQ(big->clear(true).size(), 1u);
  EXPECT_EQ(big->bytes(), 0u);
  EXPECT_TRUE(big->is_pinned(key(3)));
  big->record(key(5), 10, false);
  big->record(key(6), 10, false);
  EXPECT_EQ(big->evict_unpinned({key(5), key(3)}).size(), 1u);
  EXPECT_EQ(big->evict_unpinned_except({key(6).path()}).size(), 0u);
  big->unpin({key(3)}, false);
}

TEST(L2, RoomAndTheReserve) {
  Fixture f;
  auto l2 = f.open(1000, 100);
  EXPECT_EQ(l2->has_room_for(1), Room::Unknown);
  EXPECT_TRUE(l2->record_none_and_trim(50).empty());  // unknown free space: nothing trimmed
  f.space->free = 150;
  EXPECT_EQ(l2->has_room_for(50), Room::Yes);
  EXPECT_EQ(l2->has_room_for(51), Room::No);
  f.space->opportunistic = 120;
  EXPECT_EQ(l2->sample_held_back(), (std::pair<std::uint64_t, std::uint64_t>{0, 30}));
  EXPECT_EQ(l2->has_spare_for(20), Room::Yes);
  EXPECT_EQ(l2->has_spare_for(21), Room::No);  // pinned chunks may use what is held back, others not
  EXPECT_EQ(l2->has_room_for(21), Room::Yes);
  // Below the reserve, recording evicts until the estimate reaches it.
  f.space->free = 1000;
  l2->record(key(1), 40, false);
  l2->record(key(2), 40, false);
  f.space->free = 90;
  f.space->opportunistic = 90;
  l2->sample_held_back();
  auto d = l2->record(key(3), 5, false);
  EXPECT_EQ(d, std::vector{l2->path(key(1))});  // 90 + 40 >= 100
  EXPECT_EQ(l2->record_none_and_trim(30), std::vector{l2->path(key(2))});
}

// Ceilings and reserves near 2^64 must not wrap into small ones.
TEST(L2, HugeCeilingsAndReservesDoNotWrap) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  {
    Fixture f;
    f.space->free = max;
    auto l2 = f.open(max, max - 10);
    EXPECT_TRUE(l2->record(key(1), max / 2, false).empty());
    EXPECT_TRUE(l2->record(key(2), max / 4, false).empty());
    EXPECT_EQ(l2->has_room_for(11), Room::No);  // n + reserve saturates instead of wrapping
    EXPECT_EQ(l2->has_room_for(10), Room::Yes);
    // Protected holding most of a huge budget: promotion and victim choice compare in 128 bits.
    l2->promote(key(1));
    auto v = l2->evict_bytes(1);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].first, l2->path(key(2)));  // 5 × max/2 <= 4 × (3/4 max): probation goes first
  }
  {
    Fixture f;
    f.space->free = 1000;
    auto l2 = f.open(max, max);  // a reserve no volume can meet: everything unpinned goes
    EXPECT_EQ(l2->record(key(1), 10, false), std::vector{l2->path(key(1))});
    EXPECT_EQ(l2->record_none_and_trim(0).size(), 0u);
    EXPECT_EQ(l2->bytes(), 0u);
    EXPECT_EQ(l2->has_room_for(0), Room::No);
  }
}

}  // namespace
}  // namespace vorn::storage
