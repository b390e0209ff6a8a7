#include "view/operations/indexed_ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "table/storage/column.h"
#include "table/utils/work_limits.h"
#include "view/operations/row_ordering.h"

namespace vv {
namespace {

// A number cell: its bits, or Null.
struct Cell {
  uint64_t bits = 0;
  bool null = false;
};

ColumnValue value_of(ColumnType type, const Cell& cell) {
  return cell.null ? ColumnValue(Null{}) : number_value(type, cell.bits);
}

// Key values that meet every corner of the order: Null, each type's null
// marker as a value, extremes of either sign, both zeros, infinities and
// NaNs of either sign with several payloads; each drawn often enough to tie.
std::vector<Cell> key_pool(ColumnType type) {
  const auto bits = [](double value) { return Cell{std::bit_cast<uint64_t>(value)}; };
  const double inf = std::numeric_limits<double>::infinity();
  switch (type) {
    case ColumnType::Int64:
      return {{0, true},
              {std::bit_cast<uint64_t>(std::numeric_limits<int64_t>::min())},
              {std::bit_cast<uint64_t>(std::numeric_limits<int64_t>::max())},
              {std::bit_cast<uint64_t>(int64_t{-1})},
              {0},
              {7}};
    case ColumnType::UInt64:
      return {{0, true}, {~uint64_t{0}}, {uint64_t{1} << 63}, {(uint64_t{1} << 63) + 9}, {0}, {5}};
    case ColumnType::Float64:
      return {{0, true},
              bits(0.0),
              bits(-0.0),
              bits(-2.5),
              bits(-1e300),
              bits(3.0),
              bits(1e-300),
              bits(inf),
              bits(-inf),
              {0x7FF8000000000000},  // NaN
              {0x7FF8000000000001},  // the null marker, as a value
              {0x7FF0000000000003},  // a signalling NaN
              {0xFFF8000000000000},  // -NaN
              {0xFFF8000000000007}};
    case ColumnType::String: break;
  }
  return {};
}

// A key column and an Int64 column beside it, over the same rows; each
// column's cells are taken by Column::insert_rows, in one batch or two.
struct Table {
  std::shared_ptr<Column> key;
  std::shared_ptr<Column> other;
};

Table load(ColumnType type, const std::vector<uint64_t>& row_ids, const std::vector<Cell>& keys,
           const std::vector<Cell>& others, size_t first_batch) {
  Table table{std::make_shared<Column>(type), Column::new_int64()};
  Column* columns[] = {table.key.get(), table.other.get()};
  for (const auto& [begin, end] : {std::pair{size_t{0}, first_batch}, std::pair{first_batch, row_ids.size()}}) {
    if (begin == end) continue;
    BatchCells cells[2];
    for (size_t i = begin; i < end; ++i) {
      for (size_t c = 0; c < 2; ++c) {
        const Cell& cell = (c == 0 ? keys : others)[i];
        cells[c].bits.push_back(cell.bits);
        if (cell.null) cells[c].null_positions.push_back(static_cast<uint32_t>(i - begin));
      }
    }
    EXPECT_TRUE(
        Column::insert_rows(columns, RunArray<uint64_t>(row_ids.begin() + begin, row_ids.begin() + end), cells, false)
            .has_value());
  }
  return table;
}

// The reference: the rows stably sorted (row ids ascend among ties) by the
// one total order of cell values, past the offset and under the limit.
std::vector<uint64_t> reference(ColumnType type, const std::vector<uint64_t>& row_ids, const std::vector<Cell>& keys,
                                bool ascending, uint64_t offset, std::optional<uint64_t> limit) {
  std::vector<size_t> order(row_ids.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const auto by = total_cmp(value_of(type, keys[x]), value_of(type, keys[y]));
    return ascending ? by < 0 : by > 0;
  });
  std::vector<uint64_t> rows;
  for (size_t i = offset; i < order.size() && (!limit || rows.size() < *limit); ++i) rows.push_back(row_ids[order[i]]);
  return rows;
}

// A table loaded in one batch is ordered by walking its key's value index;
// the same cells in two runs are sorted. Both give exactly the reference
// order, ties in ascending row id included, each row with its own cells, in
// either direction, past an offset and under a limit.
TEST(IndexedOrderingTest, WalkingTheIndexGivesTheSortsAnswerTiesIncluded) {
  std::mt19937_64 random(20261214);
  struct Cut {
    uint64_t offset;
    std::optional<uint64_t> limit;
  };
  // Cuts that keep most rows, as the caller asks for (the sort selects a
  // few rows without keeping ties in row-id order).
  const std::vector<Cut> cuts = {{0, std::nullopt}, {3, 700}, {0, 0}, {1, std::numeric_limits<uint64_t>::max()}};
  for (const ColumnType type : {ColumnType::Float64, ColumnType::Int64, ColumnType::UInt64}) {
    const std::vector<Cell> pool = key_pool(type);
    for (const size_t rows : {size_t{1}, size_t{2}, size_t{900}}) {
      std::vector<uint64_t> row_ids;
      for (size_t i = 0; i < rows; ++i) row_ids.push_back(5 * i + random() % 5);
      std::vector<Cell> keys, others;
      for (size_t i = 0; i < rows; ++i) {
        // Runs of one key, long and short, between keys of their own.
        if (random() % 3 == 0) {
          const uint64_t bits = random();
          keys.push_back({type == ColumnType::Float64
                              ? std::bit_cast<uint64_t>(static_cast<double>(static_cast<int64_t>(bits) >> 11) / 1024)
                              : bits});
        } else {
          keys.push_back(pool[random() % pool.size()]);
        }
        // Int64's null marker as a value, and Null, among the other cells.
        const uint64_t pick = random() % 10;
        others.push_back(pick == 0   ? Cell{0, true}
                         : pick == 1 ? Cell{std::bit_cast<uint64_t>(std::numeric_limits<int64_t>::min())}
                                     : Cell{random()});
      }
      const Table walked = load(type, row_ids, keys, others, rows);
      // Runs of 810 and 90 cells stay apart, the larger one first, so that
      // the sort meets the rows in ascending row id as the walk does.
      const Table sorted = load(type, row_ids, keys, others, rows * 9 / 10);
      const std::vector<const Column*> walked_shown = {walked.other.get(), walked.key.get()};
      const std::vector<const Column*> sorted_shown = {sorted.other.get(), sorted.key.get()};
      for (const bool ascending : {true, false}) {
        for (const Cut& cut : cuts) {
          SCOPED_TRACE(::testing::Message() << column_type_name(type) << " rows " << rows << " ascending " << ascending
                                            << " offset " << cut.offset);
          const RowOrderKey walked_key{walked.key, ascending, {}};
          const RowOrderKey sorted_key{sorted.key, ascending, {}};
          const std::optional<OrderedCells> by_index =
              order_table_by_index(*walked.other, walked_shown, walked_key, cut.offset, cut.limit, true);
          ASSERT_TRUE(by_index.has_value());
          if (rows > 2) {
            EXPECT_FALSE(order_table_by_index(*sorted.other, sorted_shown, sorted_key, cut.offset, cut.limit, true));
          }
          const std::optional<OrderedCells> by_sort =
              order_table_cells(*sorted.other, sorted_shown, {sorted_key}, cut.offset, cut.limit, true);
          ASSERT_TRUE(by_sort.has_value());
          const std::vector<uint64_t> expected = reference(type, row_ids, keys, ascending, cut.offset, cut.limit);
          EXPECT_EQ(by_index->rows, expected);
          EXPECT_EQ(by_sort->rows, expected);
          ASSERT_EQ(by_index->count, expected.size());
          ASSERT_EQ(by_index->cells.size(), 2u);
          for (size_t c = 0; c < 2; ++c) {
            const ColumnCells& cells = *by_index->cells[c];
            ASSERT_EQ(cells.bits.size(), expected.size());
            ASSERT_EQ(cells.state.size(), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
              const size_t at =
                  static_cast<size_t>(std::lower_bound(row_ids.begin(), row_ids.end(), expected[i]) - row_ids.begin());
              const Cell& cell = (c == 0 ? others : keys)[at];
              EXPECT_EQ(cells.state[i], cell.null ? 1 : 0) << "row " << expected[i];
              if (!cell.null) {
                EXPECT_EQ(cells.bits[i], cell.bits) << "row " << expected[i];
              }
            }
          }
        }
      }
    }
  }
}

// The walk reads only what it can: no String key, no UInt64 key ordered by
// ranks, no table of cells in a tail or several runs, and no empty table.
// There the caller's sort answers.
TEST(IndexedOrderingTest, KeysAndLayoutsTheIndexDoesNotOrderAreLeftToTheSort) {
  const std::vector<uint64_t> row_ids = {2, 4, 9};
  auto texts = Column::new_string();
  for (const uint64_t row : row_ids) ASSERT_TRUE(texts->insert(row, ColumnValue(std::string("t"))).has_value());
  auto numbers = Column::new_uint64();
  std::vector<RowCell> cells;
  for (const uint64_t row : row_ids) cells.emplace_back(row, ColumnValue(row));
  ASSERT_TRUE(numbers->insert_many(cells).has_value());
  const std::vector<const Column*> shown = {numbers.get()};
  EXPECT_TRUE(order_table_by_index(*numbers, shown, {numbers, true, {}}, 0, std::nullopt, false).has_value());
  const RankValues ranks = [](const std::vector<uint64_t>& values) { return values; };
  EXPECT_FALSE(order_table_by_index(*numbers, shown, {numbers, true, ranks}, 0, std::nullopt, false));
  EXPECT_FALSE(order_table_by_index(*texts, shown, {texts, true, {}}, 0, std::nullopt, false));
  // One more row: the cells now lie in a run and a tail.
  ASSERT_TRUE(numbers->insert(11, ColumnValue(uint64_t{1})).has_value());
  EXPECT_FALSE(order_table_by_index(*numbers, shown, {numbers, true, {}}, 0, std::nullopt, false));
  auto empty = Column::new_float64();
  EXPECT_FALSE(
      order_table_by_index(*empty, std::vector<const Column*>{empty.get()}, {empty, true, {}}, 0, std::nullopt, false));
}

// Under work limits the walk announces its buffers: a refused measurement
// stops it with no row, for the boundary to report, rather than handing the
// table to the sort; limits that let it go change nothing.
TEST(IndexedOrderingTest, WorkLimitsStopTheWalkWithNoRow) {
  const size_t rows = kMeasureRows + 100;
  std::vector<uint64_t> row_ids(rows);
  std::iota(row_ids.begin(), row_ids.end(), 1);
  std::vector<Cell> keys, others;
  for (size_t i = 0; i < rows; ++i) {
    keys.push_back({std::bit_cast<uint64_t>(static_cast<double>((i * 7919) % 1000) - 500)});
    others.push_back({i});
  }
  const Table table = load(ColumnType::Float64, row_ids, keys, others, rows);
  const std::vector<const Column*> shown = {table.other.get()};
  const RowOrderKey key{table.key, false, {}};
  const std::optional<OrderedCells> free = order_table_by_index(*table.other, shown, key, 0, std::nullopt, true);
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->rows, reference(ColumnType::Float64, row_ids, keys, false, 0, std::nullopt));
  for (const bool refuse : {false, true}) {
    WorkLimits limits;
    limits.measure = [refuse](const MemoryAsk&) -> MemoryVerdict {
      if (refuse) return {0, "test cap"};
      return {};
    };
    WorkLimitsScope scope(std::move(limits));
    const std::optional<OrderedCells> limited = order_table_by_index(*table.other, shown, key, 0, std::nullopt, true);
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(scope.stop(), refuse ? WorkStop::Memory : WorkStop::None);
    EXPECT_EQ(limited->count, refuse ? 0 : rows);
    EXPECT_EQ(limited->rows, refuse ? std::vector<uint64_t>{} : free->rows);
    ASSERT_EQ(limited->cells.size(), 1u);
    EXPECT_EQ(limited->cells[0]->bits.size(), refuse ? 0 : rows);
  }
}

}  // namespace
}  // namespace vv
