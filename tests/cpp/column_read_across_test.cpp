// Column::read_bits_across against read_bits of each column alone: columns
// of one table (laid out alike), columns filled in other ways or holding
// other rows (a row's place in the first column says nothing about them),
// values whose bits are a null marker, and lists long enough to be read
// column by column.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "table/storage/column.h"

namespace vv {
namespace {

using Columns = std::vector<std::shared_ptr<Column>>;

// read_bits_across of the rows agrees with every column's read_bits.
void expect_as_read_alone(const Columns& columns, const std::vector<uint64_t>& rows) {
  std::vector<const Column*> listed;
  for (const auto& column : columns) listed.push_back(column.get());
  std::vector<std::vector<uint64_t>> bits(columns.size(), std::vector<uint64_t>(rows.size(), 0xAB));
  std::vector<std::vector<uint8_t>> state(columns.size(), std::vector<uint8_t>(rows.size(), 9));
  std::vector<uint64_t*> bits_of;
  std::vector<uint8_t*> state_of;
  for (size_t c = 0; c < columns.size(); ++c) {
    bits_of.push_back(bits[c].data());
    state_of.push_back(state[c].data());
  }
  EXPECT_TRUE(Column::read_bits_across(listed, rows, bits_of, state_of));
  for (size_t c = 0; c < columns.size(); ++c) {
    std::vector<uint64_t> alone_bits(rows.size());
    std::vector<uint8_t> alone_state(rows.size());
    EXPECT_TRUE(columns[c]->read_bits(rows, alone_bits.data(), alone_state.data()));
    EXPECT_EQ(state[c], alone_state) << "column " << c << " of " << columns.size() << ", " << rows.size() << " rows";
    EXPECT_EQ(bits[c], alone_bits) << "column " << c << " of " << columns.size() << ", " << rows.size() << " rows";
  }
}

// The cell of row i of a table's column c: every fifth-ish cell Null, some
// values whose bits are the column's null marker.
ColumnValue cell_of(ColumnType type, size_t i) {
  if (i % 11 == 3) return Null{};
  const bool marker = i % 13 == 5;
  switch (type) {
    case ColumnType::Int64:
      return marker ? ColumnValue(std::numeric_limits<int64_t>::min()) : ColumnValue(static_cast<int64_t>(i) - 400);
    case ColumnType::Float64:
      return marker ? ColumnValue(std::bit_cast<double>(uint64_t{0x7FF8000000000001})) : ColumnValue(i * 0.25);
    case ColumnType::UInt64:
      return marker ? ColumnValue(std::numeric_limits<uint64_t>::max()) : ColumnValue(uint64_t{i} * 3);
    case ColumnType::String: return ColumnValue("text " + std::to_string(i % 17));
  }
  return Null{};
}

// Columns of one table: each row enters every column, by single insertions
// and batches mixed, so that the cells lie in several runs and a tail.
struct Table {
  Columns columns = {Column::new_int64(), Column::new_float64(), Column::new_uint64(), Column::new_string()};
  std::vector<uint64_t> rows;
  uint64_t next = 0;

  uint64_t row_id() { return (++next * 0x9E3779B97F4A7C15ULL) >> 1; }
  void add_row() {
    const uint64_t row = row_id();
    for (const auto& column : columns) ASSERT_TRUE(column->insert(row, cell_of(column->type(), rows.size())));
    rows.push_back(row);
  }
  void add_batch(size_t count) {
    std::vector<std::vector<RowCell>> batches(columns.size());
    for (size_t i = 0; i < count; ++i) {
      const uint64_t row = row_id();
      for (size_t c = 0; c < columns.size(); ++c)
        batches[c].emplace_back(row, cell_of(columns[c]->type(), rows.size()));
      rows.push_back(row);
    }
    for (size_t c = 0; c < columns.size(); ++c) ASSERT_TRUE(columns[c]->insert_many(batches[c]));
  }
  void fill() {
    for (int i = 0; i < 2000; ++i) add_row();
    add_batch(3000);
    for (int i = 0; i < 700; ++i) add_row();
    add_batch(40);
    for (int i = 0; i < 21; ++i) add_row();
  }
};

// Lists of one row up to many: held rows, rows no column holds, repeats,
// in any order.
std::vector<std::vector<uint64_t>> row_lists(const std::vector<uint64_t>& held, std::mt19937_64& rng) {
  std::vector<std::vector<uint64_t>> lists;
  for (const size_t count : {1, 1, 1, 2, 3, 7, 31, 32, 200}) {
    std::vector<uint64_t> rows;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t pick = rng() % 10;
      rows.push_back(pick == 0 ? rng() >> 1 : pick == 1 && !rows.empty() ? rows.front() : held[rng() % held.size()]);
    }
    lists.push_back(rows);
  }
  lists.push_back({held.front()});
  lists.push_back({held.back()});
  lists.push_back({uint64_t{7}});
  return lists;
}

TEST(ColumnReadAcross, ColumnsOfOneTableReadAsAlone) {
  Table table;
  table.fill();
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round)
    for (const auto& rows : row_lists(table.rows, rng)) expect_as_read_alone(table.columns, rows);
  // Each column first in turn, and a column listed twice.
  for (size_t first = 0; first < table.columns.size(); ++first) {
    Columns order = table.columns;
    std::swap(order[0], order[first]);
    order.push_back(order[0]);
    for (const auto& rows : row_lists(table.rows, rng)) expect_as_read_alone(order, rows);
  }
}

TEST(ColumnReadAcross, NullsAndMarkerValuesAtTheSamePlace) {
  Table table;
  for (int i = 0; i < 150; ++i) table.add_row();
  for (size_t i = 0; i < table.rows.size(); ++i) {
    const uint64_t row = table.rows[i];
    std::vector<uint64_t> bits(table.columns.size());
    std::vector<uint8_t> state(table.columns.size());
    std::vector<const Column*> listed;
    std::vector<uint64_t*> bits_of;
    std::vector<uint8_t*> state_of;
    for (size_t c = 0; c < table.columns.size(); ++c) {
      listed.push_back(table.columns[c].get());
      bits_of.push_back(&bits[c]);
      state_of.push_back(&state[c]);
    }
    EXPECT_TRUE(Column::read_bits_across(listed, std::vector<uint64_t>{row}, bits_of, state_of));
    // The numeric columns: a marker value is a value, a Null is null.
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(state[c], i % 11 == 3 ? 1 : 0) << "row " << i << ", column " << c;
    if (i % 13 == 5 && i % 11 != 3) {
      EXPECT_EQ(bits[0], std::bit_cast<uint64_t>(std::numeric_limits<int64_t>::min()));
      EXPECT_EQ(bits[1], uint64_t{0x7FF8000000000001});
      EXPECT_EQ(bits[2], std::numeric_limits<uint64_t>::max());
    }
  }
}

// Columns whose cells lie elsewhere than the first column's: the same rows
// entered one by one beside a batch, other rows, missing rows, an empty
// column. Each row must be searched for where the place says nothing.
TEST(ColumnReadAcross, ColumnsLaidOutOtherwiseAreSearched) {
  std::vector<uint64_t> rows;
  for (uint64_t i = 1; i <= 3000; ++i) rows.push_back(i * 7919 % 100003 + 1);
  auto batch = Column::new_int64();
  std::vector<RowCell> cells;
  for (const uint64_t row : rows) cells.emplace_back(row, cell_of(ColumnType::Int64, row));
  ASSERT_TRUE(batch->insert_many(cells));
  auto singles = Column::new_float64();
  for (const uint64_t row : rows) ASSERT_TRUE(singles->insert(row, cell_of(ColumnType::Float64, row)));
  // Every other row, then rows the others lack, so positions shift.
  auto sparse = Column::new_uint64();
  for (size_t i = 0; i < rows.size(); i += 2) ASSERT_TRUE(sparse->insert(rows[i], cell_of(ColumnType::UInt64, i)));
  for (uint64_t row = 200000; row < 200500; ++row) ASSERT_TRUE(sparse->insert(row, ColumnValue(row)));
  // The same row ids in the same order as the batch, one row short and
  // with another id in its place: same sizes, one place holding another row.
  auto swapped = Column::new_int64();
  std::vector<RowCell> other = cells;
  other[1500].first = 555555;
  ASSERT_TRUE(swapped->insert_many(other));
  auto empty = Column::new_string();

  std::vector<uint64_t> held = rows;
  for (uint64_t row = 200000; row < 200500; row += 50) held.push_back(row);
  held.push_back(555555);
  std::mt19937_64 rng(11);
  const std::vector<Columns> groups = {{batch, singles, sparse, swapped, empty},
                                       {singles, batch, swapped},
                                       {sparse, batch, singles},
                                       {empty, batch, sparse},
                                       {swapped, batch}};
  for (const Columns& group : groups) {
    for (int round = 0; round < 20; ++round)
      for (const auto& list : row_lists(held, rng)) expect_as_read_alone(group, list);
    expect_as_read_alone(group, {rows[1500]});
    expect_as_read_alone(group, {555555, rows[1500], 200100});
  }
}

// More columns than are locked together: the later groups read at the
// places the first column gave.
TEST(ColumnReadAcross, ManyColumnsInGroups) {
  Table table;
  table.fill();
  Columns wide;
  for (size_t copy = 0; wide.size() < 2 * Column::kRowColumns + 3; ++copy)
    for (const auto& column : table.columns) wide.push_back(column);
  auto stranger = Column::new_int64();
  for (size_t i = 0; i < table.rows.size(); i += 3)
    ASSERT_TRUE(stranger->insert(table.rows[i], ColumnValue(int64_t{1})));
  wide.push_back(stranger);
  std::mt19937_64 rng(23);
  for (int round = 0; round < 10; ++round)
    for (const auto& rows : row_lists(table.rows, rng)) expect_as_read_alone(wide, rows);
}

TEST(ColumnReadAcross, NoColumnsOrNoRows) {
  Table table;
  table.fill();
  std::vector<const Column*> none;
  EXPECT_TRUE(Column::read_bits_across(none, table.rows, {}, {}));
  expect_as_read_alone(table.columns, {});
}

}  // namespace
}  // namespace vv
