/*
 * Checks a multi-valued index that maps each key to a set of row ids: repeated (key, row) pairs
 * are absorbed, rows come back in ascending order, `iter()` lists keys in the index's key order,
 * and `walk`/`walk_desc` visit a key range until the callback returns false. Small cases fix the
 * exact behaviour, `insert_many` is compared against one-by-one inserts, and concurrent inserts
 * are checked for lost rows. A differential run then replays large key sets against a `std::map`
 * of `std::set` ordered by `digit_key`.
 */
#include "table/index/range_split_sort_multi.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "index_test_keys.h"

namespace vv {
namespace {

using Ids = std::vector<uint64_t>;

// Gathers the keys in the order `iter()` lists them, so tests can compare key orders directly.
template <class K>
std::vector<K> keys_of(const RangeSplitSortMulti<K>& index) {
  std::vector<K> keys;
  for (const auto& [key, rows] : index.iter()) keys.push_back(key);
  return keys;
}

TEST(RangeSplitSortMulti, CollectsRowsPerKey) {
  RangeSplitSortMulti<int64_t> index;
  EXPECT_TRUE(index.iter().empty());
  EXPECT_EQ(index.key_count(), 0u);
  EXPECT_TRUE(index.get_all(7).empty());
  EXPECT_TRUE(index.get_set(7).empty());

  index.insert(7, 900);
  EXPECT_EQ(index.get_all(7), (Ids{900}));
  EXPECT_EQ(index.key_count(), 1u);
  index.insert(7, 300);
  // Rows are kept sorted rather than in insertion order: 300 was inserted after 900 but lists
  // first.
  EXPECT_EQ(index.get_all(7), (Ids{300, 900}));
  EXPECT_EQ(index.key_count(), 1u);
  // Inserting the same pair again changes nothing: still two rows and one key.
  index.insert(7, 300);
  EXPECT_EQ(index.get_all(7), (Ids{300, 900}));
  EXPECT_TRUE(index.get_all(8).empty());
  EXPECT_EQ(index.get_set(7).to_vec(), (Ids{300, 900}));

  const auto pairs = index.iter();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, 7);
  EXPECT_EQ(pairs[0].second, (Ids{300, 900}));
}

TEST(RangeSplitSortMulti, KeyOrderPerInstance) {
  RangeSplitSortMulti<int64_t> ints;
  for (int64_t key : {3, -1, 0, -5}) ints.insert(key, 1);
  EXPECT_EQ(keys_of(ints), (std::vector<int64_t>{-5, -1, 0, 3}));

  // Float64 columns key by the raw bits, so the order is that of patterns.
  RangeSplitSortMulti<uint64_t> doubles;
  // Keys are unsigned bit patterns: 0.0 has no bits set and -0.0 only the sign bit, so every
  // positive double sorts before every negative one, and -1.0 comes last.
  for (double value : {1.0, -1.0, 0.0, -0.0}) doubles.insert(std::bit_cast<uint64_t>(value), 1);
  std::vector<double> order;
  for (uint64_t bits : keys_of(doubles)) order.push_back(std::bit_cast<double>(bits));
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(std::bit_cast<uint64_t>(order[0]), std::bit_cast<uint64_t>(0.0));
  EXPECT_EQ(order[1], 1.0);
  EXPECT_EQ(std::bit_cast<uint64_t>(order[2]), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(order[3], -1.0);
  EXPECT_TRUE(doubles.get_all(std::bit_cast<uint64_t>(0.0)) == Ids{1});
  EXPECT_EQ(doubles.key_count(), 4u);  // 0.0 and -0.0 are two keys

  // Text columns key by dictionary id, in id order.
  RangeSplitSortMulti<uint32_t> texts;
  texts.insert(1, 10);  // "a", registered second
  texts.insert(0, 20);  // "b", registered first
  EXPECT_EQ(keys_of(texts), (std::vector<uint32_t>{0, 1}));
}

TEST(RangeSplitSortMulti, WalksRangesWithoutCopying) {
  RangeSplitSortMulti<int64_t> index;
  // Eleven keys, -10 to 10 in steps of 2, each holding rows key+100 and key+1000 in that ascending
  // order.
  for (int64_t key = -10; key <= 10; key += 2) {
    index.insert(key, static_cast<uint64_t>(key + 100));
    index.insert(key, static_cast<uint64_t>(key + 1000));
  }
  std::vector<int64_t> seen;
  index.walk(-5, 3, [&](int64_t key, const RangeSplitSortAtom& rows) {
    EXPECT_EQ(rows.to_vec(), (Ids{static_cast<uint64_t>(key + 100), static_cast<uint64_t>(key + 1000)}));
    seen.push_back(key);
    return true;
  });
  // -5 and 3 are not keys, so only the even keys between them are visited.
  EXPECT_EQ(seen, (std::vector<int64_t>{-4, -2, 0, 2}));

  seen.clear();
  index.walk_desc(-5, 3, [&](int64_t key, const RangeSplitSortAtom&) {
    seen.push_back(key);
    // Returning false ends the walk after the current key, so -2 is recorded and -4 is never
    // reached.
    return key > -2;  // stop after -2
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{2, 0, -2}));

  seen.clear();
  // When low exceeds high, no key is visited.
  index.walk(4, 3, [&](int64_t key, const RangeSplitSortAtom&) {
    seen.push_back(key);
    return true;
  });
  EXPECT_TRUE(seen.empty());
  index.walk(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
             [&](int64_t key, const RangeSplitSortAtom&) {
               seen.push_back(key);
               return true;
             });
  // The full int64 range reaches all 11 keys, including the negative ones.
  EXPECT_EQ(seen.size(), 11u);
}

TEST(RangeSplitSortMulti, BulkInsertMatchesOneByOne) {
  std::mt19937_64 rng(5);
  RangeSplitSortMulti<uint64_t> one_by_one;
  RangeSplitSortMulti<uint64_t> bulk;
  // Three batches over a growing set of keys: each batch meets keys that are
  // new, keys with one row, keys with many rows, and repeated pairs.
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (int i = 0; i < 20000; ++i) {
      // Batch 0 draws from only 50 keys, so those keys collect many rows. Later batches draw from
      // 40000 and 60000 keys and mostly meet new keys or keys holding a single row.
      const uint64_t key = rng() % (batch == 0 ? 50 : 20000 * (batch + 1));
      const uint64_t row = rng() >> 1;
      pairs.emplace_back(key, row);
      // Every 97th pair is pushed twice, so a single batch contains repeated pairs.
      if (i % 97 == 0) pairs.emplace_back(key, row);
    }
    for (const auto& [key, row] : pairs) one_by_one.insert(key, row);
    bulk.insert_many(pairs);
    EXPECT_EQ(bulk.key_count(), one_by_one.key_count());
    EXPECT_EQ(bulk.iter(), one_by_one.iter());
  }
}

TEST(RangeSplitSortMulti, ConcurrentInsertsAllLand) {
  RangeSplitSortMulti<uint32_t> index;
  constexpr int kThreads = 4;
  constexpr uint64_t kRowsPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&index, t] {
      for (uint64_t i = 0; i < kRowsPerThread; ++i) {
        const uint64_t row = static_cast<uint64_t>(t) * kRowsPerThread + i;
        // Rows t*5000+i are distinct across threads. Keying by row % 300 spreads each thread's
        // rows over all 300 keys, giving 20000 rows in total.
        index.insert(static_cast<uint32_t>(row % 300), row);
        // Every 50th step also reads a key, so lookups run while other threads are writing.
        if (i % 50 == 0) (void)index.get_all(static_cast<uint32_t>(i % 300));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(index.key_count(), 300u);
  uint64_t total = 0;
  for (const auto& [key, rows] : index.iter()) {
    for (uint64_t row : rows) EXPECT_EQ(row % 300, key);
    total += rows.size();
  }
  EXPECT_EQ(total, kThreads * kRowsPerThread);
}

// Drives an index and a std::map of std::set with the same insertions, then
// compares lookups, the listing, and walks over random ranges both ways.
template <class K>
void differential(const std::vector<K>& keys, uint64_t seed) {
  std::mt19937_64 rng(seed);
  RangeSplitSortMulti<K> index;
  // Keyed by `digit_key`, so the map's order is the order the index must list. The stored original
  // key is what `iter()` and `walk` hand back.
  std::map<uint64_t, std::pair<K, std::set<uint64_t>>> model;  // by digit key
  for (size_t i = 0; i < keys.size(); ++i) {
    // Row ids: mostly fresh, sometimes one seen before under the same key.
    const uint64_t row = rng() % 8 == 0 ? digit_key(keys[i]) * 31 : rng();
    index.insert(keys[i], row);
    auto& [key, rows] = model[digit_key(keys[i])];
    key = keys[i];
    rows.insert(row);
  }
  EXPECT_EQ(index.key_count(), model.size());

  for (size_t i = 0; i < keys.size(); i += 5) {
    const auto& rows = model[digit_key(keys[i])].second;
    EXPECT_EQ(index.get_all(keys[i]), Ids(rows.begin(), rows.end()));
  }
  for (int i = 0; i < 1000; ++i) {
    // Random candidates are checked only when the model lacks them, so each check is of a
    // genuinely absent key.
    const K absent = static_cast<K>(rng());
    if (!model.count(digit_key(absent))) {
      EXPECT_TRUE(index.get_set(absent).empty());
    }
  }

  const auto pairs = index.iter();
  ASSERT_EQ(pairs.size(), model.size());
  auto it = model.begin();
  for (const auto& [key, rows] : pairs) {
    ASSERT_EQ(key, it->second.first);
    ASSERT_EQ(rows, Ids(it->second.second.begin(), it->second.second.end()));
    ++it;
  }

  const std::vector<uint64_t> ordered = [&] {
    std::vector<uint64_t> all;
    for (const auto& [dk, entry] : model) all.push_back(dk);
    return all;
  }();
  // Inverts `digit_key`: for int64 it flips the sign bit (digit key 2^63 becomes key 0); for other
  // types it is the identity.
  auto key_with_digit = [](uint64_t dk) {
    return static_cast<K>(std::is_same_v<K, int64_t> ? dk ^ (uint64_t{1} << 63) : dk);
  };
  for (int i = 0; i < 300; ++i) {
    // One range in three has a random low and one in three a random high; the rest use present
    // keys. Adding 0..2 to high lands bounds just past present keys.
    uint64_t low = i % 3 == 0 ? rng() : ordered[rng() % ordered.size()];
    uint64_t high = i % 3 == 1 ? rng() : ordered[rng() % ordered.size()] + rng() % 3;
    if constexpr (std::is_same_v<K, uint32_t>) {
      // Clamped to 32 bits so that converting to a uint32 key loses nothing and the bound still
      // matches the model's digit keys.
      low &= 0xFFFFFFFFu;
      high &= 0xFFFFFFFFu;
    }
    // Every tenth range is swapped, so low may exceed high and the walk must visit nothing.
    if (i % 10 == 0) std::swap(low, high);  // sometimes an empty range
    // A limit of 1 to 40 keys makes the callback return false partway through, checking that the
    // walk stops early.
    const size_t limit = 1 + rng() % 40;
    std::vector<uint64_t> want;
    for (auto at = model.lower_bound(low); at != model.end() && at->first <= high && want.size() < limit; ++at)
      want.push_back(at->first);
    std::vector<uint64_t> got;
    index.walk(key_with_digit(low), key_with_digit(high), [&](K key, const RangeSplitSortAtom& rows) {
      got.push_back(digit_key(key));
      EXPECT_EQ(rows.size(), model[digit_key(key)].second.size());
      return got.size() < limit;
    });
    EXPECT_EQ(got, want) << low << ".." << high;

    want.clear();
    // The descending expectation starts just past high and steps back while keys stay at or above
    // low.
    for (auto at = model.upper_bound(high); at != model.begin() && want.size() < limit;) {
      --at;
      if (at->first < low) break;
      want.push_back(at->first);
    }
    got.clear();
    index.walk_desc(key_with_digit(low), key_with_digit(high), [&](K key, const RangeSplitSortAtom&) {
      got.push_back(digit_key(key));
      return got.size() < limit;
    });
    EXPECT_EQ(got, want) << "descending " << low << ".." << high;
  }
}

TEST(RangeSplitSortMultiDifferential, Int64Values) { differential<int64_t>(test_keys::signed_values(100000, 41), 41); }

TEST(RangeSplitSortMultiDifferential, DoubleBitPatterns) {
  differential<uint64_t>(test_keys::double_bits(100000, 42), 42);
}

TEST(RangeSplitSortMultiDifferential, RandomUInt64Values) {
  differential<uint64_t>(test_keys::random_ids(100000, 43), 43);
}

TEST(RangeSplitSortMultiDifferential, DenseUInt64Values) {
  differential<uint64_t>(test_keys::dense_ids(100000, 44), 44);
}

TEST(RangeSplitSortMultiDifferential, TextIds) { differential<uint32_t>(test_keys::text_ids(100000, 45), 45); }

}  // namespace
}  // namespace vv
