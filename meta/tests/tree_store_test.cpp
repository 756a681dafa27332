// The tree's inline hash tables, driven with hashes chosen by hand: runs that share one home,
// runs that wrap past the table's end, erasing from the middle of a run (entries shift back, no
// tombstones), growth, and a long random walk against a plain map. The tree's secret hashes
// cannot be steered from outside, so these cases cannot be reached through `Tree`.
#include "../src/tree_store.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace vorn::meta::tree_detail {
namespace {

// Finds the slot filed under `hash` by slot number, as the tree's own matches do by key.
std::uint32_t find(const IdTable& t, std::uint32_t hash, std::uint32_t slot) {
  return t.find_slot(hash, [&](std::uint32_t s) { return s == slot; });
}

void expect_sound(const IdTable& t) {
  const auto bad = t.audit();
  ASSERT_EQ(bad, std::nullopt) << *bad;
}

TEST(SlotTable, EmptyFindsNothingAndErasesNothing) {
  IdTable t;
  EXPECT_EQ(find(t, 5, 1), no_index);
  EXPECT_FALSE(t.erase(5, 1));
  EXPECT_EQ(t.size(), 0u);
  expect_sound(t);
}

// Every entry under one hash: one run from one home, found only through the match.
TEST(SlotTable, OneHomeForAll) {
  for (const std::uint32_t hash : {0u, 0x80000000u, 0xffffffffu}) {
    IdTable t;
    for (std::uint32_t s = 0; s < 40; ++s) t.insert(hash, s);
    expect_sound(t);
    for (std::uint32_t s = 0; s < 40; ++s) EXPECT_EQ(find(t, hash, s), s);
    EXPECT_EQ(find(t, hash, 40), no_index);
    EXPECT_EQ(find(t, hash ^ 1u, 3), no_index);  // same home, other hash
    // Out of the middle, the front and the back of the run: the rest stays reachable.
    for (const std::uint32_t gone : {20u, 0u, 39u, 21u, 19u}) {
      ASSERT_TRUE(t.erase(hash, gone));
      EXPECT_FALSE(t.erase(hash, gone));
      expect_sound(t);
    }
    for (std::uint32_t s = 0; s < 40; ++s) {
      const bool erased = s == 20 || s == 0 || s == 39 || s == 21 || s == 19;
      EXPECT_EQ(find(t, hash, s), erased ? no_index : s) << "hash " << hash << " slot " << s;
    }
    EXPECT_EQ(t.size(), 35u);
  }
}

// Homes at the very end of the table: runs wrap to its start, and entries that wrapped must move
// back across the end when one before them goes.
TEST(SlotTable, RunsWrapPastTheEnd) {
  IdTable t;
  t.reserve(100);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> filed;  // hash, slot
  // The last homes, a few entries each, then entries homed at the start that the wrapped run
  // pushes along.
  for (std::uint32_t s = 0; s < 12; ++s) filed.emplace_back(0xffffffffu - (s % 3), s);
  for (std::uint32_t s = 12; s < 18; ++s) filed.emplace_back(s - 12, s);
  for (const auto& [h, s] : filed) t.insert(h, s);
  expect_sound(t);
  for (const auto& [h, s] : filed) EXPECT_EQ(find(t, h, s), s);
  std::mt19937 rng(3);
  std::shuffle(filed.begin(), filed.end(), rng);
  while (!filed.empty()) {
    const auto [h, s] = filed.back();
    filed.pop_back();
    ASSERT_TRUE(t.erase(h, s));
    expect_sound(t);
    for (const auto& [h2, s2] : filed) ASSERT_EQ(find(t, h2, s2), s2);
  }
  EXPECT_EQ(t.size(), 0u);
}

// Growth keeps every entry where a probe finds it, at every size it passes through.
TEST(SlotTable, GrowsWithoutLosingEntries) {
  IdTable t;
  std::mt19937 rng(11);
  std::vector<std::uint32_t> hashes;
  for (std::uint32_t s = 0; s < 5000; ++s) {
    hashes.push_back(static_cast<std::uint32_t>(rng()) & 0xfff00000u);  // 4096 homes at most: long runs
    t.insert(hashes.back(), s);
    if ((s & (s + 1)) == 0) {  // at 1, 3, 7, 15 ... entries
      expect_sound(t);
      for (std::uint32_t k = 0; k <= s; ++k) ASSERT_EQ(find(t, hashes[k], k), k);
    }
  }
  expect_sound(t);
  for (std::uint32_t k = 0; k < hashes.size(); ++k) ASSERT_EQ(find(t, hashes[k], k), k);
}

// Random inserts and erases against a map, with hashes from a small set so runs collide, merge
// and split; the table is audited after every step.
TEST(SlotTable, RandomWalkAgainstAMap) {
  IdTable t;
  std::map<std::uint32_t, std::uint32_t> model;  // slot -> hash
  std::mt19937 rng(7);
  std::uint32_t next_slot = 0;
  for (int step = 0; step < 4000; ++step) {
    if (model.empty() || rng() % 3 != 0) {
      const std::uint32_t hash = (static_cast<std::uint32_t>(rng() % 64) << 26) | (rng() % 4);
      t.insert(hash, next_slot);
      model.emplace(next_slot++, hash);
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
      ASSERT_TRUE(t.erase(it->second, it->first));
      model.erase(it);
    }
    const auto bad = t.audit();
    ASSERT_EQ(bad, std::nullopt) << "after step " << step << ": " << *bad;
    ASSERT_EQ(t.size(), model.size());
    if (step % 97 == 0) {
      for (const auto& [slot, hash] : model) ASSERT_EQ(find(t, hash, slot), slot);
    }
  }
  for (const auto& [slot, hash] : model) ASSERT_EQ(find(t, hash, slot), slot);
}

// Hints travel with their entries through shifts and growth, and `rehint` sets every one.
TEST(SlotTable, HintsMoveWithTheirEntries) {
  NameTable t;
  for (std::uint32_t s = 0; s < 50; ++s) t.insert(0x40000000u + (s % 5), s, TextHint{1000u + s});
  ASSERT_TRUE(t.erase(0x40000000u, 0));
  ASSERT_TRUE(t.erase(0x40000002u, 17));
  auto hint_of = [&](std::uint32_t hash, std::uint32_t slot) {
    const NameTable::Entry* e = t.find(hash, [&](std::uint32_t c) { return c == slot; }, [](const auto&) {});
    return e ? e->hint.at : 0u;
  };
  for (std::uint32_t s = 1; s < 50; ++s)
    if (s != 17) {
      EXPECT_EQ(hint_of(0x40000000u + (s % 5), s), 1000u + s);
    }
  t.rehint([](const NameTable::Entry& e) { return TextHint{e.slot * 2u}; });
  for (std::uint32_t s = 1; s < 50; ++s)
    if (s != 17) {
      EXPECT_EQ(hint_of(0x40000000u + (s % 5), s), s * 2u);
    }
  const auto bad = t.audit();
  EXPECT_EQ(bad, std::nullopt) << *bad;
}

// Counts per key, keys leaving with their last child, and counts that belong to one key alone.
TEST(FoldCounts, CountsPerKey) {
  FoldCounts f;
  std::map<std::uint64_t, std::uint32_t> model;
  std::mt19937_64 rng(5);
  std::vector<std::uint64_t> keys;
  for (int k = 0; k < 300; ++k) keys.push_back(rng());
  keys.push_back(keys[0] ^ (std::uint64_t{1} << 63));  // differs only in the high word
  keys.push_back(keys[0] ^ 1u);                         // differs only in the low word
  for (int step = 0; step < 5000; ++step) {
    const std::uint64_t key = keys[rng() % keys.size()];
    if (rng() % 2) {
      const std::uint32_t n = rng() % 4 == 0 ? 3u : 1u;
      f.add(key, n);
      model[key] += n;
    } else {
      f.remove(key);  // a key not filed is left alone
      if (auto it = model.find(key); it != model.end() && --it->second == 0) model.erase(it);
    }
    ASSERT_EQ(f.size(), model.size());
  }
  for (const std::uint64_t key : keys) {
    const auto it = model.find(key);
    EXPECT_EQ(f.count(key), it == model.end() ? 0u : it->second);
    EXPECT_EQ(f.contains(key), it != model.end());
  }
  const auto bad = f.audit();
  EXPECT_EQ(bad, std::nullopt) << *bad;
}

// Slots across several blocks, after an adopted list, keep their nodes as later blocks fill, and
// freed slots come back first.
TEST(Slab, SlotsAcrossBlocks) {
  Slab slab;
  std::vector<Node> loaded(3);
  for (std::size_t i = 0; i < loaded.size(); ++i) loaded[i].name = "loaded-" + std::to_string(i);
  slab.adopt(std::move(loaded));
  const std::uint32_t count = static_cast<std::uint32_t>(2 * Slab::block_slots + 100);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t s = slab.take();
    ASSERT_EQ(s, i + 3);
    slab[s].created_ms = s;
  }
  EXPECT_EQ(slab.live_count(), count + 3);
  for (std::uint32_t s = 3; s < count + 3; ++s) ASSERT_EQ(slab[s].created_ms, s);
  EXPECT_EQ(slab[1].name, "loaded-1");
  slab.release(1);
  slab.release(Slab::block_slots + 7);
  EXPECT_FALSE(slab.live(1));
  EXPECT_EQ(slab.take(), Slab::block_slots + 7);
  EXPECT_EQ(slab.take(), 1u);
  EXPECT_EQ(slab[1].name, "");
  EXPECT_EQ(slab.take(), count + 3);
  EXPECT_EQ(slab[Slab::block_slots].created_ms, Slab::block_slots);
}

}  // namespace
}  // namespace vorn::meta::tree_detail
