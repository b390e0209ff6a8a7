/*
 * Checks the row ordering operations against a plain reference. Random tables are built from pools
 * of edge values and sorted with std::stable_sort by total_cmp. order_rows, order_all_rows and
 * order_table_cells must give the same key tuples for every mix of directions, limit and offset.
 * Ties may come out in any order, so results are compared as key tuples rather than row ids.
 * Further tests cover a large dense table, rank functions standing in for key values, a null key
 * column, value-order walks that stop early, and read_bits over rows in any order.
 */
#include "view/operations/row_ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "table/storage/column.h"

namespace vv {
namespace {

// Values that meet every corner of the one total order: nulls, signed and
// unsigned extremes, both zeros, infinities, NaNs of either sign, and
// texts whose order differs from that of their ids.
std::vector<ColumnValue> value_pool(ColumnType type) {
  // Both signs of NaN and of infinity are built from these two, so the pool reaches the ends of
  // the float order.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  switch (type) {
    case ColumnType::Int64:
      return {Null{},
              ColumnValue(int64_t{0}),
              ColumnValue(int64_t{-1}),
              ColumnValue(int64_t{7}),
              ColumnValue(std::numeric_limits<int64_t>::min()),
              ColumnValue(std::numeric_limits<int64_t>::max())};
    case ColumnType::UInt64:
      return {Null{}, ColumnValue(uint64_t{0}), ColumnValue(uint64_t{5}), ColumnValue(uint64_t{1} << 63),
              ColumnValue(std::numeric_limits<uint64_t>::max())};
    case ColumnType::Float64:
      return {Null{},           ColumnValue(0.0),  ColumnValue(-0.0), ColumnValue(-2.5), ColumnValue(3.0),
              ColumnValue(inf), ColumnValue(-inf), ColumnValue(nan),  ColumnValue(-nan), ColumnValue(1e-300)};
    case ColumnType::String:
      return {Null{},
              ColumnValue(std::string("pear")),
              ColumnValue(std::string("Apple")),
              ColumnValue(std::string("apple")),
              ColumnValue(std::string("")),
              ColumnValue(std::string("zz"))};
  }
  // Reached only for a type value outside the four cases; an empty pool would make the modulo in
  // make_case divide by zero.
  return {};
}

// One random table. It keeps its columns together with a copy of every cell, so the reference
// order can be computed without reading the columns back.
struct Case {
  std::vector<std::shared_ptr<Column>> columns;
  // Indexed by the row's place in row_ids, not by insertion order; the row with the k-th smallest
  // id has its cells at index k in every column.
  std::vector<std::vector<ColumnValue>> cells;  // per column, per row position
  std::vector<uint64_t> row_ids;                // ascending
};

// `rows` rows over the given column types, each column filled in several
// batches so that its indexes hold several runs.
Case make_case(const std::vector<ColumnType>& types, size_t rows, std::mt19937_64& random) {
  Case c;
  std::set<uint64_t> ids;
  while (ids.size() < rows) ids.insert(random() >> 1);
  c.row_ids.assign(ids.begin(), ids.end());
  std::vector<uint64_t> order = c.row_ids;
  // Rows are inserted in shuffled order, so the columns never receive ids in ascending order.
  std::shuffle(order.begin(), order.end(), random);
  for (const ColumnType type : types) {
    const std::vector<ColumnValue> pool = value_pool(type);
    auto column = std::make_shared<Column>(type);
    std::vector<ColumnValue> cells(rows);
    std::vector<RowCell> batch;
    for (size_t i = 0; i < rows; ++i) {
      const uint64_t row = order[i];
      // Maps the row id to its index among the sorted ids, so the cell lands where key_tuples and
      // reference_order look for it.
      const size_t position =
          static_cast<size_t>(std::lower_bound(c.row_ids.begin(), c.row_ids.end(), row) - c.row_ids.begin());
      cells[position] = pool[random() % pool.size()];
      batch.emplace_back(row, cells[position]);
      // Flushing every 97 rows splits each column into several inserts. For 700 rows that is seven
      // batches of 97 (679 rows) and a last batch of 21. With 0 rows the loop never runs and
      // nothing is inserted.
      if (batch.size() == 97 || i + 1 == rows) {
        EXPECT_TRUE(column->insert_many(batch).has_value());
        batch.clear();
      }
    }
    // Every column holds every row, so any one column can stand for the whole row set in
    // order_all_rows and order_table_cells.
    c.columns.push_back(std::move(column));
    c.cells.push_back(std::move(cells));
  }
  return c;
}

// The key tuple of each listed row, for comparing orders that may differ
// among ties.
std::vector<std::vector<ColumnValue>> key_tuples(const Case& c, const std::vector<uint64_t>& rows) {
  std::vector<std::vector<ColumnValue>> tuples;
  for (const uint64_t row : rows) {
    // The row must be one of the case's ids; lower_bound then finds its exact index.
    const size_t position =
        static_cast<size_t>(std::lower_bound(c.row_ids.begin(), c.row_ids.end(), row) - c.row_ids.begin());
    std::vector<ColumnValue> tuple;
    // The tuple takes cells from every column of the case, in column order. For the keyed case in
    // the large test this is exactly the key columns, most significant first.
    for (const auto& cells : c.cells) tuple.push_back(cells[position]);
    tuples.push_back(std::move(tuple));
  }
  return tuples;
}

// The reference: a stable sort of the rows by total_cmp, key by key.
std::vector<uint64_t> reference_order(const Case& c, const std::vector<bool>& ascending,
                                      std::optional<uint64_t> limit) {
  std::vector<size_t> positions(c.row_ids.size());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  // The first key whose total_cmp is nonzero decides, and a descending key flips the sign. When
  // all keys tie, the comparator returns false, so stable_sort keeps ascending id order among
  // ties.
  std::stable_sort(positions.begin(), positions.end(), [&](size_t x, size_t y) {
    for (size_t k = 0; k < c.cells.size(); ++k) {
      const auto order = total_cmp(c.cells[k][x], c.cells[k][y]);
      if (order != 0) return ascending[k] ? order < 0 : order > 0;
    }
    return false;
  });
  // A limit at or above the row count leaves the order whole; a limit of 0 empties it.
  if (limit && *limit < positions.size()) positions.resize(*limit);
  std::vector<uint64_t> rows;
  for (const size_t p : positions) rows.push_back(c.row_ids[p]);
  return rows;
}

TEST(RowOrderingTest, OrdersLikeAStableSortByTheTotalOrder) {
  // A fixed seed makes every run draw the same tables, so a failure repeats.
  std::mt19937_64 random(20261212);
  const std::vector<std::vector<ColumnType>> shapes = {
      {ColumnType::Int64},
      {ColumnType::Float64},
      {ColumnType::UInt64, ColumnType::Int64},
      {ColumnType::String, ColumnType::Float64},
      {ColumnType::Float64, ColumnType::String, ColumnType::Int64},
  };
  for (const auto& types : shapes) {
    // Zero and one row cover the empty and single-row edges; 700 rows spans several insert
    // batches.
    for (const size_t rows : {size_t{0}, size_t{1}, size_t{40}, size_t{700}}) {
      const Case c = make_case(types, rows, random);
      // Bit k of `directions` set makes key k descending. With two keys, directions = 2 gives key
      // 0 ascending and key 1 descending; all 2^keys mixes are tried.
      for (int directions = 0; directions < (1 << types.size()); ++directions) {
        std::vector<bool> ascending;
        std::vector<RowOrderKey> keys;
        for (size_t k = 0; k < types.size(); ++k) {
          ascending.push_back((directions >> k & 1) == 0);
          // The empty third field means no rank function, so the key orders by its own values.
          keys.push_back({c.columns[k], ascending.back(), {}});
        }
        for (const std::optional<uint64_t> limit :
             {std::optional<uint64_t>{}, std::optional<uint64_t>{0}, std::optional<uint64_t>{1},
              std::optional<uint64_t>{5}, std::optional<uint64_t>{rows / 2}, std::optional<uint64_t>{rows + 3}}) {
          SCOPED_TRACE(::testing::Message() << "keys " << types.size() << " rows " << rows << " directions "
                                            << directions << " limit " << (limit ? std::to_string(*limit) : "none"));
          const auto expected = key_tuples(c, reference_order(c, ascending, limit));
          // Two orders match when they list the same number of rows and every paired cell is equal
          // under total_cmp. This treats NaNs of one bit pattern, or -0.0 and -0.0, as equal where
          // operator== would not.
          const auto equal = [](const auto& x, const auto& y) {
            return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& l, const auto& r) {
              return std::equal(l.begin(), l.end(), r.begin(), r.end(),
                                [](const ColumnValue& a, const ColumnValue& b) { return total_cmp(a, b) == 0; });
            });
          };
          EXPECT_TRUE(equal(key_tuples(c, order_rows(c.row_ids, keys, limit)), expected));
          // Takes the row set from the first column, which holds every row of the case.
          EXPECT_TRUE(equal(key_tuples(c, order_all_rows(*c.columns.front(), keys, limit)), expected));
          // Every third row as candidates: the full order with the others
          // left out.
          std::vector<uint64_t> some;
          // Picks positions 0, 3, 6 and so on. Because row_ids ascend, `some` ascends too, which
          // binary_search below needs.
          for (size_t i = 0; i < c.row_ids.size(); i += 3) some.push_back(c.row_ids[i]);
          std::vector<uint64_t> some_expected;
          // Filtering the full reference order keeps the relative order of the chosen rows, so it
          // is the expected order of the subset before the limit.
          for (const uint64_t row : reference_order(c, ascending, std::nullopt))
            if (std::binary_search(some.begin(), some.end(), row)) some_expected.push_back(row);
          if (limit && *limit < some_expected.size()) some_expected.resize(*limit);
          EXPECT_TRUE(equal(key_tuples(c, order_rows(some, keys, limit)), key_tuples(c, some_expected)));
          // The dense read of the whole table: the same order past an
          // offset, each row with its own cells in every column.
          std::vector<const Column*> shown;
          for (const auto& column : c.columns) shown.push_back(column.get());
          for (const uint64_t offset : {uint64_t{0}, uint64_t{2}}) {
            const std::optional<OrderedCells> ordered =
                order_table_cells(*c.columns.front(), shown, keys, offset, limit, true);
            ASSERT_TRUE(ordered.has_value());
            std::vector<uint64_t> cut = reference_order(c, ascending, std::nullopt);
            // Clamping the offset to the size avoids erasing past the end when the offset of 2
            // exceeds a 0- or 1-row table.
            cut.erase(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, cut.size())));
            if (limit && *limit < cut.size()) cut.resize(*limit);
            EXPECT_TRUE(equal(key_tuples(c, ordered->rows), key_tuples(c, cut)));
            // count is the number of rows the answer covers, here equal to the listed rows since
            // ids were requested.
            ASSERT_EQ(ordered->count, ordered->rows.size());
            ASSERT_EQ(ordered->cells.size(), shown.size());
            for (size_t k = 0; k < shown.size(); ++k) {
              const ColumnCells& cells = *ordered->cells[k];
              ASSERT_EQ(cells.bits.size(), ordered->rows.size());
              for (size_t i = 0; i < ordered->rows.size(); ++i) {
                uint64_t bits = 0;
                uint8_t state = 0;
                // Each answer row is read back alone from its column and compared with the cell
                // the answer reported at the same output position.
                EXPECT_TRUE(shown[k]->read_bits(std::span(&ordered->rows[i], 1), &bits, &state));
                EXPECT_EQ(cells.state[i], state);
                // Bits are compared only for state 0. The last test shows state 1 is a null and
                // state 2 a row the column lacks; in neither case do the bits carry a value.
                if (state == 0) {
                  EXPECT_EQ(cells.bits[i], bits);
                }
              }
            }
          }
        }
      }
    }
  }
}

// A whole table too large to sort as one part, whose keys crowd into few
// values of their top bits (most numbers share an exponent), so that parts
// are split again and again: ordered densely, with and without row ids,
// past an offset and under a limit, it gives the reference order with each
// row's own cells, for keys that pack into one code and keys that do not.
TEST(RowOrderingTest, LargeTablesOrderDenselyWithEveryRowsCells) {
  std::mt19937_64 random(20261213);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 90000 rows in batches of 30000 give every column three inserted runs.
  const size_t rows = 90000;
  Case c;
  // Each id lies in [3i, 3i + 2], so ids strictly ascend and are distinct. The cell at index i
  // therefore already sits at the row's sorted position, as Case requires.
  for (size_t i = 0; i < rows; ++i) c.row_ids.push_back(3 * i + random() % 3);
  const auto draw = [&](ColumnType type) -> ColumnValue {
    const uint64_t pick = random() % 100;
    // About 1 in 100 draws is null; picks 1 to 4 give the rare edge values.
    if (pick == 0) return Null{};
    if (type == ColumnType::Int64) {
      if (pick == 1) return ColumnValue(std::numeric_limits<int64_t>::min());
      if (pick == 2) return ColumnValue(std::numeric_limits<int64_t>::max());
      // Ordinary ints fall in [-2500, 2499], so many rows tie on this key.
      return ColumnValue(static_cast<int64_t>(random() % 5000) - 2500);
    }
    if (pick == 1) return ColumnValue(nan);
    if (pick == 2) return ColumnValue(-0.0);
    if (pick == 3) return ColumnValue(pick % 2 ? inf : -inf);
    if (pick == 4) return ColumnValue(-1.5);
    // Values run from 4096 to 4096 + 19999 / 8 = 6595.875. All lie below 8192 and so share one
    // binary exponent and most of their top bits.
    return ColumnValue(4096.0 + static_cast<double>(random() % 20000) / 8);
  };
  for (const ColumnType type : {ColumnType::Float64, ColumnType::Int64, ColumnType::Float64}) {
    auto column = std::make_shared<Column>(type);
    std::vector<ColumnValue> cells;
    std::vector<RowCell> batch;
    for (size_t i = 0; i < rows; ++i) {
      cells.push_back(draw(type));
      batch.emplace_back(c.row_ids[i], cells.back());
      if (batch.size() == 30000 || i + 1 == rows) {
        ASSERT_TRUE(column->insert_many(batch).has_value());
        batch.clear();
      }
    }
    c.columns.push_back(std::move(column));
    c.cells.push_back(std::move(cells));
  }
  std::vector<const Column*> shown;
  for (const auto& column : c.columns) shown.push_back(column.get());
  const auto same_keys = [](const auto& x, const auto& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& l, const auto& r) {
      return std::equal(l.begin(), l.end(), r.begin(), r.end(),
                        [](const ColumnValue& a, const ColumnValue& b) { return total_cmp(a, b) == 0; });
    });
  };
  // One ordering to try: key columns by index into c.columns, a direction per key, and the offset
  // and limit passed to order_table_cells.
  struct Order {
    std::vector<size_t> keys;  // columns, most significant first
    std::vector<bool> ascending;
    uint64_t offset;
    std::optional<uint64_t> limit;
  };
  // One float key; a float and an int key (too wide to pack); every column.
  const std::vector<Order> orders = {
      {{0}, {true}, 0, std::nullopt},
      {{0}, {false}, 17, rows / 2},
      {{1, 0}, {true, false}, 0, std::nullopt},
      {{0, 1, 2}, {false, true, true}, 5, rows},
  };
  for (const Order& order : orders) {
    // A case holding only the key columns' cells, in key order, so reference_order and key_tuples
    // compare just the keys. Its columns stay empty because neither function reads them.
    Case keyed;
    std::vector<RowOrderKey> keys;
    for (size_t k = 0; k < order.keys.size(); ++k) {
      keyed.cells.push_back(c.cells[order.keys[k]]);
      keys.push_back({c.columns[order.keys[k]], order.ascending[k], {}});
    }
    keyed.row_ids = c.row_ids;
    std::vector<uint64_t> cut = reference_order(keyed, order.ascending, std::nullopt);
    cut.erase(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(order.offset, cut.size())));
    if (order.limit && *order.limit < cut.size()) cut.resize(*order.limit);
    for (const bool row_ids : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "keys " << order.keys.size() << " offset " << order.offset << " row ids "
                                        << row_ids);
      const std::optional<OrderedCells> ordered =
          order_table_cells(*c.columns.front(), shown, keys, order.offset, order.limit, row_ids);
      ASSERT_TRUE(ordered.has_value());
      ASSERT_EQ(ordered->count, cut.size());
      // Without row ids the answer lists no rows, yet count and the cells still cover the cut.
      ASSERT_EQ(ordered->rows.size(), row_ids ? cut.size() : 0);
      ASSERT_EQ(ordered->cells.size(), shown.size());
      // The keys as the answer's cells show them, row by row.
      std::vector<std::vector<ColumnValue>> shown_keys(cut.size());
      for (size_t i = 0; i < cut.size(); ++i) {
        for (const size_t k : order.keys) {
          const ColumnCells& cells = *ordered->cells[k];
          // Any nonzero state counts as null here. Key columns in this test are only Int64 or
          // Float64, so the bits are read back as one or the other by the column's type.
          shown_keys[i].push_back(cells.state[i] != 0 ? ColumnValue(Null{})
                                  : c.columns[k]->type() == ColumnType::Int64
                                      ? ColumnValue(std::bit_cast<int64_t>(cells.bits[i]))
                                      : ColumnValue(std::bit_cast<double>(cells.bits[i])));
        }
      }
      EXPECT_TRUE(same_keys(shown_keys, key_tuples(keyed, cut)));
      // The remaining checks need row ids to look cells up by row.
      if (!row_ids) continue;
      EXPECT_TRUE(same_keys(key_tuples(keyed, ordered->rows), key_tuples(keyed, cut)));
      size_t wrong = 0;
      for (size_t k = 0; k < shown.size(); ++k) {
        const ColumnCells& cells = *ordered->cells[k];
        ASSERT_EQ(cells.bits.size(), cut.size());
        std::vector<uint64_t> bits(cut.size());
        std::vector<uint8_t> state(cut.size());
        // `at` is a permutation that sorts output positions by row id, so ascending_rows[i] is the
        // i-th smallest row and at[i] is its place in the answer. One read_bits call then covers
        // the whole column, and results map back through at.
        std::vector<uint64_t> ascending_rows = ordered->rows;
        std::vector<size_t> at(cut.size());
        std::iota(at.begin(), at.end(), 0);
        std::sort(at.begin(), at.end(), [&](size_t x, size_t y) { return ordered->rows[x] < ordered->rows[y]; });
        for (size_t i = 0; i < at.size(); ++i) ascending_rows[i] = ordered->rows[at[i]];
        EXPECT_TRUE(shown[k]->read_bits(ascending_rows, bits.data(), state.data()));
        // Mismatches are counted rather than asserted one by one, so up to 3 × 90000 bad cells
        // give a single failure.
        for (size_t i = 0; i < at.size(); ++i)
          if (cells.state[at[i]] != state[i] || (state[i] == 0 && cells.bits[at[i]] != bits[i])) ++wrong;
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST(RowOrderingTest, RanksReplaceTheValuesOfAKeyAndAMissingColumnIsNull) {
  auto hashes = std::make_shared<Column>(ColumnType::UInt64);
  auto ids = std::make_shared<Column>(ColumnType::Int64);
  // Values 30, 10, 20 and a null, ranked in the reverse of their order.
  const std::vector<std::pair<uint64_t, ColumnValue>> cells = {{11, ColumnValue(uint64_t{30})},
                                                               {12, ColumnValue(uint64_t{10})},
                                                               {13, Null{}},
                                                               {14, ColumnValue(uint64_t{20})},
                                                               {15, ColumnValue(uint64_t{10})}};
  for (const auto& [row, value] : cells) {
    ASSERT_TRUE(hashes->insert(row, value).has_value());
    ASSERT_TRUE(ids->insert(row, ColumnValue(static_cast<int64_t>(row))).has_value());
  }
  // Gets a key's values in ascending order and returns one rank per value, in the same order. Here
  // 10 → 990, 20 → 980 and 30 → 970, so larger values rank lower.
  const RankValues reversed = [](const std::vector<uint64_t>& values) {
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    std::vector<uint64_t> ranks;
    for (const uint64_t value : values) ranks.push_back(1000 - value);
    return ranks;
  };
  const std::vector<uint64_t> all = {11, 12, 13, 14, 15};
  const std::vector<RowOrderKey> by_rank = {{hashes, true, reversed}, {ids, false, {}}};
  // By rank ascending: the null row 13 comes first, then 11 (970) and 14 (980). Rows 15 and 12 tie
  // at 990 and fall back to ids descending, giving 15 then 12.
  EXPECT_EQ(order_rows(all, by_rank, std::nullopt), (std::vector<uint64_t>{13, 11, 14, 15, 12}));
  EXPECT_EQ(order_all_rows(*ids, by_rank, 3), (std::vector<uint64_t>{13, 11, 14}));
  const std::vector<RowOrderKey> descending = {{hashes, false, reversed}, {ids, true, {}}};
  // Descending rank puts rows 12 and 15 (990) first, their tie broken by ids ascending; a limit of
  // 2 stops there.
  EXPECT_EQ(order_all_rows(*ids, descending, 2), (std::vector<uint64_t>{12, 15}));
  // The null row comes last when the ranked key is descending.
  EXPECT_EQ(order_all_rows(*ids, descending, 5), (std::vector<uint64_t>{12, 15, 14, 11, 13}));
  const std::vector<RowOrderKey> missing = {{nullptr, true, {}}, {ids, false, {}}};
  // A null key column makes every row tie on the first key, so the order is ids descending alone:
  // 15, 14.
  EXPECT_EQ(order_all_rows(*ids, missing, 2), (std::vector<uint64_t>{15, 14}));
}

TEST(RowOrderingTest, ValueOrderWalksStopWhereTheCallerStops) {
  auto column = std::make_shared<Column>(ColumnType::Float64);
  const std::vector<double> values = {1.0, -3.0, std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0, 2.0, -1.0};
  for (size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(column->insert(100 + i, ColumnValue(values[i])).has_value());
  ASSERT_TRUE(column->insert(200, Null{}).has_value());
  const auto walk = [&](bool descending, size_t stop_after) {
    std::vector<uint64_t> rows;
    // The callback's return value decides whether the walk goes on; the second argument is not
    // used here.
    column->for_each_in_value_order(descending, [&](uint64_t row, uint64_t) {
      rows.push_back(row);
      // Returns false once stop_after rows are collected, so the walk ends right after that row.
      return rows.size() < stop_after;
    });
    return rows;
  };
  // Ascending visits -3, -1, -0.0, 0.0, 1, 2, then NaN. -0.0 comes before 0.0 and NaN comes last.
  // The null row 200 is never visited.
  EXPECT_EQ(walk(false, 100), (std::vector<uint64_t>{101, 106, 103, 104, 100, 105, 102}));
  // Descending is the exact reverse, NaN first, and again skips the null row.
  EXPECT_EQ(walk(true, 100), (std::vector<uint64_t>{102, 105, 100, 104, 103, 106, 101}));
  EXPECT_EQ(walk(false, 3), (std::vector<uint64_t>{101, 106, 103}));
  EXPECT_EQ(walk(true, 1), (std::vector<uint64_t>{102}));
}

// Ordered results read their cells in output order: many rows in any order,
// repeats and rows the column lacks included, read as one lookup each would.
TEST(RowOrderingTest, BitsOfRowsInAnyOrderAreTheirCells) {
  std::mt19937_64 random(7);
  Column column(ColumnType::Int64);
  std::vector<uint64_t> stored;
  for (uint64_t row = 1; row <= 300; ++row) {
    // Multiples of 7 are never stored, so reads of them must report a missing row.
    if (row % 7 == 0) continue;
    stored.push_back(row);
    // Multiples of 5 (that are not multiples of 7) hold nulls; other rows hold row − 150, for
    // example row 3 → −147.
    ASSERT_TRUE(column.insert(row, row % 5 == 0 ? ColumnValue(Null{}) : ColumnValue(static_cast<int64_t>(row) - 150))
                    .has_value());
  }
  for (const size_t count : {size_t{3}, size_t{100}, size_t{400}}) {
    std::vector<uint64_t> rows;
    // Draws from [0, 320) include row 0 and rows 301 to 319, which were never stored. With 400
    // draws over 320 values, repeats are bound to occur.
    for (size_t i = 0; i < count; ++i) rows.push_back(random() % 320);
    std::vector<uint64_t> bits(count);
    std::vector<uint8_t> state(count);
    EXPECT_TRUE(column.read_bits(rows, bits.data(), state.data()));
    for (size_t i = 0; i < count; ++i) {
      const std::optional<ColumnValue> cell = column.get(rows[i]);
      SCOPED_TRACE(::testing::Message() << "row " << rows[i]);
      if (!cell) {
        EXPECT_EQ(state[i], 2);
      } else if (cell->is_null()) {
        EXPECT_EQ(state[i], 1);
      } else {
        EXPECT_EQ(state[i], 0);
        EXPECT_EQ(static_cast<int64_t>(bits[i]), std::get<int64_t>(*cell));
      }
    }
  }
}

}  // namespace
}  // namespace vv
