// KeyedTop against a stable sort of the same cells as values in the row
// buffer's order (total_cmp per key, a descending key reversed): over Nulls,
// NaNs of both signs, -0.0 and 0.0, the extremes of each type and many ties,
// with one to three keys of mixed directions and limits of 0, 1, some and
// more than the candidates, the kept indexes must be the sort's first ones,
// also when the candidates that turns_away refuses are never offered.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "table/utils/datatypes.h"
#include "view/operations/keyed_top.h"

namespace vv {
namespace {

// A cell in Column::read_bits' form.
struct Cell {
  uint64_t bits = 0;
  uint8_t state = 0;
};

ColumnValue value_of(ColumnType type, const Cell& cell) {
  if (cell.state != 0) return Null{};
  switch (type) {
    case ColumnType::Int64: return static_cast<int64_t>(cell.bits);
    case ColumnType::Float64: return std::bit_cast<double>(cell.bits);
    default: return cell.bits;
  }
}

// A cell drawn from a few values of the type (many ties), Null one time in
// eight, a missing cell one time in twenty.
Cell drawn(std::mt19937_64& rng, ColumnType type) {
  if (rng() % 20 == 0) return {0, 2};
  if (rng() % 8 == 0) return {0, 1};
  switch (type) {
    case ColumnType::Int64: {
      const int64_t choices[] = {std::numeric_limits<int64_t>::min(), -5, -1, 0, 1, 7,
                                 std::numeric_limits<int64_t>::max()};
      return {std::bit_cast<uint64_t>(choices[rng() % 7]), 0};
    }
    case ColumnType::Float64: {
      const double choices[] = {-std::numeric_limits<double>::infinity(),
                                -2.5,
                                -0.0,
                                0.0,
                                1e-300,
                                3.75,
                                std::numeric_limits<double>::infinity(),
                                std::nan(""),
                                -std::nan(""),
                                std::bit_cast<double>(uint64_t{0x7ff0000000000001})};
      return {std::bit_cast<uint64_t>(choices[rng() % 10]), 0};
    }
    default: {
      const uint64_t choices[] = {0, 1, 1000, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()};
      return {choices[rng() % 5], 0};
    }
  }
}

TEST(KeyedTopTest, KeepsTheFirstRowsOfTheBufferOrder) {
  std::mt19937_64 rng(5);
  // Candidates are offered either all, or only when turns_away on a drawn
  // number of leading keys does not refuse them first: the kept ones must
  // be the same, and the refusals must have passed over some candidates.
  size_t turned_away = 0;
  const ColumnType types[] = {ColumnType::Int64, ColumnType::Float64, ColumnType::UInt64};
  for (int round = 0; round < 300; ++round) {
    const size_t width = 1 + rng() % 3;
    const size_t count = rng() % 4 == 0 ? rng() % 3 : rng() % 400;
    std::vector<ColumnType> key_types;
    std::vector<bool> descending;
    for (size_t k = 0; k < width; ++k) {
      key_types.push_back(types[rng() % 3]);
      descending.push_back(rng() % 2 == 0);
    }
    std::vector<std::vector<Cell>> cells(count);
    for (std::vector<Cell>& row : cells)
      for (size_t k = 0; k < width; ++k) row.push_back(drawn(rng, key_types[k]));
    const size_t limits[] = {0, 1, count / 3 + 1, count + 5};
    const size_t limit = limits[rng() % 4];

    const bool asked_first = round % 2 == 1;
    KeyedTop top(descending, limit);
    std::vector<KeyCode> codes(width);
    for (size_t i = 0; i < count; ++i) {
      for (size_t k = 0; k < width; ++k) codes[k] = key_code(key_types[k], cells[i][k].bits, cells[i][k].state);
      if (asked_first && top.turns_away(codes.data(), 1 + rng() % width)) {
        ++turned_away;
        continue;
      }
      top.offer(i, codes.data(), i * 3, i * 5);
    }

    std::vector<uint64_t> expected(count);
    for (size_t i = 0; i < count; ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](uint64_t a, uint64_t b) {
      for (size_t k = 0; k < width; ++k) {
        std::strong_ordering order =
            total_cmp(value_of(key_types[k], cells[a][k]), value_of(key_types[k], cells[b][k]));
        if (descending[k]) order = 0 <=> order;
        if (order != 0) return order < 0;
      }
      return false;
    });
    expected.resize(std::min(limit, count));
    std::vector<uint64_t> indexes;
    const std::optional<std::vector<KeyedTop::Kept>> best = top.take();
    ASSERT_TRUE(best.has_value());
    for (const KeyedTop::Kept& kept : *best) {
      EXPECT_EQ(kept.left, kept.index * 3);
      EXPECT_EQ(kept.right, kept.index * 5);
      indexes.push_back(kept.index);
    }
    EXPECT_EQ(indexes, expected) << "round " << round << ", " << count << " rows, limit " << limit
                                 << (asked_first ? ", turned away first" : "");
  }
  EXPECT_GT(turned_away, 0u);
}

}  // namespace
}  // namespace vv
