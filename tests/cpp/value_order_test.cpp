#include "table/storage/value_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace vv {
namespace {

// An order counted into place by code gives the very positions, samples and
// searches of the order sorted from the cells' keys: cells of many codes and
// of one, with Null cells among them (first, last, in runs), with the sign
// bit flipped or not, with codes the cells never use, and with two codes of
// one key, whose cells interleave by position.
TEST(ValueOrderTest, CodedOrderMatchesTheSortedOne) {
  struct Case {
    size_t count;
    size_t codes;
    size_t nulls;
    uint64_t flip;
    bool shared_key;
  };
  const Case cases[] = {
      {5000, 40, 0, 0, false},      {5000, 40, 300, uint64_t{1} << 63, false},
      {70000, 1500, 2000, 0, true}, {70000, 1, 10, uint64_t{1} << 63, false},
      {3000, 3000, 0, 0, true},     {20, 2, 20, 0, false},
  };
  std::mt19937_64 rng(77);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " cells, " << c.codes << " codes, " << c.nulls << " nulls");
    std::vector<uint64_t> code_bits(c.codes);
    for (uint64_t& bits : code_bits) bits = rng();
    // A few codes of small keys on both sides of the sign bit.
    if (c.codes > 3) code_bits[1] = 3, code_bits[2] = (uint64_t{1} << 63) + 3;
    if (c.shared_key) code_bits[c.codes - 1] = code_bits[0];
    std::vector<uint32_t> codes(c.count);
    std::vector<uint64_t> bits(c.count);
    // The last code is left unused when there are several.
    const size_t used = c.codes > 1 ? c.codes - 1 : 1;
    for (size_t p = 0; p < c.count; ++p) {
      codes[p] = static_cast<uint32_t>(rng() % used);
      if (c.shared_key && p % 3 == 0) codes[p] = static_cast<uint32_t>(c.codes - 1);
      bits[p] = code_bits[codes[p]];
    }
    std::vector<uint32_t> nulls;
    for (size_t p = 0; p < c.count && nulls.size() < c.nulls; ++p)
      if (p == 0 || p == c.count - 1 || rng() % 4 == 0 || c.nulls == c.count) nulls.push_back(static_cast<uint32_t>(p));
    for (const uint32_t p : nulls) bits[p] = 0xDEAD;

    ScratchVector<uint64_t> keys;
    const ValueOrder sorted = ValueOrder::build(bits.data(), c.count, nulls, c.flip, keys);
    const std::optional<ValueOrder> coded =
        ValueOrder::build_coded(bits.data(), c.count, nulls, c.flip, codes, code_bits, nullptr);
    ASSERT_TRUE(coded.has_value());
    ASSERT_EQ(coded->size(), sorted.size());
    EXPECT_EQ(coded->size(), c.count - nulls.size());
    EXPECT_TRUE(std::equal(sorted.positions(), sorted.positions() + sorted.size(), coded->positions()));
    std::vector<uint64_t> sorted_keys, coded_keys;
    sorted.append_distinct_keys(bits.data(), c.flip, sorted_keys);
    coded->append_distinct_keys(bits.data(), c.flip, coded_keys);
    EXPECT_EQ(coded_keys, sorted_keys);
    for (const uint64_t bits_probe :
         {uint64_t{0}, uint64_t{3}, uint64_t{4}, code_bits[0], code_bits[0] + 1, ~uint64_t{0}}) {
      const uint64_t key = bits_probe ^ c.flip;
      EXPECT_EQ(coded->lower_bound(key, bits.data(), c.flip), sorted.lower_bound(key, bits.data(), c.flip)) << key;
    }
  }
}

// Orders of a handful of cells (a tail's, each cell placed by counting) and of just
// more (sorted by the general sort) both list the cells by key, then by
// position, leaving Null cells out, and search by key alike: keys of few
// values, so that ties are many, on both sides of the sign bit.
TEST(ValueOrderTest, OrdersOfFewCellsAreByKeyThenPosition) {
  std::mt19937_64 rng(5);
  for (const size_t count : {0, 1, 2, 31, 32, 33, 64, 65, 200}) {
    for (const uint64_t flip : {uint64_t{0}, uint64_t{1} << 63}) {
      SCOPED_TRACE(testing::Message() << count << " cells, flip " << flip);
      const uint64_t values[] = {0, 7, 7 + (uint64_t{1} << 63), ~uint64_t{0}, 42};
      std::vector<uint64_t> bits(count);
      std::vector<uint32_t> nulls;
      for (size_t p = 0; p < count; ++p) {
        bits[p] = values[rng() % 5];
        if (rng() % 6 == 0) nulls.push_back(static_cast<uint32_t>(p));
      }
      std::vector<uint32_t> expected;
      for (uint32_t p = 0; p < count; ++p)
        if (!std::binary_search(nulls.begin(), nulls.end(), p)) expected.push_back(p);
      std::stable_sort(expected.begin(), expected.end(),
                       [&](uint32_t x, uint32_t y) { return (bits[x] ^ flip) < (bits[y] ^ flip); });
      ScratchVector<uint64_t> keys;
      const ValueOrder order = ValueOrder::build(bits.data(), count, nulls, flip, keys);
      ASSERT_EQ(order.size(), expected.size());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), order.positions()));
      for (const uint64_t value : values) {
        for (const uint64_t key : {value ^ flip, (value ^ flip) + 1}) {
          const auto below = [&](uint32_t p) { return (bits[p] ^ flip) < key; };
          const size_t want =
              static_cast<size_t>(std::partition_point(expected.begin(), expected.end(), below) - expected.begin());
          EXPECT_EQ(order.lower_bound(key, bits.data(), flip), want) << key;
        }
      }
    }
  }
}

// A poll that stops the count stops the order, at each of its polls in
// turn; one that lets it go on changes nothing.
TEST(ValueOrderTest, CodedOrderStopsWhenItsPollSaysSo) {
  const size_t count = 40000;
  std::vector<uint64_t> code_bits(200);
  for (size_t c = 0; c < code_bits.size(); ++c) code_bits[c] = (c * 0x9E3779B97F4A7C15ULL) | 1;
  std::vector<uint32_t> codes(count);
  std::vector<uint64_t> bits(count);
  for (size_t p = 0; p < count; ++p) {
    codes[p] = static_cast<uint32_t>((p * 7919) % code_bits.size());
    bits[p] = code_bits[codes[p]];
  }
  static int polls = 0;
  static int stop_at = 0;
  const WorkPoll poll = [] { return ++polls != stop_at; };
  stop_at = -1;
  polls = 0;
  const std::optional<ValueOrder> whole = ValueOrder::build_coded(bits.data(), count, {}, 0, codes, code_bits, poll);
  ASSERT_TRUE(whole.has_value());
  const int total = polls;
  ASSERT_GT(total, 0);
  ScratchVector<uint64_t> keys;
  const ValueOrder sorted = ValueOrder::build(bits.data(), count, {}, 0, keys);
  EXPECT_TRUE(std::equal(sorted.positions(), sorted.positions() + count, whole->positions()));
  for (stop_at = 1; stop_at <= total; ++stop_at) {
    polls = 0;
    EXPECT_FALSE(ValueOrder::build_coded(bits.data(), count, {}, 0, codes, code_bits, poll).has_value()) << stop_at;
  }
}

}  // namespace
}  // namespace vv
