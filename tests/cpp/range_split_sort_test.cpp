#include "table/index/range_split_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "index_test_keys.h"
#include "table/utils/random.h"

namespace vv {
namespace {

using RowIndex = RangeSplitSort<uint64_t, int64_t>;

template <class Trie>
auto walk_keys(const Trie& trie) {
  std::vector<decltype(Trie::key_of(std::declval<typename Trie::Entry>()))> keys;
  auto walk = trie.iter();
  while (const auto* entry = walk.next()) keys.push_back(Trie::key_of(*entry));
  return keys;
}

TEST(RangeSplitSort, EmptyTrieFindsNothingAndWalksNothing) {
  RowIndex trie;
  EXPECT_EQ(trie.size(), 0u);
  EXPECT_EQ(trie.search_result(0), nullptr);
  EXPECT_EQ(trie.search_result(42), nullptr);
  EXPECT_FALSE(trie.random_pick().has_value());
  EXPECT_TRUE(walk_keys(trie).empty());
  EXPECT_EQ(trie.reverse_iter().next(), nullptr);
  EXPECT_EQ(trie.iter_from(0).next(), nullptr);
  EXPECT_EQ(trie.allocated_bytes(), 0u);
}

TEST(RangeSplitSort, KeysAgreeingAboveBitFourShareTheDeepestLevel) {
  // 16 and 17 agree on bits 4..63, so both sit below a depth-10 node; 18
  // joins them there; 32 differs in its depth-9 digit and sits higher up.
  RowIndex trie;
  EXPECT_EQ(trie.insert_result(16, 160), InsertStatus::Inserted);
  EXPECT_EQ(trie.insert_result(17, 170), InsertStatus::Inserted);
  EXPECT_EQ(trie.insert_result(16, 999), InsertStatus::DepthExhausted);
  EXPECT_EQ(trie.insert_result(18, 180), InsertStatus::Inserted);
  EXPECT_EQ(trie.insert_result(32, 320), InsertStatus::Inserted);
  EXPECT_EQ(trie.insert_result(32, 999), InsertStatus::Duplicate);
  EXPECT_EQ(trie.insert_result(17, 999), InsertStatus::DepthExhausted);
  EXPECT_EQ(walk_keys(trie), (std::vector<uint64_t>{16, 17, 18, 32}));
  EXPECT_EQ(trie.size(), 4u);
  ASSERT_NE(trie.search_result(16), nullptr);
  EXPECT_EQ(*trie.search_result(16), 160);  // never replaced
  EXPECT_EQ(*trie.search_result(18), 180);
  EXPECT_EQ(trie.search_result(19), nullptr);
  EXPECT_EQ(trie.search_result(33), nullptr);
}

TEST(RangeSplitSort, PresentKeyHigherUpIsDuplicate) {
  RowIndex trie;
  EXPECT_EQ(trie.insert_result(uint64_t{1} << 62, 1), InsertStatus::Inserted);
  EXPECT_EQ(trie.insert_result(uint64_t{1} << 62, 2), InsertStatus::Duplicate);
  EXPECT_EQ(trie.insert_result(5, 3), InsertStatus::Inserted);
  EXPECT_EQ(trie.insert_result(5, 4), InsertStatus::Duplicate);
  EXPECT_EQ(trie.insert_result(uint64_t{1} << 62, 5), InsertStatus::Duplicate);
  EXPECT_EQ(trie.size(), 2u);
  EXPECT_EQ(*trie.search_result(uint64_t{1} << 62), 1);
}

TEST(RangeSplitSort, SignedKeysWalkInSignedOrder) {
  RangeSplitSort<int64_t> keys;
  for (int64_t key : {int64_t{3}, int64_t{-1}, std::numeric_limits<int64_t>::max(), int64_t{0}, int64_t{-5},
                      std::numeric_limits<int64_t>::min()})
    EXPECT_EQ(keys.insert_result(key), InsertStatus::Inserted);
  EXPECT_EQ(walk_keys(keys), (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), -5, -1, 0, 3,
                                                   std::numeric_limits<int64_t>::max()}));
  EXPECT_TRUE(keys.contains(-1));
  EXPECT_FALSE(keys.contains(-2));
  // -1 and 0 differ in every bit, yet are neighbours in the walk.
  auto from_minus_one = keys.iter_from(-1);
  EXPECT_EQ(*from_minus_one.next(), -1);
  EXPECT_EQ(*from_minus_one.next(), 0);
}

TEST(RangeSplitSort, RandomPickOfOneEntryIsThatEntry) {
  RowIndex trie;
  trie.insert_result(77, -7);
  for (int i = 0; i < 20; ++i) {
    const auto pick = trie.random_pick();
    ASSERT_TRUE(pick.has_value());
    EXPECT_EQ(pick->key, 77u);
    EXPECT_EQ(pick->value, -7);
  }
}

TEST(RangeSplitSort, RandomPickChoosesUniformlyPerLevel) {
  // The root has two children: the lone key 2^62, and the chain down to the
  // depth-10 node holding 1 and 2. Each level picks among its children, so
  // 2^62 comes up half of the time.
  RowIndex trie;
  trie.insert_result(1, 0);
  trie.insert_result(2, 0);
  trie.insert_result(uint64_t{1} << 62, 0);

  uint64_t draws = 0;
  random::set_source_for_tests([&] {
    ++draws;
    return uint64_t{0};
  });
  EXPECT_EQ(trie.random_pick()->key, 1u);
  // One draw at the root, one at each chain node of depths 1..9, one at the
  // depth-10 node and one for the entry.
  EXPECT_EQ(draws, 12u);
  random::set_source_for_tests({});

  random::seed_for_tests(7);
  std::map<uint64_t, int> counts;
  for (int i = 0; i < 4000; ++i) ++counts[trie.random_pick()->key];
  EXPECT_NEAR(counts[uint64_t{1} << 62], 2000, 200);
  EXPECT_NEAR(counts[1], 1000, 150);
  EXPECT_NEAR(counts[2], 1000, 150);
}

TEST(RangeSplitSort, BulkBuildMatchesOneByOne) {
  std::vector<uint64_t> keys = test_keys::random_ids(5000, 11);
  const std::vector<uint64_t> extra = test_keys::dense_ids(300, 12);
  keys.insert(keys.end(), extra.begin(), extra.end());

  RowIndex one_by_one;
  std::vector<RowIndex::Entry> batch;
  for (size_t i = 0; i < keys.size(); ++i) {
    one_by_one.insert_result(keys[i], static_cast<int64_t>(i));
    batch.push_back({keys[i], static_cast<int64_t>(i)});
  }
  RowIndex bulk;
  EXPECT_EQ(bulk.insert_batch(batch), one_by_one.size());

  // Half in bulk, then the rest merged in as a second run.
  RowIndex merged;
  const std::vector<RowIndex::Entry> first(batch.begin(), batch.begin() + batch.size() / 2);
  const std::vector<RowIndex::Entry> second(batch.begin() + batch.size() / 2, batch.end());
  merged.insert_batch(first);
  merged.insert_batch(second);

  for (const RowIndex* trie : {&bulk, &merged}) {
    ASSERT_EQ(trie->size(), one_by_one.size());
    auto a = one_by_one.iter();
    auto b = trie->iter();
    while (const auto* x = a.next()) {
      const auto* y = b.next();
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(x->key, y->key);
      EXPECT_EQ(x->value, y->value);  // the first of repeated keys wins
    }
    EXPECT_EQ(b.next(), nullptr);
    // Same shape: a present key answers the same status in both.
    RowIndex probe = trie->clone();
    for (uint64_t key : keys) EXPECT_EQ(one_by_one.insert_result(key, 0), probe.insert_result(key, 0)) << key;
  }
}

// The picks of a trie under one fixed stream of draws, with the number of
// draws each took: a pick's draws follow the children maps along its path, so
// two tries give the same trace only when they have the same shape.
std::vector<std::pair<uint64_t, uint64_t>> pick_trace(const RowIndex& trie, size_t picks) {
  std::mt19937_64 stream(99);
  uint64_t draws = 0;
  random::set_source_for_tests([&] {
    ++draws;
    return stream();
  });
  std::vector<std::pair<uint64_t, uint64_t>> trace;
  for (size_t i = 0; i < picks; ++i) {
    const uint64_t before = draws;
    trace.emplace_back(trie.random_pick()->key, draws - before);
  }
  random::set_source_for_tests({});
  return trace;
}

TEST(RangeSplitSort, EveryBuildOfAKeySetHasOneShape) {
  // Sparse random ids, runs of neighbours that share the deepest levels, and
  // ids that fill whole nodes, so that nodes grow through every size.
  std::vector<uint64_t> keys = test_keys::random_ids(20000, 21);
  for (uint64_t base : {uint64_t{1} << 40, uint64_t{7} << 50})
    for (uint64_t i = 0; i < 4096; i += 1 + i % 3) keys.push_back(base + i);
  std::vector<RowIndex::Entry> entries;
  for (uint64_t key : keys) entries.push_back({key, static_cast<int64_t>(key % 1000)});

  RowIndex one_by_one;
  for (const auto& entry : entries) one_by_one.insert_result(entry.key, entry.value);
  RowIndex reversed;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) reversed.insert_result(it->key, it->value);
  std::vector<RowIndex::Entry> sorted = entries;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
               sorted.end());
  const RowIndex bulk = RowIndex::from_sorted(sorted);
  // Every other entry first, then the rest merged into it; and a trie grown
  // one by one, then merged with a sorted run.
  RowIndex interleaved;
  std::vector<RowIndex::Entry> even;
  std::vector<RowIndex::Entry> odd;
  for (size_t i = 0; i < sorted.size(); ++i) (i % 2 ? odd : even).push_back(sorted[i]);
  interleaved.insert_sorted(even);
  EXPECT_EQ(interleaved.insert_sorted(odd), odd.size());
  RowIndex mixed;
  for (size_t i = 0; i < entries.size() / 3; ++i) mixed.insert_result(entries[i].key, entries[i].value);
  mixed.insert_sorted(sorted);
  const RowIndex copy = one_by_one.clone();

  const auto expected = pick_trace(one_by_one, 3000);
  for (const RowIndex* trie : std::vector<const RowIndex*>{&reversed, &bulk, &interleaved, &mixed, &copy}) {
    ASSERT_EQ(trie->size(), sorted.size());
    EXPECT_EQ(pick_trace(*trie, 3000), expected);
    EXPECT_EQ(walk_keys(*trie), walk_keys(one_by_one));
    for (const auto& entry : sorted) {
      const int64_t* value = trie->search_result(entry.key);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, entry.value);
    }
  }
}

TEST(RangeSplitSort, BulkBuildRefusesUnsortedRuns) {
  const std::vector<RowIndex::Entry> unsorted = {{5, 0}, {3, 0}};
  const std::vector<RowIndex::Entry> repeated = {{3, 0}, {3, 1}};
  EXPECT_THROW(RowIndex::from_sorted(unsorted), InternalStop);
  RowIndex trie;
  trie.insert_result(1, 1);
  EXPECT_THROW(trie.insert_sorted(repeated), InternalStop);
  EXPECT_EQ(trie.size(), 1u);
}

TEST(RangeSplitSort, CloneIsIndependent) {
  RowIndex trie;
  for (uint64_t key : test_keys::random_ids(2000, 5)) trie.insert_result(key, 1);
  RowIndex copy = trie.clone();
  copy.insert_result(123456789, 2);
  EXPECT_EQ(copy.size(), trie.size() + 1);
  EXPECT_EQ(trie.search_result(123456789), nullptr);
  EXPECT_EQ(walk_keys(copy).size(), copy.size());
}

// The key whose digit key is `dk` (for 32-bit keys, of its low half).
template <class K>
K from_digit_key(uint64_t dk) {
  if constexpr (std::is_same_v<K, int64_t>) return static_cast<int64_t>(dk ^ (uint64_t{1} << 63));
  return static_cast<K>(dk);
}

// Drives a trie and a std::map keyed by digit key with the same insertions,
// and compares statuses, lookups, walks in both directions and seeks.
// Returns how often each status came up.
template <class K, class V>
std::map<InsertStatus, size_t> differential(const std::vector<K>& keys, uint64_t seed) {
  using Trie = RangeSplitSort<K, V>;
  Trie trie;
  std::map<uint64_t, K> model;  // digit key -> key
  std::map<uint64_t, int64_t> values;
  std::mt19937_64 rng(seed);
  std::map<InsertStatus, size_t> tally;

  auto expected_status = [&](uint64_t dk) {
    auto at = model.find(dk);
    if (at == model.end()) return InsertStatus::Inserted;
    const bool deep = (at != model.begin() && (std::prev(at)->first >> 4) == (dk >> 4)) ||
                      (std::next(at) != model.end() && (std::next(at)->first >> 4) == (dk >> 4));
    return deep ? InsertStatus::DepthExhausted : InsertStatus::Duplicate;
  };

  for (size_t i = 0; i < keys.size(); ++i) {
    const K key = keys[i];
    const uint64_t dk = digit_key(key);
    const InsertStatus expected = expected_status(dk);
    InsertStatus status;
    if constexpr (std::is_void_v<V>) {
      status = trie.insert_result(key);
    } else {
      status = trie.insert_result(key, static_cast<V>(i));
    }
    EXPECT_EQ(status, expected) << "key " << dk << " at " << i;
    if (status != expected) return tally;
    ++tally[status];
    if (expected == InsertStatus::Inserted) {
      model.emplace(dk, key);
      values.emplace(dk, static_cast<int64_t>(i));
    }
  }
  EXPECT_EQ(trie.size(), model.size());

  // Lookups of present keys and of absent ones next to them.
  for (size_t i = 0; i < keys.size(); i += 3) {
    const auto* entry = trie.find(keys[i]);
    if (entry == nullptr) {
      ADD_FAILURE() << "inserted key not found: " << digit_key(keys[i]);
      return tally;
    }
    if constexpr (!std::is_void_v<V>) {
      EXPECT_EQ(static_cast<int64_t>(entry->value), values[digit_key(keys[i])]);
    }
    const K near = from_digit_key<K>(digit_key(keys[i]) + 1 + rng() % 3);
    EXPECT_EQ(trie.contains(near), model.count(digit_key(near)) > 0);
  }

  // Full walks, ascending and descending.
  {
    auto up = trie.iter();
    for (const auto& [dk, key] : model) {
      const auto* entry = up.next();
      if (entry == nullptr || Trie::key_of(*entry) != key) {
        ADD_FAILURE() << "ascending walk differs at digit key " << dk;
        return tally;
      }
    }
    EXPECT_EQ(up.next(), nullptr);
    auto down = trie.reverse_iter();
    for (auto it = model.rbegin(); it != model.rend(); ++it) {
      const auto* entry = down.next();
      if (entry == nullptr || Trie::key_of(*entry) != it->second) {
        ADD_FAILURE() << "descending walk differs at digit key " << it->first;
        return tally;
      }
    }
    EXPECT_EQ(down.next(), nullptr);
    size_t visited = 0;
    trie.for_each([&](const auto&) { ++visited; });
    EXPECT_EQ(visited, model.size());
  }

  // Seeks to bounds that are present, absent, neighbours and extremes; a few
  // steps from each.
  const std::vector<std::pair<uint64_t, K>> ordered(model.begin(), model.end());
  std::vector<uint64_t> bounds = {0, ~uint64_t{0}, uint64_t{1} << 63, (uint64_t{1} << 63) - 1};
  for (int i = 0; i < 2000; ++i) {
    const uint64_t present = ordered[rng() % ordered.size()].first;
    bounds.push_back(present);
    bounds.push_back(present + 1);
    bounds.push_back(present - 1);
    bounds.push_back(rng());
  }
  for (uint64_t bound : bounds) {
    bound = digit_key(from_digit_key<K>(bound));
    const K as_key = from_digit_key<K>(bound);
    auto up = trie.iter_from(as_key);
    auto expect_up = model.lower_bound(bound);
    for (int step = 0; step < 3; ++step, ++expect_up) {
      const auto* entry = up.next();
      if (expect_up == model.end()) {
        EXPECT_EQ(entry, nullptr);
        break;
      }
      if (entry == nullptr || Trie::key_of(*entry) != expect_up->second) {
        ADD_FAILURE() << "seek from " << bound << " differs at step " << step;
        return tally;
      }
    }
    auto down = trie.reverse_iter_from(as_key);
    auto expect_down = model.upper_bound(bound);
    for (int step = 0; step < 3; ++step) {
      const auto* entry = down.next();
      if (expect_down == model.begin()) {
        EXPECT_EQ(entry, nullptr);
        break;
      }
      --expect_down;
      if (entry == nullptr || Trie::key_of(*entry) != expect_down->second) {
        ADD_FAILURE() << "reverse seek from " << bound << " differs at step " << step;
        return tally;
      }
    }
  }

  // Random picks are entries of the trie.
  for (int i = 0; i < 200; ++i) {
    const auto pick = trie.random_pick();
    EXPECT_TRUE(pick.has_value() && model.count(digit_key(Trie::key_of(*pick))) == 1);
  }

  // The bulk path yields the same trie.
  std::vector<typename Trie::Entry> sorted;
  trie.for_each([&](const auto& entry) { sorted.push_back(entry); });
  const Trie bulk = Trie::from_sorted(sorted);
  EXPECT_EQ(bulk.size(), trie.size());
  EXPECT_EQ(walk_keys(bulk), walk_keys(trie));
  return tally;
}

TEST(RangeSplitSortDifferential, RandomRowIds) {
  auto tally = differential<uint64_t, int64_t>(test_keys::random_ids(100000, 1), 1);
  EXPECT_GT(tally[InsertStatus::Duplicate], 0u);
  EXPECT_GT(tally[InsertStatus::DepthExhausted], 0u);
}

TEST(RangeSplitSortDifferential, DenseRowIds) {
  auto tally = differential<uint64_t, int64_t>(test_keys::dense_ids(100000, 2), 2);
  EXPECT_GT(tally[InsertStatus::DepthExhausted], 0u);
}

TEST(RangeSplitSortDifferential, DoubleBitPatterns) {
  differential<uint64_t, void>(test_keys::double_bits(100000, 3), 3);
}

TEST(RangeSplitSortDifferential, TextIds) {
  differential<uint32_t, void>(test_keys::text_ids(100000, 4), 4);
  std::vector<uint64_t> row_ids = test_keys::random_ids(100000, 5);
  differential<uint64_t, uint32_t>(row_ids, 5);
}

TEST(RangeSplitSortDifferential, SignedValues) { differential<int64_t, void>(test_keys::signed_values(100000, 6), 6); }

}  // namespace
}  // namespace vv
