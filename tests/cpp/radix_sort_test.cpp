#include "table/utils/radix_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace vv {
namespace {

using Item = std::pair<uint64_t, size_t>;  // (key, arrival position)

std::vector<Item> stable_sorted(std::vector<Item> items) {
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
  return items;
}

TEST(RadixSortTest, MatchesAStableSortByKey) {
  std::mt19937_64 rng(11);
  struct Case {
    const char* name;
    size_t size;
    std::function<uint64_t()> key;
  };
  const std::vector<Case> cases = {
      {"short list", 100, [&] { return rng(); }},
      {"random keys", 50000, [&] { return rng(); }},
      {"many ties", 50000, [&] { return rng() % 7; }},
      // Digits equal in every key are skipped; the others still sort.
      {"high bits only", 50000, [&] { return (rng() % 1000) << 52 | 0xABCDEF; }},
      {"one key", 3000, [] { return uint64_t{42}; }},
      // Long lists, split by their top digits into parts of a few items, of
      // hundreds, and one holding most of the list when the keys bunch under
      // one top digit.
      {"long list", 300000, [&] { return rng(); }},
      {"long list, 20 bits", 300000, [&] { return rng() & 0xFFFFF; }},
      {"bunched keys", 300000, [&] { return rng() % 20 == 0 ? rng() : rng() % 100000; }},
      {"middle bits", 100000, [&] { return (rng() & 0xFFFFFFF) << 20 | 0x5; }},
      {"powers of two", 100000, [&] { return uint64_t{1} << (rng() % 64); }},
      {"extremes", 3000, [&] { return rng() % 2 == 0 ? uint64_t{0} : ~uint64_t{0}; }},
  };
  for (const Case& each : cases) {
    std::vector<Item> items;
    for (size_t i = 0; i < each.size; ++i) items.emplace_back(each.key(), i);
    const std::vector<Item> expected = stable_sorted(items);
    radix_sort_by(items, [](const Item& item) { return item.first; });
    EXPECT_EQ(items, expected) << each.name;
  }
  std::vector<Item> empty;
  radix_sort_by(empty, [](const Item& item) { return item.first; });
  EXPECT_TRUE(empty.empty());
}

// A poll that counts its asks and says stop at the ask numbered stop_at
// (none: never).
size_t asks = 0;
size_t stop_at = 0;
bool counting_poll() { return ++asks != stop_at; }

TEST(RadixSortTest, AskedPollLetsASortFinishOrStopsItAtAnyAsk) {
  std::mt19937_64 rng(12);
  struct Case {
    const char* name;
    size_t size;
    std::function<uint64_t()> key;
  };
  // Long lists: the first split, and a part holding most of the list when
  // the keys bunch under one top digit, move more items than one ask covers.
  const std::vector<Case> cases = {
      {"random keys", 1'500'000, [&] { return rng(); }},
      {"bunched keys", 1'500'000, [&] { return rng() % 20 == 0 ? rng() : rng() % 100000; }},
  };
  for (const Case& each : cases) {
    std::vector<Item> items;
    for (size_t i = 0; i < each.size; ++i) items.emplace_back(each.key(), i);
    const std::vector<Item> expected = stable_sorted(items);
    std::vector<Item> sorted = items;
    asks = 0;
    stop_at = 0;
    EXPECT_TRUE(radix_sort_by(sorted, [](const Item& item) { return item.first; }, counting_poll)) << each.name;
    EXPECT_EQ(sorted, expected) << each.name;
    // Every pass over the list asks at least once per stretch it moves.
    const size_t total = asks;
    EXPECT_GE(total, 3 * each.size / radix_sort_detail::kSortPollItems) << each.name;
    for (const size_t k : {size_t{1}, total / 2, total}) {
      std::vector<Item> stopped = items;
      asks = 0;
      stop_at = k;
      EXPECT_FALSE(radix_sort_by(
          stopped, [](const Item& item) { return item.first; }, counting_poll))
          << each.name << " stopped at ask " << k;
      // Asked no more once it said stop.
      EXPECT_EQ(asks, k) << each.name;
    }
  }
  // A short list is sorted without an ask.
  std::vector<Item> short_list;
  for (size_t i = 0; i < 1000; ++i) short_list.emplace_back(rng(), i);
  asks = 0;
  stop_at = 1;
  EXPECT_TRUE(radix_sort_by(short_list, [](const Item& item) { return item.first; }, counting_poll));
  EXPECT_EQ(asks, 0u);
}

}  // namespace
}  // namespace vv
