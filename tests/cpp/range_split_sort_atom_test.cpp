/*
 * Checks RangeSplitSortAtom as an ordered set of 64-bit ids against a plain sorted list or
 * std::set. The tests cover building from lists, which sorts and drops repeats, while from_sorted
 * throws InternalStop on input that is not ascending and unique. They also cover insert reporting
 * whether the id was new, union, intersection and difference leaving their operands unchanged,
 * unsigned ordering of ids with the top bit set, small sets held inside a 16-byte object,
 * bytes-per-id bounds for large sets, copy and move, and bulk insert. A differential run builds
 * sets of many sizes from pools supplied by index_test_keys and compares every pair.
 */
#include "table/index/range_split_sort_atom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "index_test_keys.h"

namespace vv {
namespace {

using Ids = std::vector<uint64_t>;
// Bit 63; ids carrying it must order after every id below it, as plain unsigned values.
constexpr uint64_t kTop = uint64_t{1} << 63;

RangeSplitSortAtom set_of(Ids ids) { return RangeSplitSortAtom::from_vec(std::move(ids)); }

// Reads the set through its iterator until next() comes back empty, so the walk can be compared
// with to_vec.
Ids walked(const RangeSplitSortAtom& set) {
  Ids ids;
  auto walk = set.iter();
  while (auto id = walk.next()) ids.push_back(*id);
  return ids;
}

TEST(RangeSplitSortAtom, BuildsFromListsSortedAndWithoutRepeats) {
  EXPECT_TRUE(set_of({}).to_vec().empty());
  EXPECT_EQ(set_of({}).size(), 0u);

  const RangeSplitSortAtom set = set_of({5, 3, 5, 1});
  EXPECT_EQ(set.to_vec(), (Ids{1, 3, 5}));
  EXPECT_EQ(set.size(), 3u);

  Ids list = {5, 3, 5, 1};
  // from_u64_vec takes the list by reference and leaves it sorted and without repeats, as the next
  // check shows.
  const RangeSplitSortAtom from_list = RangeSplitSortAtom::from_u64_vec(list);
  EXPECT_EQ(list, (Ids{1, 3, 5}));
  EXPECT_EQ(from_list.to_vec(), list);

  // Both a descending pair and a repeated id are refused by from_sorted with InternalStop.
  EXPECT_THROW(RangeSplitSortAtom::from_sorted(Ids{3, 1}), InternalStop);
  EXPECT_THROW(RangeSplitSortAtom::from_sorted(Ids{1, 1}), InternalStop);
}

TEST(RangeSplitSortAtom, InsertAnswersWhetherTheIdWasNew) {
  // Across every size where the set changes its form.
  for (size_t count : {0, 1, 2, 3, 255, 256, 257, 2000}) {
    RangeSplitSortAtom set;
    std::set<uint64_t> model;
    std::mt19937_64 rng(count);
    while (model.size() < count) {
      // Draws below count*3+1 so repeats are common; with count 256, ids fall in 0..768 and the
      // loop runs until 256 distinct ones are in, each insert's answer matched to std::set's.
      const uint64_t id = rng() % (count * 3 + 1);
      EXPECT_EQ(set.insert_u64(id), model.insert(id).second);
      EXPECT_EQ(set.size(), model.size());
    }
    for (uint64_t present : model) EXPECT_FALSE(set.insert_u64(present));
    EXPECT_EQ(set.size(), model.size());
    EXPECT_EQ(set.to_vec(), Ids(model.begin(), model.end())) << count;
    EXPECT_EQ(walked(set), set.to_vec());
    // The step 1+count/50 keeps probing short: count 2000 steps by 41 up to 6001, while count 0
    // probes just 0 and 1.
    for (uint64_t probe = 0; probe < count * 3 + 2; probe += 1 + count / 50)
      EXPECT_EQ(set.contains(probe), model.count(probe) > 0) << count << " " << probe;
  }
}

TEST(RangeSplitSortAtom, SetOperationsOnSmallSets) {
  const RangeSplitSortAtom a = set_of({1, 2, 3});
  const RangeSplitSortAtom b = set_of({2, 3, 4});
  const RangeSplitSortAtom none;
  EXPECT_EQ(RangeSplitSortAtom::union_set(a, b).to_vec(), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(RangeSplitSortAtom::intersect(a, b).to_vec(), (Ids{2, 3}));
  EXPECT_EQ(RangeSplitSortAtom::difference(a, b).to_vec(), (Ids{1}));
  EXPECT_EQ(RangeSplitSortAtom::difference(b, a).to_vec(), (Ids{4}));

  // Each operation with an empty operand on either side.
  EXPECT_EQ(RangeSplitSortAtom::union_set(a, none).to_vec(), a.to_vec());
  EXPECT_EQ(RangeSplitSortAtom::union_set(none, a).to_vec(), a.to_vec());
  EXPECT_TRUE(RangeSplitSortAtom::intersect(a, none).empty());
  EXPECT_TRUE(RangeSplitSortAtom::intersect(none, a).empty());
  EXPECT_EQ(RangeSplitSortAtom::difference(a, none).to_vec(), a.to_vec());
  EXPECT_TRUE(RangeSplitSortAtom::difference(none, a).empty());
  EXPECT_TRUE(RangeSplitSortAtom::union_set(none, none).empty());

  // Operands are left as they were.
  EXPECT_EQ(a.to_vec(), (Ids{1, 2, 3}));
  EXPECT_EQ(b.to_vec(), (Ids{2, 3, 4}));
}

TEST(RangeSplitSortAtom, IdsWithTheTopBitSortLast) {
  const RangeSplitSortAtom low = set_of({1});
  const RangeSplitSortAtom high = set_of({kTop + 5});
  EXPECT_EQ(walked(RangeSplitSortAtom::union_set(low, high)), (Ids{1, kTop + 5}));
  EXPECT_EQ(walked(RangeSplitSortAtom::union_set(high, low)), (Ids{1, kTop + 5}));
  // The same in the trie form.
  Ids many = {kTop + 5, ~uint64_t{0}, 0, kTop - 1, kTop};
  for (uint64_t i = 0; i < 600; ++i) many.push_back(i * 7919 + 11);
  const RangeSplitSortAtom big = set_of(many);
  std::sort(many.begin(), many.end());
  many.erase(std::unique(many.begin(), many.end()), many.end());
  EXPECT_EQ(walked(big), many);
}

TEST(RangeSplitSortAtom, SmallSetsLiveInsideTheObject) {
  // The object is 16 bytes; sets of zero or one id and the two-id set {kTop+1, 7} report no heap
  // bytes, while three ids do.
  EXPECT_EQ(sizeof(RangeSplitSortAtom), 16u);
  EXPECT_EQ(set_of({}).allocated_bytes(), 0u);
  EXPECT_EQ(set_of({42}).allocated_bytes(), 0u);
  EXPECT_EQ(set_of({0}).allocated_bytes(), 0u);
  EXPECT_EQ(set_of({kTop + 1, 7}).allocated_bytes(), 0u);
  EXPECT_EQ(set_of({~uint64_t{0}}).to_vec(), (Ids{~uint64_t{0}}));
  EXPECT_EQ(set_of({0, ~uint64_t{0}}).to_vec(), (Ids{0, ~uint64_t{0}}));
  EXPECT_GT(set_of({1, 2, 3}).allocated_bytes(), 0u);
}

TEST(RangeSplitSortAtom, LargeSetsStayCompact) {
  // Row ids as the generator draws them: uniform below 2^63.
  std::mt19937_64 rng(21);
  Ids random(100000);
  // The shift clears bit 63, giving ids below 2^63; from_vec drops any repeats, so the bound is
  // per stored id.
  for (auto& id : random) id = rng() >> 1;
  const RangeSplitSortAtom set = RangeSplitSortAtom::from_vec(random);
  EXPECT_LE(set.allocated_bytes(), 16 * set.size());
  Ids dense = test_keys::dense_ids(100000, 22);
  const RangeSplitSortAtom dense_set = RangeSplitSortAtom::from_u64_vec(dense);
  EXPECT_LE(dense_set.allocated_bytes(), 12 * dense_set.size());

  // Grown one id at a time, the blocks of outgrown nodes do not pile up.
  RangeSplitSortAtom grown;
  for (uint64_t id : random) grown.insert_u64(id);
  // A set grown by single inserts must stay within 20 bytes per id.
  EXPECT_LE(grown.allocated_bytes(), 20 * grown.size());
}

TEST(RangeSplitSortAtom, CopiesAreIndependent) {
  for (size_t count : {1, 2, 10, 1000}) {
    Ids ids;
    for (uint64_t i = 0; i < count; ++i) ids.push_back(i * 3);
    RangeSplitSortAtom original = set_of(ids);
    RangeSplitSortAtom copy = original;
    // 1 is no multiple of 3, so the insert adds a new id to the copy alone.
    copy.insert_u64(1);
    EXPECT_EQ(original.to_vec(), ids);
    EXPECT_EQ(copy.size(), count + 1);
    RangeSplitSortAtom assigned;
    assigned = original;
    RangeSplitSortAtom moved = std::move(original);
    EXPECT_EQ(moved.to_vec(), ids);
    EXPECT_EQ(assigned.to_vec(), ids);
    // A set that has been moved from reports itself empty.
    EXPECT_TRUE(original.empty());  // NOLINT: a moved-from set is empty
  }
}

TEST(RangeSplitSortAtom, BulkAddMatchesOneByOne) {
  for (size_t before : {0, 1, 2, 100, 256, 5000}) {
    std::mt19937_64 rng(before);
    Ids start;
    for (size_t i = 0; i < before; ++i) start.push_back(rng() % 20000);
    Ids run;
    for (size_t i = 0; i < 400; ++i) run.push_back(rng() % 20000);
    std::sort(run.begin(), run.end());
    run.erase(std::unique(run.begin(), run.end()), run.end());

    RangeSplitSortAtom bulk = set_of(start);
    RangeSplitSortAtom single = set_of(start);
    uint64_t added = 0;
    // Sums the insert answers, so added counts only ids not already present, which insert_sorted
    // must return.
    for (uint64_t id : run) added += single.insert_u64(id);
    EXPECT_EQ(bulk.insert_sorted(run), added);
    EXPECT_EQ(bulk.to_vec(), single.to_vec());
  }
}

// Sets of many shapes and sizes, checked against std::set for membership,
// walks and every set operation in both directions.
void differential(const Ids& pool, uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Sizes that put the operands in every form, and pairs with overlap.
  const size_t sizes[] = {0, 1, 2, 3, 40, 256, 257, 3000, pool.size() / 2, pool.size()};
  std::vector<std::set<uint64_t>> models;
  std::vector<RangeSplitSortAtom> sets;
  for (size_t size : sizes) {
    std::set<uint64_t> model;
    Ids ids;
    // The offset stays below a quarter of the pool and indexes wrap, so the full-size set takes
    // each pool entry once.
    const size_t offset = rng() % (pool.size() / 4);
    for (size_t i = 0; i < size; ++i) {
      const uint64_t id = pool[(offset + i) % pool.size()];
      ids.push_back(id);
      model.insert(id);
    }
    RangeSplitSortAtom set;
    // Half the sets come from from_u64_vec and half from single inserts, so both ways of building
    // feed the operations.
    if (rng() % 2) {
      set = RangeSplitSortAtom::from_u64_vec(ids);
    } else {
      for (uint64_t id : ids) set.insert_u64(id);
    }
    const Ids expected(model.begin(), model.end());
    EXPECT_EQ(set.size(), model.size());
    EXPECT_EQ(set.to_vec(), expected);
    EXPECT_EQ(walked(set), expected);
    for (int probe = 0; probe < 200; ++probe) {
      // Odd probes take pool members, which may be present; even probes take any 64-bit value,
      // mostly absent.
      const uint64_t id = probe % 2 ? pool[rng() % pool.size()] : rng();
      EXPECT_EQ(set.contains(id), model.count(id) > 0);
    }
    models.push_back(std::move(model));
    sets.push_back(std::move(set));
  }
  // Every ordered pair, a set with itself included, so difference is checked both ways.
  for (size_t i = 0; i < sets.size(); ++i) {
    for (size_t j = 0; j < sets.size(); ++j) {
      const auto& a = models[i];
      const auto& b = models[j];
      Ids want;
      std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      EXPECT_EQ(RangeSplitSortAtom::union_set(sets[i], sets[j]).to_vec(), want) << i << " " << j;
      want.clear();
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      EXPECT_EQ(RangeSplitSortAtom::intersect(sets[i], sets[j]).to_vec(), want) << i << " " << j;
      want.clear();
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(want));
      EXPECT_EQ(RangeSplitSortAtom::difference(sets[i], sets[j]).to_vec(), want) << i << " " << j;
    }
  }
}

TEST(RangeSplitSortAtomDifferential, RandomRowIds) { differential(test_keys::random_ids(100000, 31), 31); }

TEST(RangeSplitSortAtomDifferential, DenseRowIds) { differential(test_keys::dense_ids(100000, 32), 32); }

TEST(RangeSplitSortAtomDifferential, VirtualRowIds) {
  // Ids with the top bit set, mixed with ordinary ones.
  Ids pool = test_keys::random_ids(100000, 33);
  // Sets the top bit on the even-indexed entries, leaving the odd ones below 2^63.
  for (size_t i = 0; i < pool.size(); i += 2) pool[i] |= kTop;
  differential(pool, 33);
}

}  // namespace
}  // namespace vv
