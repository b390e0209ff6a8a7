#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "table/storage/aligned_cells.h"
#include "table/storage/column.h"

namespace vv {
namespace {

// What an aligned scan saw: per column, (row id, bits, null) per cell, in
// scan order (a segment gives its row ids once, for every column).
struct Scanned {
  bool aligned = false;
  size_t calls = 0;
  std::vector<std::vector<std::tuple<uint64_t, uint64_t, bool>>> cells;
};

Scanned scan(std::vector<const Column*> columns) {
  Scanned out;
  out.cells.resize(columns.size());
  out.aligned = Column::scan_aligned(columns, [&](const AlignedSegment& segment) {
    ++out.calls;
    for (size_t c = 0; c < columns.size(); ++c)
      for (size_t i = 0; i < segment.count; ++i) {
        const uint64_t row = segment.row_ids[i];
        const uint64_t bits = segment.bits[c][i];
        out.cells[c].emplace_back(row, bits, segment.nulls[c].is_null(row, bits));
      }
  });
  return out;
}

// The column's cells by for_each_bits, ascending.
std::vector<std::tuple<uint64_t, uint64_t, bool>> listed(const Column& column) {
  std::vector<std::tuple<uint64_t, uint64_t, bool>> out;
  column.for_each_bits([&](uint64_t row, uint64_t bits, bool is_null) { out.emplace_back(row, bits, is_null); });
  return out;
}

std::vector<std::tuple<uint64_t, uint64_t, bool>> sorted(std::vector<std::tuple<uint64_t, uint64_t, bool>> cells) {
  std::sort(cells.begin(), cells.end());
  return cells;
}

// Columns of one table: every row gives a cell to each, through single
// insertions and batches mixed, so that the cells span several runs and a
// tail; each row id is drawn from a scrambled sequence, so runs interleave.
struct TableColumns {
  std::shared_ptr<Column> ints = Column::new_int64();
  std::shared_ptr<Column> floats = Column::new_float64();
  std::shared_ptr<Column> texts = Column::new_string();
  uint64_t next = 0;

  uint64_t row_id() { return (++next * 0x9E3779B97F4A7C15ULL) >> 1; }

  void add_row(uint64_t row, size_t i) {
    ASSERT_TRUE(ints->insert(row, i % 7 == 0 ? ColumnValue(Null{}) : ColumnValue(static_cast<int64_t>(i))));
    ASSERT_TRUE(floats->insert(row, ColumnValue(static_cast<double>(i) / 4)));
    ASSERT_TRUE(texts->insert(row, i % 5 == 0 ? ColumnValue(Null{}) : ColumnValue("t" + std::to_string(i % 9))));
  }
  void add_batch(size_t count) {
    std::vector<RowCell> ints_batch, floats_batch, texts_batch;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t row = row_id();
      ints_batch.emplace_back(row, ColumnValue(static_cast<int64_t>(1000 + i)));
      floats_batch.emplace_back(row, i % 3 == 0 ? ColumnValue(Null{}) : ColumnValue(1.5 * i));
      texts_batch.emplace_back(row, ColumnValue("b" + std::to_string(i % 4)));
    }
    ASSERT_TRUE(ints->insert_many(ints_batch));
    ASSERT_TRUE(floats->insert_many(floats_batch));
    ASSERT_TRUE(texts->insert_many(texts_batch));
  }
};

TEST(ColumnAlignedScan, ColumnsOfOneTableGiveEveryCellOnceSideBySide) {
  TableColumns table;
  for (size_t i = 0; i < 3000; ++i) table.add_row(table.row_id(), i);
  table.add_batch(5000);
  for (size_t i = 0; i < 1500; ++i) table.add_row(table.row_id(), i);
  table.add_batch(40);
  for (size_t i = 0; i < 77; ++i) table.add_row(table.row_id(), i);

  const Scanned scanned = scan({table.ints.get(), table.floats.get(), table.texts.get()});
  ASSERT_TRUE(scanned.aligned);
  EXPECT_GT(scanned.calls, 4u);  // several arrays, large ones cut into segments
  EXPECT_EQ(sorted(scanned.cells[0]), listed(*table.ints));
  EXPECT_EQ(sorted(scanned.cells[1]), listed(*table.floats));
  EXPECT_EQ(sorted(scanned.cells[2]), listed(*table.texts));
}

TEST(ColumnAlignedScan, MarkerBitsAreValuesUnlessTheRowIsNull) {
  constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
  const double marker_nan = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  auto ints = Column::new_int64();
  auto floats = Column::new_float64();
  auto unsigned_ints = Column::new_uint64();
  const std::vector<std::tuple<ColumnValue, ColumnValue, ColumnValue>> rows = {
      {ColumnValue(kInt64Min), ColumnValue(marker_nan), ColumnValue(std::numeric_limits<uint64_t>::max())},
      {ColumnValue(Null{}), ColumnValue(Null{}), ColumnValue(Null{})},
      {ColumnValue(int64_t{3}), ColumnValue(2.5), ColumnValue(uint64_t{4})},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(ints->insert(10 + i, std::get<0>(rows[i])));
    ASSERT_TRUE(floats->insert(10 + i, std::get<1>(rows[i])));
    ASSERT_TRUE(unsigned_ints->insert(10 + i, std::get<2>(rows[i])));
  }
  const Scanned scanned = scan({ints.get(), floats.get(), unsigned_ints.get()});
  ASSERT_TRUE(scanned.aligned);
  for (size_t c = 0; c < 3; ++c) {
    ASSERT_EQ(scanned.cells[c].size(), 3u);
    for (const auto& [row, bits, is_null] : scanned.cells[c]) EXPECT_EQ(is_null, row == 11) << "column " << c;
  }
  Column::scan_aligned(std::vector<const Column*>{ints.get()},
                       [](const AlignedSegment& segment) { EXPECT_EQ(segment.nulls[0].count(), 1u); });
}

TEST(ColumnAlignedScan, ColumnsLaidOutDifferentlyAreRefused) {
  // Same rows, one column from a batch and one from single insertions:
  // arrays of other sizes, refused before any segment.
  auto batch = Column::new_int64();
  auto single = Column::new_int64();
  std::vector<RowCell> cells;
  for (uint64_t row = 1; row <= 300; ++row) cells.emplace_back(row, ColumnValue(static_cast<int64_t>(row)));
  ASSERT_TRUE(batch->insert_many(cells));
  for (uint64_t row = 1; row <= 300; ++row) ASSERT_TRUE(single->insert(row, ColumnValue(static_cast<int64_t>(row))));
  Scanned scanned = scan({batch.get(), single.get()});
  EXPECT_FALSE(scanned.aligned);
  EXPECT_EQ(scanned.calls, 0u);

  // Same sizes, other row ids in the last segment: refused when it comes.
  auto other = Column::new_int64();
  std::vector<RowCell> shifted = cells;
  shifted.back().first = 1000;
  ASSERT_TRUE(other->insert_many(shifted));
  scanned = scan({batch.get(), other.get()});
  EXPECT_FALSE(scanned.aligned);

  // A column with rows beside an empty one.
  auto empty = Column::new_int64();
  EXPECT_FALSE(scan({batch.get(), empty.get()}).aligned);
}

TEST(ColumnAlignedScan, EmptyColumnsAndRepeatedColumns) {
  auto empty = Column::new_int64();
  auto also_empty = Column::new_string();
  Scanned scanned = scan({empty.get(), also_empty.get()});
  EXPECT_TRUE(scanned.aligned);
  EXPECT_EQ(scanned.calls, 0u);

  // A column listed twice is read (and locked) once per listing's place.
  auto column = Column::new_uint64();
  for (uint64_t row = 5; row < 400; row += 3) ASSERT_TRUE(column->insert(row, ColumnValue(row * 2)));
  scanned = scan({column.get(), column.get()});
  ASSERT_TRUE(scanned.aligned);
  EXPECT_EQ(scanned.cells[0], scanned.cells[1]);
  EXPECT_EQ(sorted(scanned.cells[0]), listed(*column));
}

TEST(ColumnAlignedScan, CellsCopiedOutKeepOnlyTheColumnsAfterTheCheckedOnes) {
  TableColumns table;
  for (size_t i = 0; i < 2500; ++i) table.add_row(table.row_id(), i);
  table.add_batch(3000);
  for (size_t i = 0; i < 90; ++i) table.add_row(table.row_id(), i);
  const std::vector<const Column*> columns = {table.ints.get(), table.floats.get(), table.texts.get()};
  const Scanned scanned = scan(columns);
  ASSERT_TRUE(scanned.aligned);

  const std::optional<AlignedCells> copied = read_aligned_cells(columns, 1);
  ASSERT_TRUE(copied);
  ASSERT_EQ(copied->count, 5590u);
  ASSERT_EQ(copied->cells.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(copied->cells[k].bits.size(), copied->count);
    for (size_t i = 0; i < copied->count; ++i) {
      const auto& [row, bits, is_null] = scanned.cells[1 + k][i];
      ASSERT_EQ(copied->cells[k].bits[i], bits) << "column " << 1 + k << " row " << i;
      ASSERT_EQ(copied->cells[k].state[i], is_null ? 1 : 0) << "column " << 1 + k << " row " << i;
    }
  }

  // Every column only checked: the rows are still counted.
  const std::optional<AlignedCells> counted = read_aligned_cells(columns, 3);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->count, 5590u);
  EXPECT_TRUE(counted->cells.empty());

  // Columns laid out differently give nothing.
  auto single = Column::new_int64();
  ASSERT_TRUE(single->insert(1, ColumnValue(int64_t{1})));
  EXPECT_FALSE(read_aligned_cells(std::vector<const Column*>{table.ints.get(), single.get()}, 0));
}

}  // namespace
}  // namespace vv
