// The flat hash map against std::unordered_map under random inserts and
// erases: erasing shifts later entries of a probe run back, so every key
// must stay reachable however runs wrap around the end of the slot array.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>

#include "table/utils/flat_hash.h"

namespace vv {
namespace {

TEST(FlatHashMap64Test, EraseKeepsEveryOtherKeyReachable) {
  for (const uint64_t key_range : {uint64_t{8}, uint64_t{64}, uint64_t{5000}}) {
    std::mt19937_64 random(key_range);
    FlatHashMap64<uint64_t> map;
    std::unordered_map<uint64_t, uint64_t> model;
    for (int step = 0; step < 200000; ++step) {
      // Key 0 lives beside the slot array; it takes part like any other key.
      const uint64_t key = random() % key_range;
      if (random() % 3 == 0) {
        EXPECT_EQ(map.erase(key), model.erase(key) == 1) << key;
      } else {
        const auto [value, inserted] = map.try_emplace(key, uint64_t(step));
        const auto [entry, model_inserted] = model.try_emplace(key, uint64_t(step));
        ASSERT_EQ(inserted, model_inserted) << key;
        EXPECT_EQ(*value, entry->second);
      }
      ASSERT_EQ(map.size(), model.size());
      if (step % 997 == 0) {
        for (uint64_t probe = 0; probe < key_range; ++probe) {
          const auto found = model.find(probe);
          const uint64_t* value = map.find(probe);
          ASSERT_EQ(value != nullptr, found != model.end()) << probe;
          if (value) {
            EXPECT_EQ(*value, found->second);
          }
        }
      }
    }
  }
}

TEST(FlatHashMap64Test, ASparseTableGivesBackItsSlotsAndKeepsItsEntries) {
  // Left: how many of 100,000 keys (0 among them) stay after the erasures.
  for (const uint64_t left : {uint64_t{0}, uint64_t{1}, uint64_t{5}, uint64_t{12'500}, uint64_t{30'000}}) {
    SCOPED_TRACE(left);
    FlatHashMap64<uint64_t> map;
    for (uint64_t key = 0; key < 100'000; ++key) map.try_emplace(key, key * 3);
    const size_t full = map.capacity();
    for (uint64_t key = left; key < 100'000; ++key) map.erase(key);
    map.shrink_if_sparse();
    ASSERT_EQ(map.size(), left);
    for (uint64_t key = 0; key < left; ++key) {
      const uint64_t* value = map.find(key);
      ASSERT_NE(value, nullptr) << key;
      EXPECT_EQ(*value, key * 3);
    }
    EXPECT_EQ(map.find(left), nullptr);
    // An eighth of the slots or fewer in use: the least table that holds
    // them; more: the slots stay.
    if (left * 8 > full) {
      EXPECT_EQ(map.capacity(), full);
    } else {
      EXPECT_LE(map.capacity(), std::max<size_t>(16, 4 * left));
      EXPECT_GE(map.capacity() * 3 / 4 + 1, left);
    }
    map.try_emplace(200'000, 7);
    EXPECT_EQ(*map.find(200'000), 7u);
  }
}

TEST(FlatHashMap64Test, FirstValueIsTheOneForEachMeetsFirst) {
  FlatHashMap64<uint64_t> map;
  EXPECT_EQ(map.first_value(), nullptr);
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200; ++i) {
    // Key 0 lives outside the slots and comes first once present.
    const uint64_t key = i == 150 ? 0 : rng();
    map[key] = key + 1;
    const uint64_t* first = nullptr;
    map.for_each([&](uint64_t, const uint64_t& value) {
      if (!first) first = &value;
    });
    ASSERT_EQ(map.first_value(), first) << i;
  }
}

TEST(FlatHashMap64Test, EraseOfAMissingKeyChangesNothing) {
  FlatHashSet64 set;
  EXPECT_FALSE(set.erase(7));
  set.insert(7);
  EXPECT_FALSE(set.erase(8));
  EXPECT_TRUE(set.erase(7));
  EXPECT_FALSE(set.contains(7));
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace
}  // namespace vv
