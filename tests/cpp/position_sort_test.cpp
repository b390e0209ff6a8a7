// sort_positions_by_key against a stable sort of the kept positions by key,
// and sort_keys_alone_into against a sort of the keys,
// over keys of every shape a column gives: few values, a shuffled counter,
// text codes, codes of a spread narrow enough to count each value, keys
// already ascending or all but one pair, one key, keys bunched at one end of a
// narrow spread with a few far off, spreads whose parts are split more than
// once, keys whose first digit takes just few enough or too many values for
// the wide first split, and float bit patterns (NaN, both zeros, infinities, the markers)
// whose spread is the whole word; with and without skipped positions (Null
// cells), which may be the first and the last.

#include "table/utils/position_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace vv {
namespace {

constexpr uint64_t kSign = uint64_t{1} << 63;

struct Case {
  std::string name;
  std::vector<uint64_t> keys;
};

std::vector<Case> cases(std::mt19937_64& rng) {
  std::vector<Case> out;
  const auto fill = [&](std::string name, size_t n, auto&& key) {
    Case c{std::move(name), std::vector<uint64_t>(n)};
    for (size_t i = 0; i < n; ++i) c.keys[i] = key(i);
    out.push_back(std::move(c));
  };
  // Either side of 16,384 items, past which a sort begins with the wide
  // first split, and 1,025, which went that way before.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{32}, size_t{33}, size_t{1000}, size_t{1025},
                         size_t{16384}, size_t{16385}, size_t{300000}}) {
    const std::string at = " x" + std::to_string(n);
    fill("few values" + at, n, [&](size_t) { return (rng() % 1000) ^ kSign; });
    fill("text codes" + at, n, [&](size_t) { return rng() % 100000; });
    fill("wide" + at, n, [&](size_t) { return rng(); });
  }
  std::vector<uint64_t> counter(1 << 20);
  std::iota(counter.begin(), counter.end(), uint64_t{0});
  std::shuffle(counter.begin(), counter.end(), rng);
  fill("shuffled counter", counter.size(), [&](size_t i) { return counter[i] ^ kSign; });
  fill("ascending with repeats", 200000, [&](size_t i) { return (i / 3) ^ kSign; });
  // Ascending but for one step down by one, far into the keys.
  fill("ascending but one pair", 600000, [&](size_t i) { return i == 599990 ? i + 1 : i == 599991 ? i - 1 : i; });
  fill("one key", 100000, [&](size_t) { return uint64_t{42}; });
  // Spreads of 12 to 17 bits under at least eight items per value they
  // hold: each position placed by one count of every key, also where the
  // lowest bits are the same in every key.
  fill("14-bit codes", 200000, [&](size_t) { return (rng() % 16000) ^ kSign; });
  fill("14-bit codes in steps of eight", 200000, [&](size_t) { return (rng() % 2000) << 3 | 5; });
  // Nearly every key in the lowest part of the spread: the first split
  // leaves one part of almost all of them, split again several times.
  fill("bunched", 600000, [&](size_t i) { return i % 5000 == 0 ? uint64_t{1} << 38 : rng() % 5000000; });
  // A 40-bit spread over a few hundred thousand keys: parts that their
  // first digit leaves unsorted, finished bucket by bucket.
  fill("40-bit spread", 300000, [&](size_t) { return rng() & ((uint64_t{1} << 40) - 1); });
  fill("40-bit spread, repeated", 300000, [&](size_t) { return (rng() % 3000) << 28; });
  // Keys whose top 18 bits take exactly 4,096 and 4,097 values, spread over
  // the whole digit: the first split takes the wide digit up to the first,
  // and the narrow one past it.
  for (const uint64_t values : {uint64_t{4096}, uint64_t{4097}}) {
    fill("top digit of " + std::to_string(values) + " values", 200000,
         [&](size_t) { return ((rng() % values) * 63 << 46) | (rng() & ((uint64_t{1} << 46) - 1)); });
  }
  const uint64_t patterns[] = {
      std::bit_cast<uint64_t>(0.0),
      std::bit_cast<uint64_t>(-0.0),
      std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()),
      std::bit_cast<uint64_t>(-std::numeric_limits<double>::quiet_NaN()),
      std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()),
      std::bit_cast<uint64_t>(-std::numeric_limits<double>::infinity()),
      std::numeric_limits<uint64_t>::max(),
      kSign,
  };
  fill("floats", 300000, [&](size_t) {
    return rng() % 4 == 0 ? patterns[rng() % std::size(patterns)]
                          : std::bit_cast<uint64_t>(static_cast<double>(rng() % 1000000) / 100);
  });
  fill("non-negative floats", 300000,
       [&](size_t) { return std::bit_cast<uint64_t>(static_cast<double>(rng() % 1000000) / 100); });
  return out;
}

// The kept positions in (key, position) order.
std::vector<uint32_t> expected_order(const std::vector<uint64_t>& keys, const std::vector<uint32_t>& skipped) {
  std::vector<uint32_t> kept;
  size_t next = 0;
  for (uint32_t p = 0; p < keys.size(); ++p) {
    if (next < skipped.size() && skipped[next] == p) {
      ++next;
      continue;
    }
    kept.push_back(p);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](uint32_t x, uint32_t y) { return keys[x] < keys[y]; });
  return kept;
}

TEST(PositionSortTest, SortsKeptPositionsByKeyThenPositionForEveryShapeOfKeys) {
  std::mt19937_64 rng(20261213);
  ScratchVector<uint64_t> scratch;
  for (const Case& c : cases(rng)) {
    const size_t n = c.keys.size();
    std::vector<std::vector<uint32_t>> skip_lists = {{}};
    if (n > 2) {
      std::vector<uint32_t> some = {0};
      for (uint32_t p = 1; p + 1 < n; ++p)
        if (rng() % 10 == 0) some.push_back(p);
      some.push_back(static_cast<uint32_t>(n - 1));
      skip_lists.push_back(std::move(some));
    }
    for (const std::vector<uint32_t>& skipped : skip_lists) {
      SCOPED_TRACE(c.name + (skipped.empty() ? "" : ", some skipped"));
      const std::vector<uint32_t> expected = expected_order(c.keys, skipped);
      std::vector<uint32_t> got(expected.size());
      ASSERT_TRUE(sort_positions_by_key(n, skipped, [&](uint32_t p) { return c.keys[p]; }, got.data(), scratch));
      EXPECT_EQ(got, expected);
    }
  }
}

TEST(PositionSortTest, SortsKeysAloneForEveryShapeOfKeys) {
  std::mt19937_64 rng(20261214);
  for (const Case& c : cases(rng)) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> expected = c.keys;
    std::sort(expected.begin(), expected.end());
    std::vector<uint64_t> got(c.keys.size());
    ASSERT_TRUE(sort_keys_alone_into(c.keys.data(), c.keys.size(), got.data()));
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace vv
