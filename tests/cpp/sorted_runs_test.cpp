// SortedRuns against a std::set of the same pairs, grown by single pairs and
// sorted batches, with keys spread evenly, clustered, repeated, at the ends
// of the 64-bit range (where a directory's slices are uneven or empty) and
// ascending with repeats (each new pair after every other, as a counter's).

#include "table/storage/sorted_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vv {
namespace {

using Model = std::set<std::pair<uint64_t, uint64_t>>;

enum class Spread { Even, Clustered, FewKeys, Extremes, Ascending };

uint64_t draw_key(Spread spread, std::mt19937_64& rng) {
  switch (spread) {
    case Spread::Even: return rng();
    case Spread::Clustered:
      // Dense runs near three points far apart.
      return (rng() % 3) * (uint64_t{1} << 62) + rng() % 4000;
    case Spread::FewKeys: return rng() % 9;
    case Spread::Extremes: {
      const uint64_t near = rng() % 50;
      return rng() % 2 ? near : std::numeric_limits<uint64_t>::max() - near;
    }
    case Spread::Ascending: {
      static uint64_t next = 0;
      return (next += rng() % 2) * 1000;
    }
  }
  return 0;
}

std::vector<std::pair<uint64_t, uint64_t>> listed(const SortedRuns& runs) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  runs.for_each([&](const KeyPair& pair) {
    pairs.emplace_back(pair.key, pair.item);
    return true;
  });
  return pairs;
}

// The first and last pairs of every array, where a directory's first and
// last slices begin and end, are found by their keys.
void expect_edges_found(const SortedRuns& runs) {
  std::span<const KeyPair> arrays[SortedRuns::kMaxArrays];
  const size_t count = runs.arrays(arrays);
  for (size_t a = 0; a < count; ++a)
    for (const KeyPair& edge : {arrays[a].front(), arrays[a].back()}) {
      const KeyPair* found = runs.find(edge.key);
      ASSERT_NE(found, nullptr) << "array " << a << " of " << count << ", key " << edge.key;
      EXPECT_EQ(found->key, edge.key);
    }
}

void compare(const SortedRuns& runs, const Model& model, Spread spread, std::mt19937_64& rng) {
  ASSERT_EQ(runs.size(), model.size());
  ASSERT_EQ(listed(runs), (std::vector<std::pair<uint64_t, uint64_t>>(model.begin(), model.end())));
  std::vector<uint64_t> held;
  for (const auto& [key, item] : model) held.push_back(key);
  for (int probe = 0; probe < 200; ++probe) {
    const uint64_t key = probe % 2 && !held.empty() ? held[rng() % held.size()] : draw_key(spread, rng);
    std::vector<uint64_t> expected;
    for (auto at = model.lower_bound({key, 0}); at != model.end() && at->first == key; ++at)
      expected.push_back(at->second);
    std::vector<uint64_t> items = {7};  // items_of appends
    runs.items_of(key, items);
    items.erase(items.begin());
    EXPECT_EQ(items, expected) << "key " << key;
    const KeyPair* found = runs.find(key);
    ASSERT_EQ(found != nullptr, !expected.empty()) << "key " << key;
    if (found) { EXPECT_EQ(found->item, expected.front()); }
    // The place given with the pair leads back to it.
    PairPlace place{SortedRuns::kMaxArrays, 0};
    EXPECT_EQ(runs.find(key, place), found) << "key " << key;
    if (found) {
      EXPECT_EQ(runs.pair_at(place), found) << "key " << key;
      EXPECT_EQ(runs.at_place(place, key), found) << "key " << key;
    }

    const uint64_t other = draw_key(spread, rng);
    const uint64_t low = std::min(key, other);
    const uint64_t high = std::max(key, other);
    std::vector<std::pair<uint64_t, uint64_t>> between;
    runs.for_each_between(low, high, [&](const KeyPair& pair) { between.emplace_back(pair.key, pair.item); });
    std::sort(between.begin(), between.end());
    std::vector<std::pair<uint64_t, uint64_t>> want;
    for (auto at = model.lower_bound({low, 0}); at != model.end() && at->first <= high; ++at) want.push_back(*at);
    EXPECT_EQ(between, want) << low << ".." << high;
    EXPECT_EQ(runs.count_between(low, high), want.size()) << low << ".." << high;
    // The sources hold the same pairs, each ascending.
    std::vector<std::pair<uint64_t, uint64_t>> sourced;
    runs.for_each_source(low, high, [&](const KeyPair* begin, const KeyPair* end) {
      EXPECT_LT(begin, end);
      EXPECT_TRUE(std::is_sorted(begin, end));
      for (const KeyPair* at = begin; at != end; ++at) sourced.emplace_back(at->key, at->item);
    });
    std::sort(sourced.begin(), sourced.end());
    EXPECT_EQ(sourced, want) << low << ".." << high;
  }
  expect_edges_found(runs);
  // A walk that stops early sees the first pairs.
  size_t seen = 0;
  const bool finished = runs.for_each([&](const KeyPair&) { return ++seen < 3; });
  EXPECT_EQ(finished, model.size() < 3);
  EXPECT_EQ(seen, std::min<size_t>(3, model.size()));
}

TEST(SortedRunsTest, MatchesASetWhileGrowing) {
  for (Spread spread : {Spread::Even, Spread::Clustered, Spread::FewKeys, Spread::Extremes, Spread::Ascending}) {
    SCOPED_TRACE(static_cast<int>(spread));
    std::mt19937_64 rng(17 + static_cast<int>(spread));
    SortedRuns runs;
    Model model;
    uint64_t next_item = 1;
    for (int round = 0; round < 12; ++round) {
      // Single pairs, then sometimes a batch, so that runs of every size meet.
      const int singles = static_cast<int>(rng() % 900);
      for (int i = 0; i < singles; ++i) {
        const KeyPair pair{draw_key(spread, rng), next_item++};
        runs.add(pair);
        model.insert({pair.key, pair.item});
      }
      if (round % 3 == 1) {
        SortedRuns::Pairs batch;
        const size_t count = round == 4 ? 6000 : rng() % 700;
        for (size_t i = 0; i < count; ++i) batch.push_back({draw_key(spread, rng), next_item++});
        std::sort(batch.begin(), batch.end());
        for (const KeyPair& pair : batch) model.insert({pair.key, pair.item});
        runs.add_sorted(std::move(batch));
      }
      compare(runs, model, spread, rng);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Runs large enough to be mapped with room to spare: later runs merge into
// their arrays from the back, and a batch larger than the last run merges
// that run into its own. Keys even and clustered, so that merged pairs land
// everywhere in the larger run, or after all of it.
TEST(SortedRunsTest, LargeRunsMergeInPlaceWithoutLosingPairs) {
  for (Spread spread : {Spread::Even, Spread::Clustered}) {
    SCOPED_TRACE(static_cast<int>(spread));
    std::mt19937_64 rng(41);
    SortedRuns runs;
    std::vector<KeyPair> all;
    uint64_t next_item = 1;
    auto batch_of = [&](size_t count) {
      SortedRuns::Pairs batch;
      for (size_t i = 0; i < count; ++i) batch.push_back({draw_key(spread, rng), next_item++});
      std::sort(batch.begin(), batch.end());
      all.insert(all.end(), batch.begin(), batch.end());
      return batch;
    };
    for (const size_t count : {150000, 30000, 40000, 0, 100000, 400000, 60000}) {
      if (count == 0) {
        for (int i = 0; i < 5000; ++i) {
          const KeyPair pair{draw_key(spread, rng), next_item++};
          runs.add(pair);
          all.push_back(pair);
        }
      } else {
        runs.add_sorted(batch_of(count));
      }
      std::sort(all.begin(), all.end());
      ASSERT_EQ(runs.size(), all.size());
      size_t at = 0;
      bool same = true;
      runs.for_each([&](const KeyPair& pair) {
        same = same && at < all.size() && pair == all[at];
        ++at;
        return same;
      });
      ASSERT_TRUE(same) << "first difference at " << at - 1;
      for (int probe = 0; probe < 100; ++probe) {
        const KeyPair& held = all[rng() % all.size()];
        const KeyPair* found = runs.find(held.key);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->key, held.key);
      }
      expect_edges_found(runs);
      EXPECT_LE(runs.allocated_bytes(), all.size() * sizeof(KeyPair) * 9 / 8 + (1 << 16));
    }
  }
}

// Sets that take one new key each at a time through add_alike, each with an
// item of its own, against sets that take the same pairs through add: the
// same pairs in arrays of the same sizes, and every key found, in every set
// (the later sets take their runs' directories from the first). On the way
// one set is replaced by a copy of itself (arrays of other capacities, so
// its merges no longer go the same way as the others'), and later one set
// takes a pair of its own, after which the sets are no longer alike.
TEST(SortedRunsTest, SetsAddedAlikeHoldWhatOneByOneWould) {
  constexpr size_t kSets = 4;
  enum class Keys { Even, Clustered, Extremes, Ascending };
  for (Keys spread : {Keys::Even, Keys::Clustered, Keys::Extremes, Keys::Ascending}) {
    SCOPED_TRACE(static_cast<int>(spread));
    std::mt19937_64 rng(29 + static_cast<int>(spread));
    uint64_t next = 0;
    const auto draw = [&]() -> uint64_t {
      switch (spread) {
        case Keys::Even: return rng();
        case Keys::Clustered: return (rng() % 3) * (uint64_t{1} << 62) + rng() % 400000;
        case Keys::Extremes: return rng() % 2 ? rng() % 400000 : std::numeric_limits<uint64_t>::max() - rng() % 400000;
        case Keys::Ascending: return next += 1 + rng() % 3;
      }
      return 0;
    };
    std::vector<SortedRuns> alike(kSets);
    std::vector<SortedRuns> one_by_one(kSets);
    std::set<uint64_t> used;
    std::vector<uint64_t> keys;
    const auto expect_same = [&](size_t s) {
      ASSERT_EQ(listed(alike[s]), listed(one_by_one[s]));
      std::span<const KeyPair> got[SortedRuns::kMaxArrays];
      std::span<const KeyPair> want[SortedRuns::kMaxArrays];
      const size_t count = alike[s].arrays(got);
      ASSERT_EQ(count, one_by_one[s].arrays(want));
      for (size_t a = 0; a < count; ++a) ASSERT_EQ(got[a].size(), want[a].size()) << "array " << a;
      for (int probe = 0; probe < 2000; ++probe) {
        const uint64_t key = keys[rng() % keys.size()];
        const KeyPair* found = alike[s].find(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(found->item, one_by_one[s].find(key)->item);
      }
      expect_edges_found(alike[s]);
    };
    size_t rows = 0;
    for (const size_t until : {size_t{1}, size_t{33}, size_t{5000}, size_t{90000}, size_t{140000}, size_t{160000}}) {
      for (; rows < until; ++rows) {
        uint64_t key = draw();
        while (!used.insert(key).second) key = draw();
        keys.push_back(key);
        uint64_t items[kSets];
        SortedRuns* sets[kSets];
        for (size_t s = 0; s < kSets; ++s) {
          items[s] = rng() % (s + 2);
          sets[s] = &alike[s];
          one_by_one[s].add({key, items[s]});
        }
        SortedRuns::add_alike(sets, key, items);
      }
      for (size_t s = 0; s < kSets; ++s) {
        SCOPED_TRACE(s);
        SCOPED_TRACE(rows);
        expect_same(s);
      }
      if (::testing::Test::HasFailure()) return;
      if (until == 5000) alike[2] = SortedRuns(alike[2]);
      if (until == 140000) {
        uint64_t key = draw();
        while (!used.insert(key).second) key = draw();
        keys.push_back(key);
        alike[3].add({key, 1});
        one_by_one[3].add({key, 1});
      }
    }
  }
}

TEST(SortedRunsTest, RanksFollowKeyOrderWhateverTheRuns) {
  std::mt19937_64 rng(3);
  std::vector<KeyPair> pairs;
  std::set<uint64_t> keys;
  while (keys.size() < 5000) keys.insert(rng() >> (rng() % 2 ? 0 : 40));
  for (uint64_t key : keys) pairs.push_back({key, key ^ 1});
  std::vector<KeyPair> shuffled = pairs;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);

  SortedRuns one_by_one;
  for (const KeyPair& pair : shuffled) one_by_one.add(pair);
  SortedRuns in_batches;
  for (size_t first = 0; first < shuffled.size(); first += 1700) {
    SortedRuns::Pairs batch(shuffled.begin() + static_cast<std::ptrdiff_t>(first),
                               shuffled.begin() + static_cast<std::ptrdiff_t>(std::min(first + 1700, shuffled.size())));
    std::sort(batch.begin(), batch.end());
    in_batches.add_sorted(std::move(batch));
  }
  SortedRuns few;
  for (size_t i = 0; i < 10; ++i) few.add(pairs[i * 7]);
  for (size_t rank = 0; rank < pairs.size(); rank += 13) {
    EXPECT_EQ(one_by_one.nth(rank).key, pairs[rank].key) << rank;
    EXPECT_EQ(in_batches.nth(rank).key, pairs[rank].key) << rank;
  }
  EXPECT_EQ(one_by_one.nth(pairs.size() - 1).key, pairs.back().key);
  for (size_t rank = 0; rank < 10; ++rank) EXPECT_EQ(few.nth(rank).key, pairs[rank * 7].key);
}

// A run of keys that leave some slices of its directory full and others
// empty (squares: dense at the start, sparse at the end, and a block of
// consecutive keys), moved up by a base: every held key is found, and counts
// around each of them (a key below, at and above) agree with a model.
TEST(SortedRunsTest, DirectoryOfUnevenKeysFindsEveryKey) {
  std::vector<uint64_t> keys;
  for (uint64_t i = 0; i < SortedRuns::kDirectoryPairs; ++i) keys.push_back(i * i * 16);
  for (uint64_t i = 0; i < 1000; ++i) keys.push_back(uint64_t{700000000} + i);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const uint64_t base : {uint64_t{0}, uint64_t{12345}, uint64_t{1} << 63}) {
    SCOPED_TRACE(base);
    SortedRuns::Pairs batch;
    std::vector<uint64_t> held;
    for (uint64_t key : keys) {
      batch.push_back({key + base, (key + base) ^ 5});
      held.push_back(key + base);
    }
    SortedRuns runs;
    runs.add_sorted(std::move(batch));
    for (uint64_t key : held) {
      const KeyPair* found = runs.find(key);
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(found->item, key ^ 5);
      for (const uint64_t probe : {key - 1, key, key + 1}) {
        const size_t below = static_cast<size_t>(std::lower_bound(held.begin(), held.end(), probe) - held.begin());
        const size_t at_or_below = static_cast<size_t>(std::upper_bound(held.begin(), held.end(), probe) - held.begin());
        ASSERT_EQ(runs.count_between(0, probe), at_or_below) << probe;
        ASSERT_EQ(runs.count_between(probe, std::numeric_limits<uint64_t>::max()), held.size() - below) << probe;
        EXPECT_EQ(runs.contains_key(probe), at_or_below > below) << probe;
      }
    }
  }
}

// A place is a hint: another set that took the same additions holds its
// own pair of the key there; a set that took them another way, or other
// pairs, gives the pair of the key or nothing, never another key's pair.
TEST(SortedRunsTest, PlacesCarryOverToSetsLaidOutAlike) {
  std::mt19937_64 rng(29);
  SortedRuns first, alike, batched, other;
  std::vector<uint64_t> keys;
  auto add_everywhere = [&](uint64_t key) {
    keys.push_back(key);
    first.add({key, 1});
    alike.add({key, 2});
    other.add({key + 1, 3});
  };
  for (int i = 0; i < 5000; ++i) add_everywhere(rng());
  SortedRuns::Pairs batch, alike_batch;
  for (int i = 0; i < 3000; ++i) {
    const uint64_t key = rng();
    keys.push_back(key);
    batch.push_back({key, 1});
    alike_batch.push_back({key, 2});
  }
  std::sort(batch.begin(), batch.end());
  std::sort(alike_batch.begin(), alike_batch.end());
  first.add_sorted(std::move(batch));
  alike.add_sorted(std::move(alike_batch));
  for (int i = 0; i < 420; ++i) add_everywhere(rng());  // a small run, and some left in the tail
  std::vector<uint64_t> sorted_keys = keys;
  std::sort(sorted_keys.begin(), sorted_keys.end());
  for (size_t first_key = 0; first_key < sorted_keys.size(); first_key += 700) {
    SortedRuns::Pairs part;
    for (size_t i = first_key; i < std::min(first_key + 700, sorted_keys.size()); ++i) part.push_back({sorted_keys[i], 4});
    batched.add_sorted(std::move(part));
  }

  std::span<const KeyPair> arrays[SortedRuns::kMaxArrays];
  const size_t array_count = first.arrays(arrays);
  ASSERT_GE(array_count, 3u);
  bool tail_met = false;
  size_t batched_hits = 0;
  for (const uint64_t key : keys) {
    PairPlace place;
    const KeyPair* found = first.find(key, place);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found, arrays[place.array].data() + place.position);
    tail_met |= place.array == array_count - 1 && arrays[place.array].size() < SortedRuns::kTailPairs;
    const KeyPair* there = alike.at_place(place, key);
    ASSERT_NE(there, nullptr) << key;
    EXPECT_EQ(there->key, key);
    EXPECT_EQ(there->item, 2u);
    if (const KeyPair* hint = batched.at_place(place, key)) {
      EXPECT_EQ(hint->key, key);
      ++batched_hits;
    }
    EXPECT_EQ(other.at_place(place, key), nullptr) << key;
  }
  EXPECT_TRUE(tail_met);
  EXPECT_LT(batched_hits, keys.size());
  // Places beyond a set's arrays or positions lead nowhere.
  EXPECT_EQ(first.pair_at({array_count, 0}), nullptr);
  EXPECT_EQ(first.pair_at({0, arrays[0].size()}), nullptr);
  EXPECT_EQ(SortedRuns().pair_at({0, 0}), nullptr);
  EXPECT_EQ(SortedRuns().at_place({0, 0}, keys.front()), nullptr);
}

// Pair arrays of every size class freed and taken again, some held at once:
// each gives room for the bytes asked for (the sanitizer tree would catch a
// write past its end) and keeps what was written while it is held.
TEST(SortedRunsTest, PairArraysGiveTheRoomAskedForWhenReused) {
  std::vector<size_t> sizes = {1, 16, 4095, 4096, 4097, 5119, 5120, 5121, 6144, 7169, 8192, 8193, 65536, 98304, 98305};
  for (size_t bytes = 4096; bytes < (size_t{2} << 20); bytes = bytes * 5 / 4 + 3) sizes.push_back(bytes);
  sizes.push_back((size_t{2} << 20) - 1);
  sizes.push_back(size_t{2} << 20);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<unsigned char*, size_t>> held;
    for (size_t bytes : sizes) {
      for (int copy = 0; copy < 3; ++copy) {
        auto* array = static_cast<unsigned char*>(run_allocate(bytes));
        std::fill(array, array + bytes, static_cast<unsigned char>(bytes + copy));
        held.emplace_back(array, bytes);
      }
    }
    for (size_t i = 0; i < held.size(); ++i) {
      const auto [array, bytes] = held[i];
      const auto expected = static_cast<unsigned char>(bytes + i % 3);
      EXPECT_TRUE(std::all_of(array, array + bytes, [&](unsigned char c) { return c == expected; })) << bytes;
      run_free(array, bytes);
    }
  }
}

}  // namespace
}  // namespace vv
